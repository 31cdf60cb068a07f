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

#include "../brxd/DaemonHarness.h"
#include "AppFixtures.h"

namespace velmo::pravellod::test {

// Spawning and bounded waits are the ones the brxd daemon tests use.
using brxd::test::countOf;
using brxd::test::waitChild;
using brxd::test::waitUntil;
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& stdoutPath, const std::string& stderrPath) {
  return brxd::test::spawnProgram(argv, extraEnv, stdoutPath, stderrPath);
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
      if (!waitUntil([&] { return socketExists("com.velmo.notifyd"); }, std::chrono::seconds(30))) return false;
    }
    pid_ = spawn({bin("pravellod")}, {"VELMO_LOG_LEVEL=debug"}, "/dev/null", root_ + "/pravellod.log");
    return pid_ > 0 && waitUntil([&] { return socketExists("com.velmo.pravello.launch-image"); }, std::chrono::seconds(30));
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
    return waitUntil([&] { return countOf(log(), text) >= n; }, std::chrono::seconds(30));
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
