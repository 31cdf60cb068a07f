#include "brellix/smartcard/BXTokenServerProtocol.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/BXSyncCall.h"
#include "ipc/Endpoint.h"

namespace velmo {

namespace sel = BXTokenServerSelector;

namespace {
const ClassSet& errorClasses() {
  static const ClassSet classes = [] {
    ClassSet c = propertyListClasses();
    c.insert(kErrorClassName);
    c.insert(kClassNull);
    return c;
  }();
  return classes;
}
}  // namespace

ipc::InterfacePtr BXTokenServerProtocol::clientTokenServerInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXClientTokenServerProtocol");
    i->method(sel::GetEndpoint, {}, {{ipc::kEndpointClassName, kClassNull}});
    i->method(sel::GetTokenEndpointForTokenID, {{kClassString}},
              {{ipc::kEndpointClassName, kClassNull}, errorClasses()});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXTokenServerProtocol::watcherServerInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXProtocolTokenWatcherServer");
    i->method(sel::StartWatching, {}, {{kClassArray, kClassString}});
    i->method(sel::GetEndpoint, {}, {{ipc::kEndpointClassName, kClassNull}});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXTokenServerProtocol::watcherHostInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXProtocolTokenWatcherHost");
    i->oneway(sel::InsertedToken, {{kClassArray, kClassString}});
    i->oneway(sel::RemovedToken, {{kClassString}});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

std::optional<BXTokenWatcherEntry> BXTokenWatcherEntry::fromValue(const Value& v) {
  const Value::Array* a = v.array();
  if (!a || a->size() != 3 || !(*a)[0].string() || !(*a)[1].string() || !(*a)[2].string()) return std::nullopt;
  return BXTokenWatcherEntry{*(*a)[0].string(), *(*a)[1].string(), *(*a)[2].string()};
}

Value BXTokenWatcherEntry::toValue() const { return Value(Value::Array{Value(tokenID), Value(slotName), Value(driverName)}); }

// --- token client ------------------------------------------------------------

BXTokenServerClient::BXTokenServerClient(ipc::ConnectionPtr connection) : connection_(std::move(connection)) {
  connection_->setRemoteInterface(BXTokenServerProtocol::clientTokenServerInterface());
  connection_->resume();
}

BXTokenServerClient::~BXTokenServerClient() { invalidate(); }

void BXTokenServerClient::invalidate() {
  if (connection_) connection_->invalidate();
}

std::shared_ptr<BXTokenServerClient> BXTokenServerClient::withServiceName(const std::string& name) {
  // Only a token service of the superuser or of our own user hands us tokens.
  return std::make_shared<BXTokenServerClient>(ipc::Connection::withServiceName(
      name.empty() ? BXClientTokenServerPortName : name, ipc::Connection::Privileged));
}

Result<ipc::EndpointPtr> BXTokenServerClient::getTokenEndpointForTokenID(const std::string& tokenID) {
  auto r = BXSyncCall(connection_, sel::GetTokenEndpointForTokenID, {Value(tokenID)}, timeout_);
  if (!r) return r.error();
  const Value::Array& v = r.value();
  if (v.size() > 1)
    if (auto e = BXErrorInReply(v[1])) return *e;
  auto endpoint = v.empty() ? nullptr : v[0].objectAs<ipc::Endpoint>();
  if (!endpoint)
    return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no endpoint for token " + tokenID);
  return endpoint;
}

Result<ipc::EndpointPtr> BXTokenServerClient::getEndpoint() {
  auto r = BXSyncCall(connection_, sel::GetEndpoint, {}, timeout_);
  if (!r) return r.error();
  auto endpoint = r.value().empty() ? nullptr : r.value()[0].objectAs<ipc::Endpoint>();
  if (!endpoint) return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no endpoint");
  return endpoint;
}

// --- watcher client ------------------------------------------------------------

BXTokenWatcherClient::BXTokenWatcherClient(ipc::ConnectionPtr connection, Inserted inserted, Removed removed)
    : connection_(std::move(connection)) {
  auto host = std::make_shared<ipc::MethodTable>();
  host->on(sel::InsertedToken, [inserted](const ipc::InvocationPtr& inv) {
    if (auto e = BXTokenWatcherEntry::fromValue(inv->argument(0)); e && inserted) inserted(*e);
  });
  host->on(sel::RemovedToken, [removed](const ipc::InvocationPtr& inv) {
    if (const std::string* id = inv->argument(0).string(); id && removed) removed(*id);
  });
  connection_->setRemoteInterface(BXTokenServerProtocol::watcherServerInterface());
  connection_->setExportedInterface(BXTokenServerProtocol::watcherHostInterface());
  connection_->setExportedObject(host);
  connection_->resume();
}

BXTokenWatcherClient::~BXTokenWatcherClient() { invalidate(); }

void BXTokenWatcherClient::invalidate() {
  if (connection_) connection_->invalidate();
}

std::shared_ptr<BXTokenWatcherClient> BXTokenWatcherClient::withServiceName(Inserted inserted, Removed removed,
                                                                            const std::string& name) {
  return std::make_shared<BXTokenWatcherClient>(
      ipc::Connection::withServiceName(name.empty() ? BXProtocolWatcherClientName : name, ipc::Connection::Privileged),
      std::move(inserted), std::move(removed));
}

Result<std::vector<BXTokenWatcherEntry>> BXTokenWatcherClient::startWatching() {
  auto r = BXSyncCall(connection_, sel::StartWatching, {}, timeout_);
  if (!r) return r.error();
  std::vector<BXTokenWatcherEntry> out;
  if (!r.value().empty())
    if (const Value::Array* entries = r.value()[0].array())
      for (const Value& e : *entries)
        if (auto entry = BXTokenWatcherEntry::fromValue(e)) out.push_back(*entry);
  return out;
}

}  // namespace velmo
