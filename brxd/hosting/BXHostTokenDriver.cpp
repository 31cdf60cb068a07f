#include "hosting/BXHostTokenDriver.h"

#include <cerrno>
#include <algorithm>
#include <condition_variable>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/driver/BXTokenDriverProtocol.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Consistency.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "ipc/Entitlements.h"

namespace velmo::brxd {

namespace {

const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}

Error bxError(int64_t code, const std::string& why) { return Error::withDescription(BXErrorDomain, code, why); }

// What the context factory fills in: the driver whose request is being
// begun on this thread, and the registry of its cache.
struct Beginning {
  std::weak_ptr<BXHostTokenDriver> driver;
  std::weak_ptr<BXHostTokenRegistry> registry;
  bool hasRegistry = false;
};
thread_local Beginning* tBeginning = nullptr;

struct BeginningScope {
  explicit BeginningScope(Beginning* b) { tBeginning = b; }
  ~BeginningScope() { tBeginning = nullptr; }
};

}  // namespace

// --- host context -----------------------------------------------------------

void BXTokenDriverHostContext::registerForTokenExtensionPoint() {
  static std::once_flag once;
  std::call_once(once, [] {
    extensions::registerHostContextClass(BXTokenExtensionPoint, [] {
      auto context = std::make_shared<BXTokenDriverHostContext>();
      if (Beginning* b = tBeginning) {
        context->driver_ = b->driver;
        if (b->hasRegistry) context->setRegistry(b->registry);
      }
      return context;
    });
  });
}

std::shared_ptr<BXHostTokenDriver> BXTokenDriverHostContext::driver() const {
  std::lock_guard l(mutex_);
  return driver_.lock();
}

void BXTokenDriverHostContext::setDriver(const std::shared_ptr<BXHostTokenDriver>& driver) {
  std::lock_guard l(mutex_);
  driver_ = driver;
}

std::shared_ptr<BXHostTokenRegistry> BXTokenDriverHostContext::registry() const {
  std::lock_guard l(mutex_);
  return registry_.lock();
}

void BXTokenDriverHostContext::setRegistry(const std::weak_ptr<BXHostTokenRegistry>& registry) {
  std::lock_guard l(mutex_);
  registry_ = registry;
  registrySet_ = true;
}

BXTokenDriverHostContext::~BXTokenDriverHostContext() {
  if (auto cache = hostedIn_.lock(); cache && hostedPid_ > 0) cache->hostedProcessEnded(hostedPid_);
}

void BXTokenDriverHostContext::prepareConnection(const std::shared_ptr<ipc::Connection>& connection) {
  // The extension may use the configuration service before its request has
  // finished beginning: it counts as the class's driver from now on.
  if (auto d = driver()) {
    if (auto cache = d->cache(); cache && processIdentifier() > 0) {
      std::lock_guard l(mutex_);
      hostedIn_ = cache;
      hostedPid_ = processIdentifier();
      cache->hostedProcessStarted(hostedPid_, d->classID());
    }
  }
  std::weak_ptr<BXTokenDriverHostContext> weak = std::static_pointer_cast<BXTokenDriverHostContext>(shared_from_this());
  using Host = BXTokenDriverHostProtocol;
  auto table = std::make_shared<ipc::Receiver<Host>>();
  table->on<Host::getTokenConfigurationEndpoint>([weak](ipc::Call<Host::getTokenConfigurationEndpoint> call) {
    auto self = weak.lock();
    if (!self) return call.reply(nullptr);
    self->getTokenConfigurationEndpointWithReply(std::move(call));
  });
  ipc::Receiver<Host>::exportOn(connection, table);
  connection->setRemoteInterface(ipc::interfaceOf<BXTokenDriverProtocol>());
}

