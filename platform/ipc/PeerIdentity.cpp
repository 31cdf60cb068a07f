#include "ipc/PeerIdentity.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmo::ipc {

namespace {

int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdAlive(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 || errno == EPERM; }

std::string readExe(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", int(pid));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  // An image replaced or removed since exec is not the file the registry names.
  static const std::string kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return {};
  return path;
}

}  // namespace

Result<PeerIdentity> PeerIdentity::ofSocket(int sock) {
  struct ucred uc {};
  socklen_t len = sizeof uc;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0)
    return Error::posix(errno, "getsockopt(SO_PEERCRED)");
  PeerIdentity id;
  id.pid_ = uc.pid;
  id.uid_ = uc.uid;
  id.gid_ = uc.gid;
  int pfd = -1;
  len = sizeof pfd;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pfd, &len) != 0) {
    // Older kernels: open by pid; the liveness check below still catches
    // a peer that went away before we looked.
    pfd = uc.pid > 0 ? openPidfd(uc.pid) : -1;
  }
  if (pfd >= 0) id.pidfd_ = std::make_shared<const UniqueFd>(pfd);
  if (uc.pid > 0) {
    std::string exe = readExe(uc.pid);
    // The path is believed only if the process that connected is still the
    // one behind that pid after we read it.
    if (pfd >= 0 && pidfdAlive(pfd)) id.executablePath_ = std::move(exe);
  }
  return id;
}

PeerIdentity PeerIdentity::ofSelf() {
  PeerIdentity id;
  id.pid_ = ::getpid();
  id.uid_ = ::getuid();
  id.gid_ = ::getgid();
  id.executablePath_ = readExe(id.pid_);
  int pfd = openPidfd(id.pid_);
  if (pfd >= 0) id.pidfd_ = std::make_shared<const UniqueFd>(pfd);
  return id;
}

bool PeerIdentity::isAlive() const { return pidfd_ && pidfdAlive(pidfd_->get()); }

}  // namespace velmo::ipc
