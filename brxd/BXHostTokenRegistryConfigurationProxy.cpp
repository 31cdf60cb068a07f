#include "brxd/BXHostTokenRegistryConfigurationProxy.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/BXTokenConfiguration.h"
#include "foundation/Log.h"

namespace velmo::brxd {

namespace sel = BXTokenConfigurationSelector;

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
}  // namespace

BXHostTokenRegistryConfigurationProxy::BXHostTokenRegistryConfigurationProxy(
    const std::shared_ptr<BXHostTokenRegistry>& registry, std::set<std::string> allowedClassIDs)
    : registry_(registry), allowed_(std::move(allowedClassIDs)) {}

BXHostTokenRegistryConfigurationProxy::~BXHostTokenRegistryConfigurationProxy() { connectionEnded(); }

void BXHostTokenRegistryConfigurationProxy::connectionEnded() {
  if (auto r = registry_.lock()) r->endAllExternalTransactions(this);
}

void BXHostTokenRegistryConfigurationProxy::handleInvocation(const ipc::InvocationPtr& inv) {
  auto registry = registry_.lock();
  if (!registry) {
    inv->replyWithError(Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "registry is gone"));
    return;
  }
  const std::string& s = inv->selector();
  auto notAllowed = [](const std::string& classID) {
    return Error::withDescription(BXErrorDomain, BXErrorCode::AccessDenied,
                                  "token class '" + classID + "' not allowed for this client");
  };
  // Token-ID methods: the token's class must be one of the client's.
  std::shared_ptr<BXTokenID> tokenID;
  std::optional<Error> error;
  if (s != sel::GetClassIDs && s != sel::GetTokenIDsForClassID && s != sel::BeginTransaction &&
      s != sel::EndTransaction) {
    tokenID = inv->argument(0).objectAs<BXTokenID>();
    if (!tokenID)
      error = Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, "missing token ID");
    else if (!allowed_.count(tokenID->classID()))
      error = notAllowed(tokenID->classID());
  }

  Value::Array reply;
  if (!error) {
    std::lock_guard l(registry->lock());
    registry->takeCommitError();  // a failed write of another caller's commit
    if (s == sel::GetClassIDs) {
      Value::Array ids;
      for (auto& c : registry->tokenClassIDs()) ids.emplace_back(c);
      reply.emplace_back(std::move(ids));
    } else if (s == sel::GetTokenIDsForClassID) {
      const std::string* classID = inv->argument(0).string();
      if (!classID) {
        error = Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, "missing class ID");
      } else if (!allowed_.count(*classID)) {
        error = notAllowed(*classID);
      } else {
        Value::Array ids;
        for (const auto& id : registry->tokens())
          if (id.classID() == *classID) ids.emplace_back(std::make_shared<BXTokenID>(id));
        reply.emplace_back(std::move(ids));
      }
    } else if (s == sel::ReadDataForTokenID) {
      auto token = registry->ensureTokenWithTokenID(*tokenID);
      reply.push_back(token->configurationData() ? Value(*token->configurationData()) : Value());
    } else if (s == sel::BeginTransaction) {
      registry->beginExternalTransaction(this);
    } else if (s == sel::CreateTokenID) {
      registry->createTokenWithTokenID(*tokenID, inv->argument(1).boolValue().value_or(
                                                     inv->argument(1).integerValue().value_or(0) != 0));
    } else if (s == sel::RemoveTokenID) {
      if (!registry->removeTokenIfPresent(*tokenID))
        error = Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound,
                                       "no token " + tokenID->stringRepresentation() + " in the registry");
    } else if (s == sel::UpdateTokenID) {
      auto token = registry->ensureTokenWithTokenID(*tokenID);
      const Value& data = inv->argument(1);
      token->setConfigurationData(data.data() ? std::optional<Value::Bytes>(*data.data()) : std::nullopt);
      registry->noteConfigurationChange(token);
      registry->beginTransaction()->markModified().commit();
    } else if (s == sel::GetVaultryItemsForTokenID) {
      reply.emplace_back(registry->ensureTokenWithTokenID(*tokenID)->vaultryItems());
    } else if (s == sel::UpdateVaultryItemsForTokenID) {
      const Value::Array* items = inv->argument(1).array();
      bool ok = items != nullptr;
      for (size_t i = 0; ok && i < items->size(); ++i) ok = (*items)[i].isDictionary();
      if (!ok) {
        error = Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter,
                                       "secure items must be an array of dictionaries");
      } else {
        auto token = registry->ensureTokenWithTokenID(*tokenID);
        auto transaction = registry->beginTransaction();
        token->setVaultryItems(*items);
        registry->noteConfigurationChange(token);
        transaction->commit();
      }
    } else if (s == sel::EndTransaction) {
      registry->endExternalTransaction(this);
    } else {
      error = Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, "unknown method " + s);
    }
    // A change the store could not take was undone: the caller hears of it.
    if (auto failed = registry->takeCommitError(); failed && !error) error = std::move(failed);
  }
  // Replies go out after the registry lock is released.
  if (error) {
    if (error->code() == BXErrorCode::AccessDenied)
      hostLog().error("refusing %{public}@ to configuration client pid=%d: %{public}@", s,
                      inv->connection() ? (int)inv->connection()->processIdentifier() : 0,
                      error->localizedDescription());
    inv->replyWithError(*error);
  } else {
    inv->reply(std::move(reply));
  }
}

}  // namespace velmo::brxd
