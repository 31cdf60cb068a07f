#include "foundation/ServiceManager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmo::service {

namespace {

struct Inherited {
  int fd;
  std::string name;
  bool taken = false;
};

std::mutex gMutex;

// Read once: the variables are removed at the first look.
std::vector<Inherited>& inherited() {
  static std::vector<Inherited>* table = [] {
    auto* t = new std::vector<Inherited>;
    char** names = nullptr;
    int n = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < n; ++i) {
      t->push_back({SD_LISTEN_FDS_START + i, names && names[i] ? names[i] : ""});
    }
    if (names) {
      for (int i = 0; i < n; ++i) std::free(names[i]);
      std::free(names);
    }
    return t;
  }();
  return *table;
}

bool isListeningUnixStream(int fd, const char* path) { return sd_is_socket_unix(fd, SOCK_STREAM, 1, path, 0) > 0; }

}  // namespace

int takeInheritedSocket(std::string_view name, const std::string& path) {
  std::lock_guard<std::mutex> g(gMutex);
  auto& table = inherited();
  for (auto& s : table)
    if (!s.taken && s.name == name && isListeningUnixStream(s.fd, nullptr)) {
      s.taken = true;
      return s.fd;
    }
  // A socket unit that does not name its descriptor is matched by where it listens.
  for (auto& s : table)
    if (!s.taken && !path.empty() && isListeningUnixStream(s.fd, path.c_str())) {
      s.taken = true;
      return s.fd;
    }
  return -1;
}

void returnInheritedSocket(int fd) {
  std::lock_guard<std::mutex> g(gMutex);
  for (auto& s : inherited())
    if (s.fd == fd) s.taken = false;
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

bool runsUnderServiceManager() {
  if (const char* stream = std::getenv("JOURNAL_STREAM"); stream && *stream) {
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
        static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino)
      return true;
  }
  // A service whose output the manager discards (or sends to a terminal)
  // still has the journal; one whose stderr was pointed at a file or pipe
  // writes there.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (!invocation || !*invocation || std::getenv("JOURNAL_STREAM")) return false;
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) != 0 || S_ISCHR(st.st_mode);
}

}  // namespace velmo::service
