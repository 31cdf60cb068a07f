// Runs velmo-notifyd and the real pravellod on a temporary platform root,
// through the shared cross-process harness (tests/common/Harness.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../common/Harness.h"
#include "AppFixtures.h"

namespace velmo::pravellod::test {

using harness::bin;
using harness::countOf;
using harness::waitChild;
using harness::waitUntil;

// Starts a client program: stdout truncated into one file, stderr appended to another.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& stdoutPath, const std::string& stderrPath) {
  harness::SpawnOptions o;
  o.env = extraEnv;
  o.out = harness::Stream::file(stdoutPath);
  o.truncateOut = true;
  o.err = harness::Stream::file(stderrPath);
  return harness::spawnProgram(argv, o);
}

class DaemonHarness {
 public:
  // A fresh root (VELMO_ROOT of this process too) where this test program
  // holds the launch-image client entitlement.
  DaemonHarness() { grant(harness::selfExecutable()); }

  std::string root() const { return root_.path(); }
  std::string apps() const { return root() + "/applications"; }
  std::string log() const { return daemon_.log(); }
  pid_t pid() const { return daemon_.pid(); }

  void grant(const std::string& executable) {
    writeFile(
        root() + "/entitlements/" + std::to_string(grants_++) + ".json",
        nlohmann::json{{"executable", executable}, {"entitlements", {{"com.velmo.pravello.launch-image-client", true}}}}
            .dump());
  }

  bool start() {
    if (notifyd_->pid() <= 0 && !notifyd_->start(harness::kNotifydService, std::chrono::seconds(30))) return false;
    return daemon_.start("com.velmo.pravello.launch-image", std::chrono::seconds(30));
  }
  bool running() const { return daemon_.running(); }
  // Waits for the daemon to end by itself; its exit status (-1: killed).
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return daemon_.waitExit(timeout); }
  int stop() { return daemon_.pid() > 0 ? daemon_.stop() : -1; }
  bool waitForLog(const std::string& text, size_t n = 1) const {
    return daemon_.waitForLog(text, n, std::chrono::seconds(30));
  }

 private:
  harness::TempRoot root_{"velmo-pravellod"};
  std::unique_ptr<harness::Daemon> notifyd_ = harness::notifyd(root_.dir());
  harness::Daemon daemon_{root_.dir(), "pravellod.log", {bin("pravellod")}, {"VELMO_LOG_LEVEL=debug"}};
  int grants_ = 0;
};

}  // namespace velmo::pravellod::test
