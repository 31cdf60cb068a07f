#include "brxd/service/BXTokenServer.h"

#include <algorithm>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "brxd/hosting/BXHostTokenDriver.h"
#include "foundation/Log.h"
#include "ipc/Notify.h"

namespace velmo::brxd {

namespace {

const Log& serverLog() {
  static const Log log(BXLogSubsystem, "bxserver");
  return log;
}

namespace sel = BXTokenServerSelector;

// The endpoint a client connects to. Only hosted drivers hand out real
// endpoints; anything else (simulated drivers) has none to give.
ipc::EndpointPtr clientEndpoint(const std::shared_ptr<BXHostTokenConnection>& handle) {
  if (!handle) return nullptr;
  auto driver = handle->token()->driver();
  if (!std::dynamic_pointer_cast<BXHostTokenDriver>(driver)) return nullptr;
  return tokenEndpoint(handle->endpoint());
}

}  // namespace

// --- client connection ----------------------------------------------------------

BXTokenClientConnection::BXTokenClientConnection(std::shared_ptr<BXHostTokenRegistry> registry,
                                                 const ipc::ConnectionPtr& connection,
                                                 std::weak_ptr<BXTokenServer> server)
    : tokenRegistry_(std::move(registry)),
      connection_(connection),
      server_(std::move(server)),
      keepAlive_(ProcessTransaction::begin("brx driver extension connection keepalive")) {}

BXTokenClientConnection::~BXTokenClientConnection() { setTokenConnection(nullptr); }

std::shared_ptr<BXTokenClientConnection> BXTokenClientConnection::initWithTokenRegistry(
    const std::shared_ptr<BXHostTokenRegistry>& registry, const ipc::ConnectionPtr& connection,
    const std::shared_ptr<BXTokenServer>& server) {
  auto client = std::make_shared<BXTokenClientConnection>(registry, connection, server);
  std::weak_ptr<BXTokenClientConnection> weak = client;
  connection->setInvalidationHandler([weak] {
    // The client went away: its token is released now.
    if (auto c = weak.lock()) c->setTokenConnection(nullptr);
  });
  return client;
}

std::shared_ptr<BXHostTokenConnection> BXTokenClientConnection::tokenConnection() const {
  std::lock_guard l(mutex_);
  return tokenConnection_;
}

void BXTokenClientConnection::setTokenConnection(std::shared_ptr<BXHostTokenConnection> handle) {
  {
    std::lock_guard l(mutex_);
    tokenConnection_.swap(handle);
  }
  handle.reset();  // the previous handle ends here, outside the lock
}

void BXTokenClientConnection::handleInvocation(const ipc::InvocationPtr& inv) {
  if (inv->selector() == sel::GetTokenEndpointForTokenID) return getTokenEndpointForTokenID(inv);
  if (inv->selector() == sel::GetEndpoint) {
    auto server = server_.lock();
    return inv->reply({server ? Value(server->endpoint()) : Value()});
  }
}

void BXTokenClientConnection::getTokenEndpointForTokenID(const ipc::InvocationPtr& inv) {
  const std::string* text = inv->argument(0).string();
  auto tokenID = text ? BXTokenID::initWithTokenID(*text) : nullptr;
  if (!tokenID) {
    serverLog().fault("refusing request for token with invalid tokenID %{public}@", text ? *text : std::string());
    return inv->reply({Value(), Error(BXErrorDomain, BXErrorCode::ObjectNotFound).toValue()});
  }
  auto registry = tokenRegistry_;
  auto token = registry->tokenWithTokenID(*tokenID);
  auto self = shared_from_this();
  BXTokenID id = *tokenID;
  token->queue()->async([self, inv, registry, token, id]() mutable {
    // An automatic record dropped after a failed attempt (see below) is
    // replaced by the one a lookup gives now.
    auto current = registry->tokenWithTokenID(id);
    Error error;
    std::shared_ptr<BXHostTokenConnection> handle;
    {
      std::lock_guard l(current->lock());
      handle = current->connectionWithError(&error);
      // A failed attempt on an unknown ID leaves no pending record behind.
      if (!handle && current->automatic() && current->connectionCount() == 0)
        registry->discardPendingAutomaticToken(current);
    }
    ipc::EndpointPtr endpoint = clientEndpoint(handle);
    if (handle && !endpoint) {
      error = Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound,
                                     "the token's driver gave no endpoint that clients can reach");
      handle.reset();
    }
    if (!handle && error.domain().empty())
      error = Error(BXErrorDomain, BXErrorCode::ObjectNotFound);
    self->setTokenConnection(handle);
    inv->reply({endpoint ? Value(endpoint) : Value(), endpoint ? Value() : error.toValue()});
  });
}

// --- server ------------------------------------------------------------------

BXTokenServer::BXTokenServer(ipc::ListenerPtr tokenServer, ipc::ListenerPtr tokenWatcher,
                             std::shared_ptr<BXHostTokenRegistry> tokenRegistry)
    : tokenRegistry_(std::move(tokenRegistry)),
      tokenServerListener_(std::move(tokenServer)),
      tokenWatcherListener_(std::move(tokenWatcher)),
      fanOutQueue_(DispatchQueue::create("com.velmo.brxd.tokenwatchers")) {}

BXTokenServer::~BXTokenServer() {
  tokenServerListener_->invalidate();
  tokenWatcherListener_->invalidate();
}

