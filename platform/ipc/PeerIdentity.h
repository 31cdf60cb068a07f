// Who is on the other end of a socket, as the kernel says at connect time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "foundation/Error.h"
#include "foundation/UniqueFd.h"

namespace velmo::ipc {

class PeerIdentity {
 public:
  PeerIdentity() = default;

  // SO_PEERCRED and SO_PEERPIDFD of a connected socket (or a socketpair end,
  // whose peer is the process that made the pair), then /proc/<pid>/exe,
  // checked against the pidfd so that a recycled pid is never believed.
  static Result<PeerIdentity> ofSocket(int sock);
  // The calling process itself.
  static PeerIdentity ofSelf();

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Empty when the process was already gone or its image was deleted.
  const std::string& executablePath() const { return executablePath_; }
  // Whether the process is still alive (through its pidfd).
  bool isAlive() const;
  // The pidfd, or -1 where the kernel gave none. Owned by this identity.
  int pidfd() const { return pidfd_ ? pidfd_->get() : -1; }

 private:
  pid_t pid_ = 0;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
  std::string executablePath_;
  // Shared by the copies of this identity.
  std::shared_ptr<const UniqueFd> pidfd_;
};

}  // namespace velmo::ipc
