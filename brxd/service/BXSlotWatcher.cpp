/*
 * Turns the slots announced by the slot server, and the cards put into them, into tokens of the
 * registry. BXSlotWatcher holds the subscription and makes a BXSlotWatch for an announced slot;
 * the watch observes the slot's state and does the work for it on its own queue. There an arriving
 * card is offered to the smart card extensions one after another, and the resulting token
 * connections are kept until the card or the slot goes. Drivers are reached through a
 * BXSmartCardDriverSource. The watcher's mutex guards its list and connection, a watch's mutex its
 * state and tokens; card arrival talks to cards and drivers without holding either.
 */
#include "service/BXSlotWatcher.h"
#include "foundation/Hex.h"

#include <algorithm>
#include <atomic>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "hosting/BXHostTokenDriver.h"
#include "foundation/Format.h"
#include "foundation/Log.h"

namespace velmo::brxd {

namespace {

const Log& watchLog() {
  static const Log log(BXLogSubsystem, "slotwtch");
  return log;
}

// The source over the hosted drivers of BXHostTokenDriverCache.
class HostedSmartCardDriverSource : public BXSmartCardDriverSource {
 public:
  explicit HostedSmartCardDriverSource(std::shared_ptr<BXHostTokenDriverCache> cache) : cache_(std::move(cache)) {}

  // The map is sorted by class ID, so this is also the order in which tokenArrived offers a card
  // to the extensions.
  std::vector<std::shared_ptr<extensions::Extension>> smartCardExtensions() override {
    std::vector<std::shared_ptr<extensions::Extension>> out;
    for (auto& [classID, ext] : cache_->tokenExtensionsWithAttributes({{BXTokenTypeKey, Value("smartcard")}}))
      out.push_back(ext);
    return out;
  }

  // Rewraps the cache's result, since a result holding a BXHostTokenDriver is a different type
  // from one holding the interface; an error is passed on as it is.
  Result<std::shared_ptr<BXTokenDriverInterface>> hostTokenDriverFromExtension(
      const std::shared_ptr<extensions::Extension>& extension) override {
    auto driver = cache_->hostTokenDriverFromExtension(extension);
    if (!driver) return driver.error();
    return std::shared_ptr<BXTokenDriverInterface>(std::move(driver).value());
  }

  ipc::EndpointPtr acquireTokenWithSlot(const std::shared_ptr<BXTokenDriverInterface>& driver,
                                        const ipc::EndpointPtr& slot, const std::optional<Value::Bytes>& aid,
                                        BXTokenIDRef* tokenID, Error* error) override {
    // Acquiring through a slot is not part of the driver interface, only of BXHostTokenDriver. A
    // null driver or one of another kind fails the cast and comes back as ObjectNotFound.
    auto hosted = std::dynamic_pointer_cast<BXHostTokenDriver>(driver);
    if (!hosted) {
      setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "not a hosted driver"));
      return nullptr;
    }
    auto endpoint = hosted->acquireTokenWithSlot(slot, aid, tokenID, error);
    return endpoint;
  }

 private:
  std::shared_ptr<BXHostTokenDriverCache> cache_;
};