void BXTokenDriverHostContext::getTokenConfigurationEndpointWithReply(
    ipc::Call<BXTokenDriverHostProtocol::getTokenConfigurationEndpoint> call) {
  std::shared_ptr<BXHostTokenRegistry> registry;
  {
    std::lock_guard l(mutex_);
    if (!registrySet_)
      internalConsistencyFailure(BXHostTokenDriver::kSourceName, "getTokenConfigurationEndpointWithReply:",
                                 "Driver context does not have registry set");
    registry = registry_.lock();
  }
  ipc::EndpointPtr endpoint = registry && registry->listener() ? registry->listener()->endpoint() : nullptr;
  call.reply(endpoint);
}

template <class M, class... A>
Result<ipc::TypedReply<M>> BXTokenDriverHostContext::callDriver(std::chrono::milliseconds timeout, A&&... arguments) {
  auto d = driver();
  const std::string identifier = d ? d->extensionIdentifier() : (extension() ? extension()->identifier() : "");
  auto fail = [&](const Error& e) -> Result<ipc::TypedReply<M>> {
    hostLog().error("Failed to communicate with driver %{public}@, error: %{public}@", identifier, e);
    return e;
  };
  auto connection = this->connection();
  if (!connection)
    return fail(Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid,
                                       "no connection to the driver extension"));
  // Each call keeps its own outcome: calls from several token queues may be
  // in flight on one context at once.
  auto r = ipc::Remote<BXTokenDriverProtocol>(connection).callWithin<M>(timeout, std::forward<A>(arguments)...);
  if (!r)
    return fail(Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT,
                                       format("the driver did not answer %s in time", M::selector)));
  if (!*r) return fail(r->error());
  return std::move(*r);
}

// --- host driver ------------------------------------------------------------

BXHostTokenDriver::BXHostTokenDriver(std::shared_ptr<extensions::Extension> extension,
                                     const std::shared_ptr<BXHostTokenDriverCache>& cache)
    : cache_(cache), extension_(std::move(extension)) {}

std::shared_ptr<BXHostTokenDriver> BXHostTokenDriver::initWithExtension(
    std::shared_ptr<extensions::Extension> extension, const std::shared_ptr<BXHostTokenDriverCache>& cache) {
  return std::make_shared<BXHostTokenDriver>(std::move(extension), cache);
}

BXHostTokenDriver::~BXHostTokenDriver() {
  hostLog().debug("%@: finished using class driver extension", description());
  if (requestIdentifier_) {
    (void)extension_->cancelExtensionRequestWithIdentifier(*requestIdentifier_);
    std::lock_guard l(aliveMutex_);
    pid_ = 0;
    alive_.reset();
  }
}

std::string BXHostTokenDriver::description() const {
  std::lock_guard l(mutex_);
  return format("<BXHostTokenDriver:%p %@(%@)>", static_cast<const void*>(this), extension_->identifier(),
                requestIdentifier_ ? requestIdentifier_->string() : std::string("(null)"));
}

std::string BXHostTokenDriver::extensionIdentifier() const { return extension_->identifier(); }

std::string BXHostTokenDriver::classID() const {
  const Value& v = extension_->attribute(BXTokenClassDriverClassIDKey);
  if (!v.isString()) {
    hostLog().error("Invalid or missing attribute '%{public}@' of extension %{public}@", BXTokenClassDriverClassIDKey,
                    extension_->identifier());
    return {};
  }
  return *v.string();
}

bool BXHostTokenDriver::valid() const {
  std::lock_guard l(mutex_);
  return !invalidated_;
}

std::optional<UUID> BXHostTokenDriver::requestIdentifier() const {
  std::lock_guard l(mutex_);
  return requestIdentifier_;
}

pid_t BXHostTokenDriver::hostedProcessIdentifier() const {
  std::lock_guard l(aliveMutex_);
  return pid_;
}

bool BXHostTokenDriver::holdsKeepAlive() const {
  std::lock_guard l(aliveMutex_);
  return alive_ != nullptr;
}

