// The notification and launch-event broker behind velmo-notifyd.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/Dispatch.h"
#include "ipc/Listener.h"

namespace velmo::notifyd {

class NotifyServer : public std::enable_shared_from_this<NotifyServer> {
 public:
  NotifyServer();
  // Binds the broker's service and starts serving.
  Result<void> start();

 private:
  struct Client {
    std::weak_ptr<ipc::Connection> connection;
    std::set<int64_t> tokens;
    std::set<std::string> streams;
  };
  using ClientPtr = std::shared_ptr<Client>;

  bool accept(const ipc::ConnectionPtr& c);
  uint32_t post(const std::string& name);
  void registerName(const ClientPtr& client, const std::string& name, int64_t token);
  void cancel(const ClientPtr& client, int64_t token);
  void registerStream(const ClientPtr& client, const std::string& stream);
  uint32_t postEvent(const std::string& stream, const Value::Dictionary& event);
  void removeClient(const ClientPtr& client);
  void dropOldestHeld();
  void loadLaunchEvents();

  DispatchQueuePtr queue_;  // all state lives on this queue
  ipc::ListenerPtr listener_;
  std::set<ClientPtr> clients_;
  // notification name -> (client, token)
  std::map<std::string, std::set<std::pair<ClientPtr, int64_t>>> registrations_;
  // stream -> clients handling it
  std::map<std::string, std::set<ClientPtr>> streams_;
  // stream -> events posted while nobody handled it, oldest first
  struct Held {
    uint64_t serial;  // global posting order, for dropping the oldest
    size_t bytes;
    Value::Dictionary event;
  };
  std::map<std::string, std::deque<Held>> undelivered_;
  std::map<uint64_t, std::string> heldOrder_;  // serial -> stream
  uint64_t nextHeldSerial_ = 0;
  size_t heldBytes_ = 0;
  // notification name -> (stream, event name), from launchevents/
  std::multimap<std::string, std::pair<std::string, std::string>> launchEvents_;
};

}  // namespace velmo::notifyd
