#include "brxd/service/BXSlotServer.h"

#include <algorithm>
#include <atomic>

#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "ipc/Notify.h"

namespace velmo::brxd {

namespace {

const Log& slotLog() {
  static const Log log(BXLogSubsystem, "smartcard");
  return log;
}

namespace sel = BXSlotServerSelector;

bool typeAllowed(const Value& granted, const std::string& type) {
  if (const std::string* s = granted.string()) return *s == type;
  if (const Value::Array* a = granted.array())
    for (const Value& v : *a)
      if (const std::string* s = v.string(); s && *s == type) return true;
  return false;
}

}  // namespace

// --- registration ------------------------------------------------------------

BXSlotRegistration::BXSlotRegistration(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server)
    : connection_(connection), server_(std::move(server)) {}

bool BXSlotRegistration::handleConnection(const ipc::ConnectionPtr& connection,
                                          const std::shared_ptr<BXSlotServer>& server) {
  auto registration = std::make_shared<BXSlotRegistration>(connection, server);
  connection->setExportedInterface(BXSlotServerProtocol::registryInterface());
  connection->setExportedObject(registration);
  return true;
}

void BXSlotRegistration::handleInvocation(const ipc::InvocationPtr& inv) {
  if (inv->selector() == sel::AddSlotWithEndpoint) addSlotWithEndpoint(inv);
}

void BXSlotRegistration::addSlotWithEndpoint(const ipc::InvocationPtr& inv) {
  auto connection = connection_.lock();
  auto server = server_.lock();
  if (!connection || !server) return;
  if (endpoint_) {
    slotLog().error("ignoring multiple registration attempt for slot type '%@'", slotType_);
    return connection->invalidate();
  }
  auto endpoint = inv->argument(0).objectAs<ipc::Endpoint>();
  const std::string* name = inv->argument(1).string();
  const std::string* type = inv->argument(2).string();
  if (!endpoint || !name || !type) return connection->invalidate();
  // The entitlement of the process the kernel names, never what it says.
  if (!typeAllowed(connection->valueForEntitlement(BXSlotTypeEntitlement), *type)) {
    slotLog().error("refusing slot registration from pid=%d: slot type '%@' not allowed by entitlement '%@'",
                    (int)connection->processIdentifier(), *type, BXSlotTypeEntitlement);
    return connection->invalidate();
  }
  slotType_ = *type;
  endpoint_ = std::move(endpoint);
  std::weak_ptr<BXSlotRegistration> weak = shared_from_this();
  std::weak_ptr<BXSlotServer> weakServer = server;
  connection->setInvalidationHandler([weak, weakServer] {
    auto r = weak.lock();
    auto s = weakServer.lock();
    if (r && s) s->removeSlotRegistration(r);
  });
  // A provider gone before the handler was set never gets it called: don't
  // list a slot nobody will take away again.
  if (connection->isInvalidated()) return;
  std::string assigned = server->addSlotRegistration(shared_from_this(), *name);
  inv->reply({Value(assigned)});
}

// --- client ------------------------------------------------------------------

BXSlotClient::BXSlotClient(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server)
    : server_(std::move(server)), connection_(connection) {}

BXSlotClient::~BXSlotClient() {
  if (auto c = connection_.lock()) c->invalidate();
}

bool BXSlotClient::handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server) {
  Value granted = connection->valueForEntitlement(BXSmartCardEntitlement);
  if (!granted.isBool() || !*granted.boolValue()) {
    slotLog().error("refusing client pid=%d: BXSmartCardSlot usage not allowed by entitlement '%@'",
                    (int)connection->processIdentifier(), BXSmartCardEntitlement);
    connection->invalidate();
    return false;
  }
  auto client = std::make_shared<BXSlotClient>(connection, server);
  connection->setExportedInterface(BXSlotServerProtocol::clientInterface());
  connection->setExportedObject(client);
  return true;
}

void BXSlotClient::handleInvocation(const ipc::InvocationPtr& inv) {
  if (inv->selector() != sel::ReportChangesForSlotType) return;
  auto connection = connection_.lock();
  auto server = server_.lock();
  if (!connection || !server) return;
  if (const std::string* type = inv->argument(0).string())
    slotType_ = *type;
  else
    slotType_.reset();
  connection->setRemoteInterface(BXSlotServerProtocol::clientNotificationInterface());
  std::weak_ptr<BXSlotClient> weak = shared_from_this();
  std::weak_ptr<BXSlotServer> weakServer = server;
  connection->setInvalidationHandler([weak, weakServer] {
    auto c = weak.lock();
    auto s = weakServer.lock();
    if (c && s) s->removeClient(c);
  });
  if (connection->isInvalidated()) return;
  server->addClient(shared_from_this(), [inv] { inv->reply({}); });
}

bool BXSlotClient::matches(const BXSlotRegistration& registration) const {
  return !slotType_ || *slotType_ == registration.slotType();
}

ipc::RemoteProxyPtr BXSlotClient::notification(ipc::ErrorHandler onError) const {
  auto c = connection_.lock();
  if (!c) return nullptr;
  return onError ? c->remoteObjectProxyWithErrorHandler(std::move(onError)) : c->remoteObjectProxy();
}

// --- server ------------------------------------------------------------------

