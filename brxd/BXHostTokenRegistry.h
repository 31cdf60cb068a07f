// The daemon's table of tokens, with nested transactions; the outermost
// commit of a modified transaction rewrites the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brellix/BXTokenID.h"
#include "BXHostToken.h"
#include "BXTokenDriverInterface.h"
#include "foundation/Defaults.h"
#include "ipc/Listener.h"

namespace velmo::brxd {

class BXHostTokenRegistry;

class BXHostTokenRegistryDelegate {
 public:
  virtual ~BXHostTokenRegistryDelegate() = default;
  virtual void hostTokenRegistryAddedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) = 0;
  virtual void hostTokenRegistryRemovedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) = 0;
};

class BXHostTokenRegistryTransaction {
 public:
  static std::shared_ptr<BXHostTokenRegistryTransaction> initWithRegistry(
      const std::shared_ptr<BXHostTokenRegistry>& registry);
  ~BXHostTokenRegistryTransaction();
  BXHostTokenRegistryTransaction(const BXHostTokenRegistryTransaction&) = delete;
  BXHostTokenRegistryTransaction& operator=(const BXHostTokenRegistryTransaction&) = delete;

  BXHostTokenRegistryTransaction& markModified();
  void commit();
  bool committed() const { return committed_; }

  explicit BXHostTokenRegistryTransaction(const std::shared_ptr<BXHostTokenRegistry>& registry);
  // Forgets the registry without the checks (the registry is ending).
  void abandon() {
    committed_ = true;
    registry_.reset();
  }

 private:
  std::weak_ptr<BXHostTokenRegistry> registry_;  // emptied by commit
  bool committed_ = false;
};

using BXHostTokenRegistryTransactionRef = std::shared_ptr<BXHostTokenRegistryTransaction>;

// Opaque owner of external transactions (a configuration connection).
using BXTransactionOwner = const void*;

class BXHostTokenRegistry : public std::enable_shared_from_this<BXHostTokenRegistry>, public ipc::ListenerDelegate {
 public:
  static constexpr const char* kSourceName = "BXHostTokenRegistry";

  // listener: the configuration service's (may be empty in tests). It is
  // resumed only once the store has been loaded (resumeListener).
  static std::shared_ptr<BXHostTokenRegistry> initWithDriverCache(
      std::shared_ptr<BXTokenDriverCacheInterface> driverCache, ipc::ListenerPtr listener = nullptr);

