// The registry's store in the defaults suite "com.velmo.security.<name>-db"
// ("tokens": token ID text -> archived record, "classes": class ID -> plug-in
// UUID) and its reconciliation with the installed driver extensions.
#include <set>

#include "brellix/BXServiceNames.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Consistency.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "brellix/BXError.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
constexpr const char* kTokensKey = "tokens";
constexpr const char* kClassesKey = "classes";
}  // namespace

std::string BXHostTokenRegistry::suiteNameForStore(const std::string& storeName) {
  return format("com.velmo.security.%@-db", storeName);
}

void BXHostTokenRegistry::noteConfigurationChange(const BXHostTokenRef& token) {
  std::lock_guard l(mutex_);
  auto it = pendingCreationTokens_.find(token->tokenID());
  if (it != pendingCreationTokens_.end() && it->second == token) pendingTouched_[token->tokenID()] = token;
}

// Change tracking. Every change of a table entry or of a record's stored
// fields passes here first: the ID is noted for the next store write, and
// inside a transaction the state it had when the outermost one began is
// kept once, for a failed write to go back to.
void BXHostTokenRegistry::entryWillChange(Table& table, const BXTokenID& id) {
  if (storedTokensKnown_) changedRecords_.insert(id);
  if (!snapshot_ || transactionCounter_ == 0) return;
  auto& saved = &table == &tokensByTokenID_ ? snapshot_->tokensByTokenID : snapshot_->pendingAutomaticTokens;
  if (saved.count(id)) return;
  auto it = table.find(id);
  saved.emplace(id, it == table.end() ? nullptr : it->second);
}

void BXHostTokenRegistry::recordWillChange(const BXHostTokenRef& token) {
  std::lock_guard l(mutex_);
  const BXTokenID& id = token->tokenID();
  if (storedTokensKnown_) changedRecords_.insert(id);
  if (!snapshot_ || transactionCounter_ == 0 || snapshot_->fields.count(token.get())) return;
  Snapshot& s = *snapshot_;
  auto listedAtBegin = [&](const Table& table, const std::unordered_map<BXTokenID, BXHostTokenRef>& saved) {
    if (auto was = saved.find(id); was != saved.end()) return was->second == token;
    auto now = table.find(id);
    return now != table.end() && now->second == token;
  };
  auto pending = s.pendingCreationTokens.find(id);
  bool listed = listedAtBegin(tokensByTokenID_, s.tokensByTokenID) ||
                listedAtBegin(pendingAutomaticTokens_, s.pendingAutomaticTokens) ||
                (pending != s.pendingCreationTokens.end() && pending->second == token);
  s.fields.emplace(token.get(), Snapshot::Fields{token, listed, token->persistent(), token->configurationData(),
                                                 token->vaultryItems()});
}

// Which records are stored: those of the table that are persistent or hold
// secure items, and an automatic record that is not connected now but still
// has its items in the item store (its marker makes the next start clean
// them).
std::optional<Value> BXHostTokenRegistry::storeEntryFor(const BXTokenID& id) const {
  for (const Table* t : {&tokensByTokenID_, &pendingAutomaticTokens_}) {
    auto it = t->find(id);
    if (it == t->end()) continue;
    const BXHostTokenRef& token = it->second;
    if (!token->persistent() && token->vaultryItems().empty()) continue;
    auto archived = KeyedArchiver::archivedData(Value(token));
    if (!archived)
      internalConsistencyFailure(kSourceName, "-[BXHostTokenRegistry flushStorage]",
                                 "Failed to archive data of token %@, error: %@", token->description(),
                                 archived.error());
    return Value(std::move(archived.value()));
  }
  return std::nullopt;
}

