// A real velmo-kerneld on a temporary platform root, through the shared
// cross-process harness (tests/common/Harness.h).
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "../common/Harness.h"

namespace velmo::testing {

// A fresh root; the kernel tests name it to their clients themselves, so it
// does not become $VELMO_ROOT.
class TempRoot {
 public:
  const std::filesystem::path& path() const { return root_.dir(); }

 private:
  harness::TempRoot root_{"velmo-kernel", false};
};

using harness::selfExecutable;

// Every entitlement the kernel's services ask for.
inline const char* const kAllKernelEntitlements =
    R"({"com.velmo.keystore.access-vaultry-keys": true, "com.velmo.keystore.sik.access": true, )"
    R"("com.velmo.private.velmocredentialmanager.allow": true})";

using harness::grant;

// This test program holds every kernel entitlement.
inline void grantSelf(const std::filesystem::path& root) {
  grant(root, "kernel-test-self.json", selfExecutable(), kAllKernelEntitlements);
}

class Kerneld {
 public:
  explicit Kerneld(std::filesystem::path root) : root_(root), daemon_(harness::kerneld(root)) {}

  std::filesystem::path socket() const { return root_ / "run" / "velmo-kerneld.sock"; }
  // The daemon's standard error, kept across restarts.
  std::filesystem::path logPath() const { return daemon_->logPath(); }
  std::string log() const { return daemon_->log(); }

  // Starts the daemon; with waitReady, until its socket answers.
  bool start(bool waitReady = true) { return daemon_->start(waitReady ? harness::kKerneldService : std::string()); }

  // Waits for exit after `signal`; SIGKILL after the deadline. Returns the
  // exit status, or -1 when it had to be killed or was not running.
  int stop(int signal = SIGTERM) { return daemon_->pid() > 0 ? daemon_->stop(signal) : -1; }

  // Exit status of a daemon that ends on its own, else -1.
  int waitExit() { return daemon_->pid() > 0 ? daemon_->waitExit(harness::kDefaultWait, false) : -1; }

  pid_t pid() const { return daemon_->pid(); }
  bool answers() const { return harness::socketAnswers(socket()); }

  template <class F>
  static bool waitFor(F&& f, std::chrono::milliseconds limit) {
    return harness::waitUntil(std::forward<F>(f), limit);
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<harness::Daemon> daemon_;
};

}  // namespace velmo::testing
