/*
 * Serves the daemon's calls inside a driver extension: it asks the delegate for tokens, keeps the
 * live ones by instance ID with a count of acquisitions, and ends the connection after a spell
 * without work. beginRequestWithExtensionContext() must run first, since it reads the settings and
 * exports the call table. Each call handler brackets its work with busy() and idle(), which drive
 * the idle clock. The driver's mutex_ guards the token map, the counts and the idle state, and is
 * released before a delegate is called, because a delegate may call back into the driver.
 * Declarations gathered by configure() are written to the configuration service later, on a queue
 * of their own.
 */
#include "brellix/driver/BXTokenDriver.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/driver/BXTokenDriverProtocol.h"
#include "foundation/Log.h"

namespace velmo {

namespace {

const Log& driverLog() {
  static const Log log(BXLogSubsystem, "driver");
  return log;
}

Error driverError(int64_t code, const std::string& why) { return Error::withDescription(BXErrorDomain, code, why); }

}  // namespace

// --- configurations ---------------------------------------------------------

BXTokenInstanceConfiguration::BXTokenInstanceConfiguration(std::weak_ptr<BXTokenDriver> driver, std::string classID,
                                                           std::string instanceID)
    : driver_(std::move(driver)), classID_(std::move(classID)), instanceID_(std::move(instanceID)) {}

// Null when either part is invalid, so callers must test it. A driver whose extension declares no
// class ID has an empty one, and then no instance gets a token ID.
BXTokenIDRef BXTokenInstanceConfiguration::tokenID() const { return BXTokenID::initWithClassID(classID_, instanceID_); }

// Data that was read is kept in data_ and answers later calls; a failure is not kept, so the next
// call asks again. The lock is held across the remote calls, which makes a second caller wait for
// the first read instead of starting its own. The path also takes the driver's mutex_, so never
// call this with that one held.
Result<std::optional<Value::Bytes>> BXTokenInstanceConfiguration::configurationData() {
  std::lock_guard l(mutex_);
  if (data_) return *data_;
  auto driver = driver_.lock();
  if (!driver) return driverError(BXErrorCode::ObjectNotFound, "the token driver is gone");
  auto id = tokenID();
  if (!id) return driverError(BXErrorCode::BadParameter, "invalid token ID");
  auto client = driver->configurationClient();
  if (!client) return client.error();
  auto data = client.value()->readDataForTokenID(*id);
  // The client serves this one read; ending it here closes its connection on the failure path too.
  client.value()->invalidate();
  if (!data) return data.error();
  data_ = data.value();
  return *data_;
}

BXTokenDriverConfiguration::BXTokenDriverConfiguration(std::weak_ptr<BXTokenDriver> driver, std::string classID)
    : driver_(std::move(driver)), classID_(std::move(classID)) {}

// Adding an instance twice gives back the same object. Adding also cancels an earlier removal, so
// an instance ID is never in both lists: remove "a", then add "a", and only added_ holds it.
std::shared_ptr<BXTokenInstanceConfiguration> BXTokenDriverConfiguration::addTokenConfigurationForTokenInstanceID(
    const std::string& instanceID) {
  for (auto& c : added_)
    if (c->instanceID() == instanceID) return c;
  std::erase(removed_, instanceID);
  auto c = std::make_shared<BXTokenInstanceConfiguration>(driver_, classID_, instanceID);
  added_.push_back(c);
  return c;
}

// The reverse of adding: the last request for an instance ID wins, and repeated removals are
// listed once.
void BXTokenDriverConfiguration::removeTokenConfigurationForTokenInstanceID(const std::string& instanceID) {
  std::erase_if(added_, [&](const auto& c) { return c->instanceID() == instanceID; });
  if (std::find(removed_.begin(), removed_.end(), instanceID) == removed_.end()) removed_.push_back(instanceID);
}

std::vector<std::shared_ptr<BXTokenInstanceConfiguration>> BXTokenDriverConfiguration::tokenConfigurations() const {
  return added_;
}

std::vector<std::string> BXTokenDriverConfiguration::removedInstanceIDs() const { return removed_; }

// --- delegates --------------------------------------------------------------

BXTokenDriverDelegate::~BXTokenDriverDelegate() = default;

// Nothing to do by default: the driver itself invalidates the token right after this call.
void BXTokenDriverDelegate::tokenDriverTerminateToken(BXTokenDriver&, const std::shared_ptr<BXToken>&) {}

// The default for drivers that do not work with reader slots; the error set here is what the
// daemon receives.
std::shared_ptr<BXToken> BXTokenDriverDelegate::tokenDriverTokenForSlot(BXTokenDriver&, const ipc::EndpointPtr&,
                                                                        const std::optional<Value::Bytes>&,
                                                                        std::string*, Error* error) {
  setError(error, driverError(BXErrorCode::BadParameter, "this driver serves no reader slots"));
  return nullptr;
}

void BXTokenDriverPrivateDelegate::tokenDriverConfigure(BXTokenDriver&, BXTokenDriverConfiguration&) {}

// The driver calls only this form. By default it forwards to the form without an error and reports
// success, so a delegate that cannot fail need override only the simpler one.
bool BXTokenDriverPrivateDelegate::tokenDriverConfigureWithError(BXTokenDriver& driver,
                                                                 BXTokenDriverConfiguration& configuration, Error*) {
  tokenDriverConfigure(driver, configuration);
  return true;
}

// --- token ------------------------------------------------------------------

BXToken::BXToken(const std::shared_ptr<BXTokenDriver>& driver, std::string instanceID)
    : driver_(driver), classID_(driver ? driver->classID() : std::string()), instanceID_(std::move(instanceID)) {}

BXToken::~BXToken() { invalidate(); }

BXTokenIDRef BXToken::tokenID() const { return BXTokenID::initWithClassID(classID_, instanceID_); }

// The listener is made on first use and then reused, so repeated acquisitions hand out the
// endpoint of the same listener. After invalidate() the result is null, which the acquire calls
// treat as a refusal.
ipc::EndpointPtr BXToken::endpoint() {
  std::lock_guard l(mutex_);
  if (invalidated_) return nullptr;
  if (!listener_) {
    listener_ = ipc::Listener::anonymous();
    // A strong reference would form a cycle of token, listener and handler, and the token would
    // never be destroyed. The token must be owned by a shared_ptr, or the handler finds nobody and
    // refuses each connection.
    std::weak_ptr<BXToken> weak = weak_from_this();
    listener_->setAcceptHandler([weak](const ipc::ConnectionPtr& connection) {
      auto self = weak.lock();
      return self && self->acceptTokenConnection(connection);
    });
    listener_->resume();
  }
  return listener_->endpoint();
}

void BXToken::invalidate() {
  ipc::ListenerPtr listener;
  {
    // The flag is set and the listener taken out in one locked step, so endpoint() cannot start a
    // new listener afterwards. The listener is then ended without the lock held. A repeated call
    // finds no listener and does nothing more.
    std::lock_guard l(mutex_);
    invalidated_ = true;
    listener.swap(listener_);
  }
  if (listener) listener->invalidate();
}

bool BXToken::acceptTokenConnection(const ipc::ConnectionPtr& connection) {
  driverLog().debug("token %{public}@: refusing client pid=%d, no sessions are served", instanceID_,
                    (int)connection->processIdentifier());
  return false;
}

// --- driver -----------------------------------------------------------------

BXTokenDriver::BXTokenDriver() : configurationQueue_(DispatchQueue::create("com.velmo.brellix.driver.configuration")) {}

// Others may still hold these tokens, so dropping the map alone would not stop their listeners.
BXTokenDriver::~BXTokenDriver() {
  for (auto& [id, token] : tokens_) token->invalidate();
}

void BXTokenDriver::setDelegate(std::weak_ptr<BXTokenDriverDelegate> delegate) {
  std::lock_guard l(mutex_);
  delegate_ = std::move(delegate);
}

// A delegate that was set and is still alive comes first; otherwise a driver that implements the
// delegate interface itself serves as its own.
std::shared_ptr<BXTokenDriverDelegate> BXTokenDriver::delegate() {
  {
    std::lock_guard l(mutex_);
    if (auto d = delegate_.lock()) return d;
  }
  auto owner = weak_from_this().lock();
  if (auto* self = dynamic_cast<BXTokenDriverDelegate*>(this); self && owner)
    return std::shared_ptr<BXTokenDriverDelegate>(owner, self);
  return nullptr;
}

std::string BXTokenDriver::classID() const {
  std::lock_guard l(mutex_);
  return classID_;
}

std::shared_ptr<extensions::ExtensionContext> BXTokenDriver::extensionContext() const {
  std::lock_guard l(mutex_);
  return context_;
}

// A copy of the map, so callers can walk it without the lock while tokens come and go; the tokens
// themselves are shared.
std::map<std::string, std::shared_ptr<BXToken>> BXTokenDriver::tokens() const {
  std::lock_guard l(mutex_);
  return tokens_;
}

Result<void> BXTokenDriver::beginRequestWithExtensionContext(
    const std::shared_ptr<extensions::ExtensionContext>& context) {
  {
    std::lock_guard l(mutex_);
    context_ = context;
    auto it = context->attributes().find(BXTokenClassDriverClassIDKey);
    // A missing class ID, or one that is not a string, becomes empty. The request still goes on;
    // the error is only logged.
    classID_ = it != context->attributes().end() && it->second.isString() ? *it->second.string() : std::string();
    // The first input item with a user info dictionary decides, even if it lacks both keys; a
    // setting it does not name keeps its current value.
    for (const Value& item : context->inputItems()) {
      const Value& info = item[BXExtensionItemUserInfoKey];
      if (!info.isDictionary()) continue;
      if (auto t = info[BXTokenDriverIdleTimeoutKey].doubleValue()) idleTimeout_ = *t;
      if (auto a = info[BXTokenDriverAvoidInitialKeepAliveKey].boolValue()) avoidInitialKeepAlive_ = *a;
      break;
    }
  }
  if (classID_.empty()) driverLog().error("extension %{public}@ declares no token class ID", context->identifier());
  const auto& connection = context->connection();
  // Exported only after the settings above are in place, since the handlers read the class ID and
  // the idle time-out.
  ipc::Receiver<BXTokenDriverProtocol>::exportOn(connection, makeProtocolObject());
  // Needed for calls in the other direction, such as the one in tokenConfigurationEndpoint().
  connection->setRemoteInterface(ipc::interfaceOf<BXTokenDriverHostProtocol>());
  return {};
}

void BXTokenDriver::didCheckIn(const std::shared_ptr<extensions::ExtensionContext>&) {
  // Without this flag the clock first starts after a handled call. With it, a driver that is never
  // called can end as well.
  if (avoidInitialKeepAlive_) armIdleClock();
}

std::shared_ptr<ipc::Receiver<BXTokenDriverProtocol>> BXTokenDriver::makeProtocolObject() {
  using P = BXTokenDriverProtocol;
  auto table = std::make_shared<ipc::Receiver<P>>();
  // Weak, so that the exported table does not keep the driver alive. Each call takes a strong
  // reference for as long as its handler runs.
  std::weak_ptr<BXTokenDriver> weak = weak_from_this();
  // A driver that is gone answers every call with an error.
  auto route = [weak](auto method) {
    return [weak, method](auto call, auto&&... args) {
      auto self = weak.lock();
      if (!self) return call.replyWithError(driverError(BXErrorCode::ObjectNotFound, "the token driver is gone"));
      ((*self).*method)(std::move(call), args...);
    };
  };
  table->on<P::acquireTokenWithInstanceID>(route(&BXTokenDriver::acquireTokenWithInstanceID))
      .on<P::acquireTokenWithSlotAID>(route(&BXTokenDriver::acquireTokenWithSlotAID))
      .on<P::configure>(route(&BXTokenDriver::configure))
      .on<P::releaseTokenWithInstanceID>(route(&BXTokenDriver::releaseTokenWithInstanceID));
  return table;
}

void BXTokenDriver::acquireTokenWithInstanceID(ipc::Call<BXTokenDriverProtocol::acquireTokenWithInstanceID> call,
                                               const std::string& instanceID) {
  // Comes before anything else, so that an idle timer already running cannot end the process in
  // the middle of the call.
  busy();
  std::shared_ptr<BXToken> token;
  {
    // A live token is handed out again without asking the delegate. The lock ends here because the
    // delegate may use accessors such as classID(), which take it themselves.
    std::lock_guard l(mutex_);
    auto it = tokens_.find(instanceID);
    if (it != tokens_.end()) token = it->second;
  }
  Error error;
  bool fresh = false;
  if (!token) {
    if (auto d = delegate()) {
      auto configuration = std::make_shared<BXTokenInstanceConfiguration>(weak_from_this(), classID(), instanceID);
      token = d->tokenDriverTokenForConfiguration(*this, configuration, &error);
      fresh = token != nullptr;
    } else {
      error = driverError(BXErrorCode::ObjectNotFound, "the token driver has no delegate");
    }
  }
  // A token that was already invalidated has no endpoint. It is then neither stored nor counted,
  // and the call is refused.
  ipc::EndpointPtr endpoint = token ? token->endpoint() : nullptr;
  if (endpoint) {
    std::lock_guard l(mutex_);
    if (fresh) tokens_[instanceID] = token;
    ++acquisitions_[instanceID];
  }
  // An empty domain means that nobody has set an error, so a refusal gets a general one and never
  // goes out without a reason.
  if (!endpoint && error.domain().empty())
    error = driverError(BXErrorCode::ObjectNotFound, "no token for instance '" + instanceID + "'");
  driverLog().debug("acquire '%{public}@': %{public}s", instanceID, endpoint ? "served" : "refused");
  if (endpoint)
    call.reply(endpoint, nullptr);
  else
    call.reply(nullptr, error);
  idle();
}

void BXTokenDriver::acquireTokenWithSlotAID(ipc::Call<BXTokenDriverProtocol::acquireTokenWithSlotAID> call,
                                            const ipc::EndpointPtr& slot, const Value::Bytes* applicationID) {
  busy();
  // Copied into an optional, so the delegate sees nullopt when the caller gave no application ID.
  std::optional<Value::Bytes> aid;
  if (applicationID) aid = *applicationID;
  Error error;
  std::string instanceID;
  std::shared_ptr<BXToken> token;
  // The delegate is asked each time, because the instance ID is not known until it has looked at
  // the slot. The token is then stored and counted like one acquired by instance ID, and released
  // the same way.
  if (auto d = delegate())
    token = d->tokenDriverTokenForSlot(*this, slot, aid, &instanceID, &error);
  else
    error = driverError(BXErrorCode::ObjectNotFound, "the token driver has no delegate");
  ipc::EndpointPtr endpoint = token ? token->endpoint() : nullptr;
  if (endpoint) {
    std::lock_guard l(mutex_);
    tokens_[instanceID] = token;
    ++acquisitions_[instanceID];
  } else if (error.domain().empty()) {
    error = driverError(BXErrorCode::ObjectNotFound, "no token in the slot");
  }
  if (endpoint)
    call.reply(endpoint, instanceID, nullptr);
  else
    call.reply(nullptr, nullptr, error);
  idle();
}

void BXTokenDriver::configure(ipc::Call<BXTokenDriverProtocol::configure> call) {
  busy();
  auto configuration = std::make_shared<BXTokenDriverConfiguration>(weak_from_this(), classID());
  Error error;
  bool ok = true;
  // With a delegate that lacks the private interface, or with none, ok stays true: the daemon is
  // told of success and nothing is written.
  auto privateDelegate = std::dynamic_pointer_cast<BXTokenDriverPrivateDelegate>(delegate());
  if (privateDelegate) ok = privateDelegate->tokenDriverConfigureWithError(*this, *configuration, &error);
  if (!ok && error.domain().empty()) error = driverError(BXErrorCode::TokenFailure, "driver configuration failed");
  // Answered before the declarations go to the configuration service: the
  // daemon may be holding its registry while it waits for this reply.
  if (ok)
    call.reply(true, nullptr);
  else
    call.reply(false, error);
  auto self = weak_from_this().lock();
  if (self && ok && (!configuration->tokenConfigurations().empty() || !configuration->removedInstanceIDs().empty())) {
    // A second count for the queued work. busy_ goes from 1 to 2; idle() below and the one in the
    // block each take one off, so the clock can start only when both are done. Without it the
    // extension could end while still writing.
    busy();
    // The strong reference keeps the driver alive until the declarations are written.
    configurationQueue_->async([self, configuration] {
      self->applyConfiguration(configuration);
      self->idle();
    });
  }
  idle();
}

void BXTokenDriver::releaseTokenWithInstanceID(ipc::Call<BXTokenDriverProtocol::releaseTokenWithInstanceID> call,
                                               const std::string& instanceID) {
  busy();
  std::shared_ptr<BXToken> token;
  size_t left = 0;
  {
    std::lock_guard l(mutex_);
    // The daemon may have acquired the same live token more than once (a
    // record replaced while still in use); it ends with the last release.
    auto count = acquisitions_.find(instanceID);
    // Stored counts are at least 1, since an entry is erased when it reaches 0. A token acquired
    // twice goes from 2 to 1 here and stays; the next release takes it to 0 and falls through to
    // the removal. An unknown instance ID has no count, finds no token and is still answered.
    if (count != acquisitions_.end() && --count->second > 0) {
      left = count->second;
    } else {
      if (count != acquisitions_.end()) acquisitions_.erase(count);
      auto it = tokens_.find(instanceID);
      if (it != tokens_.end()) {
        token = it->second;
        tokens_.erase(it);
      }
    }
  }
  // Outside the lock, as the delegate may call back. It hears of the end before the token's
  // listener is stopped, and the local pointer keeps the token alive although the map has let go
  // of it.
  if (token) {
    if (auto d = delegate()) d->tokenDriverTerminateToken(*this, token);
    token->invalidate();
  }
  if (left > 0)
    driverLog().debug("release '%{public}@' (still acquired %zu times)", instanceID, left);
  else
    driverLog().debug("release '%{public}@'%{public}s", instanceID, token ? "" : " (not held)");
  call.reply();
  idle();
}

// Asks the daemon anew on each call, over the extension's own connection. No reply in time becomes
// ETIMEDOUT, an error from the daemon is passed on, and a reply without an endpoint counts as not
// found.
Result<ipc::EndpointPtr> BXTokenDriver::tokenConfigurationEndpoint(std::chrono::milliseconds timeout) {
  auto context = extensionContext();
  if (!context) return driverError(BXErrorCode::ObjectNotFound, "the driver serves no request");
  auto r = ipc::Remote<BXTokenDriverHostProtocol>(context->connection())
               .callWithin<BXTokenDriverHostProtocol::getTokenConfigurationEndpoint>(timeout);
  if (!r) return Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT, "the daemon did not answer");
  if (!*r) return r->error();
  auto endpoint = r->value().get<0>();
  if (!endpoint) return driverError(BXErrorCode::ObjectNotFound, "the daemon named no configuration service");
  return endpoint;
}