// A commit writes the item store first and the registry last: the registry
// entry is the commit point. Every item list that outlives a restart (a
// persistent token's) is also inside its registry record, so a crash between
// the two writes is mended at the next start by making the item store agree
// with the registry again (reconcileItemStore).
bool BXHostTokenRegistry::writeStore(const Result<const Value::Bytes*>& tokens) {
  std::map<std::string, Value::Array> previous;
  if (!itemWrites_.empty()) {
    for (const auto& [id, items] : itemWrites_) {
      auto old = vaultry::copyTokenItems(id);
      if (!old) {
        hostLog().error("Failed to read vaultry items of token %{public}@: %{public}@", id, old.error());
        return false;
      }
      previous.emplace(id, std::move(old.value()));
    }
    if (vaultry::replaceItemsOfTokens(itemWrites_) != vaultry::kStatusSuccess) {
      for (const auto& [id, items] : itemWrites_)
        hostLog().error("Failed to update vaultry with token items of token %{public}@", id);
      return false;
    }
  }
  if (!storage_) return true;
  hostLog().debug("Writing changes into tokenDB tokens");
  auto written = tokens ? storage_->setArchivedObject(*tokens.value(), kTokensKey) : Result<void>(tokens.error());
  if (written) return true;
  hostLog().error("Failed to write tokenDB tokens: %{public}@", written.error());
  // Put the items back; should that fail too, the next start does it.
  if (!previous.empty() && vaultry::replaceItemsOfTokens(previous) != vaultry::kStatusSuccess)
    hostLog().error("Failed to restore vaultry items after a failed tokenDB write");
  return false;
}

void BXHostTokenRegistry::flushStorage() {
  std::lock_guard l(mutex_);
  // Records introduced by configuration calls but never created are
  // dropped, together with any items they put into the item store.
  std::vector<BXTokenID> dropped;
  for (const auto& [id, token] : pendingCreationTokens_) {
    if (pendingTouched_.count(id)) continue;
    dropped.push_back(id);
    if (!token->vaultryItems().empty()) clearItemStore(id);
  }
  if (storageDirty_) {
    // "tokens" is rewritten whole, but only the records that changed since
    // the last write are archived again; the first write of a run archives
    // them all.
    std::map<std::string, std::optional<Value>, std::less<>> records;  // nothing: the entry goes
    Result<void> staged;
    if (storage_) {
      if (!storedTokensKnown_) {
        for (const Table* t : {&tokensByTokenID_, &pendingAutomaticTokens_})
          for (const auto& [id, token] : *t) {
            auto key = id.stringRepresentation();
            if (!records.count(key)) records.emplace(std::move(key), storeEntryFor(id));
          }
      } else {
        for (const auto& id : changedRecords_) records.emplace(id.stringRepresentation(), storeEntryFor(id));
      }
      ArchivedDataDictionary::Changes changes;
      for (const auto& [key, record] : records)
        changes.emplace_hint(changes.end(), key, record ? record->data() : nullptr);
      staged = storedTokens_.stage(changes);
    }
    bool written = writeStore(staged ? Result<const Value::Bytes*>(&storedTokens_.staged())
                                     : Result<const Value::Bytes*>(staged.error()));
    if (!written) {
      if (loading_) return;  // stays dirty: the next outermost commit tries again
      restoreSnapshot();
      setCommitError(
          Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure, "the token store could not be written"));
      return;
    }
    itemWrites_.clear();
    storageDirty_ = false;
    if (storage_) {
      storedTokens_.commitStaged();
      storedTokensKnown_ = true;
      changedRecords_.clear();
      ++storeWrites_;
    }
  }
  for (const auto& id : dropped) pendingCreationTokens_.erase(id);
  pendingTouched_.clear();
}

void BXHostTokenRegistry::takeSnapshot() {
  // Only the small tables are copied; the rest is kept as it changes.
  Snapshot s;
  s.pendingCreationTokens = pendingCreationTokens_;
  s.pendingTouched = pendingTouched_;
  snapshot_ = std::move(s);
}

