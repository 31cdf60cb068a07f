#include "BXManifestTokenDriverCache.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "extensions/Extension.h"
#include "foundation/Log.h"
#include "ipc/Entitlements.h"
#include "ipc/PeerIdentity.h"

extern char** environ;

namespace velmo::brxd {

namespace {

// What a simulated token hands out: an endpoint that leads nowhere (no
// hosted extension serves it, so clients are never given it).
ipc::EndpointPtr placeholderEndpoint() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  ::close(sv[1]);
  return std::make_shared<ipc::Endpoint>(UniqueFd(sv[0]));
}

// Held from a driver's spawn until its pid is registered, and by the peer
// lookup: a child that connects before its parent registered it (the parent
// can be descheduled right after posix_spawn) still counts as hosted.
std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}

struct Found {
  BXTokenExtensionInfo info;
  std::shared_ptr<extensions::Extension> extension;
};

std::map<std::string, Found> discover() {
  std::map<std::string, Found> out;
  auto found = extensions::Extension::extensionsWithMatchingAttributes(
      {{extensions::kExtensionPointNameAttribute, Value(BXTokenExtensionPoint)}});
  if (!found) {
    hostLog().error("Failed to enumerate brx-tokens extensions, error %{public}@", found.error());
    return out;
  }
  for (const auto& ext : found.value()) {
    const Value& classID = ext->attribute(BXTokenClassDriverClassIDKey);
    if (!classID.string()) {
      hostLog().error("Invalid or missing attribute '%{public}@' of extension %{public}@", BXTokenClassDriverClassIDKey,
                      ext->identifier());
      continue;
    }
    // One meaning of "true" for the marker and for entitlements.
    if (ipc::entitlementIsTrue(ext->attribute(BXTokenTestOnlyKey))) continue;
    out[*classID.string()] =
        Found{{ext->identifier(), *classID.string(), ext->pluginUUID(), ext->localizedName()}, ext};
  }
  return out;
}

}  // namespace

class BXSimulatedTokenDriver : public BXTokenDriverInterface {
 public:
  BXSimulatedTokenDriver(std::shared_ptr<extensions::Extension> ext, std::string classID,
                         std::weak_ptr<BXManifestTokenDriverCache> cache)
      : ext_(std::move(ext)), classID_(std::move(classID)), cache_(std::move(cache)) {}

  std::string extensionIdentifier() const override { return ext_->identifier(); }
  std::string classID() const override { return classID_; }
  bool valid() const override { return true; }

  ipc::EndpointPtr acquireTokenWithTokenID(const BXTokenID& tokenID, Error* error) override {
    if (ext_->attribute(kTestAcquireFailsKey).boolValue().value_or(false)) {
      setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure, "token refused by driver"));
      return nullptr;
    }
    hostLog().debug("%{public}@: acquired", tokenID.stringRepresentation());
    return placeholderEndpoint();
  }

  void releaseTokenWithTokenID(const BXTokenID& tokenID) override {
    hostLog().debug("%{public}@ released", tokenID.stringRepresentation());
  }

  bool configureWithError(Error* error) override {
    hostLog().debug("configuring extension %{public}@", ext_->identifier());
    if (ext_->attribute(kTestConfigureFailsKey).boolValue().value_or(false)) {
      setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure, "driver refused configuration"));
      return false;
    }
    const Value::Array* args = ext_->attribute(kTestConfigureArgumentsKey).array();
    if (!args) return true;
    return runExtension(*args, error);
  }

 private:
  bool runExtension(const Value::Array& args, Error* error) {
    std::vector<std::string> argv{ext_->executablePath()};
    for (const Value& a : args)
      if (a.string()) argv.push_back(*a.string());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    auto cache = cache_.lock();
    int rc;
    {
      // Registered before the child's connection can be looked up.
      std::lock_guard l(spawnMutex());
      rc = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, cargv.data(), environ);
      if (rc == 0 && cache) cache->hostedProcessStarted(pid, classID_);
    }
    if (rc != 0) {
      setError(error, Error::posix(rc, "spawn " + argv[0]));
      return false;
    }
    int status = 0;
    bool exited = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        break;
      }
      if (w < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval of a bounded wait
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (cache) cache->hostedProcessEnded(pid);
    if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure,
                                           exited ? "driver configuration exited with failure"
                                                  : "driver configuration did not finish in time"));
    return false;
  }

  std::shared_ptr<extensions::Extension> ext_;
  std::string classID_;
  std::weak_ptr<BXManifestTokenDriverCache> cache_;
};

std::map<std::string, BXTokenExtensionInfo> BXManifestTokenDriverCache::installedTokenExtensions() {
  std::map<std::string, BXTokenExtensionInfo> out;
  for (auto& [classID, f] : discover()) out[classID] = f.info;
  return out;
}

std::shared_ptr<BXTokenDriverInterface> BXManifestTokenDriverCache::hostTokenDriverWithClassID(
    const std::string& classID, Error* error) {
  auto all = discover();
  auto it = all.find(classID);
  if (it != all.end() && !simulateDrivers_) {
    hostLog().notice("no driver hosting for token class '%{public}@'", classID);
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no driver hosting"));
    return nullptr;
  }
  if (it == all.end()) {
    hostLog().notice("requested driver for token class '%{public}@' not found in the system", classID);
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no driver for token class"));
    return nullptr;
  }
  std::lock_guard l(mutex_);
  auto& driver = drivers_[classID];
  if (!driver) driver = std::make_shared<BXSimulatedTokenDriver>(it->second.extension, classID, weak_from_this());
  return driver;
}

std::vector<std::string> BXManifestTokenDriverCache::classIDsOfHostedPeer(const ipc::PeerIdentity& peer) {
  std::lock_guard spawning(spawnMutex());
  std::lock_guard l(mutex_);
  auto it = hostedPeers_.find(peer.pid());
  if (it == hostedPeers_.end()) return {};
  return {it->second};
}

void BXManifestTokenDriverCache::hostedProcessStarted(pid_t pid, const std::string& classID) {
  std::lock_guard l(mutex_);
  hostedPeers_[pid] = classID;
}

void BXManifestTokenDriverCache::hostedProcessEnded(pid_t pid) {
  std::lock_guard l(mutex_);
  hostedPeers_.erase(pid);
}

}  // namespace velmo::brxd