// Stands in where the cache hosts no drivers: with an empty extension list a card is offered to
// nobody, and the other two calls answer ObjectNotFound.
class NoSmartCardDriverSource : public BXSmartCardDriverSource {
 public:
  std::vector<std::shared_ptr<extensions::Extension>> smartCardExtensions() override { return {}; }
  Result<std::shared_ptr<BXTokenDriverInterface>> hostTokenDriverFromExtension(
      const std::shared_ptr<extensions::Extension>&) override {
    return Error(BXErrorDomain, BXErrorCode::ObjectNotFound);
  }
  ipc::EndpointPtr acquireTokenWithSlot(const std::shared_ptr<BXTokenDriverInterface>&, const ipc::EndpointPtr&,
                                        const std::optional<Value::Bytes>&, BXTokenIDRef*, Error* error) override {
    setError(error, Error(BXErrorDomain, BXErrorCode::ObjectNotFound));
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<BXSmartCardDriverSource> BXSmartCardDriverSourceForCache(
    const std::shared_ptr<BXTokenDriverCacheInterface>& cache) {
  // The cast also fails for a null cache, so the caller gets a usable source in every case.
  if (auto hosted = std::dynamic_pointer_cast<BXHostTokenDriverCache>(cache))
    return std::make_shared<HostedSmartCardDriverSource>(hosted);
  return std::make_shared<NoSmartCardDriverSource>();
}

// --- AIDs --------------------------------------------------------------------

void BXSlotWatch::parseAIDForAttribute(const Value& attribute, std::vector<Value::Bytes>& into) {
  // Binary data is taken as it stands, text is read as hexadecimal digits, and a value of another
  // kind adds nothing.
  if (const Value::Bytes* data = attribute.data()) {
    into.push_back(*data);
    return;
  }
  const std::string* text = attribute.string();
  if (!text) return;
  Value::Bytes aid;
  // "12 34 5" gives the bytes 0x12 and 0x34: 1 is kept here, 2 completes the byte as 1 << 4 | 2,
  // and the final 5 finds no partner. Spaces are skipped wherever they stand, even inside a pair.
  int high = -1;  // first digit of the pair being read
  for (char c : *text) {
    if (c == ' ') continue;
    // Both characters of a pair must be hexadecimal digits: no sign, no
    // prefix, no other blank.
    int digit = hexDigitValue(c);
    // One bad character discards the whole AID, including the bytes already read; other entries of
    // the list are not affected.
    if (digit < 0) return;
    if (high < 0) {
      high = digit;
    } else {
      aid.push_back(uint8_t(high << 4 | digit));
      high = -1;
    }
  }
  into.push_back(std::move(aid));  // a last lone digit is dropped
}

std::optional<std::vector<Value::Bytes>> BXSlotWatch::supportedAIDsOfExtension(const extensions::Extension& extension) {
  const Value& attribute = extension.attribute(BXTokenClassDriverApplicationIDKey);
  // No attribute means that the extension names no AIDs and may be tried with any card. An
  // attribute without a usable AID gives an empty list instead, which no card can match.
  if (attribute.isNull()) return std::nullopt;
  std::vector<Value::Bytes> aids;
  if (const Value::Array* list = attribute.array()) {
    // Entries keep their order, which is the order in which they are tried on the card.
    for (const Value& v : *list) parseAIDForAttribute(v, aids);
  } else {
    parseAIDForAttribute(attribute, aids);
  }
  return aids;
}

// Finds the first AID of the extension that the card lets us select. On true, foundAID holds that
// AID, or nothing if the extension lists none; on false it is left untouched.
bool BXSlotWatch::smartCardMightHandleAIDFromExtension(BXSmartCard& card, const extensions::Extension& extension,
                                                       std::optional<Value::Bytes>* foundAID,
                                                       const std::string& slotName) {
  auto aids = supportedAIDsOfExtension(extension);
  if (!aids) {
    if (foundAID) foundAID->reset();
    return true;
  }
  std::optional<Value::Bytes> found;
  for (const Value::Bytes& aid : *aids) {
    Error error;
    bool opened = card.inSessionWithError(&error, [&](BXSmartCard& c) {
      Error selectError;
      // A refused selection is no failure of the search: the error is dropped and the next AID
      // gets its turn.
      if (c.selectApplication(aid, &selectError)) found = aid;
    });
    // Without a session the remaining AIDs would have no card to be tried on, so the search ends
    // here and the extension counts as not fitting.
    if (!opened) {
      watchLog().error("Error connecting SmartCard in slot %{public}@: %{public}@", slotName, error);
      break;
    }
    if (found) break;
  }
  if (found) {
    if (foundAID) *foundAID = found;
    return true;
  }
  watchLog().debug("Card does not contain any application handled by extension %{public}@", extension.identifier());
  return false;
}

// --- watch -------------------------------------------------------------------

BXSlotWatch::BXSlotWatch(std::string name, ipc::EndpointPtr endpoint, std::string slotType,
                         std::weak_ptr<BXSlotWatcher> watcher)
    : slotType_(std::move(slotType)),
      slotWatcher_(std::move(watcher)),
      endpoint_(std::move(endpoint)),
      name_(std::move(name)) {}

BXSlotWatch::~BXSlotWatch() {
  // Applies to a watch that ends without remove(), such as one given up in initWithName. After
  // remove() the slot pointer is already empty and nothing is torn down twice.
  if (smartCardSlot_) {
    smartCardSlot_->removeStateObserver(observerToken_);
    smartCardSlot_->invalidate();
  }
}

std::shared_ptr<BXSlotWatch> BXSlotWatch::initWithName(const std::string& name, const ipc::EndpointPtr& endpoint,
                                                       const std::string& slotType,
                                                       const std::shared_ptr<BXSlotWatcher>& watcher) {
  auto watch = std::make_shared<BXSlotWatch>(name, endpoint, slotType, watcher);
  Error error;
  watch->smartCardSlot_ = BXSmartCardSlot::initWithEndpoint(endpoint, &error);
  if (!watch->smartCardSlot_) {
    watchLog().error("failed to start watching state of new slot, abandoning the slot (err %{public}@)", error);
    return nullptr;
  }
  watch->transaction_ = ProcessTransaction::begin(format("slotwatch:%@", name));
  // Queue and transaction must exist before the observer is added, because a state report posts
  // its work to the queue.
  watch->queue_ = DispatchQueue::create(format("slotwatch:%@", name));
  // The watch owns the slot and the slot its observer, so a strong pointer here would be a cycle
  // and the watch would never end.
  std::weak_ptr<BXSlotWatch> weak = watch;
  watch->observerToken_ = watch->smartCardSlot_->addStateObserver(
      [weak](int64_t newState, int64_t) {
        if (auto w = weak.lock()) w->slotStateChanged(newState);
      },
      true);
  // A slot that is gone at once is not watched: its removal is already
  // queued and nothing would ever remove the watch again.
  {
    std::lock_guard l(watch->mutex_);
    if (watch->gone_) return nullptr;
  }
  return watch;
}

void BXSlotWatch::slotStateChanged(int64_t s) {
  {
    // Reports come on the slot's notification thread, readers from anywhere.
    std::lock_guard l(mutex_);
    const int64_t p = previousSlotState_;
    // Probing is not recorded, so ValidCard, Probing, ValidCard counts as no change and the tokens
    // stay. A state that is recorded in between lets the second ValidCard through.
    if (s == int64_t(BXSmartCardSlotState::Probing) || s == p) return;
    previousSlotState_ = s;
    // Set at once rather than on the queue, so that a card arrival still running there stops
    // before its next extension.
    if (s == int64_t(BXSmartCardSlotState::Missing)) gone_ = true;
  }
  // The queued blocks hold this pointer, which keeps the watch alive until they have run, even
  // after the watcher dropped it.
  auto self = shared_from_this();
  switch (BXSmartCardSlotState(s)) {
    case BXSmartCardSlotState::Missing: {
      // On the watch's queue, after any card arrival still running there,
      // so that no token attaches once the slot is gone.
      queue_->async([self] {
        if (auto watcher = self->slotWatcher_.lock()) watcher->removeSlotWatch(self);
        self->remove();
      });
      break;
    }
    case BXSmartCardSlotState::Empty: queue_->async([self] { self->tokenRemoved(); }); break;
    case BXSmartCardSlotState::ValidCard: queue_->async([self] { self->tokenArrived(); }); break;
    // Other states touch no tokens, but they are recorded above, so a later ValidCard reaches
    // tokenArrived, which keeps the tokens it finds.
    default: break;
  }
}

// Ends the watch for good. It is run on the watch's queue, both when the slot goes missing and
// when the watcher starts a new subscription.
void BXSlotWatch::remove() {
  std::shared_ptr<BXSmartCardSlot> slot;
  {
    std::lock_guard l(mutex_);
    gone_ = true;
    slot.swap(smartCardSlot_);
  }
  // Torn down outside the mutex, since a state report on the notification thread may be waiting
  // for that mutex in slotStateChanged.
  if (slot) {
    slot->removeStateObserver(observerToken_);
    slot->invalidate();
  }
  // Locks the mutex itself, so it is called between the two locked parts; the transaction ends
  // only after the tokens are released.
  tokenRemoved();
  std::lock_guard l(mutex_);
  if (transaction_) transaction_->end();
}

int64_t BXSlotWatch::previousSlotState() const {
  std::lock_guard l(mutex_);
  return previousSlotState_;
}

std::shared_ptr<BXSmartCardSlot> BXSlotWatch::smartCardSlot() const {
  std::lock_guard l(mutex_);
  return smartCardSlot_;
}

void BXSlotWatch::drain() {
  // The empty block returns once the work queued before it is done. From the queue itself that
  // wait would never end, so there the call does nothing.
  if (queue_ && !queue_->isCurrent()) queue_->sync([] {});
}

std::vector<BXTokenID> BXSlotWatch::tokenIDs() const {
  std::lock_guard l(mutex_);
  std::vector<BXTokenID> out;
  for (auto& [id, handle] : tokenConnections_) out.push_back(id);
  // The connections sit in an unordered map; sorting by text gives callers a stable order.
  std::sort(out.begin(), out.end(),
            [](const BXTokenID& a, const BXTokenID& b) { return a.stringRepresentation() < b.stringRepresentation(); });
  return out;
}

// Asks the driver for a token on this slot and enters it in the registry. The returned connection
// is what keeps the token in use; tokenArrived stores it and tokenRemoved lets it go.
Result<std::shared_ptr<BXHostTokenConnection>> BXSlotWatch::acquire(
    const std::shared_ptr<BXTokenDriverInterface>& driver, const std::optional<Value::Bytes>& aid) {
  auto watcher = slotWatcher_.lock();
  if (!watcher) return Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "the slot watcher is gone");
  auto registry = watcher->registry();
  BXTokenIDRef tokenID;
  // Preset so that the caller gets a real error even when the driver source fails without filling
  // one in.
  Error error(BXErrorDomain, BXErrorCode::ObjectNotFound);
  ipc::EndpointPtr endpoint = watcher->drivers()->acquireTokenWithSlot(driver, endpoint_, aid, &tokenID, &error);
  // Both are needed: the endpoint to reach the token and the ID the driver chose to register it
  // under.
  if (!endpoint || !tokenID) return error;
  // Slot and driver are set before watchers hear of the token, so its first
  // announcement already names them.
  auto token = registry->createTokenWithTokenID(*tokenID, false, [&](const BXHostTokenRef& fresh) {
    fresh->setSlotName(name_);
    fresh->setDriver(driver);
  });
  // Held until the return, so that endpoint, slot name and driver are all in place before the
  // token's lock is free again.
  std::lock_guard l(token->lock());
  auto handle = BXHostTokenConnection::initWithToken(token);
  token->setEndpoint(std::move(endpoint));
  // Set once more, now under the token's lock, on the very record that createTokenWithTokenID
  // returned.
  token->setSlotName(name_);
  token->setDriver(driver);
  registry->connectedToken(token);
  return handle;
}

// Runs on the watch's queue, in turn with tokenRemoved, so an arrival is finished before the
// removal that follows it begins.
void BXSlotWatch::tokenArrived() {
  static const LogActivity activity("token inserted");
  auto scope = activity.enter();
  std::shared_ptr<BXSmartCardSlot> slot;
  {
    std::lock_guard l(mutex_);
    if (gone_) return;
    // A card that was mute and answers again still has its tokens.
    if (!tokenConnections_.empty()) {
      watchLog().debug("card in slot %{public}@ answers again, keeping its %lu tokens", name_,
                       (unsigned long)tokenConnections_.size());
      return;
    }
    slot = smartCardSlot_;
  }
  auto watcher = slotWatcher_.lock();
  if (!watcher || !slot) return;
  watchLog().debug("card inserted into slot: %{public}@", name_);
  auto card = slot->makeSmartCard();
  if (!card) return;  // gone again before we got here; its next report decides
  auto registry = watcher->registry();
  bool attached = false;
  // The loop goes on after a success: a card with applications for two extensions ends up with two
  // tokens, each with its own connection.
  for (const auto& extension : watcher->drivers()->smartCardExtensions()) {
    {
      std::lock_guard l(mutex_);
      if (gone_) break;
    }
    std::optional<Value::Bytes> aid;
    // Asked before the driver is fetched, so no driver is made for an extension whose applications
    // are not on the card.
    if (!smartCardMightHandleAIDFromExtension(*card, *extension, &aid, name_)) continue;
    auto driver = watcher->drivers()->hostTokenDriverFromExtension(extension);
    // Checks the result and then the pointer inside it; an extension without a usable driver is
    // passed over and the next one is tried.
    if (driver && *driver) {
      // Wraps the registry changes made for one extension. It is committed on failure as well, so
      // that it does not stay open.
      auto transaction = registry->beginTransaction();
      auto handle = acquire(*driver, aid);
      if (handle && *handle) {
        BXTokenID id = (*handle)->token()->tokenID();
        {
          std::lock_guard l(mutex_);
          // Stored under the mutex because tokenIDs() may read the map from another thread.
          tokenConnections_[id] = *handle;
        }
        attached = true;
        watchLog().info("%{public}@: %{public}@ is handling %{public}@", name_, extension->identifier(),
                        id.stringRepresentation());
      }
      transaction->commit();
    }
    if (!attached)
      watchLog().notice("%{public}@ cannot handle token in slot %{public}@", extension->identifier(), name_);
  }
  if (!attached) {
    // The card may have no ATR to show; the log then gets "(null)" and an empty hexadecimal text.
    auto atr = card->ATR();
    watchLog().error("No token driver found for card %{public}@ (ATR: %{public}@)",
                     atr ? atr->description() : std::string("(null)"), atr ? BXHexString(atr->bytes()) : std::string());
  }
}

void BXSlotWatch::tokenRemoved() {
  watchLog().debug("card removed from slot: %{public}@", name_);
  std::unordered_map<BXTokenID, std::shared_ptr<BXHostTokenConnection>> handles;
  auto watcher = slotWatcher_.lock();
  {
    std::lock_guard l(mutex_);
    // Without a watcher there is no way to the registry, but the connections are still released
    // below.
    if (watcher) {
      auto registry = watcher->registry();
      for (auto& [id, handle] : tokenConnections_) {
        // Only our own record: the token may be gone already (removed by a
        // configuration client) or replaced by another record of that ID.
        std::lock_guard r(registry->lock());
        if (registry->tokenInSystem(id) == handle->token()) registry->removeTokenWithTokenID(id);
      }
    }
    // Moved out so that the connections are released after the mutex is free; a reader of
    // tokenIDs() then need not wait for a driver.
    handles.swap(tokenConnections_);
  }
  handles.clear();  // releases each token in its driver
}

// --- watcher -----------------------------------------------------------------

BXSlotWatcher::BXSlotWatcher(std::shared_ptr<BXHostTokenRegistry> registry,
                             std::shared_ptr<BXSmartCardDriverSource> drivers)
    : registry_(std::move(registry)), drivers_(std::move(drivers)) {}

std::shared_ptr<BXSlotWatcher> BXSlotWatcher::initWithTokenRegistry(std::shared_ptr<BXHostTokenRegistry> registry,
                                                                    std::shared_ptr<BXSmartCardDriverSource> drivers) {
  // Has to read the driver cache here, because the registry pointer is moved away on the next
  // line.
  if (!drivers) drivers = BXSmartCardDriverSourceForCache(registry->driverCache());
  return std::make_shared<BXSlotWatcher>(std::move(registry), std::move(drivers));
}

std::vector<std::shared_ptr<BXSlotWatch>> BXSlotWatcher::slots() const {
  std::lock_guard l(mutex_);
  return slots_;
}

// An invalidated connection is reported as none, so callers see only a subscription that can still
// deliver slots.
ipc::ConnectionPtr BXSlotWatcher::connection() const {
  std::lock_guard l(mutex_);
  auto c = connection_.lock();
  return c && !c->isInvalidated() ? c : nullptr;
}

// Subscribes to the slot server and returns once it has announced its current slots, or after the
// time limit. While an earlier connection is still valid the call does nothing, so it may be
// repeated freely.
void BXSlotWatcher::startWithSlotServer(const ipc::ConnectionPtr& connection) {
  std::vector<std::shared_ptr<BXSlotWatch>> dropped;
  {
    std::lock_guard l(mutex_);
    if (auto current = connection_.lock(); current && !current->isInvalidated()) return;
    dropped.swap(slots_);
    connection_ = connection;
  }
  // Watches of an earlier subscription end properly: their card tokens
  // leave the registry instead of staying listed without a card.
  for (auto& w : dropped) w->queue()->async([w] { w->remove(); });
  // The connection keeps the handlers set below; through weak pointers they do not keep the
  // watcher alive.
  std::weak_ptr<BXSlotWatcher> weak = weak_from_this();
  using Notification = BXProtocolSlotClientNotification;
  auto notifications = std::make_shared<ipc::Receiver<Notification>>();
  notifications->on<Notification::setSlotWithName>([weak](ipc::Call<Notification::setSlotWithName> call,
                                                          const std::string& name, const ipc::EndpointPtr& endpoint,
                                                          const std::string& type) {
    if (auto self = weak.lock()) self->setSlotWithName(name, endpoint, type);
    // Answered after the slot was handled, and even if the watcher is gone: the server replies to
    // the subscription only when the clients' confirmations are in.
    call.reply();
  });
  // A slot server that ends (a separate `brxd -s` restarting) forgets its
  // clients: subscribe again, through a new connection, as the first-slot
  // event does. A server that is not back yet leaves us without connection,
  // and its first slot then revives the watcher. Only a subscription the
  // server took is renewed so: one that refuses us ends the connection at
  // once, and subscribing again then would never stop.
  std::weak_ptr<ipc::Connection> weakConnection = connection;
  // Shared with the interruption handler, which may run on another thread and after this function
  // has returned.
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  connection->setInterruptionHandler([weak, weakConnection, subscribed] {
    auto self = weak.lock();
    auto interrupted = weakConnection.lock();
    // A connection without a service name cannot be opened anew, so it is not renewed.
    if (!self || !interrupted || interrupted->serviceName().empty() || !subscribed->load()) return;
    {
      std::lock_guard l(self->mutex_);
      // Another subscription has taken over in the meantime, and this old connection must not
      // replace it.
      if (self->connection_.lock() != interrupted) return;
    }
    watchLog().debug("slot server connection interrupted, subscribing again");
    // Must come before the new start, which would otherwise find this connection still valid and
    // return at once.
    interrupted->invalidate();
    self->startWithSlotServer(
        ipc::Connection::withServiceName(interrupted->serviceName(), ipc::Connection::Privileged));
  });
  ipc::Remote<BXProtocolSlotClient> server(connection);
  // Exported before the connection is resumed, so that the announcements sent during the
  // subscription find their receiver.
  ipc::Receiver<Notification>::exportOn(connection, notifications);
  connection->resume();
  // The null type asks for slots of every type. The mutex must not be held here: the announcements
  // arrive during this wait, and setSlotWithName needs it.
  auto r = server.callSync<BXProtocolSlotClient::reportChangesForSlotType>(std::chrono::seconds(30), nullptr);
  if (r)
    subscribed->store(true);
  else
    watchLog().error("failed to register slot list notifications, error %{public}@", r.error());
  // After a successful subscription the current slots have been announced and confirmed, so a
  // count of zero means that none could be watched.
  size_t count;
  {
    std::lock_guard l(mutex_);
    count = slots_.size();
  }
  watchLog().debug("start watching %lu slots", (unsigned long)count);
  // With nothing to watch the connection is given up, and connection() reports none, so a later
  // start is not turned away.
  if (count == 0) {
    connection->invalidate();
    std::lock_guard l(mutex_);
    // Reset only if it is still ours, as another start may have stored its own connection since.
    if (connection_.lock() == connection) connection_.reset();
  }
}

void BXSlotWatcher::setSlotWithName(const std::string& name, const ipc::EndpointPtr& endpoint,
                                    const std::string& type) {
  if (!endpoint) return;  // a slot that goes away is noticed by its watch (state 0)
  // Held while the watch is made and listed. If the slot goes missing right then, removeSlotWatch
  // waits for this mutex on the watch's queue and finds the watch in the list.
  std::lock_guard l(mutex_);
  auto watch = BXSlotWatch::initWithName(name, endpoint, type, shared_from_this());
  // A slot that cannot be observed, or is already gone, is left out; the caller confirms the
  // announcement all the same.
  if (!watch) return;
  slots_.push_back(watch);
  watchLog().debug("added slot: type=%{public}@, name=%{public}@ - total %lu slots", type, name,
                   (unsigned long)slots_.size());
}

void BXSlotWatcher::removeSlotWatch(const std::shared_ptr<BXSlotWatch>& watch) {
  std::lock_guard l(mutex_);
  auto it = std::find(slots_.begin(), slots_.end(), watch);
  // A watch dropped by a new subscription is no longer in the list, so its late removal changes
  // nothing.
  if (it == slots_.end()) return;
  slots_.erase(it);
  watchLog().debug("removing slot name=%{public}@: - remaining %lu slots", watch->name(), (unsigned long)slots_.size());
}

}  // namespace velmo::brxd
