// The key-store connection, the DER request call and the restore-bag files.
#include "vkslib/vks_client.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "vks_internal.h"
#include "vkslib/vks_der.h"
#include "foundation/SecureBytes.h"

namespace {

constexpr const char* kMainPath = "Service:/Resources/VelmoKeyStore";
constexpr const char* kMainName = "VelmoKeyStore";
constexpr const char* kTestPath = "Service:/Resources/VelmoKeyStoreTest";
constexpr const char* kTestName = "VelmoKeyStoreTest";
constexpr const char* kWaitMode = "WaitForKeyStore";
constexpr double kDefaultWaitSeconds = 30.0;

std::atomic<kernel_connect_t> gMain{0};
std::atomic<kernel_connect_t> gTest{0};
std::atomic<double> gWaitSeconds{0.0};  // 0: not set through the API

// Plain system-log lines at error level.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  velmo::Log::defaultLog().error("%{public}s", msg);
}

std::shared_ptr<velmo::DispatchQueue> clientQueue() {
  static const auto q = velmo::DispatchQueue::create("vks-client-queue");
  return q;
}

// Opens every service the iterator yields; keeps the last connection.
void openMatched(void* refcon, kernel_object_t iterator) {
  auto* conn = static_cast<kernel_connect_t*>(refcon);
  kernel_object_t service;
  while ((service = kernel_iterator_next(iterator)) != 0) {
    kernel_connect_t c = 0;
    if (kernel_service_open(service, 0, &c) == KERNEL_RETURN_SUCCESS && c != 0) {
      // Only one connection is kept; an earlier one would leak.
      if (*conn != 0) kernel_service_close(*conn);
      *conn = c;
    }
    kernel_object_release(service);
  }
}

kernel_connect_t connection(std::atomic<kernel_connect_t>& slot, const char* path, const char* name) {
  kernel_connect_t c = slot.load();
  if (c != 0) return c;
  clientQueue()->sync([&] {
    if (slot.load() == 0) slot.store(vks_open_service(path, name));
  });
  c = slot.load();
  if (c == 0) logLine("failed to open connection to %s\n", name);
  return c;
}

}  // namespace

