#include "BXHostToken.h"

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd {

namespace {

const Log& hostLog() {
  static const Log log(BXLogSubsystem, "bxhost");
  return log;
}

std::shared_ptr<Codable> decodeHostToken(KeyedUnarchiver& coder) {
  auto tokenID = coder.decodeObjectOfClass<BXTokenID>(BXTokenID::kClassName, "tokenid");
  if (!tokenID) return nullptr;
  bool persistent = coder.decodeBoolForKey("persistent");
  auto token = BXHostToken::initWithTokenID(*tokenID, persistent, false);
  if (persistent) {
    if (coder.containsValueForKey("data")) {
      auto data = coder.decodeDataForKey("data");
      if (!data) return nullptr;
      token->setConfigurationData(std::move(*data));
    }
    if (coder.containsValueForKey("items")) {
      Value items = coder.decodeValueOfClasses(BXHostToken::vaultryItemClasses(), "items");
      if (coder.hasError() || !items.isArray()) return nullptr;
      token->restoreVaultryItems(*items.array());
    }
  }
  return token;
}

const ClassRegistration registration{BXHostToken::kClassName, decodeHostToken};

}  // namespace

BXHostToken::BXHostToken(BXTokenID tokenID, bool persistent, bool automatic)
    : tokenID_(std::move(tokenID)),
      persistent_(persistent),
      automatic_(automatic),
      queue_(DispatchQueue::create(format("hosttoken:%@", tokenID_.stringRepresentation()))) {}

std::shared_ptr<BXHostToken> BXHostToken::initWithTokenID(BXTokenID tokenID, bool persistent, bool automatic) {
  return std::make_shared<BXHostToken>(std::move(tokenID), persistent, automatic);
}

const ClassSet& BXHostToken::vaultryItemClasses() {
  static const ClassSet classes{kClassArray, kClassDictionary, kClassString, kClassData, kClassNumber, kClassDate};
  return classes;
}

void BXHostToken::registerClass() {
  BXTokenID::registerClass();
  static std::once_flag once;
  std::call_once(once, [] { ClassRegistry::registerClass(kClassName, decodeHostToken); });
}

std::shared_ptr<BXTokenDriverInterface> BXHostToken::driver() const {
  std::lock_guard l(fieldsMutex_);
  return driver_;
}
void BXHostToken::setDriver(std::shared_ptr<BXTokenDriverInterface> d) {
  {
    std::lock_guard l(fieldsMutex_);
    driver_.swap(d);
  }
  d.reset();  // a driver's last reference ends it, which may call out: not under the lock
}
std::string BXHostToken::slotName() const {
  std::lock_guard l(fieldsMutex_);
  return slotName_;
}
void BXHostToken::setSlotName(std::string name) {
  std::lock_guard l(fieldsMutex_);
  slotName_ = std::move(name);
}
ipc::EndpointPtr BXHostToken::endpoint() const {
  std::lock_guard l(fieldsMutex_);
  return endpoint_;
}
void BXHostToken::setEndpoint(ipc::EndpointPtr e) {
  std::lock_guard l(fieldsMutex_);
  endpoint_ = std::move(e);
}
int64_t BXHostToken::connectionCount() const {
  std::lock_guard l(fieldsMutex_);
  return connectionCount_;
}
void BXHostToken::setConnectionCount(int64_t c) {
  std::lock_guard l(fieldsMutex_);
  connectionCount_ = c;
}

void BXHostToken::willChange() {
  if (auto reg = registry()) reg->recordWillChange(std::static_pointer_cast<BXHostToken>(shared_from_this()));
}

void BXHostToken::setPersistent(bool p) {
  if (p == persistent_) return;
  willChange();
  persistent_ = p;
}

void BXHostToken::setConfigurationData(std::optional<Value::Bytes> d) {
  willChange();
  configurationData_ = std::move(d);
}

void BXHostToken::restoreVaultryItems(Value::Array items) {
  willChange();
  vaultryItems_ = std::move(items);
}

const char* BXHostToken::kind() const {
  if (persistent_) return "PERS";
  if (automatic_) return "AUTO";
  return "TRNS";
}

std::string BXHostToken::description() const {
  return format("%@ %s-%@", Codable::description(), kind(), tokenID_.stringRepresentation());
}

void BXHostToken::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(std::make_shared<BXTokenID>(tokenID_), "tokenid");
  coder.encodeBool(persistent_, "persistent");
  if (persistent_) {
    if (configurationData_) coder.encodeData(*configurationData_, "data");
    coder.encodeValue(Value(vaultryItems_), "items");
  }
}

