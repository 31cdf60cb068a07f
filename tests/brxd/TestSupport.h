// Shared helpers of the token daemon tests: a fresh platform root per test
// and an in-process driver cache whose drivers count what is asked of them.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../common/Harness.h"
#include "brellix/BXError.h"
#include "BXTokenDriverInterface.h"
#include "ipc/Endpoint.h"
#include "ipc/PeerIdentity.h"

namespace velmo::brxd::test {

// An endpoint that leads nowhere, for drivers that only pretend to serve.
inline ipc::EndpointPtr placeholderEndpoint() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  ::close(sv[1]);
  return std::make_shared<ipc::Endpoint>(UniqueFd(sv[0]));
}

// A fresh platform root, $VELMO_ROOT while it lives.
class TempRoot : public harness::TempRoot {
 public:
  TempRoot() : harness::TempRoot("brxd-test") {}
};

class CountingDriver : public BXTokenDriverInterface {
 public:
  explicit CountingDriver(std::string classID) : classID_(std::move(classID)) {}
  std::string extensionIdentifier() const override { return "com.test.driver." + classID_; }
  std::string classID() const override { return classID_; }
  bool valid() const override { return valid_; }
  ipc::EndpointPtr acquireTokenWithTokenID(const BXTokenID&, Error* error) override {
    ++acquires;
    if (refuse) {
      setError(error, Error(BXErrorDomain, BXErrorCode::TokenFailure));
      return nullptr;
    }
    return placeholderEndpoint();
  }
  void releaseTokenWithTokenID(const BXTokenID&) override { ++releases; }
  bool configureWithError(Error* error) override {
    ++configures;
    if (onConfigure) onConfigure();
    if (!configureSucceeds) setError(error, Error(BXErrorDomain, BXErrorCode::TokenFailure));
    return configureSucceeds;
  }

  std::atomic<bool> valid_{true};
  std::atomic<bool> refuse{false};
  bool configureSucceeds = true;
  std::function<void()> onConfigure;
  std::atomic<int> acquires{0}, releases{0}, configures{0};

 private:
  std::string classID_;
};

class CountingDriverCache : public BXTokenDriverCacheInterface {
 public:
  // A class with an installed extension (plug-in UUID from `version`).
  std::shared_ptr<CountingDriver> install(const std::string& classID, uint8_t version = 1) {
    std::lock_guard l(m_);
    auto& d = drivers_[classID];
    if (!d) d = std::make_shared<CountingDriver>(classID);
    UUID::Bytes b{};
    b[0] = version;
    b[1] = static_cast<uint8_t>(classID.size());
    uuids_[classID] = UUID(b);
    return d;
  }
  std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() override {
    std::lock_guard l(m_);
    std::map<std::string, BXTokenExtensionInfo> out;
    for (auto& [c, d] : drivers_) out[c] = {d->extensionIdentifier(), c, uuids_[c], c};
    return out;
  }
  std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID,
                                                                     Error* error) override {
    std::lock_guard l(m_);
    auto it = drivers_.find(classID);
    if (it == drivers_.end()) {
      setError(error, Error(BXErrorDomain, BXErrorCode::ObjectNotFound));
      return nullptr;
    }
    return it->second;
  }
  std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity&) override { return hosted; }

  std::vector<std::string> hosted;

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<CountingDriver>> drivers_;
  std::map<std::string, UUID> uuids_;
};

inline BXTokenID tid(const std::string& text) { return *BXTokenID::initWithTokenID(text); }

}  // namespace velmo::brxd::test