void BXHostTokenRegistry::restoreSnapshot() {
  if (!snapshot_) return;
  Snapshot& s = *snapshot_;
  hostLog().error("Store write failed, the registry goes back to its last stored state");
  auto entry = [](const auto& table, const BXTokenID& id) -> BXHostTokenRef {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  };
  // Automatic records come and go with their connections, not with
  // transactions: they stay as they are now. Entries that did not change
  // since the transaction began are as they were.
  std::unordered_map<BXTokenID, BXHostTokenRef> restored;
  for (const auto& [id, was] : s.tokensByTokenID) {
    BXHostTokenRef now = entry(tokensByTokenID_, id);
    restored.emplace(id, now && now->automatic() ? now : (was && !was->automatic() ? was : nullptr));
  }
  auto restoredEntry = [&](const BXTokenID& id) {
    auto r = restored.find(id);
    return r != restored.end() ? r->second : entry(tokensByTokenID_, id);
  };
  // The fields of every record that was listed when the transaction began
  // and is still (or again) known.
  for (const auto& [raw, f] : s.fields) {
    if (!f.wasListed) continue;
    const BXTokenID& id = f.token->tokenID();
    if (entry(tokensByTokenID_, id) != f.token && entry(pendingAutomaticTokens_, id) != f.token &&
        entry(pendingCreationTokens_, id) != f.token && restoredEntry(id) != f.token &&
        entry(s.pendingCreationTokens, id) != f.token)
      continue;
    f.token->setPersistent(f.persistent);
    f.token->setConfigurationData(f.configurationData);
    f.token->restoreVaultryItems(f.vaultryItems);
  }
  std::vector<BXTokenID> removed, added;
  for (const auto& [id, token] : restored) {
    BXHostTokenRef now = entry(tokensByTokenID_, id);
    if (now == token) continue;
    if (now) removed.push_back(id);
    if (token) added.push_back(id);
    entryWillChange(tokensByTokenID_, id);
    if (token)
      tokensByTokenID_[id] = token;
    else
      tokensByTokenID_.erase(id);
  }
  pendingCreationTokens_ = s.pendingCreationTokens;
  pendingTouched_ = s.pendingTouched;
  for (const auto& id : added) {
    if (!pendingAutomaticTokens_.count(id)) continue;
    entryWillChange(pendingAutomaticTokens_, id);
    pendingAutomaticTokens_.erase(id);
  }
  itemWrites_.clear();
  storageDirty_ = false;
  for (const auto& id : removed) notifyRemoved(id);
  for (const auto& id : added) notifyAdded(id);
}

void BXHostTokenRegistry::reconcileItemStore(const BXHostTokenRegistryTransactionRef& transaction) {
  auto withItems = vaultry::tokenIDsWithItems();
  if (!withItems) {
    hostLog().error("Failed to list vaultry items: %{public}@", withItems.error());
    return;
  }
  std::set<std::string> present(withItems.value().begin(), withItems.value().end());
  for (const auto& [id, token] : tokensByTokenID_) {
    const std::string key = id.stringRepresentation();
    present.erase(key);
    Value::Array stripped = BXHostToken::itemsForItemStore(token->vaultryItems());
    auto stored = vaultry::copyTokenItems(key);
    if (stored && stored.value() == stripped) continue;
    hostLog().notice("Restoring vaultry items of token %{public}@ from the tokenDB", key);
    stageItems(id, std::move(stripped));
    transaction->markModified();
  }
  // Items of no stored token: left by a commit that never reached the registry.
  for (const auto& key : present) {
    if (itemWrites_.count(key)) continue;
    auto id = BXTokenID::initWithTokenID(key);
    hostLog().notice("Deleting vaultry items from token %{public}@", key);
    if (id) {
      stageItems(*id, {});
    } else {
      itemWrites_[key] = {};
      storageDirty_ = true;
    }
    transaction->markModified();
  }
}

