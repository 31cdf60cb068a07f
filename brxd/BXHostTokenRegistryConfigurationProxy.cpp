/*
 * Answers one client's configuration calls against a token registry that other callers share. The
 * constructor binds the protocol's calls to private handlers, and each handler passes its work as
 * a lambda to serve(), which finds the registry, checks the token class where the call names one,
 * runs the lambda under the registry's lock and replies after releasing it. A store write that
 * fails during a commit leaves an error in the registry, and serve() turns that into the reply.
 * Transactions the client opens are identified by this object's address, so the destructor ends
 * those still open.
 */
#include "BXHostTokenRegistryConfigurationProxy.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "foundation/Log.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
}  // namespace

// The registry is held weakly, so a connected client does not keep it alive and serve() has to
// lock the pointer on each call.
BXHostTokenRegistryConfigurationProxy::BXHostTokenRegistryConfigurationProxy(
    const std::shared_ptr<BXHostTokenRegistry>& registry, std::set<std::string> allowedClassIDs)
    : registry_(registry), allowed_(std::move(allowedClassIDs)) {
  using Self = BXHostTokenRegistryConfigurationProxy;
  on<P::getClassIDs>(this, &Self::getClassIDs)
      .on<P::getTokenIDsForClassID>(this, &Self::getTokenIDsForClassID)
      .on<P::readDataForTokenID>(this, &Self::readDataForTokenID)
      .on<P::beginTransaction>(this, &Self::beginTransaction)
      .on<P::createTokenID>(this, &Self::createTokenID)
      .on<P::removeTokenID>(this, &Self::removeTokenID)
      .on<P::updateTokenID>(this, &Self::updateTokenID)
      .on<P::getVaultryItemsForTokenID>(this, &Self::getVaultryItemsForTokenID)
      .on<P::updateVaultryItemsForTokenID>(this, &Self::updateVaultryItemsForTokenID)
      .on<P::endTransaction>(this, &Self::endTransaction);
}

// Covers a proxy destroyed before the invalidation handler could reach it, since that handler
// holds only a weak pointer. After an ordinary invalidation, connectionEnded() runs a second time
// here.
BXHostTokenRegistryConfigurationProxy::~BXHostTokenRegistryConfigurationProxy() { connectionEnded(); }

void BXHostTokenRegistryConfigurationProxy::connectionEnded() {
  if (auto r = registry_.lock()) r->endAllExternalTransactions(this);
}

// Body returns a Result holding a tuple whose elements become the reply's arguments. It runs
// before serve() returns, which is what lets the handlers capture their arguments by reference. A
// null classID skips the class check, for calls that name no class.
template <class M, class Body>
void BXHostTokenRegistryConfigurationProxy::serve(const ipc::Call<M>& call, const std::string* classID, Body body) {
  // This strong reference lasts until serve() returns, so the registry outlives the lock guard
  // taken on its mutex below.
  auto registry = registry_.lock();
  if (!registry)
    return call.replyWithError(Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "registry is gone"));
  // The token's class (or the class asked for) must be one of the client's.
  if (classID && !allowed_.count(*classID)) {
    Error refused = Error::withDescription(BXErrorDomain, BXErrorCode::AccessDenied,
                                           "token class '" + *classID + "' not allowed for this client");
    // The connection can be null here, in which case the log shows pid 0.
    auto peer = call.connection();
    hostLog().error("refusing %{public}@ to configuration client pid=%d: %{public}@", M::selector,
                    peer ? (int)peer->processIdentifier() : 0, refused.localizedDescription());
    return call.replyWithError(refused);
  }
  // Replies go out after the registry lock is released.
  auto reply = [&] {
    // flushStorage() leaves its error in the registry instead of returning it, so clearing the old
    // error, running body and reading the error again must happen under one lock. For example, if
    // an earlier commit failed and this call's commit succeeds, the first take drops the old
    // error, the second finds none and the client gets a normal reply.
    std::lock_guard l(registry->lock());
    registry->takeCommitError();  // a failed write of another caller's commit
    // An error from body wins: if r has already failed, a commit error is still taken out of the
    // registry but not sent.
    auto r = body(*registry);
    // This call's own commit could not be written: an error to the caller.
    if (auto failed = registry->takeCommitError(); failed && r) r = std::move(*failed);
    return r;
  }();
  if (!reply) return call.replyWithError(reply.error());
  // Unpacks the tuple into reply arguments: a tuple of one array gives reply(array), an empty
  // tuple gives reply() with no values.
  std::apply([&](auto&&... values) { call.reply(std::move(values)...); }, std::move(reply).value());
}

void BXHostTokenRegistryConfigurationProxy::getClassIDs(ipc::Call<P::getClassIDs> call) {
  serve(call, nullptr, [](BXHostTokenRegistry& registry) -> Result<std::tuple<Value::Array>> {
    Value::Array ids;
    for (auto& c : registry.tokenClassIDs()) ids.emplace_back(c);
    return std::make_tuple(std::move(ids));
  });
}