void BXHostTokenDriver::keepAlive(bool keep) {
  std::lock_guard l(aliveMutex_);
  if (!keep) {
    alive_.reset();
    return;
  }
  if (alive_)
    internalConsistencyFailure(kSourceName,
                               "keepAlive:", "Attempted to create keepalive xaction when it already exists");
  alive_ = ProcessTransaction::begin(format("extension holder for '%@'", extension_->identifier()));
}

void BXHostTokenDriver::invalidate() {
  hostLog().debug("%{public}@: invalidating", description());
  std::lock_guard l(mutex_);
  invalidated_ = true;
  keepAlive(false);
}

void BXHostTokenDriver::leaveCache() {
  if (auto cache = cache_.lock())
    cache->removeDriver(classID(), this);
  else
    invalidate();
}

void BXHostTokenDriver::requestEnded(const UUID&, bool) {
  {
    std::lock_guard l(aliveMutex_);
    pid_ = 0;
    alive_.reset();
  }
  // Only while the cache still holds this driver: a newer driver of the
  // class stays.
  leaveCache();
}

std::shared_ptr<BXTokenDriverHostContext> BXHostTokenDriver::contextWithError(Error* error) {
  BXTokenDriverHostContext::registerForTokenExtensionPoint();
  std::lock_guard l(mutex_);
  if (invalidated_) {
    hostLog().debug("%{public}@: failing request for context because cachedriver is invalidated", description());
    setError(error, Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                           "the token driver was invalidated"));
    return nullptr;
  }
  auto cache = cache_.lock();
  if (!requestIdentifier_) {
    const std::string classID = this->classID();
    std::weak_ptr<BXHostTokenDriver> weak = weak_from_this();
    extension_->setRequestInterruptionHandler([weak, classID](const UUID& id) {
      hostLog().debug("%{public}@ extension request %{public}@ invalidated, removing driver from cache", classID, id);
      if (auto driver = weak.lock()) driver->requestEnded(id, false);
    });
    extension_->setRequestCancellationHandler([weak, classID](const UUID& id) {
      hostLog().debug("%{public}@ extension request %{public}@ cancelled, removing driver from cache", classID, id);
      if (auto driver = weak.lock()) driver->requestEnded(id, true);
    });

    hostLog().debug("%@: beginRequest", description());
    Value::Dictionary userInfo{
        {BXTokenDriverIdleTimeoutKey, Value(cache ? cache->idleTimeout() : 5.0)},
        {BXTokenDriverAvoidInitialKeepAliveKey, Value(cache ? cache->avoidInitialKeepAlive() : false)}};
    Value::Array items{Value(Value::Dictionary{{BXExtensionItemUserInfoKey, Value(std::move(userInfo))}})};

    Beginning beginning;
    beginning.driver = weak;
    if (cache) {
      beginning.registry = cache->weakRegistry();
      beginning.hasRegistry = cache->registry() != nullptr;
    }
    BeginningScope scope(&beginning);
    for (int n = 0;; ++n) {
      auto begun = extension_->beginExtensionRequestWithOptions(0, items);
      if (begun) {
        requestIdentifier_ = begun.value();
        pid_t pid = extension_->pidForRequestIdentifier(*requestIdentifier_).value_or(0);
        {
          std::lock_guard a(aliveMutex_);
          pid_ = pid;
        }
        hostLog().debug("%@: beginRequest succeeded", description());
        keepAlive(true);
        break;
      }
      if (n <= 7 && begun.error().is(kFoundationErrorDomain, FoundationError::ConnectionInvalid)) {
        hostLog().debug("beginExtensionRequest for %{public}@ failed %d time, retrying", extension_->identifier(),
                        n + 1);
        continue;
      }
      hostLog().error("Token driver extension %{public}@ failed to start: %{public}@", extension_->identifier(),
                      begun.error());
      setError(error, begun.error());
      leaveCache();
      return nullptr;
    }
  }

  auto context = std::dynamic_pointer_cast<BXTokenDriverHostContext>(
      extension_->hostContextForRequestIdentifier(*requestIdentifier_));
  if (!context) {
    hostLog().error("%{public}@ failed to resolve requestIdentifier %{public}@ to context", extension_->identifier(),
                    *requestIdentifier_);
    // Nothing can reach this request any more: end it, so that the class is
    // begun afresh next time and its keep-alive does not hold the daemon.
    (void)extension_->cancelExtensionRequestWithIdentifier(*requestIdentifier_);
    {
      std::lock_guard a(aliveMutex_);
      pid_ = 0;
    }
    keepAlive(false);
    leaveCache();
    setError(error, bxError(BXErrorCode::ObjectNotFound, "no context for the driver extension request"));
    return nullptr;
  }
  if (cache) context->setRegistry(cache->weakRegistry());
  context->setDriver(shared_from_this());
  return context;
}

