#include "brellix/keys/BXAccessControl.h"

#include <array>

#include "brellix/keys/BXBERTLVRecord.h"
#include "brellix/keys/BXProtection.h"

namespace velmo {
namespace {

constexpr const char* kConstraintsKey = "acl";
constexpr const char* kProtectionKey = "prot";

Error invalid(const std::string& what) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, what);
}

}  // namespace

bool BXProtection::isProtection(std::string_view p) {
  static constexpr std::array<const char*, 8> kAll = {WhenUnlocked,
                                                      AfterFirstUnlock,
                                                      Always,
                                                      WhenUnlockedThisDeviceOnly,
                                                      AfterFirstUnlockThisDeviceOnly,
                                                      AlwaysThisDeviceOnly,
                                                      WhenPasscodeSetThisDeviceOnly,
                                                      UntilReboot};
  for (const char* k : kAll)
    if (p == k) return true;
  return false;
}

std::shared_ptr<BXAccessControl> BXAccessControl::create() { return std::make_shared<BXAccessControl>(); }

std::shared_ptr<BXAccessControl> BXAccessControl::createWithProtection(const Value& protection, Error* error) {
  auto ac = create();
  if (!ac->setProtection(protection, error)) return nullptr;
  return ac;
}

std::shared_ptr<BXAccessControl> BXAccessControl::createWithData(std::span<const uint8_t> data, Error* error) {
  auto record = BXBERTLVRecord::recordFromData(data);
  const Value plist = record ? record->propertyList() : Value();
  if (!plist.isDictionary()) {
    setError(error, invalid("access-control data is not a serialised access control"));
    return nullptr;
  }
  auto ac = create();
  const Value& prot = plist[kProtectionKey];
  if (!prot.isNull() && !ac->setProtection(prot, error)) return nullptr;
  const Value& acl = plist[kConstraintsKey];
  if (!acl.isNull()) {
    if (!acl.isDictionary()) {
      setError(error, invalid("access-control constraints are not a dictionary"));
      return nullptr;
    }
    if (!ac->setConstraints(*acl.dictionary(), error)) return nullptr;
  }
  return ac;
}

bool BXAccessControl::setProtection(const Value& protection, Error* error) {
  const std::string* s = protection.string();
  if (s == nullptr || !BXProtection::isProtection(*s)) {
    setError(error, invalid("unknown protection class " + protection.description()));
    return false;
  }
  protection_ = *s;
  return true;
}

Value BXAccessControl::protection() const { return protection_ ? Value(*protection_) : Value(); }

bool BXAccessControl::setConstraints(const Value::Dictionary& constraints, Error* error) {
  if (!BXBERTLVRecord::initWithPropertyList(Value(constraints))) {
    setError(error, invalid("access-control constraints have no DER form"));
    return false;
  }
  constraints_ = constraints;
  return true;
}

bool BXAccessControl::setConstraint(const std::string& operation, const Value& constraint, Error* error) {
  Value::Dictionary next = constraints_;
  if (constraint.isNull())
    next.erase(operation);
  else
    next.insert_or_assign(operation, constraint);
  return setConstraints(next, error);
}

Value BXAccessControl::constraint(const std::string& operation) const {
  auto it = constraints_.find(operation);
  return it == constraints_.end() ? Value() : it->second;
}

Value::Bytes BXAccessControl::data() const {
  Value::Dictionary d;
  if (protection_) d.emplace(kProtectionKey, *protection_);
  if (!constraints_.empty()) d.emplace(kConstraintsKey, constraints_);
  // Always encodable: constraints are checked when set.
  auto record = BXBERTLVRecord::initWithPropertyList(Value(std::move(d)));
  return record ? record->data() : Value::Bytes{};
}

std::string BXAccessControl::description() const {
  return "<BXAccessControl prot=" + (protection_ ? *protection_ : std::string("(none)")) +
         " acl=" + Value(constraints_).description() + ">";
}

}  // namespace velmo
