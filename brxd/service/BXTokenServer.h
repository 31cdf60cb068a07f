// The token service (role -t): token clients get the endpoint of a token by
// its token ID; token watchers get the tokens in the system and every
// insertion and removal.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "BXHostToken.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Dispatch.h"
#include "foundation/Transaction.h"
#include "ipc/Connection.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "ipc/Listener.h"

namespace velmo::brxd {

class BXTokenServer;

// One token client: holds the handle on the token it asked for last.
class BXTokenClientConnection : public ipc::Receiver<BXClientTokenServerProtocol>,
                                public std::enable_shared_from_this<BXTokenClientConnection> {
 public:
  static std::shared_ptr<BXTokenClientConnection> initWithTokenRegistry(
      const std::shared_ptr<BXHostTokenRegistry>& registry, const ipc::ConnectionPtr& connection,
      const std::shared_ptr<BXTokenServer>& server);
  ~BXTokenClientConnection() override;

  std::shared_ptr<BXHostTokenConnection> tokenConnection() const;

  BXTokenClientConnection(std::shared_ptr<BXHostTokenRegistry> registry, const ipc::ConnectionPtr& connection,
                          std::weak_ptr<BXTokenServer> server);

 private:
  void getEndpoint(ipc::Call<BXClientTokenServerProtocol::getEndpoint> call);
  void getTokenEndpointForTokenID(ipc::Call<BXClientTokenServerProtocol::getTokenEndpointForTokenID> call,
                                  const std::string& text);
  // Replaces the handle; the previous one ends outside the lock.
  void setTokenConnection(std::shared_ptr<BXHostTokenConnection> handle);

  std::shared_ptr<BXHostTokenRegistry> tokenRegistry_;
  std::weak_ptr<ipc::Connection> connection_;
  std::weak_ptr<BXTokenServer> server_;
  std::shared_ptr<ProcessTransaction> keepAlive_;
  mutable std::mutex mutex_;
  std::shared_ptr<BXHostTokenConnection> tokenConnection_;
};

class BXTokenServer : public BXHostTokenRegistryDelegate,
                      public ipc::ListenerDelegate,
                      public std::enable_shared_from_this<BXTokenServer> {
 public:
  static std::shared_ptr<BXTokenServer> initWithTokenServer(ipc::ListenerPtr tokenServer, ipc::ListenerPtr tokenWatcher,
                                                            std::shared_ptr<BXHostTokenRegistry> tokenRegistry);
  ~BXTokenServer() override;

  // Resumes both listeners, then posts BXTokenWatcherServerStartedNotification.
  void start();
  ipc::EndpointPtr endpoint() const { return tokenServerListener_->endpoint(); }
  const std::shared_ptr<BXHostTokenRegistry>& tokenRegistry() const { return tokenRegistry_; }

  bool shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) override;
  void hostTokenRegistryAddedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) override;
  void hostTokenRegistryRemovedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) override;

  // The token entry watchers receive: [token ID, slot name or "", extension name or ""].
  BXTokenWatcherEntry tokenEntry(const BXHostTokenRef& token);
  size_t watcherCount() const;

  BXTokenServer(ipc::ListenerPtr tokenServer, ipc::ListenerPtr tokenWatcher,
                std::shared_ptr<BXHostTokenRegistry> tokenRegistry);

 private:
  void startWatching(ipc::Call<BXProtocolTokenWatcherServer::startWatching> call);
  void getWatcherEndpoint(ipc::Call<BXProtocolTokenWatcherServer::getEndpoint> call);
  std::vector<ipc::ConnectionPtr> liveWatchers();

  std::shared_ptr<BXHostTokenRegistry> tokenRegistry_;
  ipc::ListenerPtr tokenServerListener_;
  ipc::ListenerPtr tokenWatcherListener_;
  mutable std::recursive_mutex watcherLock_;
  std::vector<std::weak_ptr<ipc::Connection>> watcherConnections_;
  // Fan-out to watchers runs here, in registry order, so that the registry
  // lock is never held while token records are read or watchers written to.
  DispatchQueuePtr fanOutQueue_;
};

}  // namespace velmo::brxd
