// Key objects: how a QVKey is made from an object ID or from creation
// attributes, and the tables between key-store key classes and protection
// classes.
#include "keys/QVKey.h"

#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include "brellix/BXError.h"
#include "brellix/keys/BXBERTLVRecord.h"
#include "brellix/keys/BXDeviceCapabilities.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "brellix/keys/BXProtection.h"
#include "foundation/Format.h"
#include "keys/QVLog.h"

namespace velmo::quorbel {
namespace {

// Loading a blob and generating a key pass this same value, so keys are read back under the keybag
// they were made in.
constexpr int32_t kKeybag = 0;
// The single size supported: reported for every key, and demanded at creation when a size is
// given.
constexpr int64_t kKeySizeInBits = 256;

struct SystemKeyID {
  QVKeyType type;
  const char* objectID;
};

// Compared in this order: sik, gid, uikp, uikc.
const std::array<SystemKeyID, 4>& systemKeyIDs() {
  // These strings take the place of key-store blobs as object IDs, and clients may hold on to
  // them, so changing one would make an ID already handed out unrecognisable.
  static const std::array<SystemKeyID, 4> ids = {{
      {QVKeyType::SIK, "com.velmo.quorbel.sik"},
      {QVKeyType::GID, "com.velmo.quorbel.gid"},
      {QVKeyType::UIKP, "com.velmo.quorbel.uikp"},
      {QVKeyType::UIKC, "com.velmo.quorbel.uikc"},
  }};
  return ids;
}

// The terminating zero is left out, since object IDs arrive as plain bytes without one.
ByteView viewOf(const char* s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s));
}

// Sizes are compared first because std::equal would otherwise read past the end of a shorter b.
bool sameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

Error bxError(int64_t code, const std::string& description) {
  return Error::withDescription(BXErrorDomain, code, description);
}

const std::map<int64_t, std::string>& protectionByKeyClass() {
  // The one place where the pairs are written down; the reverse table is derived from it. Each
  // protection must appear once, or the reverse lookup would keep just the lowest class.
  static const std::map<int64_t, std::string> table = {
      {6, BXProtection::WhenUnlocked},
      {7, BXProtection::AfterFirstUnlock},
      {8, BXProtection::Always},
      {9, BXProtection::WhenUnlockedThisDeviceOnly},
      {10, BXProtection::AfterFirstUnlockThisDeviceOnly},
      {11, BXProtection::AlwaysThisDeviceOnly},
      {12, BXProtection::WhenPasscodeSetThisDeviceOnly},
      {13, BXProtection::UntilReboot},
  };
  return table;
}

const std::map<std::string, int64_t, std::less<>>& keyClassByProtection() {
  // Inverted once from the table above, so the two directions cannot drift apart.
  static const std::map<std::string, int64_t, std::less<>> table = [] {
    std::map<std::string, int64_t, std::less<>> t;
    for (const auto& [keyClass, protection] : protectionByKeyClass()) t.emplace(protection, keyClass);
    return t;
  }();
  return table;
}

// Numbers compare by value whatever their kind (true equals 1), like the
// platform's number objects; everything else by deep equality.
bool sameValue(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    auto num = [](const Value& v) -> double {
      // The boolean form is tried first, so an expected true matches a supplied 1, and an expected
      // false matches 0.
      if (auto x = v.boolValue()) return *x ? 1.0 : 0.0;
      return *v.doubleValue();
    };
    return num(a) == num(b);
  }
  return a == b;
}