std::shared_ptr<BXTokenDriverHostContext> BXHostTokenDriver::context() {
  std::lock_guard l(mutex_);
  if (!requestIdentifier_) return nullptr;
  return std::dynamic_pointer_cast<BXTokenDriverHostContext>(
      extension_->hostContextForRequestIdentifier(*requestIdentifier_));
}

namespace {

// The error of a failed driver call: the call's own failure, else the
// error the driver replied with, else a generic one (the driver answered
// with nothing usable).
template <class R, class E>
Error callError(const R& r, const E& replied, const char* what) {
  if (!r && !ipc::isMalformedReply(r.error())) return r.error();
  if (r && replied) return *replied;
  return bxError(BXErrorCode::ObjectNotFound, what);
}

bool timedOut(const Error& e) { return e.is(kPOSIXErrorDomain, ETIMEDOUT); }

}  // namespace

ipc::EndpointPtr BXHostTokenDriver::acquireTokenWithTokenID(const BXTokenID& tokenID, Error* error) {
  if (tokenID.classID() != classID())
    internalConsistencyFailure(kSourceName,
                               "acquireTokenWithTokenID:error:", "%@ asked to acquire token with bad class: %@",
                               description(), tokenID.stringRepresentation());
  hostLog().debug("%{public}@: acquiring", tokenID.stringRepresentation());
  Error contextError;
  auto context = contextWithError(&contextError);
  if (!context) {
    setError(error, contextError);
    return nullptr;
  }
  auto cache = cache_.lock();
  auto timeout = cache ? cache->callTimeout() : std::chrono::milliseconds(std::chrono::seconds(60));
  auto r = context->callDriver<BXTokenDriverProtocol::acquireTokenWithInstanceID>(timeout, tokenID.instanceID());
  ipc::EndpointPtr endpoint = r ? r->get<0>() : nullptr;
  if (endpoint) {
    hostLog().debug("%@: acquired", tokenID.stringRepresentation());
    return endpoint;
  }
  Error e = callError(r, r ? r->get<1>() : std::nullopt, "the driver answered with neither a token nor an error");
  hostLog().debug("failed to acquire token from extension %{public}@, error:%{public}@", extension_->identifier(), e);
  if (!r && timedOut(r.error())) abandonUnresponsiveRequest();
  setError(error, e);
  return nullptr;
}

