#include "BXHostTokenRegistry.h"

#include <algorithm>

#include "brellix/BXServiceNames.h"
#include "foundation/Consistency.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
}  // namespace

// --- transactions -----------------------------------------------------------

BXHostTokenRegistryTransaction::BXHostTokenRegistryTransaction(const std::shared_ptr<BXHostTokenRegistry>& registry)
    : registry_(registry) {}

std::shared_ptr<BXHostTokenRegistryTransaction> BXHostTokenRegistryTransaction::initWithRegistry(
    const std::shared_ptr<BXHostTokenRegistry>& registry) {
  auto t = std::make_shared<BXHostTokenRegistryTransaction>(registry);
  registry->transactionBegan();
  return t;
}

BXHostTokenRegistryTransaction::~BXHostTokenRegistryTransaction() {
  if (!committed_)
    internalConsistencyFailure(BXHostTokenRegistry::kSourceName, "-[BXHostTokenRegistryTransaction dealloc]",
                               "Destroying uncommitted registry");
}

BXHostTokenRegistryTransaction& BXHostTokenRegistryTransaction::markModified() {
  if (committed_)
    internalConsistencyFailure(BXHostTokenRegistry::kSourceName, "-[BXHostTokenRegistryTransaction markModified]",
                               "An attempt to modify committed registry transaction");
  if (auto r = registry_.lock()) r->markDirty();
  return *this;
}

void BXHostTokenRegistryTransaction::commit() {
  if (committed_)
    internalConsistencyFailure(BXHostTokenRegistry::kSourceName, "-[BXHostTokenRegistryTransaction commit]",
                               "An attempt to double-commit registry transaction");
  committed_ = true;
  if (auto r = registry_.lock()) r->transactionCommitted();
  registry_.reset();
}

// --- registry ---------------------------------------------------------------

BXHostTokenRegistry::BXHostTokenRegistry(std::shared_ptr<BXTokenDriverCacheInterface> driverCache)
    : driverCache_(std::move(driverCache)) {}

BXHostTokenRegistry::~BXHostTokenRegistry() {
  if (listener_) listener_->invalidate();
  for (auto& [owner, t] : externalTransactions_) t->abandon();
}

std::shared_ptr<BXHostTokenRegistry> BXHostTokenRegistry::initWithDriverCache(
    std::shared_ptr<BXTokenDriverCacheInterface> driverCache, ipc::ListenerPtr listener) {
  BXHostToken::registerClass();
  auto registry = std::make_shared<BXHostTokenRegistry>(std::move(driverCache));
  registry->listener_ = std::move(listener);
  if (registry->driverCache_) registry->driverCache_->setRegistry(registry);
  if (registry->listener_) registry->listener_->setDelegate(registry);
  return registry;
}

void BXHostTokenRegistry::resumeListener() {
  if (listener_) listener_->resume();
}

void BXHostTokenRegistry::setDelegate(const std::shared_ptr<BXHostTokenRegistryDelegate>& d) {
  std::lock_guard l(mutex_);
  delegate_ = d;
}

std::vector<BXTokenID> BXHostTokenRegistry::tokens() const {
  std::lock_guard l(mutex_);
  std::vector<BXTokenID> out;
  out.reserve(tokensByTokenID_.size());
  for (const auto& [id, t] : tokensByTokenID_) out.push_back(id);
  std::sort(out.begin(), out.end(),
            [](const BXTokenID& a, const BXTokenID& b) { return a.stringRepresentation() < b.stringRepresentation(); });
  return out;
}

std::vector<std::string> BXHostTokenRegistry::tokenClassIDs() const {
  std::lock_guard l(mutex_);
  return tokenClassIDs_;
}

BXHostTokenRegistryTransactionRef BXHostTokenRegistry::beginTransaction() {
  std::lock_guard l(mutex_);
  return BXHostTokenRegistryTransaction::initWithRegistry(shared_from_this());
}

void BXHostTokenRegistry::transactionBegan() {
  std::lock_guard l(mutex_);
  if (transactionCounter_++ == 0) takeSnapshot();
}

void BXHostTokenRegistry::markDirty() {
  std::lock_guard l(mutex_);
  storageDirty_ = true;
}

void BXHostTokenRegistry::transactionCommitted() {
  std::lock_guard l(mutex_);
  int64_t was = transactionCounter_--;
  if (was == 1 && storageDirty_) flushStorage();
  if (was == 1) snapshot_.reset();
}

