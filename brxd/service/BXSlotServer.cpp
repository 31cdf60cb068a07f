/*
 * Keeps the registered reader slots and the subscribed clients, and tells clients of the slots
 * that fit their type filter. One object is the delegate of two listeners, and the listener a
 * connection came in on decides whether it gets a registration or a client object. That object
 * joins the server's list when its peer makes its protocol call, and the connection's invalidation
 * handler takes it out again. Both lists, the slot names and the filters are guarded by the
 * server's recursive mutex, which stays held while clients are told, so that a slot added during a
 * subscription is not missed.
 */
#include "service/BXSlotServer.h"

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

}  // namespace

// --- registration ------------------------------------------------------------

BXSlotRegistration::BXSlotRegistration(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server)
    : connection_(connection), server_(std::move(server)) {
  on<BXProtocolSlotRegistry::addSlotWithEndpoint>(this, &BXSlotRegistration::addSlotWithEndpoint);
}

// Accepting a connection lists nothing yet: the registration reaches the server's list only
// through addSlotWithEndpoint.
bool BXSlotRegistration::handleConnection(const ipc::ConnectionPtr& connection,
                                          const std::shared_ptr<BXSlotServer>& server) {
  // The slot-type entitlement (of the process the kernel names) is checked
  // by the connection before addSlotWithEndpoint runs.
  exportOn(connection, std::make_shared<BXSlotRegistration>(connection, server));
  return true;
}

void BXSlotRegistration::addSlotWithEndpoint(ipc::Call<BXProtocolSlotRegistry::addSlotWithEndpoint> call,
                                             const ipc::EndpointPtr& endpoint, const std::string& name,
                                             const std::string& type) {
  auto connection = connection_.lock();
  auto server = server_.lock();
  if (!connection || !server) return;
  // A set endpoint marks the connection as used. A second attempt ends the connection, and its
  // invalidation handler then takes the first slot away too.
  if (endpoint_) {
    slotLog().error("ignoring multiple registration attempt for slot type '%@'", slotType_);
    return connection->invalidate();
  }
  slotType_ = type;
  endpoint_ = endpoint;
  // The connection keeps the handler, so strong pointers in it would hold the registration and the
  // server for as long as the connection lives.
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
  // The answer is the name the slot is listed under, which differs from the requested one when
  // that was taken.
  call.reply(server->addSlotRegistration(shared_from_this(), name));
}

// --- client ------------------------------------------------------------------

BXSlotClient::BXSlotClient(const ipc::ConnectionPtr& connection, std::weak_ptr<BXSlotServer> server)
    : server_(std::move(server)), connection_(connection) {
  on<BXProtocolSlotClient::reportChangesForSlotType>(this, &BXSlotClient::reportChangesForSlotType);
}

// A client object that dies takes its connection with it, so the peer is not left with a
// subscription nobody serves.
BXSlotClient::~BXSlotClient() {
  if (auto c = connection_.lock()) c->invalidate();
}

bool BXSlotClient::handleConnection(const ipc::ConnectionPtr& connection, const std::shared_ptr<BXSlotServer>& server) {
  // The smart-card entitlement; a refused client's connection ends.
  if (!ipc::admit<BXProtocolSlotClient>(connection)) return false;
  exportOn(connection, std::make_shared<BXSlotClient>(connection, server));
  return true;
}

void BXSlotClient::reportChangesForSlotType(ipc::Call<BXProtocolSlotClient::reportChangesForSlotType> call,
                                            const std::string* type) {
  auto connection = connection_.lock();
  auto server = server_.lock();
  if (!connection || !server) return;
  // Must be set before addClient, which calls the client back over this same connection.
  connection->setRemoteInterface(ipc::interfaceOf<BXProtocolSlotClientNotification>());
  std::weak_ptr<BXSlotClient> weak = shared_from_this();
  std::weak_ptr<BXSlotServer> weakServer = server;
  connection->setInvalidationHandler([weak, weakServer] {
    auto c = weak.lock();
    auto s = weakServer.lock();
    if (c && s) s->removeClient(c);
  });
  if (connection->isInvalidated()) return;
  // The filter is set by the server under its lock: other connections'
  // queues read it there while they tell clients of their slots.
  server->addClient(shared_from_this(), type ? std::optional<std::string>(*type) : std::nullopt,
                    [call] { call.reply(); });
}

// Without a filter every type matches; otherwise the type strings must be equal.
bool BXSlotClient::matches(const BXSlotRegistration& registration) const {
  return !slotType_ || *slotType_ == registration.slotType();
}