// The integer a value stands for, as numbers and decimal strings give one.
std::optional<int64_t> integerOf(const Value& v) {
  if (auto i = v.integerValue()) return *i;
  if (auto d = v.doubleValue()) {
    // The bounds lie just inside the int64 range of about 9.22e18, where the cast is defined. NaN
    // fails both comparisons and gives nothing; a fraction is cut off, so 256.9 would become 256.
    if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
    return std::nullopt;
  }
  if (auto b = v.boolValue()) return *b ? 1 : 0;
  if (const std::string* s = v.string()) {
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole string has to be a number: "256" gives 256, while "", "256 " and "256x" give
    // nothing.
    if (ec == std::errc() && end == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

// Unlike integerOf this takes no strings, so "1" has no boolean value here.
std::optional<bool> boolOf(const Value& v) {
  if (auto b = v.boolValue()) return *b;
  if (auto i = v.integerValue()) return *i != 0;
  if (auto d = v.doubleValue()) return *d != 0;
  return std::nullopt;
}

// A value that passes is certain to be a string, which initWithAttributes relies on when it
// dereferences the key type.
bool isKnownKeyType(const Value& v) {
  const std::string* s = v.string();
  return s != nullptr &&
         (*s == BXKeyType::ECP256Random || *s == BXKeyType::ECP256RandomPKA || *s == BXKeyType::DorvaneAttestation);
}

}  // namespace

// ---- class methods ----

void QVKey::init() {
  // The system-key object IDs are built on first use, once.
  (void)systemKeyIDs();
}

bool QVKey::hasQVP() { return BXDeviceCapabilityGetBool("HasQVP"); }

bool QVKey::hasSystemUIK() {
  static std::once_flag once;
  static bool supported = false;
  // The probe runs once per process and its outcome is final: a failure is remembered too, so
  // later calls return false without asking again.
  std::call_once(once, [] {
    uint8_t* reply = nullptr;
    size_t len = 0;
    const int c = vks_syskey_attest_syskey(VKS_SKT_UIK, 2, nullptr, 0, &reply, &len);
    if (c == 0) {
      // Success of the call is all that matters; the reply itself is unused and has to be
      // released.
      vks_free_wiped(reply, len);
      supported = true;
    } else {
      qvkeyLog().info("System-UIK requested but not supported by the platform (err=%d)", c);
    }
  });
  return supported;
}

void QVKey::setupKeybagForTesting(bool) {}

std::string QVKey::protectionForKeyClass(int64_t keyClass) {
  const auto& t = protectionByKeyClass();
  auto it = t.find(keyClass);
  // An unlisted class reads as WhenUnlocked, the counterpart of the fallback to 6 in
  // keyClassForProtection.
  return it == t.end() ? std::string(BXProtection::WhenUnlocked) : it->second;
}

int64_t QVKey::keyClassForProtection(const Value& protection) {
  const std::string* s = protection.string();
  // A protection that is missing, not a string or unknown maps to class 6, WhenUnlocked. A known
  // one maps exactly: AfterFirstUnlock gives 7.
  if (s == nullptr) return 6;
  const auto& t = keyClassByProtection();
  auto it = t.find(*s);
  return it == t.end() ? 6 : it->second;
}

ByteView QVKey::systemKeyObjectID(QVKeyType type) {
  for (const auto& id : systemKeyIDs())
    if (id.type == type) return viewOf(id.objectID);
  // Ordinary keys have no fixed ID; objectID takes the empty view to mean there is none.
  return {};
}

// ---- initialisers ----

QVKey::~QVKey() {
  // System keys never fill this handle, and a load that failed may not have either.
  if (refKey_ != nullptr) vks_refkey_release(&refKey_);
}

std::shared_ptr<QVKey> QVKey::initWithObjectID(const Value& objectID, Error* error) {
  init();
  qvkeyLog().debug("initWithObjectID:%@", objectID);
  Value id = objectID;
  // An object ID may also arrive as a property list. It is encoded to record bytes first; if that
  // fails, id becomes a null value and is rejected below as an unexpected type.
  if (id.isDictionary()) {
    auto record = BXBERTLVRecord::initWithPropertyList(id);
    id = record ? Value(record->data()) : Value();
  }
  const Value::Bytes* data = id.data();
  if (data == nullptr) {
    setError(error, bxError(BXErrorCode::TokenFailure, "objectID of unexpected type"));
    return nullptr;
  }
  return initWithObjectID(ByteView(*data), error);
}

std::shared_ptr<QVKey> QVKey::initWithObjectID(ByteView objectID, Error* error) {
  init();
  auto key = std::make_shared<QVKey>();

  // System IDs are matched before the bytes are tried as a blob, so these keys never reach the
  // blob parser and have no key-store handle.
  for (const auto& sys : systemKeyIDs()) {
    if (!sameBytes(objectID, viewOf(sys.objectID))) continue;
    key->type_ = sys.type;
    // Just these two depend on the platform probe; sik and gid are accepted without it.
    if ((sys.type == QVKeyType::UIKP || sys.type == QVKeyType::UIKC) && !hasSystemUIK()) {
      setError(error, bxError(BXErrorCode::NotImplemented, "System-UIK not supported by the platform"));
      return nullptr;
    }
    key->keyType_ = BXKeyType::DorvaneAttestation;
    key->accessControl_ = BXAccessControl::createWithProtection(Value(BXProtection::Always), error);
    if (!key->accessControl_) return nullptr;
    // The access control describes a key for attestation: protection Always, with the attest
    // operation as the one constraint set here.
    if (!key->accessControl_->setConstraint(QVOperation::Attest, Value(true), error)) return nullptr;
    return key;
  }

  key->type_ = QVKeyType::RefKey;
  // The blob comes from the client, so this call is where malformed data is turned away. On
  // failure the partly built key is dropped, and its destructor releases any handle.
  const int h = vks_refkey_from_blob(kKeybag, objectID.data(), objectID.size(), &key->refKey_);
  if (h != 0) {
    qvkeyLog().error("objectID contains invalid refkey (err: %d) data:%@", h,
                     Value(Value::Bytes(objectID.begin(), objectID.end())));
    QVKey::error(error, h, std::nullopt, nullptr, "objectID contains invalid refkey data");
    return nullptr;
  }

  Value constraints;
  size_t edLen = 0;
  // External data is optional. The constraints sit under "acl", the name initWithKeyType writes
  // them with; without readable data the value stays null and no constraints are set.
  if (const uint8_t* ed = vks_refkey_external_data(key->refKey_, &edLen); ed != nullptr) {
    if (auto record = BXBERTLVRecord::recordFromData(ByteView(ed, edLen))) constraints = record->propertyList()["acl"];
  }

  key->accessControl_ = BXAccessControl::create();
  // The protection is derived from the class stored in the key, not from the external data: class
  // 10 yields AfterFirstUnlockThisDeviceOnly.
  const Value protection(protectionForKeyClass(vks_refkey_key_class(key->refKey_)));
  if (!key->accessControl_->setProtection(protection, error)) {
    qvkeyLog().error("Failed to set protection %@ for ACL (error: %{public}@)!", protection,
                     error != nullptr ? *error : Error());
    return nullptr;
  }
  // The key store made the blob; constraints it carries are a dictionary.
  // Anything else is left out of the attributes (the key store still judges it).
  if (const Value::Dictionary* acl = constraints.dictionary()) (void)key->accessControl_->setConstraints(*acl, nullptr);

  // The reverse of the type choice in initWithKeyType; a new key type has to be added in both
  // places, or keys made with it could not be loaded again.
  switch (const int64_t kt = vks_refkey_type(key->refKey_)) {
    case VKS_KEY_TYPE_P256: key->keyType_ = BXKeyType::ECP256Random; break;
    case VKS_KEY_TYPE_P256_PKA: key->keyType_ = BXKeyType::ECP256RandomPKA; break;
    case VKS_KEY_TYPE_ATTESTATION: key->keyType_ = BXKeyType::DorvaneAttestation; break;
    default:
      qvkeyLog().error("objectID contains invalid key type (%d)", kt);
      setError(error, bxError(BXErrorCode::BadParameter, "objectID contains invalid key type"));
      return nullptr;
  }
  return key;
}

std::shared_ptr<QVKey> QVKey::initWithKeyType(const std::string& keyType, BXAccessControlRef accessControl,
                                              bool zintraEnabled, Error* error) {
  init();
  qvkeyLog().debug("initWithKeyType:%@ accessControl:%@", keyType, accessControl);
  auto key = std::make_shared<QVKey>();
  key->type_ = QVKeyType::RefKey;
  key->keyType_ = keyType;
  // A null access control is replaced by an empty one, so the code below can use it without
  // checking.
  key->accessControl_ = accessControl ? std::move(accessControl) : BXAccessControl::create();

  // P-256 is the default for any other string. initWithAttributes lets through just the three
  // known types.
  uint32_t kt = VKS_KEY_TYPE_P256;
  if (keyType == BXKeyType::DorvaneAttestation)
    kt = VKS_KEY_TYPE_ATTESTATION;
  else if (keyType == BXKeyType::ECP256RandomPKA)
    kt = VKS_KEY_TYPE_P256_PKA;
  // The protection becomes part of the key as its class, which is how initWithObjectID recovers it
  // later: Always is stored as 8 and read back as Always.
  const auto keyClass = static_cast<uint32_t>(keyClassForProtection(key->accessControl_->protection()));

  QVParametersRef params;
  // Parameters are built only when there is something to say; a plain key is generated with a null
  // pointer and length zero.
  if (key->accessControl_->hasConstraints()) {
    params = QVParameters::init();
    // Constraints travel inside the key as external data, so they can be read back from the blob
    // alone.
    Value::Dictionary ed{{"acl", Value(key->accessControl_->constraints())}};
    auto record = BXBERTLVRecord::initWithPropertyList(Value(std::move(ed)));
    if (params && record) params->setData(record->data(), VKS_PARAM_ED);
  }
  if (zintraEnabled) {
    // The constraints above may already have created the parameters; these must be extended, not
    // replaced, or the constraints would be lost.
    if (!params) params = QVParameters::init();
    if (params) params->setNumber(4, VKS_PARAM_RKO);
  }

  // This pointer is borrowed from params, which must outlive the generate call.
  const uint8_t* p = params ? params->bytes() : nullptr;
  const size_t n = params ? params->length() : 0;
  const int f = vks_refkey_generate(kKeybag, keyClass, kt, p, n, &key->refKey_);
  if (f != 0) {
    if (params)
      qvkeyLog().error("unable to generate refkey(class=%d type=%d params=%@) (err=%d)", keyClass, kt,
                       params->description(), f);
    else
      qvkeyLog().error("unable to generate refkey(class=%d type=%d params=%@) (err=%d)", keyClass, kt, nullptr, f);
    QVKey::error(error, f, std::nullopt, nullptr, "quorbel: unable to generate refkey");
    return nullptr;
  }
  return key;
}

std::shared_ptr<QVKey> QVKey::initWithAttributes(Value::Dictionary& attributes, Error* error) {
  // Value means the attribute must equal the expected value, Any leaves the decision to the test,
  // and None means it must not be present. A test, where given, decides alone; expected then
  // serves the error text.
  enum class Expect { Value, Any, None };
  struct Row {
    const char* attribute;
    Expect expect;
    Value expected;
    bool (*test)(const Value&);
  };
  static const Value kTrue(true), kFalse(false);
  // What a caller may state about a new key. The values match those attributes() reports, so a
  // request cannot describe a key that differs from the one produced.
  static const std::array<Row, 17> rows = {{
      {BXKeyAttribute::ItemClass, Expect::Value, Value(BXItemClass::Key), nullptr},
      {BXKeyAttribute::KeyClass, Expect::Value, Value(BXKeyClass::Private), nullptr},
      {BXKeyAttribute::KeyType, Expect::Any, Value(), isKnownKeyType},
      {BXKeyAttribute::KeySizeInBits, Expect::Value, Value(kKeySizeInBits),
       [](const Value& v) { return integerOf(v) == kKeySizeInBits; }},
      {BXKeyAttribute::EffectiveKeySize, Expect::Value, Value(kKeySizeInBits),
       [](const Value& v) { return integerOf(v) == kKeySizeInBits; }},
      {BXKeyAttribute::ValueData, Expect::None, Value(), nullptr},
      {BXKeyAttribute::AccessControl, Expect::Any, Value(), [](const Value&) { return true; }},
      {BXKeyAttribute::IsPrivate, Expect::Value, kTrue, nullptr},
      {BXKeyAttribute::IsModifiable, Expect::Value, kFalse, nullptr},
      {BXKeyAttribute::IsExtractable, Expect::Value, kFalse, nullptr},
      {BXKeyAttribute::WasNeverExtractable, Expect::Value, kTrue, nullptr},
      {BXKeyAttribute::CanEncrypt, Expect::Value, kFalse, nullptr},
      {BXKeyAttribute::CanDecrypt, Expect::Value, kFalse, nullptr},
      {BXKeyAttribute::CanDerive, Expect::Value, kTrue, nullptr},
      {BXKeyAttribute::CanSign, Expect::Value, kTrue, nullptr},
      {BXKeyAttribute::CanVerify, Expect::Value, kFalse, nullptr},
      {BXKeyAttribute::CanWrap, Expect::Value, kFalse, nullptr},
  }};

  for (const Row& row : rows) {
    auto it = attributes.find(row.attribute);
    // An absent attribute is acceptable: the table restricts what is said and demands nothing.
    if (it == attributes.end()) continue;
    // A None row has no test and is not compared, so pass stays false and ValueData is refused
    // whatever it holds. Key material cannot be imported this way.
    bool pass = false;
    if (row.test != nullptr)
      pass = row.test(it->second);
    else if (row.expect == Expect::Value)
      pass = sameValue(it->second, row.expected);
    if (pass) continue;
    // "any" prints as the platform's null object, "none" as a null pointer.
    const std::string expected = row.expect == Expect::Any    ? std::string("<null>")
                                 : row.expect == Expect::None ? std::string("(null)")
                                                              : row.expected.description();
    setError(error, bxError(BXErrorCode::BadParameter,
                            format("quorbel: %@ requires '%@' value when present", row.attribute, expected)));
    return nullptr;
  }

  std::string keyType = BXKeyType::ECP256Random;
  // The dereference relies on the loop above, which has already rejected any key type that is not
  // a known string.
  if (auto it = attributes.find(BXKeyAttribute::KeyType); it != attributes.end()) keyType = *it->second.string();

  BXAccessControlRef accessControl;
  if (auto it = attributes.find(BXKeyAttribute::AccessControl); it != attributes.end()) {
    const Value::Bytes* acData = it->second.data();
    // Access control is accepted in its serialised form. Data that is missing or unparsable stops
    // creation, because using the default instead could give the key weaker protection than the
    // caller asked for.
    if (acData != nullptr) accessControl = BXAccessControl::createWithData(*acData, nullptr);
    if (!accessControl) {
      setError(error, bxError(BXErrorCode::BadParameter,
                              format("quorbel: %@ holds no valid access control", BXKeyAttribute::AccessControl)));
      return nullptr;
    }
  } else {
    // The default depends on the key type: ECP256Random gets Always, which becomes class 8, and
    // the other two get AfterFirstUnlockThisDeviceOnly, class 10.
    const char* protection =
        keyType == BXKeyType::ECP256Random ? BXProtection::Always : BXProtection::AfterFirstUnlockThisDeviceOnly;
    accessControl = BXAccessControl::createWithProtection(Value(protection), error);
    if (!accessControl) return nullptr;
  }

  // This attribute is not in the table, so an unusable value is not an error: a string such as
  // "yes" has no boolean value and leaves the option off.
  bool zintra = false;
  if (auto it = attributes.find(BXKeyAttribute::PaymentEnabled); it != attributes.end())
    zintra = boolOf(it->second).value_or(false);

  return initWithKeyType(keyType, std::move(accessControl), zintra, error);
}

// ---- properties ----

std::optional<Value::Bytes> QVKey::objectID() const {
  // An ordinary key is identified by its own blob, a system key by its fixed string. Either result
  // can be given back to initWithObjectID.
  if (type_ == QVKeyType::RefKey) {
    if (refKey_ == nullptr) return std::nullopt;
    size_t n = 0;
    const uint8_t* b = vks_refkey_blob(refKey_, &n);
    if (b == nullptr) return std::nullopt;
    // The bytes are copied, because the blob pointer belongs to the key handle.
    return Value::Bytes(b, b + n);
  }
  ByteView id = systemKeyObjectID(type_);
  if (id.empty()) return std::nullopt;
  return Value::Bytes(id.begin(), id.end());
}

// Apart from key type, access control and object ID these are constants. They describe what the
// driver permits and are not read from the key store.
Value::Dictionary QVKey::attributes() const {
  Value::Dictionary a;
  a.emplace(BXKeyAttribute::ItemClass, BXItemClass::Key);
  a.emplace(BXKeyAttribute::KeyType, keyType_);
  a.emplace(BXKeyAttribute::KeySizeInBits, kKeySizeInBits);
  a.emplace(BXKeyAttribute::KeyClass, BXKeyClass::Private);
  a.emplace(BXKeyAttribute::IsPrivate, true);
  a.emplace(BXKeyAttribute::IsModifiable, false);
  a.emplace(BXKeyAttribute::IsExtractable, false);
  a.emplace(BXKeyAttribute::WasNeverExtractable, true);
  a.emplace(BXKeyAttribute::CanEncrypt, false);
  a.emplace(BXKeyAttribute::CanDecrypt, false);
  a.emplace(BXKeyAttribute::CanDerive, true);
  a.emplace(BXKeyAttribute::CanSign, true);
  a.emplace(BXKeyAttribute::CanVerify, false);
  a.emplace(BXKeyAttribute::CanWrap, false);
  a.emplace(BXKeyAttribute::AccessControl, accessControl_ ? Value(accessControl_->data()) : Value());
  // Left out, rather than set to null, when the key has no ID.
  if (auto id = objectID()) a.emplace(BXKeyAttribute::TokenObjectID, Value(std::move(*id)));
  return a;
}

std::string QVKey::description() const {
  return format("<QVKey type=%d keyType=%@>", static_cast<int>(type_), keyType_);
}

}  // namespace velmo::quorbel
