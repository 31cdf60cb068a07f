// The installed token-driver extensions, found through their manifests,
// until extension hosting exists. Without hosting there is no driver: a
// class lookup fails with BXErrorDomain -7, so no class is configured (and
// none recorded) and stored tokens of installed classes stay.
//
// For tests, the cache can simulate drivers from test attributes of the
// manifest instead of starting the extension:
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

#include "BXTokenDriverInterface.h"

namespace velmo::brxd {

inline constexpr const char* kTestConfigureArgumentsKey = "com.velmo.brx.test.configure-arguments";
inline constexpr const char* kTestConfigureFailsKey = "com.velmo.brx.test.configure-fails";
inline constexpr const char* kTestAcquireFailsKey = "com.velmo.brx.test.acquire-fails";

class BXSimulatedTokenDriver;

class BXManifestTokenDriverCache : public BXTokenDriverCacheInterface,
                                   public std::enable_shared_from_this<BXManifestTokenDriverCache> {
 public:
  explicit BXManifestTokenDriverCache(bool simulateDrivers) : simulateDrivers_(simulateDrivers) {}

  std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() override;
  std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID, Error* error) override;
  std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity& peer) override;

 private:
  friend class BXSimulatedTokenDriver;
  void hostedProcessStarted(pid_t pid, const std::string& classID);
  void hostedProcessEnded(pid_t pid);

  const bool simulateDrivers_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BXSimulatedTokenDriver>> drivers_;
  std::map<pid_t, std::string> hostedPeers_;
};

}  // namespace velmo::brxd