int64_t BXHostTokenRegistry::transactionCounter() const {
  std::lock_guard l(mutex_);
  return transactionCounter_;
}
uint64_t BXHostTokenRegistry::storeWriteCount() const {
  std::lock_guard l(mutex_);
  return storeWrites_;
}
bool BXHostTokenRegistry::storageDirty() const {
  std::lock_guard l(mutex_);
  return storageDirty_;
}
bool BXHostTokenRegistry::isPendingAutomatic(const BXTokenID& id) const {
  std::lock_guard l(mutex_);
  return pendingAutomaticTokens_.count(id) != 0;
}
bool BXHostTokenRegistry::isPendingCreation(const BXTokenID& id) const {
  std::lock_guard l(mutex_);
  return pendingCreationTokens_.count(id) != 0;
}
BXHostTokenRef BXHostTokenRegistry::tokenInSystem(const BXTokenID& id) const {
  std::lock_guard l(mutex_);
  auto it = tokensByTokenID_.find(id);
  return it == tokensByTokenID_.end() ? nullptr : it->second;
}

void BXHostTokenRegistry::notifyAdded(const BXTokenID& id) {
  if (auto d = delegate_.lock()) d->hostTokenRegistryAddedToken(*this, id);
}
void BXHostTokenRegistry::notifyRemoved(const BXTokenID& id) {
  if (auto d = delegate_.lock()) d->hostTokenRegistryRemovedToken(*this, id);
}

BXHostTokenRef BXHostTokenRegistry::tokenWithTokenID(const BXTokenID& tokenID) {
  std::lock_guard l(mutex_);
  for (Table* t : {&tokensByTokenID_, &pendingAutomaticTokens_, &pendingCreationTokens_}) {
    auto it = t->find(tokenID);
    if (it != t->end()) return it->second;
  }
  auto token = BXHostToken::initWithTokenID(tokenID, false, true);
  token->setRegistry(shared_from_this());
  entryWillChange(pendingAutomaticTokens_, tokenID);
  pendingAutomaticTokens_.emplace(tokenID, token);
  return token;
}

BXHostTokenRef BXHostTokenRegistry::createTokenWithTokenID(const BXTokenID& tokenID, bool persistent) {
  return createTokenWithTokenID(tokenID, persistent, nullptr);
}

BXHostTokenRef BXHostTokenRegistry::createTokenWithTokenID(const BXTokenID& tokenID, bool persistent,
                                                           const std::function<void(const BXHostTokenRef&)>& prepare) {
  std::lock_guard l(mutex_);
  if (tokensByTokenID_.count(tokenID)) removeLocked(tokenID);
  if (pendingAutomaticTokens_.count(tokenID)) entryWillChange(pendingAutomaticTokens_, tokenID);
  if (pendingAutomaticTokens_.erase(tokenID))
    hostLog().debug("Manually creating token %{public}@, removing it from pending automatic tokens",
                    tokenID.stringRepresentation());
  BXHostTokenRef token;
  auto pending = pendingCreationTokens_.find(tokenID);
  if (pending != pendingCreationTokens_.end()) {
    token = pending->second;
    pendingCreationTokens_.erase(pending);
    // The creation decides how long the token lives, also for a record a
    // configuration call introduced earlier.
    token->setPersistent(persistent);
  } else {
    token = BXHostToken::initWithTokenID(tokenID, persistent, false);
    token->setRegistry(shared_from_this());
    // Nobody else sees this record yet, so its lock is free to take here.
    if (prepare) prepare(token);
  }
  entryWillChange(tokensByTokenID_, tokenID);
  tokensByTokenID_[tokenID] = token;
  hostLog().info("Adding token %{public}@ to system", tokenID.stringRepresentation());
  notifyAdded(tokenID);
  beginTransaction()->markModified().commit();
  return token;
}

void BXHostTokenRegistry::removeTokenWithTokenID(const BXTokenID& tokenID) {
  std::lock_guard l(mutex_);
  if (!tokensByTokenID_.count(tokenID))
    internalConsistencyFailure(kSourceName, "-[BXHostTokenRegistry removeTokenWithTokenID:]",
                               "Attempting to remove non-existent token %@ from registry",
                               tokenID.stringRepresentation());
  removeLocked(tokenID);
}

bool BXHostTokenRegistry::removeTokenIfPresent(const BXTokenID& tokenID) {
  std::lock_guard l(mutex_);
  if (!tokensByTokenID_.count(tokenID)) return false;
  removeLocked(tokenID);
  return true;
}