ipc::EndpointPtr BXHostTokenDriver::acquireTokenWithSlot(const ipc::EndpointPtr& slot,
                                                         const std::optional<Value::Bytes>& applicationID,
                                                         BXTokenIDRef* tokenID, Error* error) {
  hostLog().debug("acquiring token on driver %{public}@ through slot", extension_->identifier());
  Error contextError;
  auto context = contextWithError(&contextError);
  if (!context) {
    setError(error, contextError);
    return nullptr;
  }
  if (!slot) {
    setError(error, bxError(BXErrorCode::BadParameter, "no slot endpoint"));
    return nullptr;
  }
  auto cache = cache_.lock();
  auto timeout = cache ? cache->callTimeout() : std::chrono::milliseconds(std::chrono::seconds(60));
  auto r = context->callDriver<BXTokenDriverProtocol::acquireTokenWithSlotAID>(timeout, slot, applicationID);
  ipc::EndpointPtr endpoint = r ? r->get<0>() : nullptr;
  const std::string* instanceID = r ? r->get<1>() : nullptr;
  BXTokenIDRef id;
  if (endpoint && instanceID) id = BXTokenID::initWithClassID(classID(), *instanceID);
  if (endpoint && id) {
    if (tokenID) *tokenID = id;
    hostLog().debug("%{public}@: acquired", id->stringRepresentation());
    return endpoint;
  }
  // The driver already holds the token it answered with; give it back, or it
  // stays acquired (and the extension busy) for good.
  if (endpoint && instanceID)
    (void)context->callDriver<BXTokenDriverProtocol::releaseTokenWithInstanceID>(timeout, *instanceID);
  Error e = endpoint
                ? bxError(BXErrorCode::BadParameter, "the driver named no valid instance ID")
                : callError(r, r ? r->get<2>() : std::nullopt, "the driver answered with neither a token nor an error");
  hostLog().debug("failed to acquire token from extension %{public}@, error:%{public}@", extension_->identifier(), e);
  if (!r && timedOut(r.error())) abandonUnresponsiveRequest();
  setError(error, e);
  return nullptr;
}

bool BXHostTokenDriver::configureWithError(Error* error) {
  hostLog().debug("configuring extension %{public}@", extension_->identifier());
  Error contextError;
  auto context = contextWithError(&contextError);
  if (!context) {
    setError(error, contextError);
    return false;
  }
  auto cache = cache_.lock();
  auto timeout = cache ? cache->callTimeout() : std::chrono::milliseconds(std::chrono::seconds(60));
  auto r = context->callDriver<BXTokenDriverProtocol::configure>(timeout);
  // Success is a boolean true.
  if (r && r->values()[0].boolValue().value_or(false)) return true;
  Error e = callError(r, r ? r->get<1>() : std::nullopt, "the driver reported neither success nor an error");
  if (!r && timedOut(r.error())) abandonUnresponsiveRequest();
  setError(error, e);
  return false;
}

void BXHostTokenDriver::releaseTokenWithTokenID(const BXTokenID& tokenID) {
  hostLog().debug("%{public}@ releasing", tokenID.stringRepresentation());
  // Only a begun request holds tokens; a release never begins one.
  auto context = this->context();
  if (!context) return;
  auto cache = cache_.lock();
  auto timeout = cache ? cache->callTimeout() : std::chrono::milliseconds(std::chrono::seconds(60));
  auto r = context->callDriver<BXTokenDriverProtocol::releaseTokenWithInstanceID>(timeout, tokenID.instanceID());
  if (!r && timedOut(r.error())) abandonUnresponsiveRequest();
  hostLog().debug("%{public}@ released", tokenID.stringRepresentation());
}

void BXHostTokenDriver::abandonUnresponsiveRequest() {
  std::optional<UUID> id = requestIdentifier();
  hostLog().error("%{public}@ does not answer, ending its request", description());
  if (id) (void)extension_->cancelExtensionRequestWithIdentifier(*id);
  leaveCache();
}

// --- cache ------------------------------------------------------------------

BXHostTokenDriverCache::BXHostTokenDriverCache() = default;

std::shared_ptr<BXHostTokenDriverCache> BXHostTokenDriverCache::init() {
  BXTokenDriverHostContext::registerForTokenExtensionPoint();
  auto cache = std::make_shared<BXHostTokenDriverCache>();
  Value disabled = preferences::copyValue("DisabledTokens", "com.velmo.security.smartcard");
  if (const Value::Array* list = disabled.array()) {
    for (const Value& v : *list)
      if (v.isString()) cache->disabledExtensionIDs_.push_back(*v.string());
  }
  if (!cache->disabledExtensionIDs_.empty()) {
    Value::Array shown;
    for (const auto& id : cache->disabledExtensionIDs_) shown.emplace_back(id);
    hostLog().info("Following token extensions disabled by configuration: %{public}@", Value(std::move(shown)));
  }
  return cache;
}