void BXSlotClient::setSlotWithName(const std::string& name, const ipc::EndpointPtr& endpoint, const std::string& type,
                                   std::function<void()> done) const {
  auto c = connection_.lock();
  // With no connection left, done runs at once on the caller's thread, so a count that waits for
  // it still reaches zero.
  if (!c) {
    if (done) done();
    return;
  }
  using M = BXProtocolSlotClientNotification::setSlotWithName;
  // The result is ignored: a failed call counts as confirmed just like an answered one.
  ipc::Remote<BXProtocolSlotClientNotification>(c).call<M>(name, endpoint, type, [done](auto) {
    if (done) done();
  });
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
  // The delegates need a shared pointer to the server, which does not exist yet inside the
  // constructor, hence the second step here.
  auto server = std::make_shared<BXSlotServer>(std::move(registryListener), std::move(clientListener));
  server->registryListener_->setDelegate(server);
  server->clientListener_->setDelegate(server);
  return server;
}

void BXSlotServer::start() {
  registryListener_->resume();
  clientListener_->resume();
}

// Whatever does not come from the registry listener is treated as a client connection.
bool BXSlotServer::shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) {
  bool accepted = &listener == registryListener_.get()
                      ? BXSlotRegistration::handleConnection(connection, shared_from_this())
                      : BXSlotClient::handleConnection(connection, shared_from_this());
  // Resumed only after handleConnection has exported the receiving object, so the peer's first
  // message finds it.
  if (accepted) connection->resume();
  return accepted;
}

// The flag changes only how the name is logged on failure; the notification posted is the same.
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
  // Posted before the slot is listed, but under the lock: a client woken by it waits in addClient
  // until the slot is in the list.
  if (registrations_.empty()) postFirstSlot(false);
  auto taken = [&](const std::string& candidate) {
    return std::any_of(registrations_.begin(), registrations_.end(),
                       [&](const auto& r) { return r->slotName() == candidate; });
  };
  std::string candidate = name;
  // Counts up to the first free name: three providers asking for "Reader" become "Reader", "Reader
  // 01" and "Reader 02". Once "Reader 01" is removed, its name is given out again.
  for (long n = 1; taken(candidate); ++n) candidate = format("%@ %02d", name, n);
  registration->setSlotName(candidate);
  registrations_.push_back(registration);
  // The transaction lasts as long as the slot is listed; removeSlotRegistration drops it.
  registration->setTransaction(ProcessTransaction::begin(format("slot server registration:%@", candidate)));
  for (auto& client : clients_)
    if (client->matches(*registration))
      client->setSlotWithName(candidate, registration->endpoint(), registration->slotType());
  slotLog().debug("added registration for slot %{public}@", candidate);
  return candidate;
}

void BXSlotServer::removeSlotRegistration(const std::shared_ptr<BXSlotRegistration>& registration) {
  std::lock_guard l(mutex_);
  auto it = std::find(registrations_.begin(), registrations_.end(), registration);
  // A registration that was never listed, or is already removed, is ignored, and no client hears
  // of it.
  if (it == registrations_.end()) return;
  slotLog().debug("removing registration for slot %{public}@", registration->slotName());
  registrations_.erase(it);
  registration->setTransaction(nullptr);
  for (auto& client : clients_)
    if (client->matches(*registration))
      client->setSlotWithName(registration->slotName(), nullptr, registration->slotType());
}

void BXSlotServer::addClient(const std::shared_ptr<BXSlotClient>& client, std::optional<std::string> slotType,
                             std::function<void()> reply) {
  // Held to the end, so a slot registered meanwhile is either seen by the loop below or announced
  // to this client by addSlotRegistration.
  std::lock_guard l(mutex_);
  client->slotType_ = std::move(slotType);
  // Subscribing again changes the filter; the client is listed once.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
  struct Pending {
    // Starts at one for addClient itself, so that early confirmations cannot bring it to zero
    // while slots are still being counted. With two matching slots it rises to 3; if both confirm
    // at once it falls back to 1, and the last decrement below runs the reply. If neither has,
    // that decrement leaves 2 and the second confirmation runs it.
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
    ++pending->count;
    client->setSlotWithName(registration->slotName(), registration->endpoint(), registration->slotType(), confirmed);
  }
  // Gives back the starting one. With no matching slot this takes the count from 1 to 0 and the
  // reply runs right here.
  long remain = --pending->count;
  if (remain == 0) pending->reply();
  slotLog().debug("addClient notification, waiting for %ld replies", remain);
}

void BXSlotServer::removeClient(const std::shared_ptr<BXSlotClient>& client) {
  // Declared outside the locked block, so that if this is the last reference, the client's
  // destructor, which invalidates its connection, runs after the mutex is released.
  std::shared_ptr<BXSlotClient> ending;
  {
    std::lock_guard l(mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) return;
    ending = *it;
    clients_.erase(it);
  }
}

// Repeats the first-slot notification while slots are listed; without slots nothing is posted, as
// the next registration will do it.
void BXSlotServer::notifyNewUserSession() {
  std::lock_guard l(mutex_);
  if (!registrations_.empty()) postFirstSlot(true);
}

std::vector<std::string> BXSlotServer::slotNames() const {
  // The names are copied under the lock, in order of registration, so the caller needs no lock to
  // read them.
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