void BXHostTokenRegistry::removeLocked(const BXTokenID& tokenID) {
  auto transaction = beginTransaction();
  auto it = tokensByTokenID_.find(tokenID);
  BXHostTokenRef token = it->second;
  entryWillChange(tokensByTokenID_, tokenID);
  tokensByTokenID_.erase(it);
  token->setVaultryItems({});
  hostLog().info("Removing token %{public}@ from system", tokenID.stringRepresentation());
  notifyRemoved(tokenID);
  transaction->markModified().commit();
}

void BXHostTokenRegistry::connectedToken(const BXHostTokenRef& token) {
  std::lock_guard l(mutex_);
  auto it = pendingAutomaticTokens_.find(token->tokenID());
  // Only this very record: another record of the same ID may be pending.
  if (it == pendingAutomaticTokens_.end() || it->second != token) return;
  entryWillChange(pendingAutomaticTokens_, token->tokenID());
  entryWillChange(tokensByTokenID_, token->tokenID());
  pendingAutomaticTokens_.erase(it);
  tokensByTokenID_[token->tokenID()] = token;
  hostLog().info("Adding automatic token %{public}@ to system", token->tokenID().stringRepresentation());
  notifyAdded(token->tokenID());
}

void BXHostTokenRegistry::disconnectedToken(const BXHostTokenRef& token) {
  if (!token->automatic()) return;
  std::lock_guard l(mutex_);
  auto it = tokensByTokenID_.find(token->tokenID());
  // A record that was replaced or removed while connected is simply
  // forgotten; the token now in the table under this ID stays.
  if (it == tokensByTokenID_.end() || it->second != token) return;
  entryWillChange(tokensByTokenID_, token->tokenID());
  entryWillChange(pendingAutomaticTokens_, token->tokenID());
  tokensByTokenID_.erase(it);
  pendingAutomaticTokens_[token->tokenID()] = token;
  hostLog().info("Removing automatic token %{public}@ from system", token->tokenID().stringRepresentation());
  notifyRemoved(token->tokenID());
}

void BXHostTokenRegistry::discardPendingAutomaticToken(const BXHostTokenRef& token) {
  std::lock_guard l(mutex_);
  auto it = pendingAutomaticTokens_.find(token->tokenID());
  if (it == pendingAutomaticTokens_.end() || it->second != token) return;
  entryWillChange(pendingAutomaticTokens_, token->tokenID());
  pendingAutomaticTokens_.erase(it);
}

BXHostTokenRef BXHostTokenRegistry::ensureTokenWithTokenID(const BXTokenID& tokenID) {
  std::lock_guard l(mutex_);
  if (auto it = tokensByTokenID_.find(tokenID); it != tokensByTokenID_.end()) return it->second;
  if (auto it = pendingCreationTokens_.find(tokenID); it != pendingCreationTokens_.end()) return it->second;
  auto token = BXHostToken::initWithTokenID(tokenID, false, false);
  token->setRegistry(shared_from_this());
  pendingCreationTokens_.emplace(tokenID, token);
  hostLog().debug("introducing pending-created token %{public}@", tokenID.stringRepresentation());
  return token;
}

void BXHostTokenRegistry::beginExternalTransaction(BXTransactionOwner owner) {
  std::lock_guard l(mutex_);
  externalTransactions_.emplace_back(owner, beginTransaction());
}

bool BXHostTokenRegistry::endExternalTransaction(BXTransactionOwner owner) {
  std::lock_guard l(mutex_);
  for (auto it = externalTransactions_.rbegin(); it != externalTransactions_.rend(); ++it) {
    if (it->first != owner) continue;
    auto transaction = it->second;
    externalTransactions_.erase(std::next(it).base());
    transaction->commit();
    return true;
  }
  return false;
}

void BXHostTokenRegistry::endAllExternalTransactions(BXTransactionOwner owner) {
  std::lock_guard l(mutex_);
  while (endExternalTransaction(owner)) {
  }
}

size_t BXHostTokenRegistry::externalTransactionCount() const {
  std::lock_guard l(mutex_);
  return externalTransactions_.size();
}

void BXHostTokenRegistry::clearItemStore(const BXTokenID& id) { stageItems(id, {}); }

void BXHostTokenRegistry::stageItems(const BXTokenID& id, Value::Array stripped) {
  std::lock_guard l(mutex_);
  itemWrites_[id.stringRepresentation()] = std::move(stripped);
  storageDirty_ = true;
}

std::optional<Error> BXHostTokenRegistry::takeCommitError() {
  std::lock_guard l(mutex_);
  auto e = std::move(commitError_);
  commitError_.reset();
  return e;
}

void BXHostTokenRegistry::setCommitError(Error error) {
  std::lock_guard l(mutex_);
  commitError_ = std::move(error);
}

}  // namespace velmo::brxd
