// A stand-in for driver hosting, used until extension hosting exists and in
// tests: it discovers the installed token-driver extensions from their
// manifests like the real cache, and simulates their drivers from test
// attributes of the manifest instead of starting them.
//
// Test attributes of a manifest:
//   "com.velmo.brx.test.configure-arguments": [strings]  configuring runs the
//       manifest's executable with these arguments (it counts as the class's
//       hosted extension while it runs) and succeeds when it exits with 0;
//   "com.velmo.brx.test.configure-fails": true           configuring fails;
//   "com.velmo.brx.test.acquire-fails": true             acquiring fails.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brxd/BXTokenDriverInterface.h"

namespace velmo::brxd {

inline constexpr const char* kFakeConfigureArgumentsKey = "com.velmo.brx.test.configure-arguments";
inline constexpr const char* kFakeConfigureFailsKey = "com.velmo.brx.test.configure-fails";
inline constexpr const char* kFakeAcquireFailsKey = "com.velmo.brx.test.acquire-fails";

class BXFakeTokenDriver;

class BXFakeTokenDriverCache : public BXTokenDriverCacheInterface,
                               public std::enable_shared_from_this<BXFakeTokenDriverCache> {
 public:
  std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() override;
  std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID,
                                                                   Error* error) override;
  std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity& peer) override;

  // Drops the class's driver (as the real cache does after an interruption).
  void removeDriverWithClassID(const std::string& classID);

 private:
  friend class BXFakeTokenDriver;
  void hostedProcessStarted(pid_t pid, const std::string& classID);
  void hostedProcessEnded(pid_t pid);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BXFakeTokenDriver>> drivers_;
  std::map<pid_t, std::string> hostedPeers_;
};

// A cache that finds no driver at all.
class BXEmptyTokenDriverCache : public BXTokenDriverCacheInterface {
 public:
  std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() override { return {}; }
  std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID,
                                                                   Error* error) override;
  std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity&) override { return {}; }
};

}  // namespace velmo::brxd
