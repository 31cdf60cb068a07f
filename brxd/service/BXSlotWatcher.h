// The slot watcher (role -w): a client of the slot server that watches every
// reader slot and turns the cards inserted into them into card tokens, one
// per smart-card driver that handles the card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brellix/BXTokenID.h"
#include "brellix/smartcard/BXSmartCard.h"
#include "brellix/smartcard/BXSmartCardSlot.h"
#include "BXHostToken.h"
#include "BXHostTokenRegistry.h"
#include "BXTokenDriverInterface.h"
#include "extensions/Extension.h"
#include "foundation/Dispatch.h"
#include "foundation/Transaction.h"
#include "ipc/Connection.h"

namespace velmo::brxd {

// What the watcher needs of driver hosting: the smart-card extensions, the
// host driver of one, and card tokens acquired through a reader slot.
class BXSmartCardDriverSource {
 public:
  virtual ~BXSmartCardDriverSource() = default;
  // tokenExtensionsWithAttributes: with {BXTokenTypeKey: "smartcard"}, one per class.
  virtual std::vector<std::shared_ptr<extensions::Extension>> smartCardExtensions() = 0;
  virtual Result<std::shared_ptr<BXTokenDriverInterface>> hostTokenDriverFromExtension(
      const std::shared_ptr<extensions::Extension>& extension) = 0;
  // The token's endpoint and its token ID, or nothing with *error.
  virtual ipc::EndpointPtr acquireTokenWithSlot(const std::shared_ptr<BXTokenDriverInterface>& driver,
                                                const ipc::EndpointPtr& slot,
                                                const std::optional<Value::Bytes>& applicationID, BXTokenIDRef* tokenID,
                                                Error* error) = 0;
};

// The source over the daemon's driver cache (hosted drivers); a cache that
// hosts nothing gives no smart-card extensions.
std::shared_ptr<BXSmartCardDriverSource> BXSmartCardDriverSourceForCache(
    const std::shared_ptr<BXTokenDriverCacheInterface>& cache);

class BXSlotWatcher;

class BXSlotWatch : public std::enable_shared_from_this<BXSlotWatch> {
 public:
  // Nothing when the slot cannot be opened, or when it is already gone.
  static std::shared_ptr<BXSlotWatch> initWithName(const std::string& name, const ipc::EndpointPtr& endpoint,
                                                   const std::string& slotType,
                                                   const std::shared_ptr<BXSlotWatcher>& watcher);
  ~BXSlotWatch();

  // Stops watching: no more state reports, the slot is dropped and the card
  // tokens removed.
  void remove();
  void tokenArrived();
  void tokenRemoved();
  // The observer of the slot's "state".
  void slotStateChanged(int64_t newState);

  const std::string& name() const { return name_; }
  const std::string& slotType() const { return slotType_; }
  const ipc::EndpointPtr& endpoint() const { return endpoint_; }
  const DispatchQueuePtr& queue() const { return queue_; }
  int64_t previousSlotState() const;
  // The reader slot while it is watched.
  std::shared_ptr<BXSmartCardSlot> smartCardSlot() const;
  std::vector<BXTokenID> tokenIDs() const;
  // Waits until the work queued so far on the watch's queue has run.
  void drain();

  // The application IDs of an attribute value: data as it is, or strict
  // hexadecimal pairs (blanks skipped); anything else is ignored.
  static void parseAIDForAttribute(const Value& attribute, std::vector<Value::Bytes>& into);
  // Nothing when the extension declares no application ID (it takes every card).
  static std::optional<std::vector<Value::Bytes>> supportedAIDsOfExtension(const extensions::Extension& extension);
  static bool smartCardMightHandleAIDFromExtension(BXSmartCard& card, const extensions::Extension& extension,
                                                   std::optional<Value::Bytes>* foundAID,
                                                   const std::string& slotName = "");

  BXSlotWatch(std::string name, ipc::EndpointPtr endpoint, std::string slotType, std::weak_ptr<BXSlotWatcher> watcher);

 private:
  Result<std::shared_ptr<BXHostTokenConnection>> acquire(const std::shared_ptr<BXTokenDriverInterface>& driver,
                                                         const std::optional<Value::Bytes>& aid);

  std::shared_ptr<BXSmartCardSlot> smartCardSlot_;
  uint64_t observerToken_ = 0;
  int64_t previousSlotState_ = 1;  // guarded by mutex_
  const std::string slotType_;
  std::weak_ptr<BXSlotWatcher> slotWatcher_;
  const ipc::EndpointPtr endpoint_;
  mutable std::recursive_mutex mutex_;
  std::unordered_map<BXTokenID, std::shared_ptr<BXHostTokenConnection>> tokenConnections_;
  std::shared_ptr<ProcessTransaction> transaction_;
  DispatchQueuePtr queue_;
  const std::string name_;
  bool gone_ = false;  // the slot reported 0 (guarded by mutex_)
};

class BXSlotWatcher : public std::enable_shared_from_this<BXSlotWatcher> {
 public:
  static std::shared_ptr<BXSlotWatcher> initWithTokenRegistry(
      std::shared_ptr<BXHostTokenRegistry> registry, std::shared_ptr<BXSmartCardDriverSource> drivers = nullptr);

  // Subscribes to every slot through the connection (to the slot server's
  // client service), unless a connection is current.
  void startWithSlotServer(const ipc::ConnectionPtr& connection);
  // BXProtocolSlotClientNotification.
  void setSlotWithName(const std::string& name, const ipc::EndpointPtr& endpoint, const std::string& type);
  void removeSlotWatch(const std::shared_ptr<BXSlotWatch>& watch);

  const std::shared_ptr<BXHostTokenRegistry>& registry() const { return registry_; }
  const std::shared_ptr<BXSmartCardDriverSource>& drivers() const { return drivers_; }
  std::vector<std::shared_ptr<BXSlotWatch>> slots() const;
  ipc::ConnectionPtr connection() const;

  BXSlotWatcher(std::shared_ptr<BXHostTokenRegistry> registry, std::shared_ptr<BXSmartCardDriverSource> drivers);

 private:
  mutable std::recursive_mutex mutex_;
  std::weak_ptr<ipc::Connection> connection_;
  std::vector<std::shared_ptr<BXSlotWatch>> slots_;
  std::shared_ptr<BXHostTokenRegistry> registry_;
  std::shared_ptr<BXSmartCardDriverSource> drivers_;
};

}  // namespace velmo::brxd
