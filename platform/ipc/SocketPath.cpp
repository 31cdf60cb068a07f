#include "ipc/SocketPath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Root.h"
#include "foundation/ServiceManager.h"

namespace velmo::ipc::detail {

namespace {

// Runs op with a sockaddr for dir/file. Paths too long for sun_path go
// through /proc/self/fd/<dirfd>/file, which the kernel resolves the same way.
template <class Op>
int withAddress(const std::string& dir, const std::string& file, Op op) {
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::string full = dir + "/" + file;
  if (full.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, full.c_str(), full.size() + 1);
    return op(a);
  }
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  std::string viaProc = "/proc/self/fd/" + std::to_string(dfd) + "/" + file;
  int r = -1;
  if (viaProc.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, viaProc.c_str(), viaProc.size() + 1);
    r = op(a);
  } else {
    errno = ENAMETOOLONG;
  }
  int saved = errno;
  ::close(dfd);
  errno = saved;
  return r;
}

int connectAt(int sock, const std::string& dir, const std::string& file) {
  return withAddress(dir, file, [&](const sockaddr_un& a) {
    int r;
    do {
      r = ::connect(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    return r;
  });
}

}  // namespace

// Where a service socket may be trusted: a directory (no link) of ours with
// mode 0700, and in it a socket (no link). Others could plant a socket of
// their own, or a link to one, only where they can write.
Result<void> checkServicePath(const std::string& dir, const std::string& file) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Error::posix(errno, "connect: " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
    return Error::withDescription(kPOSIXErrorDomain, EPERM,
                                  dir + " is not a directory of this user with mode 0700: not connecting");
  const std::string path = dir + "/" + file;
  if (::lstat(path.c_str(), &st) != 0) return Error::posix(errno, "connect: " + path);
  if (!S_ISSOCK(st.st_mode))
    return Error::withDescription(kPOSIXErrorDomain, EPERM, path + " is not a socket: not connecting");
  return {};
}

Result<void> connectToService(int sock, const std::string& name) {
  const std::string dir = root::pathOf(root::Dir::Run), file = name + ".sock";
  if (auto ok = checkServicePath(dir, file); !ok) return ok.error();
  if (connectAt(sock, dir, file) != 0) return Error::posix(errno, "connect");
  return {};
}

Result<UniqueFd> bindService(const std::string& name, std::string* path) {
  auto dir = root::ensure(root::Dir::Run);
  if (!dir) return dir.error();
  // Only the root's owner may reach the services.
  struct stat dst;
  if (::stat(dir->c_str(), &dst) == 0 && (dst.st_mode & 077)) ::chmod(dir->c_str(), 0700);
  std::string file = name + ".sock";
  *path = dir.value() + "/" + file;

  struct stat st;
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Error::withDescription(kPOSIXErrorDomain, EEXIST, *path + " exists and is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connectAt(probe.get(), dir.value(), file) == 0)
      return Error::withDescription(kPOSIXErrorDomain, EADDRINUSE,
                                    "service '" + name + "' is already served by another process");
    ::unlink(path->c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::posix(errno, "socket");
  // Bound and listening under a private name first, then renamed into
  // place: a client that sees the socket file never finds it refusing.
  const std::string staged = "." + file + "." + std::to_string(::getpid()) + ".bind";
  const std::string stagedPath = dir.value() + "/" + staged;
  ::unlink(stagedPath.c_str());
  int r = withAddress(dir.value(), staged, [&](const sockaddr_un& a) {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  });
  if (r != 0) return Error::posix(errno, "bind " + *path);
  auto fail = [&](const char* what) {
    Error e = Error::posix(errno, what);
    ::unlink(stagedPath.c_str());
    return e;
  };
  if (::chmod(stagedPath.c_str(), 0600) != 0) return fail("chmod");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  if (::rename(stagedPath.c_str(), path->c_str()) != 0) return fail("rename");
  return fd;
}

Result<UniqueFd> listenOnService(const std::string& name, std::string* path, bool* inherited) {
  *inherited = false;
  *path = root::pathOf(root::Dir::Run) + "/" + name + ".sock";
  UniqueFd fd(service::takeInheritedSocket(name, *path));
  if (!fd) return bindService(name, path);
  // Accepting drains the backlog until it would block; peers' credentials
  // travel with every message.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::posix(errno, "fcntl");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  *inherited = true;
  return fd;
}

void returnServiceSocket(UniqueFd fd) { service::returnInheritedSocket(fd.release()); }

}  // namespace velmo::ipc::detail
