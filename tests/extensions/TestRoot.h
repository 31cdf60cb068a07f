// The extension tests' platform root and process checks, over the shared
// cross-process harness (tests/common/Harness.h).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/Harness.h"

namespace velmo::testext {

// A fresh platform root per test, removed afterwards (asCurrent: $VELMO_ROOT
// names it for the test's lifetime).
class TempRoot : public harness::TempRoot {
 public:
  explicit TempRoot(bool asCurrent = true) : harness::TempRoot("velmo-ext", asCurrent) {}
  std::string extensionsDir() const { return path() + "/extensions"; }
};

// Polls until done() or the timeout; true when done.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return harness::waitUntil(done, timeout);
}

// Live (not zombie) children of this process, from /proc.
inline std::vector<pid_t> liveChildren() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid == ::getpid() && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace velmo::testext
