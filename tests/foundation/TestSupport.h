// Shared helpers of the foundation tests: a fresh platform root per test and
// bounded child processes (over tests/common/Harness.h).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/Harness.h"

namespace velmo::test {

// Points $VELMO_ROOT at a new temporary directory for the test's lifetime.
class TempRoot {
 public:
  TempRoot() {
    path_ = harness::makeTempDir("velmo-foundation").string();
    if (const char* old = ::getenv("VELMO_ROOT")) old_ = old;
    ::setenv("VELMO_ROOT", (path_ + "/root").c_str(), 1);
  }
  ~TempRoot() {
    if (old_.empty())
      ::unsetenv("VELMO_ROOT");
    else
      ::setenv("VELMO_ROOT", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The directory that holds the root (the root is <base>/root).
  const std::string& base() const { return path_; }
  std::string root() const { return path_ + "/root"; }

 private:
  std::string path_;
  std::string old_;
};

struct ChildResult {
  bool exited = false;  // false: killed after the timeout or not started
  int status = -1;
};

inline pid_t spawn(const std::vector<std::string>& argv) {
  harness::SpawnOptions o;
  o.in = o.out = o.err = harness::Stream::inherited();
  return harness::spawnProgram(argv, o);
}

inline ChildResult waitChild(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ChildResult r;
  if (pid <= 0) return r;
  if (auto s = harness::reap(pid, timeout)) {
    r.exited = *s >= 0;
    r.status = *s;
    return r;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return r;
}

inline std::string helperPath() { return harness::bin("velmo_foundation_helper"); }

}  // namespace velmo::test
