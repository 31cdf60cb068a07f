// Runs velmo-notifyd and the real pravellod on a temporary platform root.
// Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AppFixtures.h"

extern char** environ;

namespace velmo::pravellod::test {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& stdoutPath, const std::string& stderrPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extraEnv) env.push_back(e);
  std::vector<char*> cenv, cargv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status, or -1 when it had to be killed or died by a signal.
inline int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string bin(const std::string& name) { return std::string(VELMO_BIN_DIR) + "/" + name; }

class DaemonHarness {
 public:
  // A fresh root (VELMO_ROOT of this process too) where this test program
  // holds the launch-image client entitlement.
  DaemonHarness() : root_(makeTempRoot("pravellod")) {
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    grant(self);
  }
  ~DaemonHarness() {
    stop();
    if (notifyd_ > 0) {
      kill(notifyd_, SIGTERM);
      waitChild(notifyd_, std::chrono::seconds(5));
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string apps() const { return root_ + "/applications"; }
  std::string log() const { return readFile(root_ + "/pravellod.log"); }
  pid_t pid() const { return pid_; }

  void grant(const std::string& executable) {
    writeFile(root_ + "/entitlements/" + std::to_string(grants_++) + ".json",
              nlohmann::json{{"executable", executable},
                             {"entitlements", {{"com.velmo.pravello.launch-image-client", true}}}}
                  .dump());
  }

  bool start() {
    if (notifyd_ <= 0) {
      notifyd_ = spawn({bin("velmo-notifyd")}, {}, "/dev/null", root_ + "/notifyd.log");
      if (!waitUntil([&] { return socketExists("com.velmo.notifyd"); })) return false;
    }
    pid_ = spawn({bin("pravellod")}, {"VELMO_LOG_LEVEL=debug"}, "/dev/null", root_ + "/pravellod.log");
    return pid_ > 0 && waitUntil([&] { return socketExists("com.velmo.pravello.launch-image"); });
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the daemon to end by itself; its exit status (-1: killed).
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int s = waitChild(pid_, timeout);
    pid_ = -1;
    return s;
  }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return waitExit(std::chrono::seconds(10));
  }
  bool waitForLog(const std::string& text, size_t n = 1) const {
    return waitUntil([&] { return countOf(log(), text) >= n; });
  }

 private:
  bool socketExists(const std::string& name) const {
    struct stat st{};
    return ::stat((root_ + "/run/" + name + ".sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  std::string root_;
  pid_t pid_ = -1, notifyd_ = -1;
  int grants_ = 0;
};

}  // namespace velmo::pravellod::test
