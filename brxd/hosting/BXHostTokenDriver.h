// Hosting of token-driver extensions: the daemon's handle on one driver
// extension (BXHostTokenDriver), the host side of its extension request
// (BXTokenDriverHostContext) and the cache of one driver per token class
// (BXHostTokenDriverCache).

#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brellix/BXTokenID.h"
#include "brellix/driver/BXTokenDriverProtocol.h"
#include "BXTokenDriverInterface.h"
#include "extensions/Extension.h"
#include "foundation/Error.h"
#include "foundation/Transaction.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"

namespace velmo::brxd {

class BXHostTokenRegistry;
class BXHostTokenDriver;
class BXHostTokenDriverCache;

// The host side of one driver extension request. Its driver and registry
// are filled in when the request's context is made, before the extension
// process exists, so that the extension may ask for the configuration
// service at once.
class BXTokenDriverHostContext : public extensions::HostContext {
 public:
  ~BXTokenDriverHostContext() override;
  std::shared_ptr<BXHostTokenDriver> driver() const;
  void setDriver(const std::shared_ptr<BXHostTokenDriver>& driver);
  std::shared_ptr<BXHostTokenRegistry> registry() const;
  void setRegistry(const std::weak_ptr<BXHostTokenRegistry>& registry);

  // One call of the driver protocol, waiting at most the timeout. The
  // outcome is this call's own: a communication failure or a time-out
  // comes back as the error (logged "Failed to communicate with driver").
  template <class M, class... A>
  Result<ipc::TypedReply<M>> callDriver(std::chrono::milliseconds timeout, A&&... arguments);

  // Exported: answers with the endpoint of the registry's configuration listener.
  void getTokenConfigurationEndpointWithReply(ipc::Call<BXTokenDriverHostProtocol::getTokenConfigurationEndpoint> call);

  // Registers the context class for the token extension point (idempotent).
  static void registerForTokenExtensionPoint();

 protected:
  void prepareConnection(const std::shared_ptr<ipc::Connection>& connection) override;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<BXHostTokenDriver> driver_;
  std::weak_ptr<BXHostTokenRegistry> registry_;
  bool registrySet_ = false;
  // The extension process, known to the cache as a hosted driver from the
  // moment it connects until this context ends.
  std::weak_ptr<BXHostTokenDriverCache> hostedIn_;
  pid_t hostedPid_ = 0;
};

class BXHostTokenDriver : public BXTokenDriverInterface, public std::enable_shared_from_this<BXHostTokenDriver> {
 public:
  static constexpr const char* kSourceName = "BXHostTokenDriver";

  static std::shared_ptr<BXHostTokenDriver> initWithExtension(std::shared_ptr<extensions::Extension> extension,
                                                              const std::shared_ptr<BXHostTokenDriverCache>& cache);
  ~BXHostTokenDriver() override;
  BXHostTokenDriver(const BXHostTokenDriver&) = delete;
  BXHostTokenDriver& operator=(const BXHostTokenDriver&) = delete;

  // "<BXHostTokenDriver:%p identifier(request)>"
  std::string description() const;
  const std::shared_ptr<extensions::Extension>& extension() const { return extension_; }
  std::shared_ptr<BXHostTokenDriverCache> cache() const { return cache_.lock(); }

  // BXTokenDriverInterface
  std::string extensionIdentifier() const override;
  // The extension's class attribute; "" (logged) when it is not a string.
  std::string classID() const override;
  bool valid() const override;
  ipc::EndpointPtr acquireTokenWithTokenID(const BXTokenID& tokenID, Error* error) override;
  void releaseTokenWithTokenID(const BXTokenID& tokenID) override;
  bool configureWithError(Error* error) override;

  // A card token through a reader slot; *tokenID is this class with the
  // instance ID the driver chose.
  ipc::EndpointPtr acquireTokenWithSlot(const ipc::EndpointPtr& slot, const std::optional<Value::Bytes>& applicationID,
                                        BXTokenIDRef* tokenID, Error* error);

  // The request's context, beginning the request on first use.
  std::shared_ptr<BXTokenDriverHostContext> contextWithError(Error* error);
  // The context of an already begun request; never begins one.
  std::shared_ptr<BXTokenDriverHostContext> context();