std::shared_ptr<BXTokenServer> BXTokenServer::initWithTokenServer(ipc::ListenerPtr tokenServer,
                                                                  ipc::ListenerPtr tokenWatcher,
                                                                  std::shared_ptr<BXHostTokenRegistry> tokenRegistry) {
  auto server = std::make_shared<BXTokenServer>(std::move(tokenServer), std::move(tokenWatcher), tokenRegistry);
  server->tokenServerListener_->setDelegate(server);
  server->tokenWatcherListener_->setDelegate(server);
  tokenRegistry->setDelegate(server);
  return server;
}

void BXTokenServer::start() {
  tokenServerListener_->resume();
  tokenWatcherListener_->resume();
  uint32_t status = ipc::notify::post(BXTokenWatcherServerStartedNotification);
  if (status != ipc::kNotifyStatusOK)
    serverLog().error("sending notification '%@' failed with status %u", BXTokenWatcherServerStartedNotification,
                      status);
}

bool BXTokenServer::shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) {
  if (&listener == tokenServerListener_.get()) {
    auto client = BXTokenClientConnection::initWithTokenRegistry(tokenRegistry_, connection, shared_from_this());
    connection->setExportedInterface(BXTokenServerProtocol::clientTokenServerInterface());
    connection->setExportedObject(client);
  } else {
    std::weak_ptr<BXTokenServer> weak = weak_from_this();
    auto methods = std::make_shared<ipc::MethodTable>();
    methods->on(sel::StartWatching, [weak](const ipc::InvocationPtr& inv) {
      if (auto s = weak.lock()) s->startWatching(inv);
    });
    methods->on(sel::GetEndpoint, [weak](const ipc::InvocationPtr& inv) {
      auto s = weak.lock();
      inv->reply({s ? Value(s->tokenWatcherListener_->endpoint()) : Value()});
    });
    connection->setExportedInterface(BXTokenServerProtocol::watcherServerInterface());
    connection->setExportedObject(methods);
    connection->setRemoteInterface(BXTokenServerProtocol::watcherHostInterface());
  }
  connection->resume();
  return true;
}

Value BXTokenServer::tokenEntry(const BXHostTokenRef& token) {
  std::string driverName;
  if (auto driver = token->driver()) {
    if (auto hosted = std::dynamic_pointer_cast<BXHostTokenDriver>(driver)) {
      driverName = hosted->extension()->localizedName();
    } else if (auto cache = tokenRegistry_->driverCache()) {
      auto installed = cache->installedTokenExtensions();
      if (auto it = installed.find(token->tokenID().classID()); it != installed.end())
        driverName = it->second.localizedName;
    }
  }
  return Value(Value::Array{Value(token->tokenID().stringRepresentation()), Value(token->slotName()),
                            Value(driverName)});
}

std::vector<ipc::ConnectionPtr> BXTokenServer::liveWatchers() {
  std::lock_guard l(watcherLock_);
  std::vector<ipc::ConnectionPtr> out;
  std::erase_if(watcherConnections_, [&](const std::weak_ptr<ipc::Connection>& w) {
    auto c = w.lock();
    if (!c || c->isInvalidated()) return true;
    out.push_back(std::move(c));
    return false;
  });
  return out;
}

size_t BXTokenServer::watcherCount() const {
  std::lock_guard l(watcherLock_);
  size_t n = 0;
  for (auto& w : watcherConnections_)
    if (auto c = w.lock(); c && !c->isInvalidated()) ++n;
  return n;
}

void BXTokenServer::startWatching(const ipc::InvocationPtr& inv) {
  auto connection = ipc::Connection::current();
  auto self = shared_from_this();
  // On the fan-out queue: the list and the later notifications reach the
  // watcher in order, none twice.
  fanOutQueue_->async([self, inv, connection] {
    if (connection) {
      std::lock_guard l(self->watcherLock_);
      self->watcherConnections_.push_back(connection);
    }
    Value::Array entries;
    for (const BXTokenID& id : self->tokenRegistry_->tokens())
      // A token removed since the listing is skipped (a lookup would leave
      // a new pending record behind).
      if (auto token = self->tokenRegistry_->tokenInSystem(id)) entries.push_back(self->tokenEntry(token));
    inv->reply({Value(std::move(entries))});
  });
}

void BXTokenServer::hostTokenRegistryAddedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) {
  // Called with the registry lock held: only the record is taken here.
  BXHostTokenRef token = registry.tokenInSystem(tokenID);
  if (!token) return;
  auto self = shared_from_this();
  fanOutQueue_->async([self, token] {
    auto watchers = self->liveWatchers();
    if (watchers.empty()) return;
    Value entry = self->tokenEntry(token);
    std::lock_guard l(self->watcherLock_);
    for (auto& c : watchers) c->remoteObjectProxy()->send(sel::InsertedToken, {entry});
  });
}

void BXTokenServer::hostTokenRegistryRemovedToken(BXHostTokenRegistry&, const BXTokenID& tokenID) {
  auto self = shared_from_this();
  std::string text = tokenID.stringRepresentation();
  fanOutQueue_->async([self, text] {
    auto watchers = self->liveWatchers();
    std::lock_guard l(self->watcherLock_);
    for (auto& c : watchers) c->remoteObjectProxy()->send(sel::RemovedToken, {Value(text)});
  });
}

}  // namespace velmo::brxd