void BXHostTokenRegistry::loadTokensFromStore(const std::string& storeName, const std::function<void()>& afterLoad) {
  BXHostTokenRegistryTransactionRef transaction;
  std::map<std::string, std::string> currentClasses;  // class ID -> plug-in UUID text
  std::vector<std::string> toConfigure;
  bool changed = false;
  {
    std::lock_guard l(mutex_);
    hostLog().debug("loading tokendb from suite %{public}@", storeName);
    loading_ = true;
    auto suite = UserDefaults::suite(suiteNameForStore(storeName));
    if (!suite) {
      hostLog().error("Failed to open tokenDB suite %{public}@: %{public}@", suiteNameForStore(storeName),
                      suite.error());
    } else {
      storage_ = suite.value();
    }
    transaction = beginTransaction();

    Value::Dictionary storedClasses, storedTokens;
    if (storage_) {
      // A store that cannot be read now is not empty: writing it in this
      // run would replace every record in it, so it stays untouched.
      bool readable = true;
      for (auto [key, into] : {std::pair{kClassesKey, &storedClasses}, std::pair{kTokensKey, &storedTokens}}) {
        auto stored = storage_->readObjectForKey(key);
        if (!stored) {
          hostLog().error("Failed to read tokenDB %{public}s, leaving the store unchanged in this run: %{public}@", key,
                          stored.error());
          readable = false;
        } else if (auto d = stored.value().dictionary()) {
          *into = *d;
        }
      }
      if (!readable) storage_.reset();
    }

    ClassSet allowed = BXHostToken::vaultryItemClasses();
    allowed.insert(BXTokenID::kClassName);
    for (const auto& [key, value] : storedTokens) {
      Result<std::shared_ptr<BXHostToken>> decoded =
          value.isData()
              ? KeyedUnarchiver::unarchivedObject<BXHostToken>(BXHostToken::kClassName, *value.data(), allowed)
              : Result<std::shared_ptr<BXHostToken>>(Error::withDescription(
                    kFoundationErrorDomain, FoundationError::CoderReadCorrupt, "stored token entry is not data"));
      if (!decoded) {
        hostLog().error("Failed to read data of token %{public}@ - skipping. Error: %{public}@", key, decoded.error());
        continue;
      }
      BXHostTokenRef token = decoded.value();
      if (token->persistent()) {
        hostLog().debug("Read persistent token %{public}@", token->tokenID().stringRepresentation());
        token->setRegistry(shared_from_this());
        entryWillChange(tokensByTokenID_, token->tokenID());
        tokensByTokenID_[token->tokenID()] = token;
      } else {
        hostLog().notice("Deleting vaultry items from token %{public}@", token->tokenID().stringRepresentation());
        clearItemStore(token->tokenID());
        transaction->markModified();
      }
    }

    if (storage_) reconcileItemStore(transaction);

    if (driverCache_) {
      for (const auto& [classID, info] : driverCache_->installedTokenExtensions()) {
        currentClasses[classID] = info.pluginUUID.string();
      }
    }

    for (const auto& [classID, stored] : storedClasses) {
      const std::string storedUUID = stored.isString() ? *stored.string() : std::string();
      auto current = currentClasses.find(classID);
      if (current != currentClasses.end() && current->second == storedUUID) continue;
      changed = true;
      if (current != currentClasses.end()) continue;  // updated in place: configured below
      std::vector<BXTokenID> gone;
      for (const auto& [id, token] : tokensByTokenID_)
        if (id.classID() == classID) gone.push_back(id);
      hostLog().info("Token driver %{public}@ disappeared, deleting its %d tokens", classID, (int)gone.size());
      for (const auto& id : gone) {
        BXHostTokenRef token = tokensByTokenID_[id];
        token->setVaultryItems({});
        entryWillChange(tokensByTokenID_, id);
        tokensByTokenID_.erase(id);
        transaction->markModified();
      }
    }

    // Classes configured at an earlier start and still installed are listed
    // from the moment the listener resumes; configuring the new ones below
    // can take long (a driver that does not start is tried nine times).
    tokenClassIDs_.clear();
    for (const auto& [classID, uuid] : currentClasses) {
      const Value& stored = storedClasses.count(classID) ? storedClasses.at(classID) : nullValue();
      if (!stored.isNull()) tokenClassIDs_.push_back(classID);
      if (stored.isString() && *stored.string() == uuid) continue;
      toConfigure.push_back(classID);
    }
  }

  // The store is loaded: configuration clients may come in now, also the
  // drivers configured below.
  if (afterLoad) afterLoad();

  std::set<std::string> failed;
  for (const auto& classID : toConfigure) {
    hostLog().debug("Detected new token classID %{public}@", classID);
    Error error;
    auto driver = driverCache_->hostTokenDriverWithClassID(classID, &error);
    if (!driver) {
      // Not configured, so not recorded: tried again at the next start.
      failed.insert(classID);
      continue;
    }
    changed = true;
    if (driver->configureWithError(&error)) {
      hostLog().info("New token driver %{public}@ successfully configured", driver->extensionIdentifier());
    } else {
      failed.insert(classID);
      hostLog().error("Configuration of token driver %{public}@ failed: %{public}@", driver->extensionIdentifier(),
                      error);
    }
  }

  std::lock_guard l(mutex_);
  for (const auto& classID : failed) currentClasses.erase(classID);
  tokenClassIDs_.clear();
  for (const auto& [classID, uuid] : currentClasses) tokenClassIDs_.push_back(classID);
  if (changed && storage_) {
    hostLog().debug("Writing changes into tokenDB classes: %d extensions", (int)currentClasses.size());
    Value::Dictionary classes;
    for (const auto& [classID, uuid] : currentClasses) classes.emplace(classID, Value(uuid));
    if (auto written = storage_->setObject(Value(std::move(classes)), kClassesKey); !written)
      hostLog().error("Failed to write tokenDB classes: %{public}@", written.error());
  }
  transaction->commit();
  loading_ = false;
}

}  // namespace velmo::brxd