Value::Array BXHostToken::itemsForItemStore(const Value::Array& items) {
  Value::Array stripped;
  stripped.reserve(items.size());
  for (const Value& item : items) {
    if (const auto* dict = item.dictionary()) {
      Value::Dictionary copy = *dict;
      copy.erase("pubk");
      stripped.emplace_back(std::move(copy));
    } else {
      stripped.push_back(item);
    }
  }
  return stripped;
}

void BXHostToken::setVaultryItems(const Value::Array& items) {
  if (items == vaultryItems_) return;
  Value::Array stripped = itemsForItemStore(items);
  auto reg = registry();
  if (vaultry::validateItems(stripped) != vaultry::kStatusSuccess) {
    // Nothing changes: the item store could never hold these.
    hostLog().error("Failed to update vaultry with token items of token %{public}@", tokenID_.stringRepresentation());
    if (reg)
      reg->setCommitError(Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter,
                                                 "secure items must hold property-list values only"));
    return;
  }
  if (!reg) {
    if (vaultry::replaceTokenItems(tokenID_.stringRepresentation(), stripped) != vaultry::kStatusSuccess)
      hostLog().error("Failed to update vaultry with token items of token %{public}@", tokenID_.stringRepresentation());
    vaultryItems_ = items;
    return;
  }
  // The item store is written with the registry, at the outermost commit.
  auto transaction = reg->beginTransaction();
  reg->stageItems(tokenID_, std::move(stripped));
  willChange();
  vaultryItems_ = items;
  transaction->markModified().commit();
}

std::shared_ptr<BXHostTokenConnection> BXHostToken::connectionWithError(Error* error) {
  std::lock_guard l(mutex_);
  auto self = std::static_pointer_cast<BXHostToken>(shared_from_this());
  auto current = driver();
  if (connectionCount() > 0 && current && current->valid()) return BXHostTokenConnection::initWithToken(self);

  auto reg = registry();
  if (!reg) {
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "token registry is gone"));
    return nullptr;
  }
  Error driverError;
  current =
      reg->driverCache() ? reg->driverCache()->hostTokenDriverWithClassID(tokenID_.classID(), &driverError) : nullptr;
  setDriver(current);
  if (!current) {
    if (driverError.domain().empty())
      driverError = Error::withDescription(BXErrorDomain, BXErrorCode::ObjectNotFound, "no driver for token class");
    setError(error, driverError);
    return nullptr;
  }
  Error acquireError;
  ipc::EndpointPtr ep = current->acquireTokenWithTokenID(tokenID_, &acquireError);
  if (!ep) {
    setError(error, acquireError);
    return nullptr;
  }
  setEndpoint(std::move(ep));
  reg->connectedToken(self);
  return BXHostTokenConnection::initWithToken(self);
}

void BXHostToken::handleEnded() {
  std::lock_guard l(mutex_);
  std::shared_ptr<BXTokenDriverInterface> current;
  {
    std::lock_guard f(fieldsMutex_);
    int64_t was = connectionCount_--;
    if (was != 1) return;
    endpoint_.reset();
    current = driver_;
  }
  if (current) current->releaseTokenWithTokenID(tokenID_);
  if (auto reg = registry()) reg->disconnectedToken(std::static_pointer_cast<BXHostToken>(shared_from_this()));
  setDriver(nullptr);
}

BXHostTokenConnection::BXHostTokenConnection(BXHostTokenRef token) : token_(std::move(token)) {}

std::shared_ptr<BXHostTokenConnection> BXHostTokenConnection::initWithToken(const BXHostTokenRef& token) {
  std::lock_guard l(token->fieldsMutex_);
  token->connectionCount_ += 1;
  return std::make_shared<BXHostTokenConnection>(token);
}

BXHostTokenConnection::~BXHostTokenConnection() { token_->handleEnded(); }

}  // namespace velmo::brxd
