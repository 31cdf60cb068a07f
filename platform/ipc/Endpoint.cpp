/*
 * Wraps one end of a broker socket pair as an object that archives can carry. A descriptor comes
 * in by adoption of an inherited number or by decoding, and both ways apply the same socket test;
 * the constructor itself checks nothing. Encoding sends the descriptor as an attachment, and
 * equality compares the sockets behind the numbers.
 */
#include "ipc/Endpoint.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "foundation/Format.h"

namespace velmo::ipc {

namespace {

bool isEndpointSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

const ClassRegistration kRegistration{kEndpointClassName, [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                        if (!c.containsValueForKey("fd")) return nullptr;
                                        int fd = c.attachment(c.decodeInt64ForKey("fd"));
                                        if (fd < 0 || !isEndpointSocket(fd)) return nullptr;
                                        // The endpoint closes what it holds, so it takes a
                                        // duplicate and leaves the coder's own descriptor alone.
                                        UniqueFd mine = UniqueFd::duplicate(fd);
                                        if (!mine.valid()) return nullptr;
                                        return std::make_shared<Endpoint>(std::move(mine));
                                      }};

}  // namespace

Endpoint::Endpoint(UniqueFd fd) : fd_(std::move(fd)) {}
Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::adoptDescriptor(int fd) {
  // Owned before the check, so a descriptor that fails it is closed too; the caller gives the
  // number up in either case.
  UniqueFd owned(fd);
  if (!isEndpointSocket(fd))
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "descriptor is not an endpoint");
  return std::make_shared<Endpoint>(std::move(owned));
}

Result<PeerIdentity> Endpoint::ownerIdentity() const { return PeerIdentity::ofSocket(fd_.get()); }

void Endpoint::encodeWithCoder(KeyedArchiver& coder) const {
  int idx = coder.addAttachment(fd_.get());
  coder.encodeInt64(idx, "fd");
}

bool Endpoint::isEqual(const Codable& other) const {
  auto* o = dynamic_cast<const Endpoint*>(&other);
  if (!o) return false;
  struct stat a, b;
  if (::fstat(fd_.get(), &a) != 0 || ::fstat(o->fd_.get(), &b) != 0) return false;
  // Duplicates share their socket's inode, so copies numbered 5 and 9 are equal; the device is
  // compared because inode numbers repeat across devices.
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

std::string Endpoint::description() const {
  struct stat st {};
  ::fstat(fd_.get(), &st);
  return format("<VListenerEndpoint: fd %d socket %llu>", fd_.get(), (unsigned long long)st.st_ino);
}

}  // namespace velmo::ipc
