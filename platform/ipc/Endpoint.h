// Listener endpoints: capabilities to connect to an (often anonymous)
// listener.
//
// An endpoint is a descriptor, never a name: one end of a SOCK_SEQPACKET
// socket pair whose other end the listener's process watches (the listener's
// broker). Connecting makes a fresh stream socket pair, sends one end to the
// broker in a Connect packet and keeps the other. The descriptor can be
// duplicated into messages (SCM_RIGHTS), forwarded through any number of
// processes and connected to any number of times; every holder shares the
// same broker socket, and packets from several holders never mix.
//
// Identity: the broker accepts a socket only when the process that sent the
// request is the one that made the pair, so the kernel's credentials of the
// new connection are those of the connecting process. The connecting side
// learns the listener's process from SO_PEERCRED of the endpoint itself.
//
// In archives an endpoint is an object of class kEndpointClassName carrying
// its descriptor as an attachment; decoding accepts only a Unix-domain
// SOCK_SEQPACKET socket.
#pragma once

#include <memory>
#include <string>

#include "foundation/Archiver.h"
#include "foundation/Value.h"
#include "ipc/PeerIdentity.h"

namespace velmo::ipc {

inline constexpr const char* kEndpointClassName = "VListenerEndpoint";

class Endpoint : public Codable {
 public:
  // Takes ownership of a descriptor inherited from a parent process (for
  // example an endpoint a spawner left open for its child). Fails unless it
  // is a Unix-domain SOCK_SEQPACKET socket.
  static Result<std::shared_ptr<Endpoint>> adoptDescriptor(int fd);

  ~Endpoint() override;
  int descriptor() const { return fd_.get(); }
  // A new close-on-exec duplicate for handing to a child process.
  UniqueFd duplicateDescriptor() const { return UniqueFd::duplicate(fd_.get()); }
  // The process that owns the listener, from the kernel.
  Result<PeerIdentity> ownerIdentity() const;

  std::string className() const override { return kEndpointClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Same listener (same broker socket), wherever the copies came from.
  bool isEqual(const Codable& other) const override;
  std::string description() const override;

  explicit Endpoint(UniqueFd fd);

 private:
  UniqueFd fd_;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace velmo::ipc
