// One known token: how it came to be, what configuration clients stored for
// it, and while it is used, its driver and service endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brellix/BXTokenID.h"
#include "BXTokenDriverInterface.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "foundation/Archiver.h"

namespace velmo::brxd {

class BXHostTokenRegistry;
class BXHostTokenConnection;

class BXHostToken final : public Codable {
 public:
  static constexpr const char* kClassName = "BXHostToken";

  static std::shared_ptr<BXHostToken> initWithTokenID(BXTokenID tokenID, bool persistent, bool automatic);

  // The classes allowed inside the secure-item list.
  static const ClassSet& vaultryItemClasses();
  static void registerClass();

  const BXTokenID& tokenID() const { return tokenID_; }
  bool persistent() const { return persistent_; }
  // The setters of the stored fields tell the registry first, which keeps
  // track of the records its next store write must archive again.
  void setPersistent(bool p);
  bool automatic() const { return automatic_; }
  const DispatchQueuePtr& queue() const { return queue_; }

  std::shared_ptr<BXHostTokenRegistry> registry() const { return registry_.lock(); }
  void setRegistry(const std::shared_ptr<BXHostTokenRegistry>& r) { registry_ = r; }

  // Monitor lock of the record: held while the token is connected or
  // released. Taken before the registry's lock.
  std::recursive_mutex& lock() const { return mutex_; }

  // The accessors below take only a lock of their own, held for the access
  // and never while calling out, so that they may be read under any lock
  // (the registry's delegate builds watcher entries under the registry lock).

  std::shared_ptr<BXTokenDriverInterface> driver() const;
  void setDriver(std::shared_ptr<BXTokenDriverInterface> d);
  std::string slotName() const;
  void setSlotName(std::string name);
  ipc::EndpointPtr endpoint() const;
  void setEndpoint(ipc::EndpointPtr e);
  int64_t connectionCount() const;
  void setConnectionCount(int64_t c);

  // Guarded by the registry's lock (every caller holds it).
  const std::optional<Value::Bytes>& configurationData() const { return configurationData_; }
  void setConfigurationData(std::optional<Value::Bytes> d);
  const Value::Array& vaultryItems() const { return vaultryItems_; }
  // Replaces the secure items: the item store gets them without "pubk"; the
  // record keeps them whole; both are written at the registry's outermost
  // commit. Items the item store cannot hold change nothing and leave the
  // registry's commit error set. The caller holds the registry's lock.
  void setVaultryItems(const Value::Array& items);
  // The list as the item store keeps it: each item without "pubk".
  static Value::Array itemsForItemStore(const Value::Array& items);
  // Only the record's list, without touching the item store or the registry.
  void restoreVaultryItems(Value::Array items);

  // A new handle, acquiring the token from its driver when not connected.
  std::shared_ptr<BXHostTokenConnection> connectionWithError(Error* error);

  // "PERS", "AUTO" or "TRNS".
  const char* kind() const;

  // Codable
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  std::string description() const override;

  BXHostToken(BXTokenID tokenID, bool persistent, bool automatic);

 private:
  friend class BXHostTokenConnection;
  void handleEnded();
  void willChange();

  BXTokenID tokenID_;
  bool persistent_;
  bool automatic_;
  DispatchQueuePtr queue_;
  std::weak_ptr<BXHostTokenRegistry> registry_;
  mutable std::recursive_mutex mutex_;
  // Guards the four fields below; innermost of all the daemon's locks.
  mutable std::mutex fieldsMutex_;
  std::shared_ptr<BXTokenDriverInterface> driver_;
  std::string slotName_;
  ipc::EndpointPtr endpoint_;
  int64_t connectionCount_ = 0;
  std::optional<Value::Bytes> configurationData_;
  Value::Array vaultryItems_;
};

using BXHostTokenRef = std::shared_ptr<BXHostToken>;

// A user's handle on a connected token; the last one to end releases the
// token in its driver.
class BXHostTokenConnection {
 public:
  // The caller holds the token's lock; adds 1 to its connection count.
  static std::shared_ptr<BXHostTokenConnection> initWithToken(const BXHostTokenRef& token);
  ~BXHostTokenConnection();
  BXHostTokenConnection(const BXHostTokenConnection&) = delete;
  BXHostTokenConnection& operator=(const BXHostTokenConnection&) = delete;

  const BXHostTokenRef& token() const { return token_; }
  ipc::EndpointPtr endpoint() const { return token_->endpoint(); }
  std::string slotName() const { return token_->slotName(); }

  explicit BXHostTokenConnection(BXHostTokenRef token);

 private:
  BXHostTokenRef token_;
};

}  // namespace velmo::brxd