void BXHostTokenRegistryConfigurationProxy::getTokenIDsForClassID(ipc::Call<P::getTokenIDsForClassID> call,
                                                                  const std::string& classID) {
  serve(call, &classID, [&classID](BXHostTokenRegistry& registry) -> Result<std::tuple<Value::Array>> {
    Value::Array ids;
    // An allowed class without tokens gives an empty array, not an error.
    for (const auto& id : registry.tokens())
      if (id.classID() == classID) ids.emplace_back(std::make_shared<BXTokenID>(id));
    return std::make_tuple(std::move(ids));
  });
}

void BXHostTokenRegistryConfigurationProxy::readDataForTokenID(ipc::Call<P::readDataForTokenID> call,
                                                               const std::shared_ptr<BXTokenID>& tokenID) {
  serve(call, &tokenID->classID(),
        [&tokenID](BXHostTokenRegistry& registry) -> Result<std::tuple<std::optional<Value::Bytes>>> {
          return std::make_tuple(registry.ensureTokenWithTokenID(*tokenID)->configurationData());
        });
}

void BXHostTokenRegistryConfigurationProxy::beginTransaction(ipc::Call<P::beginTransaction> call) {
  serve(call, nullptr, [this](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    // The pointer names the owner of the transaction; endTransaction() and connectionEnded() pass
    // the same one.
    registry.beginExternalTransaction(this);
    return std::tuple<>();
  });
}

void BXHostTokenRegistryConfigurationProxy::createTokenID(ipc::Call<P::createTokenID> call,
                                                          const std::shared_ptr<BXTokenID>& tokenID, bool persistent) {
  serve(call, &tokenID->classID(), [&](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    registry.createTokenWithTokenID(*tokenID, persistent);
    return std::tuple<>();
  });
}

void BXHostTokenRegistryConfigurationProxy::removeTokenID(ipc::Call<P::removeTokenID> call,
                                                          const std::shared_ptr<BXTokenID>& tokenID) {
  serve(call, &tokenID->classID(), [&](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    if (!registry.removeTokenIfPresent(*tokenID))
      return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound,
                                    "no token " + tokenID->stringRepresentation() + " in the registry");
    return std::tuple<>();
  });
}

void BXHostTokenRegistryConfigurationProxy::updateTokenID(ipc::Call<P::updateTokenID> call,
                                                          const std::shared_ptr<BXTokenID>& tokenID,
                                                          const Value::Bytes* data) {
  serve(call, &tokenID->classID(), [&](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    auto token = registry.ensureTokenWithTokenID(*tokenID);
    // Opened before the change, so a failed write takes it back.
    auto transaction = registry.beginTransaction();
    // Null data is passed on as nullopt, which stays distinct from an empty byte string.
    token->setConfigurationData(data ? std::optional<Value::Bytes>(*data) : std::nullopt);
    // Marks a record still waiting for creation as touched, so flushStorage() does not drop it.
    // This has to come before commit(), which can lead to that flush.
    registry.noteConfigurationChange(token);
    transaction->markModified().commit();
    return std::tuple<>();
  });
}

void BXHostTokenRegistryConfigurationProxy::getVaultryItemsForTokenID(ipc::Call<P::getVaultryItemsForTokenID> call,
                                                                      const std::shared_ptr<BXTokenID>& tokenID) {
  serve(call, &tokenID->classID(), [&](BXHostTokenRegistry& registry) -> Result<std::tuple<Value>> {
    return std::make_tuple(Value(registry.ensureTokenWithTokenID(*tokenID)->vaultryItems()));
  });
}

void BXHostTokenRegistryConfigurationProxy::updateVaultryItemsForTokenID(
    ipc::Call<P::updateVaultryItemsForTokenID> call, const std::shared_ptr<BXTokenID>& tokenID, const Value& items) {
  serve(call, &tokenID->classID(), [&](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    const Value::Array* list = items.array();
    bool ok = list != nullptr;
    // The whole list is checked before the token is looked up, so a bad list changes nothing. With
    // a dictionary, a string and a dictionary, ok turns false at i = 1, the loop stops and the
    // client gets BadParameter. An empty array passes.
    for (size_t i = 0; ok && i < list->size(); ++i) ok = (*list)[i].isDictionary();
    if (!ok)
      return Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter,
                                    "secure items must be an array of dictionaries");
    auto token = registry.ensureTokenWithTokenID(*tokenID);
    // Opened before setVaultryItems() because recordWillChange() saves a record's old fields only
    // while a transaction is open; restoreSnapshot() needs them after a failed write.
    auto transaction = registry.beginTransaction();
    token->setVaultryItems(*list);
    registry.noteConfigurationChange(token);
    transaction->commit();
    return std::tuple<>();
  });
}

void BXHostTokenRegistryConfigurationProxy::endTransaction(ipc::Call<P::endTransaction> call) {
  serve(call, nullptr, [this](BXHostTokenRegistry& registry) -> Result<std::tuple<>> {
    // If ending the outermost transaction fails to write the store, the client learns of it in
    // this reply, even though its earlier updates were answered with success.
    registry.endExternalTransaction(this);
    return std::tuple<>();
  });
}

}  // namespace velmo::brxd