namespace {

struct Discovered {
  std::map<std::string, std::shared_ptr<extensions::Extension>> byClass;
  std::map<std::string, int> counts;
};

}  // namespace

static Discovered discover(const Value::Dictionary& attributes, const std::vector<std::string>& disabled) {
  Discovered out;
  Value::Dictionary query = attributes;
  query[extensions::kExtensionPointNameAttribute] = Value(BXTokenExtensionPoint);
  auto found = extensions::Extension::extensionsWithMatchingAttributes(query);
  if (!found) {
    hostLog().error("Failed to enumerate brx-tokens extensions, error %{public}@", found.error());
    return out;
  }
  for (const auto& ext : found.value()) {
    const Value& classID = ext->attribute(BXTokenClassDriverClassIDKey);
    // Attributes are outside input: an extension without a usable class ID
    // is left out, never fatal.
    if (!classID.isString() || classID.string()->empty()) {
      hostLog().error("Invalid or missing attribute '%{public}@' of extension %{public}@", BXTokenClassDriverClassIDKey,
                      ext->identifier());
      continue;
    }
    if (std::find(disabled.begin(), disabled.end(), ext->identifier()) != disabled.end()) continue;
    // One meaning of "true" for the marker and for entitlements.
    if (ipc::entitlementIsTrue(ext->attribute(BXTokenTestOnlyKey))) continue;
    out.byClass[*classID.string()] = ext;
    out.counts[*classID.string()] += 1;
  }
  return out;
}

std::map<std::string, std::shared_ptr<extensions::Extension>> BXHostTokenDriverCache::tokenExtensionsWithAttributes(
    const Value::Dictionary& attributes) {
  return discover(attributes, disabledExtensionIDs_).byClass;
}

Result<std::shared_ptr<BXHostTokenDriver>> BXHostTokenDriverCache::hostTokenDriverFromExtension(
    const std::shared_ptr<extensions::Extension>& extension) {
  const Value& classID = extension ? extension->attribute(BXTokenClassDriverClassIDKey) : nullValue();
  if (!classID.isString() || classID.string()->empty()) {
    hostLog().error("token extension %@ has no %@ attribute", extension ? extension->identifier() : std::string(),
                    BXTokenClassDriverClassIDKey);
    return bxError(BXErrorCode::BadParameter, "the token extension declares no class ID");
  }
  std::shared_ptr<BXHostTokenDriver> driver;
  bool made = false;
  {
    std::lock_guard l(mutex_);
    auto& slot = drivers_[*classID.string()];
    if (!slot) {
      slot = BXHostTokenDriver::initWithExtension(extension, shared_from_this());
      made = true;
    }
    driver = slot;
  }
  if (made) hostLog().debug("%{public}@: created new", driver->description());
  return driver;
}

std::shared_ptr<BXHostTokenDriver> BXHostTokenDriverCache::hostTokenDriverWithClassIDError(const std::string& classID,
                                                                                           Error* error) {
  auto found = discover({{BXTokenClassDriverClassIDKey, Value(classID)}}, disabledExtensionIDs_);
  auto it = found.byClass.find(classID);
  if (it == found.byClass.end()) {
    hostLog().notice("requested driver for token class '%{public}@' not found in the system", classID);
    setError(error, bxError(BXErrorCode::ObjectNotFound, "no driver for token class '" + classID + "'"));
    return nullptr;
  }
  if (int n = found.counts[classID]; n > 1)
    hostLog().error(
        "detected %d drivers implementing '%{public}@' token class, using '%{public}@' and ignoring the rest", n,
        classID, it->second->identifier());
  auto driver = hostTokenDriverFromExtension(it->second);
  if (!driver) {
    setError(error, driver.error());
    return nullptr;
  }
  return std::move(driver).value();
}

