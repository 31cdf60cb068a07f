// The registry's store in the defaults suite "com.velmo.security.<name>-db"
// ("tokens": token ID text -> archived record, "classes": class ID -> plug-in
// UUID) and its reconciliation with the installed driver extensions.
#include <set>

#include "brellix/BXServiceNames.h"
#include "brxd/BXHostTokenRegistry.h"
#include "foundation/Consistency.h"
#include "foundation/Format.h"
#include "foundation/Log.h"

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

void BXHostTokenRegistry::flushStorage() {
  std::lock_guard l(mutex_);
  if (storage_ && storageDirty_) {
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
    hostLog().debug("Writing changes into tokenDB tokens");
    auto written = storage_->setObject(Value(std::move(tokens)), kTokensKey);
    if (written) {
      storageDirty_ = false;
      ++storeWrites_;
    } else {
      // Stays dirty: the next outermost commit tries again.
      hostLog().error("Failed to write tokenDB tokens: %{public}@", written.error());
    }
  }
  // Records introduced by configuration calls but never created are
  // dropped, together with any items they put into the item store.
  for (auto it = pendingCreationTokens_.begin(); it != pendingCreationTokens_.end();) {
    if (pendingTouched_.count(it->first)) {
      ++it;
      continue;
    }
    if (!it->second->vaultryItems().empty()) clearItemStore(it->first);
    it = pendingCreationTokens_.erase(it);
  }
  pendingTouched_.clear();
}

void BXHostTokenRegistry::loadTokensFromStore(const std::string& storeName, const std::function<void()>& afterLoad) {
  BXHostTokenRegistryTransactionRef transaction;
  std::map<std::string, std::string> currentClasses;  // class ID -> plug-in UUID text
  std::vector<std::string> toConfigure;
  bool changed = false;
  {
    std::lock_guard l(mutex_);
    hostLog().debug("loading tokendb from suite %{public}@", storeName);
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
}

}  // namespace velmo::brxd
