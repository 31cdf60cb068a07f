// The whole token road on a fresh platform root: velmo-kerneld,
// velmo-notifyd and brxd -stw as real processes, the quorbel extension
// installed from the build, and the token client API in this process.
// Built on the shared cross-process harness (tests/common/Harness.h).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/Harness.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "brellix/token/BXTokenClient.h"
#include "extensions/Manifest.h"

namespace qtest {

using velmo::harness::waitUntil;

class RoadHarness {
 public:
  static constexpr const char* kTokenVKS = "com.velmo.quorbel:vks";
  static constexpr const char* kTokenCoprocessor = "com.velmo.quorbel:";

  // VELMO_ROAD_LOG_LEVEL, when set, overrides the daemons' log level (for debugging).
  explicit RoadHarness(std::filesystem::path root, std::string logLevel = "error")
      : root_(std::move(root)),
        logLevel_(std::getenv("VELMO_ROAD_LOG_LEVEL") ? std::getenv("VELMO_ROAD_LOG_LEVEL") : std::move(logLevel)) {
    const std::vector<std::string> env{"VELMO_LOG_LEVEL=" + logLevel_, "VELMO_KERNEL_BACKEND"};
    kerneld_ = velmo::harness::kerneld(root_, env);
    notifyd_ = velmo::harness::notifyd(root_, env);
    brxd_ =
        std::make_unique<velmo::harness::Daemon>(root_, "brxd.log", std::vector<std::string>{bin("brxd"), "-stw"}, env);
  }
  ~RoadHarness() { stop(); }

  const std::filesystem::path& root() const { return root_; }
  static std::string bin(const std::string& name) { return velmo::harness::bin(name); }

  // Installs quorbel and starts the three daemons; false when one did not come up in time.
  bool start() {
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
    velmo::extensions::ExtensionManifest m;
    m.identifier = "com.velmo.Brellix.quorbel";
    m.extensionPoint = velmo::BXTokenExtensionPoint;
    m.executable = bin("quorbel");
    m.principalClass = "QuorbelDriver";
    m.localizedName = "Quorbel";
    m.attributes[velmo::BXTokenClassDriverClassIDKey] = velmo::Value("com.velmo.quorbel");
    if (!velmo::extensions::installManifest(m, root_.string()).ok()) return false;
    // quorbel's and brxd's installed grants, as the build writes them.
    std::error_code ec;
    std::filesystem::create_directories(root_ / "entitlements", ec);
    for (const char* program : {"quorbel", "brxd"}) {
      std::filesystem::copy_file(std::filesystem::path(VELMO_BIN_DIR) / ".." / "share" / program /
                                     (std::string(program) + ".entitlements.json"),
                                 root_ / "entitlements" / (std::string(program) + ".json"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return false;
    }
    if (!startKerneld()) return false;
    return notifyd_->start() && brxd_->start(velmo::BXClientTokenServerPortName);
  }

  // Kills velmo-kerneld outright (no clean stop) and starts a new one.
  bool restartKerneld() {
    kerneld_->kill();
    return startKerneld();
  }

  bool startKerneld() { return kerneld_->start(velmo::harness::kKerneldService); }

  void stop() {
    for (auto* d : {brxd_.get(), notifyd_.get(), kerneld_.get()}) d->stop();
  }

  pid_t brxdPid() const { return brxd_->pid(); }
  pid_t kerneldPid() const { return kerneld_->pid(); }
  pid_t notifydPid() const { return notifyd_->pid(); }
  std::string log(const std::string& name) const { return velmo::harness::readFile(root_ / name); }

  // A token client whose endpoints come from a token-server connection it
  // keeps (the daemon holds the token while that connection lives).
  struct Client {
    std::shared_ptr<velmo::BXTokenServerClient> server;
    std::shared_ptr<velmo::BXTokenClient> token;
  };
  static Client client(const std::string& tokenID, velmo::BXAuthenticationContextRef auth = {}) {
    Client c;
    auto server = velmo::BXTokenServerClient::withServiceName();
    server->setTimeout(std::chrono::seconds(20));
    c.server = server;
    c.token = std::make_shared<velmo::BXTokenClient>(
        [server, tokenID] { return server->getTokenEndpointForTokenID(tokenID); }, std::move(auth),
        std::chrono::seconds(20));
    return c;
  }

 private:
  std::filesystem::path root_;
  std::string logLevel_;
  std::unique_ptr<velmo::harness::Daemon> kerneld_, notifyd_, brxd_;
};

}  // namespace qtest