// Each call opens a new connection, which the caller should invalidate when done.
Result<std::shared_ptr<BXTokenConfigurationClient>> BXTokenDriver::configurationClient() {
  auto endpoint = tokenConfigurationEndpoint();
  if (!endpoint) return endpoint.error();
  return BXTokenConfigurationClient::withEndpoint(endpoint.value());
}

void BXTokenDriver::applyConfiguration(std::shared_ptr<BXTokenDriverConfiguration> configuration) {
  const std::string classID = configuration->classID();
  auto client = configurationClient();
  if (!client) {
    driverLog().error("cannot reach the token configuration service: %{public}@", client.error());
    return;
  }
  auto& c = *client.value();
  // Listed first so that only real changes are sent. If the service has a and b, and the driver
  // adds b and c and removes a and d, then c is created, a is removed, and b and d are skipped.
  auto existing = c.getTokenIDsForClassID(classID);
  if (!existing) {
    driverLog().error("cannot list the tokens of class %{public}@: %{public}@", classID, existing.error());
    c.invalidate();
    return;
  }
  std::set<std::string> have;
  for (const auto& id : existing.value()) have.insert(id.instanceID());
  int created = 0, removed = 0;
  if (auto begun = c.beginTransaction(); !begun)
    driverLog().error("cannot begin a configuration transaction: %{public}@", begun.error());
  // A token that fails is logged and passed over, so one refusal does not hold back the others;
  // the counts cover only calls that succeeded.
  for (const auto& token : configuration->tokenConfigurations()) {
    if (have.count(token->instanceID())) continue;
    auto id = token->tokenID();
    if (!id) {
      driverLog().error("not declaring token instance '%{public}@': not a valid token ID", token->instanceID());
      continue;
    }
    if (auto made = c.createTokenID(*id, true); made)
      ++created;
    else
      driverLog().error("cannot create token %{public}@: %{public}@", id->stringRepresentation(), made.error());
  }
  for (const auto& instanceID : configuration->removedInstanceIDs()) {
    if (!have.count(instanceID)) continue;
    auto id = BXTokenID::initWithClassID(classID, instanceID);
    if (!id) continue;
    if (auto gone = c.removeTokenID(*id); gone)
      ++removed;
    else
      driverLog().error("cannot remove token %{public}@: %{public}@", id->stringRepresentation(), gone.error());
  }
  // Ended by an explicit call before the connection closes, so that a failure to commit shows up
  // in the log.
  if (auto ended = c.endTransaction(); !ended)
    driverLog().error("cannot end the configuration transaction: %{public}@", ended.error());
  c.invalidate();
  driverLog().debug("configuration of class %{public}@ written: %d created, %d removed", classID, created, removed);
}