  void keepAlive(bool keep);
  void invalidate();

  std::optional<UUID> requestIdentifier() const;
  // Pid of the extension process while its request runs, else 0.
  pid_t hostedProcessIdentifier() const;
  bool holdsKeepAlive() const;

  BXHostTokenDriver(std::shared_ptr<extensions::Extension> extension,
                    const std::shared_ptr<BXHostTokenDriverCache>& cache);

 private:
  void requestEnded(const UUID& requestIdentifier, bool cancelled);
  // A call timed out: the request is cancelled and the driver leaves the cache.
  void abandonUnresponsiveRequest();
  // Drops this driver from the cache (only if it is still the cached one).
  void leaveCache();

  std::weak_ptr<BXHostTokenDriverCache> cache_;
  const std::shared_ptr<extensions::Extension> extension_;
  mutable std::recursive_mutex mutex_;
  bool invalidated_ = false;
  std::optional<UUID> requestIdentifier_;
  mutable std::mutex aliveMutex_;  // a leaf: taken under any other lock
  std::shared_ptr<ProcessTransaction> alive_;
  pid_t pid_ = 0;
};

class BXHostTokenDriverCache : public BXTokenDriverCacheInterface,
                               public std::enable_shared_from_this<BXHostTokenDriverCache> {
 public:
  // Reads "DisabledTokens" of "com.velmo.security.smartcard".
  static std::shared_ptr<BXHostTokenDriverCache> init();
  BXHostTokenDriverCache();

  // Class ID -> extension, one per class (the last one the machinery returns).
  std::map<std::string, std::shared_ptr<extensions::Extension>> tokenExtensionsWithAttributes(
      const Value::Dictionary& attributes);
  // The class's driver, made on first use; an error for an extension
  // without a usable class ID.
  Result<std::shared_ptr<BXHostTokenDriver>> hostTokenDriverFromExtension(
      const std::shared_ptr<extensions::Extension>& extension);
  std::shared_ptr<BXHostTokenDriver> hostTokenDriverWithClassIDError(const std::string& classID, Error* error);
  void removeDriverWithClassID(const std::string& classID);
  // Removes the class's driver only while it is this one.
  void removeDriver(const std::string& classID, const BXHostTokenDriver* driver);
  // The cached driver of the class, or nothing (no lookup, no new driver).
  std::shared_ptr<BXHostTokenDriver> cachedDriver(const std::string& classID) const;

  // BXTokenDriverCacheInterface
  std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() override;
  std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID, Error* error) override;
  std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity& peer) override;
  void setRegistry(const std::weak_ptr<BXHostTokenRegistry>& registry) override;

  std::shared_ptr<BXHostTokenRegistry> registry() const;
  std::weak_ptr<BXHostTokenRegistry> weakRegistry() const;
  const std::vector<std::string>& disabledExtensionIDs() const { return disabledExtensionIDs_; }
  double idleTimeout() const;
  bool avoidInitialKeepAlive() const;
  // Bound on one driver-protocol call (default 60 s); a driver that does not
  // answer in time has its request cancelled and leaves the cache.
  std::chrono::milliseconds callTimeout() const;

  // Processes begun for a class, for classIDsOfHostedPeer (kept by the host contexts).
  void hostedProcessStarted(pid_t pid, const std::string& classID);
  void hostedProcessEnded(pid_t pid);

  // Settings for tests and the benchmark.
  void setIdleTimeout(double seconds);
  void setAvoidInitialKeepAlive(bool avoid);
  void setCallTimeout(std::chrono::milliseconds timeout);

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::string> disabledExtensionIDs_;
  double idleTimeout_ = 5.0;
  bool avoidInitialKeepAlive_ = false;
  std::chrono::milliseconds callTimeout_{std::chrono::seconds(60)};
  std::weak_ptr<BXHostTokenRegistry> registry_;
  std::map<std::string, std::shared_ptr<BXHostTokenDriver>> drivers_;
  mutable std::mutex hostedMutex_;  // a leaf
  std::map<pid_t, std::string> hostedPeers_;
};

}  // namespace velmo::brxd
