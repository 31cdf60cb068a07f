// Shared helpers of the foundation tests: a fresh platform root per test and
// bounded child processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmo::test {

// Points $VELMO_ROOT at a new temporary directory for the test's lifetime.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-foundation-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* d = ::mkdtemp(buf.data());
    if (!d) ADD_FAILURE() << "mkdtemp failed";
    path_ = d ? d : "/nonexistent";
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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

inline ChildResult waitChild(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ChildResult r;
  if (pid <= 0) return r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.exited = WIFEXITED(st);
      r.status = r.exited ? WEXITSTATUS(st) : -1;
      return r;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline std::string helperPath() { return std::string(VELMO_BIN_DIR) + "/velmo_foundation_helper"; }

}  // namespace velmo::test
