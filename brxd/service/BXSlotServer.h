// The slot server (role -s): slot providers register reader slots, slot
// clients subscribe to the slots of a type and are told of every slot added
// or removed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Transaction.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"

namespace velmo::brxd {

class BXSlotServer;

// One provider connection: at most one slot.
class BXSlotRegistration : public ipc::Receiver<BXProtocolSlotRegistry>,
                           public std::enable_shared_from_this<BXSlotRegistration> {
 public:
  static bool handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server);

  const std::string& slotName() const { return slotName_; }
  const std::string& slotType() const { return slotType_; }
  const ipc::EndpointPtr& endpoint() const { return endpoint_; }
  void setSlotName(std::string name) { slotName_ = std::move(name); }
  void setTransaction(std::shared_ptr<ProcessTransaction> t) { transaction_ = std::move(t); }

  BXSlotRegistration(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server);

 private:
  void addSlotWithEndpoint(ipc::Call<BXProtocolSlotRegistry::addSlotWithEndpoint> call,
                           const ipc::EndpointPtr& endpoint, const std::string& name, const std::string& type);

  std::weak_ptr<ipc::Connection> connection_;
  std::weak_ptr<BXSlotServer> server_;
  std::string slotName_;
  std::string slotType_;
  ipc::EndpointPtr endpoint_;
  std::shared_ptr<ProcessTransaction> transaction_;
};

// One subscribed client.
class BXSlotClient : public ipc::Receiver<BXProtocolSlotClient>, public std::enable_shared_from_this<BXSlotClient> {
 public:
  static bool handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server);
  ~BXSlotClient() override;

  // Nothing: every type. Guarded by the server's lock: read these two under it.
  const std::optional<std::string>& slotType() const { return slotType_; }
  bool matches(const BXSlotRegistration& registration) const;
  // Tells the client of a slot added (with its endpoint) or gone (without);
  // done runs once, when the client confirmed or its connection ended.
  void setSlotWithName(const std::string& name, const ipc::EndpointPtr& endpoint, const std::string& type,
                       std::function<void()> done = nullptr) const;

  BXSlotClient(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server);

 private:
  void reportChangesForSlotType(ipc::Call<BXProtocolSlotClient::reportChangesForSlotType> call,
                                const std::string* type);

  friend class BXSlotServer;
  std::weak_ptr<BXSlotServer> server_;
  std::weak_ptr<ipc::Connection> connection_;
  std::optional<std::string> slotType_;  // written by the server, under its lock
};

class BXSlotServer : public ipc::ListenerDelegate, public std::enable_shared_from_this<BXSlotServer> {
 public:
  static std::shared_ptr<BXSlotServer> initWithRegistryListener(ipc::ListenerPtr registryListener,
                                                                ipc::ListenerPtr clientListener);
  ~BXSlotServer() override;

  void start();
  bool shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) override;

  // The unique name given to the registration.
  std::string addSlotRegistration(const std::shared_ptr<BXSlotRegistration>& registration, const std::string& name);
  void removeSlotRegistration(const std::shared_ptr<BXSlotRegistration>& registration);
  // Sets the client's type filter (nothing: every type); reply runs once the
  // client confirmed every current matching slot.
  void addClient(const std::shared_ptr<BXSlotClient>& client, std::optional<std::string> slotType,
                 std::function<void()> reply);
  void removeClient(const std::shared_ptr<BXSlotClient>& client);
  void notifyNewUserSession();

  std::vector<std::string> slotNames() const;
  size_t clientCount() const;

  BXSlotServer(ipc::ListenerPtr registryListener, ipc::ListenerPtr clientListener);

 private:
  void postFirstSlot(bool publicName);

  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<BXSlotRegistration>> registrations_;
  std::vector<std::shared_ptr<BXSlotClient>> clients_;
  ipc::ListenerPtr registryListener_;
  ipc::ListenerPtr clientListener_;
};

}  // namespace velmo::brxd