  const ipc::ListenerPtr& listener() const { return listener_; }
  void resumeListener();
  // Configuration clients: hosted driver extensions of a token class, and
  // processes entitled to the classes they may touch.
  bool shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) override;

  // Monitor lock of the registry (re-entrant).
  std::recursive_mutex& lock() const { return mutex_; }

  const std::shared_ptr<BXTokenDriverCacheInterface>& driverCache() const { return driverCache_; }
  void setDelegate(const std::shared_ptr<BXHostTokenRegistryDelegate>& d);

  // Snapshot of the token IDs in the system, sorted by their text form.
  std::vector<BXTokenID> tokens() const;
  std::vector<std::string> tokenClassIDs() const;

  BXHostTokenRegistryTransactionRef beginTransaction();
  BXHostTokenRef tokenWithTokenID(const BXTokenID& tokenID);
  BXHostTokenRef createTokenWithTokenID(const BXTokenID& tokenID, bool persistent);
  // As above; `prepare` fills in a freshly made record before it is listed and
  // watchers hear of it (card tokens carry their slot and driver from the start).
  BXHostTokenRef createTokenWithTokenID(const BXTokenID& tokenID, bool persistent,
                                        const std::function<void(const BXHostTokenRef&)>& prepare);
  void removeTokenWithTokenID(const BXTokenID& tokenID);
  // False (and nothing changes) when the token is not in the system.
  bool removeTokenIfPresent(const BXTokenID& tokenID);
  void connectedToken(const BXHostTokenRef& token);
  void disconnectedToken(const BXHostTokenRef& token);
  // Drops an automatic record that is still pending (its connection attempt
  // failed), so that unknown token IDs leave nothing behind. The caller
  // holds the record's lock and has checked that it has no handle.
  void discardPendingAutomaticToken(const BXHostTokenRef& token);

  // Configuration clients: the record they work on (see the configuration service).
  BXHostTokenRef ensureTokenWithTokenID(const BXTokenID& tokenID);
  // A configuration call changed this record (keeps a pending one alive
  // through the store write of its own change).
  void noteConfigurationChange(const BXHostTokenRef& token);
  // A record's stored fields are about to change (its setters call this).
  // The caller holds the registry lock.
  void recordWillChange(const BXHostTokenRef& token);

  // External transactions, owned by the connection that began them.
  void beginExternalTransaction(BXTransactionOwner owner);
  // Commits the owner's most recent one; false when it has none.
  bool endExternalTransaction(BXTransactionOwner owner);
  // Commits and forgets every transaction the owner left open.
  void endAllExternalTransactions(BXTransactionOwner owner);
  size_t externalTransactionCount() const;

  // Store (see the store and reconciliation).
  // Loads the tokens, then runs afterLoad (the listener is resumed there),
  // then configures new drivers without the registry lock, then writes the
  // class map.
  void loadTokensFromStore(const std::string& storeName, const std::function<void()>& afterLoad = {});
  void flushStorage();
  static std::string suiteNameForStore(const std::string& storeName);

  // The record's new secure items (already without "pubk") for the item
  // store: written together with the registry at the outermost commit.
  void stageItems(const BXTokenID& id, Value::Array stripped);
  // Why the last commit wrote nothing (the registry went back to where it
  // was when its outermost transaction began), or nothing when it wrote.
  // Taking it clears it. The caller holds the registry lock.
  std::optional<Error> takeCommitError();
  void setCommitError(Error error);

  // Counters for tests and the benchmark.
  int64_t transactionCounter() const;
  uint64_t storeWriteCount() const;
  bool storageDirty() const;
  bool isPendingAutomatic(const BXTokenID& id) const;
  bool isPendingCreation(const BXTokenID& id) const;
  BXHostTokenRef tokenInSystem(const BXTokenID& id) const;

  explicit BXHostTokenRegistry(std::shared_ptr<BXTokenDriverCacheInterface> driverCache);
  ~BXHostTokenRegistry();

 private:
  friend class BXHostTokenRegistryTransaction;
  using Table = std::unordered_map<BXTokenID, BXHostTokenRef>;

  void transactionBegan();
  void transactionCommitted();
  void markDirty();
  void removeLocked(const BXTokenID& tokenID);
  void notifyAdded(const BXTokenID& id);
  void notifyRemoved(const BXTokenID& id);
  void clearItemStore(const BXTokenID& id);
  // The state a failed store write goes back to: what the outermost
  // transaction found when it began, kept for what changed since then only
  // (an entry or a record's fields as they were before their first change).
  struct Snapshot {
    struct Fields {
      BXHostTokenRef token;
      bool wasListed;  // in one of the tables when the transaction began
      bool persistent;
      std::optional<Value::Bytes> configurationData;
      Value::Array vaultryItems;
    };
    // Null: the ID had no entry.
    std::unordered_map<BXTokenID, BXHostTokenRef> tokensByTokenID, pendingAutomaticTokens;
    Table pendingCreationTokens;
    std::unordered_map<BXTokenID, BXHostTokenRef> pendingTouched;
    std::unordered_map<const BXHostToken*, Fields> fields;
  };
  void takeSnapshot();
  void restoreSnapshot();
  // An entry of tokensByTokenID_ or pendingAutomaticTokens_ is about to change.
  void entryWillChange(Table& table, const BXTokenID& id);
  // What the store's "tokens" must hold for this ID now (nothing: no entry).
  std::optional<Value> storeEntryFor(const BXTokenID& id) const;
  // Writes the staged items and then the registry's archived "tokens";
  // false (with the store as it was) when either write fails.
  bool writeStore(const Result<const Value::Bytes*>& tokens);
  // Makes the item store agree with the loaded records (a crash may have
  // come between the two writes of a commit).
  void reconcileItemStore(const BXHostTokenRegistryTransactionRef& transaction);

  mutable std::recursive_mutex mutex_;
  ipc::ListenerPtr listener_;
  std::shared_ptr<BXTokenDriverCacheInterface> driverCache_;
  std::weak_ptr<BXHostTokenRegistryDelegate> delegate_;
  std::shared_ptr<UserDefaults> storage_;
  bool storageDirty_ = false;
  int64_t transactionCounter_ = 0;
  uint64_t storeWrites_ = 0;
  std::vector<std::string> tokenClassIDs_;
  std::vector<std::pair<BXTransactionOwner, BXHostTokenRegistryTransactionRef>> externalTransactions_;
  Table pendingAutomaticTokens_;
  Table pendingCreationTokens_;
  Table tokensByTokenID_;
  // Pending-created records changed since the last store write: that write
  // keeps them, so that a creation right after their update adopts them.
  std::unordered_map<BXTokenID, BXHostTokenRef> pendingTouched_;
  // Item lists to write at the next store write (token ID text -> items).
  std::map<std::string, Value::Array> itemWrites_;
  std::optional<Snapshot> snapshot_;
  // What "tokens" holds since the last write, once a write made it; and the
  // IDs whose entry may differ from it. A commit archives only those and
  // copies the other entries as they are.
  ArchivedDataDictionary storedTokens_;
  bool storedTokensKnown_ = false;
  std::unordered_set<BXTokenID> changedRecords_;
  std::optional<Error> commitError_;
  bool loading_ = false;
};

}  // namespace velmo::brxd
