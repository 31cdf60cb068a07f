#include "brellix/BXTokenConfiguration.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/BXSyncCall.h"

namespace velmo {

namespace sel = BXTokenConfigurationSelector;

const ClassSet& BXTokenConfiguration::vaultryItemClasses() {
  static const ClassSet classes{kClassArray, kClassDictionary, kClassString, kClassData, kClassNumber, kClassDate};
  return classes;
}

ipc::InterfacePtr BXTokenConfiguration::interfaceForProtocol() {
  static const ipc::InterfacePtr iface = [] {
    BXTokenID::registerClass();
    auto i = std::make_shared<ipc::Interface>("BXTokenConfigurationProtocol");
    const ClassSet tokenID{BXTokenID::kClassName};
    i->method(sel::GetClassIDs, {}, {{kClassArray, kClassString}});
    i->method(sel::GetTokenIDsForClassID, {{kClassString}}, {{kClassArray, BXTokenID::kClassName}});
    i->method(sel::ReadDataForTokenID, {tokenID}, {{kClassData, kClassNull}});
    i->method(sel::BeginTransaction, {}, {});
    i->method(sel::CreateTokenID, {tokenID, {kClassNumber}}, {});
    i->method(sel::RemoveTokenID, {tokenID}, {});
    i->method(sel::UpdateTokenID, {tokenID, {kClassData, kClassNull}}, {});
    i->method(sel::GetVaultryItemsForTokenID, {tokenID}, {vaultryItemClasses()});
    i->method(sel::UpdateVaultryItemsForTokenID, {tokenID, vaultryItemClasses()}, {});
    i->method(sel::EndTransaction, {}, {});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

BXTokenConfigurationClient::BXTokenConfigurationClient(ipc::ConnectionPtr connection)
    : connection_(std::move(connection)) {
  connection_->setRemoteInterface(BXTokenConfiguration::interfaceForProtocol());
  connection_->resume();
}

BXTokenConfigurationClient::~BXTokenConfigurationClient() { invalidate(); }

void BXTokenConfigurationClient::invalidate() {
  if (connection_) connection_->invalidate();
}

std::shared_ptr<BXTokenConfigurationClient> BXTokenConfigurationClient::withServiceName(const std::string& name) {
  return std::make_shared<BXTokenConfigurationClient>(
      // Only a service of the superuser or of our own user gets our configuration.
      ipc::Connection::withServiceName(name.empty() ? BXTokenConfigurationProtocolName : name,
                                       ipc::Connection::Privileged));
}

std::shared_ptr<BXTokenConfigurationClient> BXTokenConfigurationClient::withEndpoint(ipc::EndpointPtr endpoint) {
  return std::make_shared<BXTokenConfigurationClient>(ipc::Connection::withEndpoint(std::move(endpoint)));
}

Result<Value::Array> BXTokenConfigurationClient::call(const char* selector, Value::Array arguments) {
  if (auto r = BXSyncCallWithin(connection_, selector, std::move(arguments), timeout_)) return std::move(*r);
  return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                std::string("no reply to ") + selector + " in time");
}

namespace {
Error badReply(const char* selector) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                std::string("unexpected reply to ") + selector);
}
Result<void> noValue(Result<Value::Array> r) {
  if (!r) return r.error();
  return {};
}
Value tokenIDValue(const BXTokenID& id) { return Value(std::make_shared<BXTokenID>(id)); }
}  // namespace

Result<std::vector<std::string>> BXTokenConfigurationClient::getClassIDs() {
  auto r = call(sel::GetClassIDs, {});
  if (!r) return r.error();
  const Value::Array* a = r->empty() ? nullptr : r->front().array();
  if (!a) return badReply(sel::GetClassIDs);
  std::vector<std::string> out;
  for (const Value& v : *a) {
    if (!v.string()) return badReply(sel::GetClassIDs);
    out.push_back(*v.string());
  }
  return out;
}

Result<std::vector<BXTokenID>> BXTokenConfigurationClient::getTokenIDsForClassID(const std::string& classID) {
  auto r = call(sel::GetTokenIDsForClassID, {Value(classID)});
  if (!r) return r.error();
  const Value::Array* a = r->empty() ? nullptr : r->front().array();
  if (!a) return badReply(sel::GetTokenIDsForClassID);
  std::vector<BXTokenID> out;
  for (const Value& v : *a) {
    auto id = v.objectAs<BXTokenID>();
    if (!id) return badReply(sel::GetTokenIDsForClassID);
    out.push_back(*id);
  }
  return out;
}

Result<std::optional<Value::Bytes>> BXTokenConfigurationClient::readDataForTokenID(const BXTokenID& tokenID) {
  auto r = call(sel::ReadDataForTokenID, {tokenIDValue(tokenID)});
  if (!r) return r.error();
  const Value& v = r->empty() ? nullValue() : r->front();
  if (v.isNull()) return std::optional<Value::Bytes>();
  if (!v.data()) return badReply(sel::ReadDataForTokenID);
  return std::optional<Value::Bytes>(*v.data());
}

Result<void> BXTokenConfigurationClient::beginTransaction() { return noValue(call(sel::BeginTransaction, {})); }

Result<void> BXTokenConfigurationClient::createTokenID(const BXTokenID& tokenID, bool persistent) {
  return noValue(call(sel::CreateTokenID, {tokenIDValue(tokenID), Value(persistent)}));
}

Result<void> BXTokenConfigurationClient::removeTokenID(const BXTokenID& tokenID) {
  return noValue(call(sel::RemoveTokenID, {tokenIDValue(tokenID)}));
}

Result<void> BXTokenConfigurationClient::updateTokenID(const BXTokenID& tokenID,
                                                       const std::optional<Value::Bytes>& data) {
  return noValue(call(sel::UpdateTokenID, {tokenIDValue(tokenID), data ? Value(*data) : Value()}));
}

Result<Value::Array> BXTokenConfigurationClient::getVaultryItemsForTokenID(const BXTokenID& tokenID) {
  auto r = call(sel::GetVaultryItemsForTokenID, {tokenIDValue(tokenID)});
  if (!r) return r.error();
  const Value::Array* a = r->empty() ? nullptr : r->front().array();
  if (!a) return badReply(sel::GetVaultryItemsForTokenID);
  return *a;
}

Result<void> BXTokenConfigurationClient::updateVaultryItemsForTokenID(const BXTokenID& tokenID,
                                                                      const Value::Array& items) {
  return noValue(call(sel::UpdateVaultryItemsForTokenID, {tokenIDValue(tokenID), Value(items)}));
}

Result<void> BXTokenConfigurationClient::endTransaction() { return noValue(call(sel::EndTransaction, {})); }

}  // namespace velmo
