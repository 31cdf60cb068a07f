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

// A commit writes the item store first and the registry last: the registry
// entry is the commit point. Every item list that outlives a restart (a
// persistent token's) is also inside its registry record, so a crash between
// the two writes is mended at the next start by making the item store agree
// with the registry again (reconcileItemStore).
bool BXHostTokenRegistry::writeStore(const Value::Dictionary& tokens) {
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
  auto written = storage_->setObject(Value(tokens), kTokensKey);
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
    Value::Dictionary tokens;
    auto add = [&](const BXTokenID& id, const BXHostTokenRef& token) {
      if (!token->persistent() && token->vaultryItems().empty()) return;
      auto archived = KeyedArchiver::archivedData(Value(token));
      if (!archived)
        internalConsistencyFailure(kSourceName, "-[BXHostTokenRegistry flushStorage]",
                                   "Failed to archive data of token %@, error: %@", token->description(),
                                   archived.error());
      tokens.emplace(id.stringRepresentation(), Value(std::move(archived.value())));
    };
    for (const auto& [id, token] : tokensByTokenID_) add(id, token);
    // An automatic token that is not connected now still has its items in
    // the item store: keep its marker, so that the next start cleans them.
    for (const auto& [id, token] : pendingAutomaticTokens_)
      if (!tokens.count(id.stringRepresentation())) add(id, token);
    // So has a record introduced by a configuration call and kept for its
    // creation: a marker only, it is no token of the system yet.
    for (const auto& [id, token] : pendingTouched_)
      if (!tokens.count(id.stringRepresentation()) && !token->vaultryItems().empty())
        add(id, BXHostToken::initWithTokenID(id, false, false));
    if (!writeStore(tokens)) {
      if (loading_) return;  // stays dirty: the next outermost commit tries again
      restoreSnapshot();
      setCommitError(Error::withDescription(BXErrorDomain, BXErrorCode::TokenFailure,
                                            "the token store could not be written"));
      return;
    }
    itemWrites_.clear();
    storageDirty_ = false;
    if (storage_) ++storeWrites_;
  }
  for (const auto& id : dropped) pendingCreationTokens_.erase(id);
  pendingTouched_.clear();
}

void BXHostTokenRegistry::takeSnapshot() {
  Snapshot s;
  s.tokensByTokenID = tokensByTokenID_;
  s.pendingCreationTokens = pendingCreationTokens_;
  s.pendingTouched = pendingTouched_;
  for (const Table* t : {&tokensByTokenID_, &pendingAutomaticTokens_, &pendingCreationTokens_})
    for (const auto& [id, token] : *t)
      s.fields.emplace(token.get(),
                       Snapshot::Fields{token->persistent(), token->configurationData(), token->vaultryItems()});
  snapshot_ = std::move(s);
}

void BXHostTokenRegistry::restoreSnapshot() {
  if (!snapshot_) return;
  Snapshot& s = *snapshot_;
  hostLog().error("Store write failed, the registry goes back to its last stored state");
  auto restoreFields = [&](const BXHostTokenRef& token) {
    auto f = s.fields.find(token.get());
    if (f == s.fields.end()) return;
    token->setPersistent(f->second.persistent);
    token->setConfigurationData(f->second.configurationData);
    token->restoreVaultryItems(f->second.vaultryItems);
  };
  // Automatic records come and go with their connections, not with
  // transactions: they stay as they are now.
  Table restored;
  for (const auto& [id, token] : tokensByTokenID_)
    if (token->automatic()) restored.emplace(id, token);
  for (const auto& [id, token] : s.tokensByTokenID)
    if (!token->automatic()) restored.emplace(id, token);
  std::vector<BXTokenID> removed, added;
  for (const auto& [id, token] : tokensByTokenID_) {
    auto r = restored.find(id);
    if (r == restored.end() || r->second != token) removed.push_back(id);
  }
  for (const auto& [id, token] : restored) {
    auto c = tokensByTokenID_.find(id);
    if (c == tokensByTokenID_.end() || c->second != token) added.push_back(id);
  }
  for (const Table* t : {&tokensByTokenID_, &pendingAutomaticTokens_, &pendingCreationTokens_})
    for (const auto& [id, token] : *t) restoreFields(token);
  for (const auto& [id, token] : restored) restoreFields(token);
  for (const auto& [id, token] : s.pendingCreationTokens) restoreFields(token);
  tokensByTokenID_ = std::move(restored);
  pendingCreationTokens_ = s.pendingCreationTokens;
  pendingTouched_ = s.pendingTouched;
  for (const auto& id : added) pendingAutomaticTokens_.erase(id);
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
          hostLog().error("Failed to read tokenDB %{public}s, leaving the store unchanged in this run: %{public}@",
                          key, stored.error());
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
          value.isData() ? KeyedUnarchiver::unarchivedObject<BXHostToken>(BXHostToken::kClassName, *value.data(),
                                                                           allowed)
                         : Result<std::shared_ptr<BXHostToken>>(Error::withDescription(
                               kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                               "stored token entry is not data"));
      if (!decoded) {
        hostLog().error("Failed to read data of token %{public}@ - skipping. Error: %{public}@", key,
                        decoded.error());
        continue;
      }
      BXHostTokenRef token = decoded.value();
      if (token->persistent()) {
        hostLog().debug("Read persistent token %{public}@", token->tokenID().stringRepresentation());
        token->setRegistry(shared_from_this());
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