std::shared_ptr<BXTokenDriverInterface> BXHostTokenDriverCache::hostTokenDriverWithClassID(const std::string& classID,
                                                                                           Error* error) {
  return hostTokenDriverWithClassIDError(classID, error);
}

void BXHostTokenDriverCache::removeDriverWithClassID(const std::string& classID) { removeDriver(classID, nullptr); }

void BXHostTokenDriverCache::removeDriver(const std::string& classID, const BXHostTokenDriver* driver) {
  std::shared_ptr<BXHostTokenDriver> removed;
  {
    std::lock_guard l(mutex_);
    auto it = drivers_.find(classID);
    if (it == drivers_.end() || (driver && it->second.get() != driver)) return;
    hostLog().debug("%{public}@: removing from cache", classID);
    removed = std::move(it->second);
    drivers_.erase(it);
  }
  removed->invalidate();
}

std::shared_ptr<BXHostTokenDriver> BXHostTokenDriverCache::cachedDriver(const std::string& classID) const {
  std::lock_guard l(mutex_);
  auto it = drivers_.find(classID);
  return it == drivers_.end() ? nullptr : it->second;
}

std::map<std::string, BXTokenExtensionInfo> BXHostTokenDriverCache::installedTokenExtensions() {
  std::map<std::string, BXTokenExtensionInfo> out;
  for (const auto& [classID, ext] : tokenExtensionsWithAttributes({}))
    out[classID] = BXTokenExtensionInfo{ext->identifier(), classID, ext->pluginUUID(), ext->localizedName()};
  return out;
}

std::vector<std::string> BXHostTokenDriverCache::classIDsOfHostedPeer(const ipc::PeerIdentity& peer) {
  std::lock_guard l(hostedMutex_);
  auto it = hostedPeers_.find(peer.pid());
  if (it == hostedPeers_.end() || peer.pid() <= 0) return {};
  return {it->second};
}

void BXHostTokenDriverCache::hostedProcessStarted(pid_t pid, const std::string& classID) {
  std::lock_guard l(hostedMutex_);
  hostedPeers_[pid] = classID;
}

void BXHostTokenDriverCache::hostedProcessEnded(pid_t pid) {
  std::lock_guard l(hostedMutex_);
  hostedPeers_.erase(pid);
}

void BXHostTokenDriverCache::setRegistry(const std::weak_ptr<BXHostTokenRegistry>& registry) {
  std::lock_guard l(mutex_);
  registry_ = registry;
}

std::shared_ptr<BXHostTokenRegistry> BXHostTokenDriverCache::registry() const {
  std::lock_guard l(mutex_);
  return registry_.lock();
}

std::weak_ptr<BXHostTokenRegistry> BXHostTokenDriverCache::weakRegistry() const {
  std::lock_guard l(mutex_);
  return registry_;
}

double BXHostTokenDriverCache::idleTimeout() const {
  std::lock_guard l(mutex_);
  return idleTimeout_;
}

bool BXHostTokenDriverCache::avoidInitialKeepAlive() const {
  std::lock_guard l(mutex_);
  return avoidInitialKeepAlive_;
}

std::chrono::milliseconds BXHostTokenDriverCache::callTimeout() const {
  std::lock_guard l(mutex_);
  return callTimeout_;
}

void BXHostTokenDriverCache::setIdleTimeout(double seconds) {
  std::lock_guard l(mutex_);
  idleTimeout_ = seconds;
}

void BXHostTokenDriverCache::setAvoidInitialKeepAlive(bool avoid) {
  std::lock_guard l(mutex_);
  avoidInitialKeepAlive_ = avoid;
}

void BXHostTokenDriverCache::setCallTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard l(mutex_);
  callTimeout_ = timeout;
}

}  // namespace velmo::brxd
