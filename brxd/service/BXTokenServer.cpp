/*
 * Two listeners feed this code, and work from both ends up on dispatch queues. A token client gets
 * its own object, which keeps one token handle and connects on the queue of the token's record.
 * Watchers share the server object: their registration, the first list and the later insertions
 * and removals all pass through the fan-out queue, which gives them one order. The registry calls
 * back into the server as its delegate, so the server must be built by initWithTokenServer, which
 * hooks up the delegates, before start() opens the listeners.
 */
#include "service/BXTokenServer.h"

#include <algorithm>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "hosting/BXHostTokenDriver.h"
#include "foundation/Log.h"
#include "ipc/Notify.h"

namespace velmo::brxd {

namespace {

// The function-local static is built on first use, and the language guarantees that concurrent
// first calls build it once.
const Log& serverLog() {
  static const Log log(BXLogSubsystem, "bxserver");
  return log;
}

// The endpoint a client connects to. Only hosted drivers hand out real
// endpoints; anything else (in-process test drivers) has none to give.
ipc::EndpointPtr clientEndpoint(const std::shared_ptr<BXHostTokenConnection>& handle) {
  // A null handle gives a null endpoint, so a caller can pass the result of a failed connection
  // attempt straight in.
  if (!handle) return nullptr;
  auto driver = handle->token()->driver();
  if (!std::dynamic_pointer_cast<BXHostTokenDriver>(driver)) return nullptr;
  return handle->endpoint();
}

}  // namespace

// --- client connection ----------------------------------------------------------

BXTokenClientConnection::BXTokenClientConnection(std::shared_ptr<BXHostTokenRegistry> registry,
                                                 const ipc::ConnectionPtr& connection,
                                                 std::weak_ptr<BXTokenServer> server)
    : tokenRegistry_(std::move(registry)),
      connection_(connection),
      server_(std::move(server)),
      keepAlive_(ProcessTransaction::begin("brx driver extension connection keepalive")) {
  on<BXClientTokenServerProtocol::getEndpoint>(this, &BXTokenClientConnection::getEndpoint);
  on<BXClientTokenServerProtocol::getTokenEndpointForTokenID>(this,
                                                              &BXTokenClientConnection::getTokenEndpointForTokenID);
}

// Covers the case where the object dies before its connection is invalidated: the invalidation
// handler can then no longer lock its weak pointer, so the handle is released here. The process
// transaction in keepAlive_ lasts as long as the object, not just as long as a handle is held.
BXTokenClientConnection::~BXTokenClientConnection() { setTokenConnection(nullptr); }

std::shared_ptr<BXTokenClientConnection> BXTokenClientConnection::initWithTokenRegistry(
    const std::shared_ptr<BXHostTokenRegistry>& registry, const ipc::ConnectionPtr& connection,
    const std::shared_ptr<BXTokenServer>& server) {
  auto client = std::make_shared<BXTokenClientConnection>(registry, connection, server);
  std::weak_ptr<BXTokenClientConnection> weak = client;
  // The handler captures the client weakly, so that a handler stored in the connection does not
  // itself keep the client alive.
  connection->setInvalidationHandler([weak] {
    // The client went away: its token is released now.
    if (auto c = weak.lock()) c->setTokenConnection(nullptr);
  });
  return client;
}

// Returns a copy taken under the lock, so the caller's handle stays valid even if another thread
// replaces the stored one right after.
std::shared_ptr<BXHostTokenConnection> BXTokenClientConnection::tokenConnection() const {
  std::lock_guard l(mutex_);
  return tokenConnection_;
}

// After the swap the parameter holds the old handle. Ending a handle can run further code, and
// mutex_ is not recursive, so a path from there back into this object would deadlock if the lock
// were still held. Passing null just drops the current handle.
void BXTokenClientConnection::setTokenConnection(std::shared_ptr<BXHostTokenConnection> handle) {
  {
    std::lock_guard l(mutex_);
    tokenConnection_.swap(handle);
  }
  handle.reset();  // the previous handle ends here, outside the lock
}

// The server is held weakly; once it is gone the client gets a null endpoint instead of no reply.
void BXTokenClientConnection::getEndpoint(ipc::Call<BXClientTokenServerProtocol::getEndpoint> call) {
  auto server = server_.lock();
  call.reply(server ? server->endpoint() : nullptr);
}

// Each attempt that reaches the queue replaces the client's handle, even when it fails. A client
// that holds token A and asks for B loses A if B cannot be connected; a malformed ID returns
// earlier and leaves A in place.
void BXTokenClientConnection::getTokenEndpointForTokenID(
    ipc::Call<BXClientTokenServerProtocol::getTokenEndpointForTokenID> call, const std::string& text) {
  auto tokenID = BXTokenID::initWithTokenID(text);
  if (!tokenID) {
    serverLog().fault("refusing request for token with invalid tokenID %{public}@", text);
    return call.reply(nullptr, Error(BXErrorDomain, BXErrorCode::ObjectNotFound));
  }
  auto registry = tokenRegistry_;
  auto token = registry->tokenWithTokenID(*tokenID);
  auto self = shared_from_this();
  BXTokenID id = *tokenID;
  // The block owns the client object, the registry and the call, so all three last until the reply
  // is sent, even if the client disconnects meanwhile.
  token->queue()->async([self, call, registry, token, id]() mutable {
    // An automatic record dropped after a failed attempt (see below) is
    // replaced by the one a lookup gives now.
    auto current = registry->tokenWithTokenID(id);
    Error error;
    std::shared_ptr<BXHostTokenConnection> handle;
    {
      // One hold of the record's lock spans the attempt, the count check and the discard, so no
      // other user of that lock can get in between them. A record that still has connections, or
      // is not automatic, stays registered after a failure.
      std::lock_guard l(current->lock());
      handle = current->connectionWithError(&error);
      // A failed attempt on an unknown ID leaves no pending record behind.
      if (!handle && current->automatic() && current->connectionCount() == 0)
        registry->discardPendingAutomaticToken(current);
    }
    ipc::EndpointPtr endpoint = clientEndpoint(handle);
    // A connection whose driver has no endpoint for clients is turned into a failure, and its
    // handle is dropped rather than stored.
    if (handle && !endpoint) {
      error = Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound,
                                     "the token's driver gave no endpoint that clients can reach");
      handle.reset();
    }
    // An empty domain means that the attempt failed without filling in an error; the fallback
    // makes sure that a null endpoint goes out with a reason.
    if (!handle && error.domain().empty()) error = Error(BXErrorDomain, BXErrorCode::ObjectNotFound);
    // Stored before the reply, so the token is already held when the client receives the endpoint.
    self->setTokenConnection(handle);
    if (endpoint)
      call.reply(endpoint, nullptr);
    else
      call.reply(nullptr, error);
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
  // The registry pointer is copied here, not moved, because setDelegate is still called through it
  // below.
  auto server = std::make_shared<BXTokenServer>(std::move(tokenServer), std::move(tokenWatcher), tokenRegistry);
  server->tokenServerListener_->setDelegate(server);
  server->tokenWatcherListener_->setDelegate(server);
  tokenRegistry->setDelegate(server);
  return server;
}

void BXTokenServer::start() {
  tokenServerListener_->resume();
  tokenWatcherListener_->resume();
  // Posted after both resumes, so that a process reacting to the notification finds the listeners
  // running. A failed post is only logged and the server carries on.
  uint32_t status = ipc::notify::post(BXTokenWatcherServerStartedNotification);
  if (status != ipc::kNotifyStatusOK)
    serverLog().error("sending notification '%@' failed with status %u", BXTokenWatcherServerStartedNotification,
                      status);
}

bool BXTokenServer::shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) {
  if (&listener == tokenServerListener_.get()) {
    auto client = BXTokenClientConnection::initWithTokenRegistry(tokenRegistry_, connection, shared_from_this());
    // Exporting comes before resume() in both branches, so the first incoming message finds its
    // receiver.
    BXTokenClientConnection::exportOn(connection, client);
  } else {
    using P = BXProtocolTokenWatcherServer;
    std::weak_ptr<BXTokenServer> weak = weak_from_this();
    auto methods = std::make_shared<ipc::Receiver<P>>();
    methods->on<P::startWatching>(weak, &BXTokenServer::startWatching)
        .on<P::getEndpoint>(weak, &BXTokenServer::getWatcherEndpoint);
    ipc::Receiver<P>::exportOn(connection, methods);
    connection->setRemoteInterface(ipc::interfaceOf<BXProtocolTokenWatcherHost>());
  }
  connection->resume();
  return true;
}

// The name comes from the hosted driver's own extension, or else from the installed extension with
// the token's class ID. With no driver, no cache or no match it stays empty.
BXTokenWatcherEntry BXTokenServer::tokenEntry(const BXHostTokenRef& token) {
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
  return BXTokenWatcherEntry{token->tokenID().stringRepresentation(), token->slotName(), driverName};
}

// Drops dead entries while it collects. The strong references returned keep the connections alive
// while the caller sends to them.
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

// Counts without pruning, so the result can be lower than the list size: three entries with one
// expired give 2.
size_t BXTokenServer::watcherCount() const {
  std::lock_guard l(watcherLock_);
  size_t n = 0;
  for (auto& w : watcherConnections_)
    if (auto c = w.lock(); c && !c->isInvalidated()) ++n;
  return n;
}

void BXTokenServer::getWatcherEndpoint(ipc::Call<BXProtocolTokenWatcherServer::getEndpoint> call) {
  call.reply(tokenWatcherListener_->endpoint());
}

void BXTokenServer::startWatching(ipc::Call<BXProtocolTokenWatcherServer::startWatching> call) {
  auto connection = call.connection();
  auto self = shared_from_this();
  // On the fan-out queue: the list and the later notifications reach the
  // watcher in order, none twice.
  fanOutQueue_->async([self, call, connection] {
    if (connection) {
      // A set: watching again on one connection adds nothing, so that no
      // client can multiply the fan-out.
      std::lock_guard l(self->watcherLock_);
      // An expired entry locks to null and cannot match, since connection is not null here.
      bool listed = std::any_of(self->watcherConnections_.begin(), self->watcherConnections_.end(),
                                [&](const std::weak_ptr<ipc::Connection>& w) { return w.lock() == connection; });
      if (!listed) self->watcherConnections_.push_back(connection);
    }
    Value::Array entries;
    // Read after the watcher is registered: a token added after this listing has its insertion
    // queued behind this block, so the watcher still hears of it.
    for (const BXTokenID& id : self->tokenRegistry_->tokens())
      // A token removed since the listing is skipped (a lookup would leave
      // a new pending record behind).
      if (auto token = self->tokenRegistry_->tokenInSystem(id)) entries.push_back(self->tokenEntry(token).toValue());
    call.reply(std::move(entries));
  });
}

void BXTokenServer::hostTokenRegistryAddedToken(BXHostTokenRegistry& registry, const BXTokenID& tokenID) {
  // Called with the registry lock held: only the record is taken here.
  BXHostTokenRef token = registry.tokenInSystem(tokenID);
  if (!token) return;
  // The entry is built now, as the token is added: by the time the fan-out
  // runs, the token may have disconnected and lost its driver.
  BXTokenWatcherEntry entry = tokenEntry(token);
  auto self = shared_from_this();
  fanOutQueue_->async([self, entry = std::move(entry)] {
    auto watchers = self->liveWatchers();
    if (watchers.empty()) return;
    std::lock_guard l(self->watcherLock_);
    for (auto& c : watchers)
      ipc::Remote<BXProtocolTokenWatcherHost>(c).send<BXProtocolTokenWatcherHost::insertedToken>(entry);
  });
}

void BXTokenServer::hostTokenRegistryRemovedToken(BXHostTokenRegistry&, const BXTokenID& tokenID) {
  auto self = shared_from_this();
  // Turned into text at once, because the block runs later, when the referenced ID may no longer
  // exist.
  std::string text = tokenID.stringRepresentation();
  fanOutQueue_->async([self, text] {
    auto watchers = self->liveWatchers();
    std::lock_guard l(self->watcherLock_);
    for (auto& c : watchers)
      ipc::Remote<BXProtocolTokenWatcherHost>(c).send<BXProtocolTokenWatcherHost::removedToken>(text);
  });
}

}  // namespace velmo::brxd
