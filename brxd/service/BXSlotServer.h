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

namespace velmo::brxd {

class BXSlotServer;

// One provider connection: at most one slot.
class BXSlotRegistration : public ipc::ExportedObject, public std::enable_shared_from_this<BXSlotRegistration> {
 public:
  static bool handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server);
  void handleInvocation(const ipc::InvocationPtr& invocation) override;

  const std::string& slotName() const { return slotName_; }
  const std::string& slotType() const { return slotType_; }
  const ipc::EndpointPtr& endpoint() const { return endpoint_; }
  void setSlotName(std::string name) { slotName_ = std::move(name); }
  void setTransaction(std::shared_ptr<ProcessTransaction> t) { transaction_ = std::move(t); }

  BXSlotRegistration(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server);

 private:
  void addSlotWithEndpoint(const ipc::InvocationPtr& invocation);

  std::weak_ptr<ipc::Connection> connection_;
  std::weak_ptr<BXSlotServer> server_;
  std::string slotName_;
  std::string slotType_;
  ipc::EndpointPtr endpoint_;
  std::shared_ptr<ProcessTransaction> transaction_;
};

// One subscribed client.
class BXSlotClient : public ipc::ExportedObject, public std::enable_shared_from_this<BXSlotClient> {
 public:
  static bool handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server);
  ~BXSlotClient() override;
  void handleInvocation(const ipc::InvocationPtr& invocation) override;

  // Nothing: every type.
  const std::optional<std::string>& slotType() const { return slotType_; }
  bool matches(const BXSlotRegistration& registration) const;
  // The remote proxy of the client's connection (nothing once it ended).
  ipc::RemoteProxyPtr notification(ipc::ErrorHandler onError = nullptr) const;

  BXSlotClient(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server);

 private:
  std::weak_ptr<BXSlotServer> server_;
  std::weak_ptr<ipc::Connection> connection_;
  std::optional<std::string> slotType_;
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
  // reply runs once the client confirmed every current matching slot.
  void addClient(const std::shared_ptr<BXSlotClient>& client, std::function<void()> reply);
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