BXSlotServer::BXSlotServer(ipc::ListenerPtr registryListener, ipc::ListenerPtr clientListener)
    : registryListener_(std::move(registryListener)), clientListener_(std::move(clientListener)) {}

BXSlotServer::~BXSlotServer() {
  registryListener_->invalidate();
  clientListener_->invalidate();
}

std::shared_ptr<BXSlotServer> BXSlotServer::initWithRegistryListener(ipc::ListenerPtr registryListener,
                                                                     ipc::ListenerPtr clientListener) {
  auto server = std::make_shared<BXSlotServer>(std::move(registryListener), std::move(clientListener));
  server->registryListener_->setDelegate(server);
  server->clientListener_->setDelegate(server);
  return server;
}

void BXSlotServer::start() {
  registryListener_->resume();
  clientListener_->resume();
}

bool BXSlotServer::shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) {
  bool accepted = &listener == registryListener_.get()
                      ? BXSlotRegistration::handleConnection(connection, shared_from_this())
                      : BXSlotClient::handleConnection(connection, shared_from_this());
  if (accepted) connection->resume();
  return accepted;
}

void BXSlotServer::postFirstSlot(bool publicName) {
  uint32_t status = ipc::notify::post(BXNotifyNameFirstSlot);
  if (status == ipc::kNotifyStatusOK) return;
  if (publicName)
    slotLog().error("sending notification '%{public}@' failed with status %u", BXNotifyNameFirstSlot, status);
  else
    slotLog().error("sending notification '%@' failed with status %u", BXNotifyNameFirstSlot, status);
}

std::string BXSlotServer::addSlotRegistration(const std::shared_ptr<BXSlotRegistration>& registration,
                                              const std::string& name) {
  std::lock_guard l(mutex_);
  if (registrations_.empty()) postFirstSlot(false);
  auto taken = [&](const std::string& candidate) {
    return std::any_of(registrations_.begin(), registrations_.end(),
                       [&](const auto& r) { return r->slotName() == candidate; });
  };
  std::string candidate = name;
  for (long n = 1; taken(candidate); ++n) candidate = format("%@ %02d", name, n);
  registration->setSlotName(candidate);
  registrations_.push_back(registration);
  registration->setTransaction(ProcessTransaction::begin(format("slot server registration:%@", candidate)));
  for (auto& client : clients_) {
    if (!client->matches(*registration)) continue;
    if (auto proxy = client->notification([](const Error&) {}))
      proxy->call(sel::SetSlotWithName,
                  {Value(candidate), Value(registration->endpoint()), Value(registration->slotType())},
                  [](ipc::Reply) {});
  }
  slotLog().debug("added registration for slot %{public}@", candidate);
  return candidate;
}

void BXSlotServer::removeSlotRegistration(const std::shared_ptr<BXSlotRegistration>& registration) {
  std::lock_guard l(mutex_);
  auto it = std::find(registrations_.begin(), registrations_.end(), registration);
  if (it == registrations_.end()) return;
  slotLog().debug("removing registration for slot %{public}@", registration->slotName());
  registrations_.erase(it);
  registration->setTransaction(nullptr);
  for (auto& client : clients_) {
    if (!client->matches(*registration)) continue;
    if (auto proxy = client->notification([](const Error&) {}))
      proxy->call(sel::SetSlotWithName, {Value(registration->slotName()), Value(), Value(registration->slotType())},
                  [](ipc::Reply) {});
  }
}

void BXSlotServer::addClient(const std::shared_ptr<BXSlotClient>& client, std::function<void()> reply) {
  std::lock_guard l(mutex_);
  // Subscribing again changes the filter; the client is listed once.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
  struct Pending {
    std::atomic<long> count{1};
    std::function<void()> reply;
  };
  auto pending = std::make_shared<Pending>();
  pending->reply = std::move(reply);
  auto confirmed = [pending] {
    long remain = --pending->count;
    slotLog().debug("addClient notification, %ld remain", remain);
    if (remain == 0) pending->reply();
  };
  for (auto& registration : registrations_) {
    if (!client->matches(*registration)) continue;
    // A client that cannot confirm (its connection ended) counts as done.
    auto proxy = client->notification([confirmed](const Error&) { confirmed(); });
    if (!proxy) continue;
    ++pending->count;
    proxy->call(sel::SetSlotWithName,
                {Value(registration->slotName()), Value(registration->endpoint()), Value(registration->slotType())},
                [confirmed](ipc::Reply) { confirmed(); });
  }
  long remain = --pending->count;
  if (remain == 0) pending->reply();
  slotLog().debug("addClient notification, waiting for %ld replies", remain);
}

void BXSlotServer::removeClient(const std::shared_ptr<BXSlotClient>& client) {
  std::shared_ptr<BXSlotClient> ending;
  {
    std::lock_guard l(mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) return;
    ending = *it;
    clients_.erase(it);
  }
}

void BXSlotServer::notifyNewUserSession() {
  std::lock_guard l(mutex_);
  if (!registrations_.empty()) postFirstSlot(true);
}

std::vector<std::string> BXSlotServer::slotNames() const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (auto& r : registrations_) out.push_back(r->slotName());
  return out;
}

size_t BXSlotServer::clientCount() const {
  std::lock_guard l(mutex_);
  return clients_.size();
}

}  // namespace velmo::brxd
