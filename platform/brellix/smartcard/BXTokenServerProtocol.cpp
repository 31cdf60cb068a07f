/*
 * Client side of the token daemon's token and watcher services, plus the wire form of a token
 * entry. Both clients resume their connection on construction and invalidate it on destruction, so
 * a connection handed to them must not have another user that outlives them. Requests are
 * synchronous and bounded by timeout_, while insertions and removals arrive through a receiver
 * exported on the watcher's connection.
 */
#include "brellix/smartcard/BXTokenServerProtocol.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "ipc/Endpoint.h"

namespace velmo {

// Strict about shape: exactly three elements, all strings, or nothing. Empty strings pass, so an
// entry without slot and driver, such as ["id", "", ""], is accepted. The order must match
// toValue().
std::optional<BXTokenWatcherEntry> BXTokenWatcherEntry::fromValue(const Value& v) {
  const Value::Array* a = v.array();
  if (!a || a->size() != 3 || !(*a)[0].string() || !(*a)[1].string() || !(*a)[2].string()) return std::nullopt;
  return BXTokenWatcherEntry{*(*a)[0].string(), *(*a)[1].string(), *(*a)[2].string()};
}

Value BXTokenWatcherEntry::toValue() const {
  return Value(Value::Array{Value(tokenID), Value(slotName), Value(driverName)});
}

// --- token client ------------------------------------------------------------

BXTokenServerClient::BXTokenServerClient(ipc::ConnectionPtr connection) : server_(std::move(connection)) {
  server_.connection()->resume();
}

BXTokenServerClient::~BXTokenServerClient() { invalidate(); }

void BXTokenServerClient::invalidate() {
  if (server_) server_.connection()->invalidate();
}

std::shared_ptr<BXTokenServerClient> BXTokenServerClient::withServiceName(const std::string& name) {
  // Only a token service of the superuser or of our own user hands us tokens.
  return std::make_shared<BXTokenServerClient>(
      ipc::Connection::withServiceName(name.empty() ? BXClientTokenServerPortName : name, ipc::Connection::Privileged));
}

// Failure can come from three places: the call itself, the error the server returns beside the
// endpoint, and a null endpoint without an error. The last becomes ObjectNotFound, so a successful
// result holds an endpoint.
Result<ipc::EndpointPtr> BXTokenServerClient::getTokenEndpointForTokenID(const std::string& tokenID) {
  auto r = server_.callSync<BXClientTokenServerProtocol::getTokenEndpointForTokenID>(timeout_, tokenID);
  if (!r) return r.error();
  if (auto e = r->get<1>()) return *e;
  auto endpoint = r->get<0>();
  if (!endpoint)
    return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no endpoint for token " + tokenID);
  return endpoint;
}

Result<ipc::EndpointPtr> BXTokenServerClient::getEndpoint() {
  auto r = server_.callSync<BXClientTokenServerProtocol::getEndpoint>(timeout_);
  if (!r) return r.error();
  auto endpoint = r->get<0>();
  if (!endpoint) return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no endpoint");
  return endpoint;
}

// --- watcher client ------------------------------------------------------------

BXTokenWatcherClient::BXTokenWatcherClient(ipc::ConnectionPtr connection, Inserted inserted, Removed removed)
    : server_(std::move(connection)) {
  using Host = BXProtocolTokenWatcherHost;
  // The callbacks are copied into the receiver's closures, which hold no pointer to this client.
  // Either callback may be empty; its events are then dropped.
  auto host = std::make_shared<ipc::Receiver<Host>>();
  host->on<Host::insertedToken>([inserted](ipc::Call<Host::insertedToken>, const BXTokenWatcherEntry& e) {
    if (inserted) inserted(e);
  });
  host->on<Host::removedToken>([removed](ipc::Call<Host::removedToken>, const std::string& id) {
    if (removed) removed(id);
  });
  ipc::Receiver<Host>::exportOn(server_.connection(), host);
  // Resumed only once the receiver is exported, so that no event can arrive before there is
  // something to handle it.
  server_.connection()->resume();
}

BXTokenWatcherClient::~BXTokenWatcherClient() { invalidate(); }

void BXTokenWatcherClient::invalidate() {
  if (server_) server_.connection()->invalidate();
}

// Uses the same Privileged option as the token client, so that token entries too come only from a
// service of the superuser or of our own user.
std::shared_ptr<BXTokenWatcherClient> BXTokenWatcherClient::withServiceName(Inserted inserted, Removed removed,
                                                                            const std::string& name) {
  return std::make_shared<BXTokenWatcherClient>(
      ipc::Connection::withServiceName(name.empty() ? BXProtocolWatcherClientName : name, ipc::Connection::Privileged),
      std::move(inserted), std::move(removed));
}

// The receiver is in place since construction, so a handler may run on the connection's queue
// while this call still waits. Callers should be ready for events before they have the list.
Result<std::vector<BXTokenWatcherEntry>> BXTokenWatcherClient::startWatching() {
  auto r = server_.callSync<BXProtocolTokenWatcherServer::startWatching>(timeout_);
  if (!r) return r.error();
  std::vector<BXTokenWatcherEntry> out;
  for (const Value& e : r->get<0>()) out.push_back(*BXTokenWatcherEntry::fromValue(e));
  return out;
}

}  // namespace velmo