extern "C" {

void vks_set_service_wait_seconds(double seconds) { gWaitSeconds.store(seconds > 0 ? seconds : 0.0); }

double vks_service_wait_seconds(void) {
  if (double s = gWaitSeconds.load(); s > 0) return s;
  if (const char* e = std::getenv("VKS_SERVICE_WAIT_SECONDS"); e != nullptr && *e != '\0') {
    char* end = nullptr;
    const double s = std::strtod(e, &end);
    if (end != e && *end == '\0' && s > 0 && s <= 3600) return s;
  }
  return kDefaultWaitSeconds;
}

kernel_connect_t vks_open_service(const char* path, const char* name) {
  kernel_connect_t conn = 0;
  if (path != nullptr) {
    if (kernel_object_t entry = kernel_registry_entry_from_path(path); entry != 0) {
      if (kernel_service_open(entry, 0, &conn) != KERNEL_RETURN_SUCCESS) conn = 0;
      kernel_object_release(entry);
    }
  }
  if (conn == 0 && name != nullptr) {
    if (kernel_object_t service = kernel_service_get_matching_service(name); service != 0) {
      if (kernel_service_open(service, 0, &conn) != KERNEL_RETURN_SUCCESS) conn = 0;
      kernel_object_release(service);
    }
  }
  kernel_notification_port_t port = nullptr;
  kernel_object_t iterator = 0;
  if (conn == 0 && name != nullptr) {
    port = kernel_notification_port_create();
    if (port != nullptr &&
        kernel_service_add_matching_notification(port, KERNEL_FIRST_MATCH_NOTIFICATION, name, openMatched, &conn,
                                                 &iterator) == KERNEL_RETURN_SUCCESS) {
      openMatched(&conn, iterator);  // arms the notification, catches services already there
      if (conn == 0) {
        kernel_run_loop_source_t source = kernel_notification_port_get_run_loop_source(port);
        kernel_run_loop_add_source(source, kWaitMode);
        kernel_run_loop_run_in_mode(kWaitMode, vks_service_wait_seconds(), 1);
        kernel_run_loop_remove_source(source, kWaitMode);
      }
    }
  }
  if (conn != 0 && kernel_connect_call_method(conn, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr) !=
                       KERNEL_RETURN_SUCCESS) {
    kernel_service_close(conn);
    conn = 0;
  }
  if (port != nullptr) kernel_notification_port_destroy(port);
  if (iterator != 0) kernel_object_release(iterator);
  return conn;
}

kernel_connect_t vks_connection(void) { return connection(gMain, kMainPath, kMainName); }

kernel_connect_t vks_connection_test(void) { return connection(gTest, kTestPath, kTestName); }

void vks_reset_connections(void) {
  // Closed, not just forgotten: each holds a user client (and its socket).
  for (auto* slot : {&gMain, &gTest})
    if (const kernel_connect_t c = slot->exchange(0); c != 0) kernel_service_close(c);
}

int vks_der_call(int32_t keybag, const uint8_t* req, size_t req_len, uint8_t** reply, size_t* reply_len) {
  const kernel_connect_t conn = vks_connection();
  if (conn == 0) return VKS_ERR_NO_CONNECTION;
  if (req == nullptr || !vks_der_is_single_item(req, req_len)) return VKS_ERR_BAD_ARGUMENT;

  uint8_t buf[VKS_DER_REPLY_CAPACITY];
  size_t outSize = sizeof buf;
  const uint64_t scalar = static_cast<uint64_t>(static_cast<int64_t>(keybag));
  int rc = kernel_connect_call_method(conn, VKS_SELECTOR_DER_CALL, &scalar, 1, req, req_len, nullptr, nullptr, buf,
                                      &outSize);
  if (rc == KERNEL_RETURN_SUCCESS && outSize > sizeof buf) {
    // Never copy more than the buffer holds, whatever size is reported.
    rc = VKS_ERR_BAD_ARGUMENT;
  } else if (rc == KERNEL_RETURN_SUCCESS && reply != nullptr && reply_len != nullptr) {
    // At least one byte, so an empty reply is not mistaken for no memory.
    auto* copy = static_cast<uint8_t*>(std::calloc(outSize ? outSize : 1, 1));
    if (copy == nullptr) {
      rc = VKS_ERR_NO_MEMORY;
    } else {
      std::memcpy(copy, buf, outSize);
      *reply = copy;
      *reply_len = outSize;
    }
  }
  // The reply is all the kernel wrote; a failed call may have left the size
  // as it was, and then the whole buffer is wiped.
  OPENSSL_cleanse(buf, outSize < sizeof buf ? outSize : sizeof buf);
  return rc;
}

namespace {

// Writes all of len bytes; a write that makes no progress is a failure.
bool writeAll(int fd, const void* bytes, size_t len) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (len > 0) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      logLine("failed to write restore bag to disk %s\n", w < 0 ? std::strerror(errno) : "short write");
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// A new private file next to path; fd < 0 when none could be made.
int createTemporary(const std::string& path, std::string& tmp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%lx", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long>(std::time(nullptr)));
    tmp = path + suffix;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the temporaries of path that writers killed midway left behind:
// "<name>.tmp.<pid>.<n>.<time>" of a process that no longer exists. A live
// writer's temporary (also one of this process) stays.
void removeStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == name.c_str() + prefix.size() || *end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Makes a rename in the file's directory durable.
bool syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a directory; that is no failure of the write.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

}  // namespace

bool vks_write_restore_bag(const char* path, const void* bytes, size_t len) {
  if (path == nullptr || (bytes == nullptr && len != 0)) return false;
  const std::string target(path);
  removeStaleTemporaries(target);
  // Only a regular file is ever replaced; a link or anything else stays.
  struct stat st;
  if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    logLine("could not create file: %s (%s)\n", path, "not a regular file");
    return false;
  }
  // The old bag stays whole until the new one is safely on disk: the
  // bytes go to a temporary file that then replaces it.
  // Data-protection classes do not exist here; the file is private to the user.
  std::string tmp;
  const int fd = createTemporary(target, tmp);
  if (fd < 0) {
    logLine("could not create file: %s (%s)\n", path, std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);  // whatever the umask
  bool ok = writeAll(fd, bytes, len);
  if (ok && ::fsync(fd) != 0) {
    logLine("failed to write restore bag to disk %s\n", std::strerror(errno));
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    logLine("failed to write restore bag to disk %s\n", std::strerror(errno));
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path) != 0) {
    logLine("failed to write restore bag to disk %s\n", std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!syncDirectoryOf(target)) {
    logLine("failed to write restore bag to disk %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

bool vks_read_restore_bag(const char* path, uint8_t** buf, size_t* size) {
  struct stat st;
  if (path == nullptr || buf == nullptr || size == nullptr) return false;
  removeStaleTemporaries(path);
  if (::lstat(path, &st) != 0) return false;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    logLine("could not open file: %s (%s)\n", path, std::strerror(errno));
    return false;
  }
  bool ok = false;
  // The size that counts is that of the file actually opened.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= VKS_RESTORE_BAG_MAX_SIZE) {
    const size_t want = static_cast<size_t>(st.st_size);
    // One byte more than expected reveals a file that grew meanwhile.
    const size_t cap = want + 1;
    auto* data = static_cast<uint8_t*>(std::calloc(cap, 1));
    if (data != nullptr) {
      size_t got = 0;
      while (got < cap) {
        const ssize_t r = ::read(fd, data + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          if (r < 0) got = SIZE_MAX;
          break;
        }
        got += static_cast<size_t>(r);
      }
      if (got == want) {
        *buf = data;
        *size = want;
        ok = true;
      } else {
        velmo::secureFree(data, cap);
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // extern "C"