// The new generation number voids any timer already set, even if the work is over before that
// timer fires.
void BXTokenDriver::busy() {
  std::lock_guard l(mutex_);
  ++busy_;
  ++idleGeneration_;
}

// Must match exactly one busy(). A surplus call would let the clock run during work, and a missing
// one would keep the driver alive for good.
void BXTokenDriver::idle() {
  {
    std::lock_guard l(mutex_);
    --busy_;
    firstCallHandled_ = true;
  }
  armIdleClock();
}

void BXTokenDriver::armIdleClock() {
  uint64_t generation;
  double timeout;
  {
    std::lock_guard l(mutex_);
    // Running work or a held token keeps the driver alive, and a time-out of zero or less turns
    // idling off altogether.
    if (busy_ > 0 || !tokens_.empty() || idleTimeout_ <= 0 || !context_) return;
    if (!firstCallHandled_ && !avoidInitialKeepAlive_) return;
    // Only the newest timer may act. A timer set at generation 5 sees 6 once a call begins and 7
    // once the clock is set again, so it returns and leaves the matter to timer 7.
    generation = ++idleGeneration_;
    timeout = idleTimeout_;
  }
  std::weak_ptr<BXTokenDriver> weak = weak_from_this();
  DispatchQueue::global()->after(timeout, [weak, generation, timeout] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<extensions::ExtensionContext> context;
    {
      std::lock_guard l(self->mutex_);
      // Checked again when the timer fires, because a call may have come in or a token been
      // acquired since it was set.
      if (generation != self->idleGeneration_ || self->busy_ > 0 || !self->tokens_.empty()) return;
      // Copied out so that the connection is invalidated without mutex_ held.
      context = self->context_;
    }
    driverLog().debug("token driver %{public}@ idle for %f s, ending", self->classID(), timeout);
    // The extension main exits once its connection to the daemon has ended.
    if (context) context->connection()->invalidate();
  });
}

}  // namespace velmo
