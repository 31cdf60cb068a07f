/*
 * Simulates a credential manager: clients create contexts, put credential records into them or
 * into one global set, and ask whether a policy or a DER constraint is met. call() picks the
 * selector, and command() checks the message header, takes mu_ and holds it through the whole
 * switch, so the helpers it calls must not lock mu_ again. A context is reached by a random
 * 16-byte handle, by its maker or a client that imported it, and goes when its maker closes. Each
 * service also enters a process-wide list, through which the functions in velmo::sim answer
 * questions about contexts without a client.
 */
#include "kernel/sim/credman/CredentialManagerService.h"

#include "foundation/ByteReader.h"
#include "foundation/NeverDestroyed.h"
#include "kernel/sim/Der.h"
#include "kernel/sim/credman/CredentialStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace velmo::kernel::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSelectorCommand = 0;
constexpr std::uint32_t kSelectorLogLevel = 2;

// The bytes \"DRCS\", the command code at offset 4, and three more bytes that command() does not
// look at.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kHandleSize = 16;
// Every record starts with these 32 bytes: the type at offset 0, the length of the type's data at
// 28, and the data itself from 32 on.
constexpr std::size_t kCredentialHeaderSize = 32;
// A handle, a u32 value at offset 16 and a u32 at 20, which is 24 bytes in all.
constexpr std::size_t kScopedPayloadSize = kHandleSize + 8;
constexpr std::size_t kMaxPassphraseLength = 128;
constexpr std::size_t kMaxPolicyLength = 128;
constexpr std::uint32_t kMaxParameters = 10;
// The verify commands ask for a buffer of this size before they start, whatever the length of
// their answer.
constexpr std::size_t kReplyCapacity = 4096;
// The same bound as a serialised credential list.
constexpr std::size_t kMaxCredentialsPerSet = 1000;
// With at most 64 variables of 64 bytes each, the environment holds no more than 4096 bytes of
// data.
constexpr std::size_t kMaxEnvironmentData = 64;
constexpr std::size_t kMaxEnvironmentVariables = 64;
constexpr std::size_t kMaxControlData = 256;

constexpr std::size_t kMinSalt = 16, kMaxSalt = 64;
// Bounds the time of one key derivation, which runs while mu_ is held and so blocks other commands
// to this service.
constexpr std::int64_t kMaxIterations = 100000;
constexpr std::size_t kVerifierSize = 32;

constexpr std::uint32_t kScopeContext = 1;
constexpr std::uint32_t kScopeGlobal = 2;
constexpr std::uint32_t kTypePassphraseEntered = 2;
constexpr std::uint32_t kTypeBiometryMatched = 3;
constexpr std::uint32_t kTypePassphraseExtractable = 13;

// Node types of a requirement tree. They share a field with the leaf types 2 and 3, so a 4 or a 7
// there means a container, although credentials of types 4 and 7 exist too.
constexpr std::uint32_t kRequirementAnd = 4;
constexpr std::uint32_t kRequirementKofN = 7;
constexpr std::uint32_t kRequirementOpaque = 6;

// The command code is byte 4 of the input. Codes not listed here end in the default case of
// command() and are answered as unsupported.
enum : std::uint8_t {
  kCreate = 0x01,
  kDelete = 0x02,
  kVerifyPolicy = 0x03,
  kContainsType = 0x04,
  kAdd = 0x05,
  kRemoveByValue = 0x06,
  kRemoveByTypeAndScope = 0x09,
  kVerifyConstraint = 0x0b,
  kContainsPassphrase = 0x0d,
  kReplacePassphrase = 0x0f,
  kRemovePassphrase = 0x10,
  kImport = 0x12,
  kGetExternalForm = 0x13,
  kParseAcl = 0x14,
  kSetEnvironment = 0x18,
  kGetEnvironment = 0x19,
  kKernelControl = 0x1a,
  kGlobalProperty = 0x1b,
  kDoubleClickNotify = 0x1c,
  kPing = 0x1d,
  kAuthMethod = 0x1f,
  kVerifyConstraintForOperation = 0x20,
  kContextProperty = 0x21,
};

// Subcommands of kKernelControl, sent as the first four bytes of its payload.
enum : std::uint32_t { kControlGetLogLevel = 1, kControlSetLogLevel = 2, kControlOwnedContexts = 3 };

// A field at a fixed offset of a record whose size was checked before.
std::uint32_t readU32(const std::uint8_t* p) { return loadLittleEndian<std::uint32_t>(p); }

void appendU32(Bytes& out, std::uint32_t v) { ByteWriter<Bytes>(out).u32le(v); }

// Data length of each credential type; -1 for a type that is never accepted.
long credentialDataLength(std::uint32_t type) {
  // The whole record is 32 bytes longer: 60 for type 1, 168 for type 2, and just the header for
  // types 4, 5, 6 and 8.
  switch (type) {
    case 1: return 28;
    case 2: return 136;
    case 3: return 88;
    case 4:
    case 5:
    case 6:
    case 8: return 0;
    case 7: return 56;
    case 9: return 24;
    case 10: return 36;
    case 12: return 8;
    case 13: return 132;
    default: return -1;
  }
}

std::uint32_t credentialType(const Bytes& c) { return readU32(c.data()); }
// Valid for type 2 records alone. A type 4 record ends at byte 32, so this would read past it;
// callers test the type first.
std::uint32_t passphrasePurpose(const Bytes& c) { return readU32(c.data() + 32); }

// The time CRYPTO_memcmp takes does not depend on where the bytes differ, so it gives away nothing
// about a stored passphrase.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

// Two credentials are the same value when their type data match; the
// passphrase types ignore the header, the others compare the whole record.
// Secret bytes are compared in constant time.
bool sameCredential(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || credentialType(a) != credentialType(b)) return false;
  const std::uint32_t type = credentialType(a);
  // A type 2 record has its purpose at 32, the passphrase length at 36 and the passphrase from 40.
  // Here all three must agree.
  if (type == kTypePassphraseEntered) {
    const std::uint32_t len = readU32(a.data() + 36);
    return readU32(a.data() + 32) == readU32(b.data() + 32) && len == readU32(b.data() + 36) &&
           sameBytes(a.data() + 40, b.data() + 40, len);
  }
  // A type 13 record has no purpose: the length is at 32 and the passphrase starts at 36.
  if (type == kTypePassphraseExtractable) {
    const std::uint32_t len = readU32(a.data() + 32);
    return len == readU32(b.data() + 32) && sameBytes(a.data() + 36, b.data() + 36, len);
  }
  return sameBytes(a.data(), b.data(), a.size());
}

// A credential record inside an AddCredential payload (handle, credential,
// scope); false when its size, type or lengths are not acceptable.
bool parseAddCredential(std::span<const std::uint8_t> payload, CredentialManagerService::Handle& handle,
                        Bytes& credential, std::uint32_t& scope) {
  // These 52 bytes hold the handle, the credential header and the scope, so the type and data
  // length can be read before the record's real size is known.
  if (payload.size() < kHandleSize + kCredentialHeaderSize + 4) return false;
  const std::uint8_t* cred = payload.data() + kHandleSize;
  const long expected = credentialDataLength(readU32(cred));
  // The length stated in the record must agree with the table, so the fixed offsets used later lie
  // inside the record.
  if (expected < 0 || readU32(cred + 28) != static_cast<std::uint32_t>(expected)) return false;
  const std::size_t credSize = kCredentialHeaderSize + static_cast<std::size_t>(expected);
  // An exact match, with no bytes left over. An entered passphrase takes 16 + 168 + 4 = 188 bytes.
  if (payload.size() != kHandleSize + credSize + 4) return false;
  const std::uint32_t type = readU32(cred);
  // With at most 128 bytes, the passphrase ends at 40 + 128 = 168 or 36 + 128 = 164, the end of
  // its record. Later reads of a stored record rely on this and do not check again.
  if (type == kTypePassphraseEntered && readU32(cred + 36) > kMaxPassphraseLength) return false;
  if (type == kTypePassphraseExtractable && readU32(cred + 32) > kMaxPassphraseLength) return false;
  // These types have an optional 16-byte field right after this length, at 44, 104 or 40, which
  // property 100 reads. It is either absent, with length 0, or complete.
  if (type == 1 || type == 3 || type == 9) {
    const std::uint32_t length = readU32(cred + (type == 1 ? 40 : type == 3 ? 100 : 36));
    if (length != 0 && length != 16) return false;
  }
  std::memcpy(handle.data(), payload.data(), kHandleSize);
  credential.assign(cred, cred + credSize);
  // Bytes past a passphrase's length carry nothing.
  if (type == kTypePassphraseEntered) {
    // For a passphrase of 6 bytes, bytes 46 to 167 are cleared, so no leftover caller data is
    // stored.
    const std::uint32_t len = readU32(cred + 36);
    std::fill(credential.begin() + 40 + len, credential.end(), 0);
  } else if (type == kTypePassphraseExtractable) {
    const std::uint32_t len = readU32(cred + 32);
    std::fill(credential.begin() + 36 + len, credential.end(), 0);
  }
  // The scope follows the record, so its offset depends on the type: 184 for an entered
  // passphrase.
  scope = readU32(payload.data() + kHandleSize + credSize);
  return true;
}

// A zero handle means \"no context\" to setFor and viewFor, and kCreate never hands one out.
bool isZero(const CredentialManagerService::Handle& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

MethodReply replyWith(Bytes output) {
  MethodReply r;
  r.output = std::move(output);
  return r;
}

// Reads the payload field by field, never past its end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}
  bool u32(std::uint32_t& v) { return in_.u32le(v); }
  bool byte(std::uint8_t& v) { return in_.u8(v); }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) { return in_.bytes(n, out); }
  bool handle(CredentialManagerService::Handle& h) { return in_.copy(kHandleSize, h.data()); }
  // Zero-terminated, at most maxLength bytes before the zero.
  bool cstring(std::size_t maxLength, std::string& out) {
    const auto rest = in_.rest();
    // The search covers one byte more than maxLength, so a string of exactly the maximum length
    // still finds its zero: 128 characters need 129 bytes.
    const std::size_t limit = std::min(rest.size(), maxLength + 1);
    const auto* end = limit ? static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, limit)) : nullptr;
    if (end == nullptr) return false;
    const auto length = static_cast<std::size_t>(end - rest.data());
    // Steps over the zero as well, so the next read starts at the following field.
    return in_.text(length, out) && in_.skip(1);
  }
  // u32 count (at most 10), then entries of u32 type, u32 length, data.
  bool parameters() {
    std::uint32_t count = 0;
    // The limit is tested before the loop, so a huge count is refused without reading any entry.
    if (!u32(count) || count > kMaxParameters) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t type = 0, length = 0;
      std::span<const std::uint8_t> data;
      // The entries are checked for shape and then dropped; no parameter changes the outcome of a
      // command.
      if (!u32(type) || !u32(length) || !bytes(length, data)) return false;
    }
    return true;
  }

 private:
  ByteReader in_;
};

// ---- requirement trees, written as the library reads them ----

void appendLeaf(Bytes& out, std::uint32_t type, bool met, std::span<const std::uint8_t> data) {
  // A leaf takes 16 bytes plus its data: type, met flag, a zero word, data length, data. A
  // passphrase leaf with its 4-byte purpose takes 20.
  appendU32(out, type);
  appendU32(out, met ? 1 : 0);
  appendU32(out, 0);
  appendU32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A container's data length is that of its in-memory reference array.
void appendContainerHeader(Bytes& out, std::uint32_t type, bool met, std::uint32_t count, std::uint32_t k) {
  appendU32(out, type);
  appendU32(out, met ? 1 : 0);
  appendU32(out, 0);
  if (type == kRequirementKofN) {
    // With 2 children this length is 24, though just k and the count follow in the header. The
    // children come after it as nodes of their own, so a reader must go by the count.
    appendU32(out, 8 * count + 8);
    appendU32(out, k);
  } else {
    // An And node has no k: one child gives a length of 12, and its header takes 20 bytes against
    // 24 for k-of-n.
    appendU32(out, 8 * count + 4);
  }
  appendU32(out, count);
}

Bytes u32Bytes(std::uint32_t v) {
  Bytes b;
  appendU32(b, v);
  return b;
}

// ---- ACL constraints ----

struct PassphraseReference {
  Bytes salt;
  std::int64_t iterations = 0;
  Bytes verifier;
  // When absent, a passphrase of any purpose may match.
  std::optional<std::uint32_t> purpose;
};

// Reads a \"pp\" dictionary: salt \"s\", iterations \"i\", verifier \"v\" and an optional purpose
// \"pur\". A missing or out-of-range field gives nullopt, which evaluateConstraint counts as not
// met, not as a malformed constraint.
std::optional<PassphraseReference> passphraseReference(const DerDict& pp) {
  auto salt = pp.data("s");
  auto iterations = pp.integer("i");
  auto verifier = pp.data("v");
  if (!salt || !iterations || !verifier) return std::nullopt;
  if (salt->size() < kMinSalt || salt->size() > kMaxSalt) return std::nullopt;
  // The range also makes the later cast of the iterations to int lossless.
  if (*iterations < 1 || *iterations > kMaxIterations) return std::nullopt;
  if (verifier->size() != kVerifierSize) return std::nullopt;
  PassphraseReference r;
  r.salt.assign(salt->begin(), salt->end());
  r.iterations = *iterations;
  r.verifier.assign(verifier->begin(), verifier->end());
  // A purpose that is present but unusable spoils the whole reference. Ignoring it would let a
  // passphrase of any purpose through.
  if (pp.has("pur")) {
    auto purpose = pp.integer("pur");
    if (!purpose || *purpose < 0 || *purpose > 0xffffffffLL) return std::nullopt;
    r.purpose = static_cast<std::uint32_t>(*purpose);
  }
  return r;
}

// Whether an entered passphrase derives to the reference.
bool passphraseMeets(const Bytes& credential, const PassphraseReference& ref) {
  // Must come before the reads below, whose offsets hold for type 2 records alone.
  if (credentialType(credential) != kTypePassphraseEntered) return false;
  if (ref.purpose && passphrasePurpose(credential) != *ref.purpose) return false;
  const std::uint32_t length = readU32(credential.data() + 36);
  std::uint8_t derived[kVerifierSize];
  // The comparison runs just when the derivation succeeded, since derived is not filled otherwise.
  // CRYPTO_memcmp keeps its time independent of the first differing byte.
  const bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(credential.data() + 40), static_cast<int>(length),
                                    ref.salt.data(), static_cast<int>(ref.salt.size()),
                                    static_cast<int>(ref.iterations), EVP_sha256(), sizeof(derived), derived) == 1 &&
                  CRYPTO_memcmp(derived, ref.verifier.data(), kVerifierSize) == 0;
  // Clears the derived value from the stack whether or not it matched.
  secureWipe(derived, sizeof(derived));
  return ok;
}

}  // namespace

// Tries the context's own credentials first, whatever their age, then the global ones added within
// maxGlobalAge seconds. An age of 0 leaves the global set out altogether, and a null pointer skips
// its set.
template <class Fn>
bool CredentialManagerService::View::any(Fn fn) const {
  if (own != nullptr) {
    for (const auto& c : *own) {
      if (fn(c.record)) return true;
    }
  }
  if (global != nullptr && maxGlobalAge != 0) {
    const auto now = Clock::now();
    for (const auto& c : *global) {
      // Counts whole seconds: with a limit of 5, a credential added 5.9 seconds ago has age 5 and
      // still passes, while at 6 seconds it fails. The steady clock is not moved by changes of the
      // wall clock.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.added).count();
      if (age <= static_cast<long long>(maxGlobalAge) && fn(c.record)) return true;
    }
  }
  return false;
}

namespace {

// Evaluates one constraint value; appends its requirement tree (an And of one
// leaf per entry). nullopt: the constraint is malformed.
template <class ViewT>
std::optional<bool> evaluateConstraint(std::span<const std::uint8_t> value, const ViewT& view, Bytes& tree) {
  auto item = der::parseExact(value);
  if (!item) return std::nullopt;
  // A BOOLEAN allows or forbids outright, so its tree is an And node without children that has the
  // same verdict.
  if (item->tag == der::kBoolean) {
    if (item->content.size() != 1) return std::nullopt;
    const bool allowed = item->content[0] != 0;
    appendContainerHeader(tree, kRequirementAnd, allowed, 0, 0);
    return allowed;
  }
  auto dict = DerDict::decode(value);
  if (!dict) return std::nullopt;
  Bytes leaves;
  // An empty dictionary never enters the loop and therefore counts as met.
  bool all = true;
  for (const auto& [key, raw] : dict->entries()) {
    bool met = false;
    if (key == "pp") {
      auto pp = dict->dict("pp");
      // Without a usable reference, met stays false and the leaf reports purpose 0, so the caller
      // still sees that a passphrase is asked for.
      auto ref = pp ? passphraseReference(*pp) : std::nullopt;
      if (ref) met = view.any([&](const Bytes& c) { return passphraseMeets(c, *ref); });
      appendLeaf(leaves, kTypePassphraseEntered, met, u32Bytes(ref && ref->purpose ? *ref->purpose : 0));
    } else {
      // Nothing here can meet what it does not know.
      appendLeaf(leaves, kRequirementOpaque, false, {});
    }
    // The loop goes on after a failed entry, so the tree has a leaf for each one and the count in
    // the header is right.
    all = all && met;
  }
  // The header states the overall result, known after the loop, yet stands before the leaves;
  // hence the leaves are collected in a buffer of their own.
  appendContainerHeader(tree, kRequirementAnd, all, static_cast<std::uint32_t>(dict->size()), 0);
  tree.insert(tree.end(), leaves.begin(), leaves.end());
  return all;
}

// 0 open, 1 needs a passphrase, 2 forbidden, 3 needs something unknown.
std::int64_t constraintKind(std::span<const std::uint8_t> value) {
  // A constraint that cannot be parsed is classed as 3 here, whereas evaluateConstraint reports it
  // as malformed.
  auto item = der::parseExact(value);
  if (!item) return 3;
  if (item->tag == der::kBoolean) return item->content.size() == 1 && item->content[0] != 0 ? 0 : 2;
  auto dict = DerDict::decode(value);
  if (!dict) return 3;
  // Agrees with evaluateConstraint, where an empty dictionary is met by anyone.
  if (dict->empty()) return 0;
  for (const auto& [key, raw] : dict->entries()) {
    // One unknown key decides the matter even next to a \"pp\", because that entry can never be
    // met.
    if (key != "pp") return 3;
  }
  return 1;
}

// Live services in this process, for the CredentialStore.h queries. Never
// destroyed: a service held by a backend that lives until static destruction
// still unregisters itself safely.
std::mutex& liveMutex() {
  static NeverDestroyed<std::mutex> m;
  return *m;
}
// Read and changed with liveMutex() held, by the constructor, the destructor and anyLiveService.
std::vector<const CredentialManagerService*>& liveServices() {
  static NeverDestroyed<std::vector<const CredentialManagerService*>> v;
  return *v;
}

// Where a readable property lies in a credential record: offset and length,
// or length 0 with `variable` for the passphrases (length field 4 before).
struct PropertyField {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool variable = false;
};

// Offsets count from the start of the record, so 1 to 5 lie in the header and exist for all types,
// while the others lie in the data and need a matching type. They must agree with
// credentialDataLength: for type 3, property 100 ends at 104 + 16 = 120, which is 32 + 88.
std::optional<PropertyField> propertyField(std::uint32_t type, std::uint32_t property) {
  switch (property) {
    case 1: return PropertyField{16, 8};
    case 2: return PropertyField{24, 4};
    case 3: return PropertyField{0, 4};
    case 4: return PropertyField{4, 4};
    case 5: return PropertyField{12, 4};
    case 100:
      if (type == 1) return PropertyField{44, 16};
      if (type == 3) return PropertyField{104, 16};
      if (type == 9) return PropertyField{40, 16};
      return std::nullopt;
    case 101:
      if (type == 1 || type == 3 || type == 9 || type == 10) return PropertyField{32, 4};
      return std::nullopt;
    case 102: return type == 1 ? std::optional<PropertyField>(PropertyField{36, 4}) : std::nullopt;
    case 201: return type == 2 ? std::optional<PropertyField>(PropertyField{32, 4}) : std::nullopt;
    case 300: return type == 3 ? std::optional<PropertyField>(PropertyField{36, 16}) : std::nullopt;
    case 301: return type == 3 ? std::optional<PropertyField>(PropertyField{68, 32}) : std::nullopt;
    case 302: return type == 3 ? std::optional<PropertyField>(PropertyField{52, 16}) : std::nullopt;
    case 400: return type == 7 ? std::optional<PropertyField>(PropertyField{32, 32}) : std::nullopt;
    case 401: return type == 7 ? std::optional<PropertyField>(PropertyField{64, 24}) : std::nullopt;
    case 501: return type == 10 ? std::optional<PropertyField>(PropertyField{36, 16}) : std::nullopt;
    case 502: return type == 10 ? std::optional<PropertyField>(PropertyField{52, 16}) : std::nullopt;
    case 601: return type == 12 ? std::optional<PropertyField>(PropertyField{32, 4}) : std::nullopt;
    case 602: return type == 12 ? std::optional<PropertyField>(PropertyField{36, 4}) : std::nullopt;
    // The length is not fixed: credentialProperty reads it from offset 32, just before the
    // passphrase.
    case 701: return type == 13 ? std::optional<PropertyField>(PropertyField{36, 0, true}) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// From here on, queries from other threads can reach this service through the list.
CredentialManagerService::CredentialManagerService(const ServiceEnvironment&) {
  std::lock_guard<std::mutex> lock(liveMutex());
  liveServices().push_back(this);
}

// A running query holds the list lock until it ends, so this waits for it, and later queries no
// longer find the service. The members are destroyed after this body.
CredentialManagerService::~CredentialManagerService() {
  std::lock_guard<std::mutex> lock(liveMutex());
  auto& v = liveServices();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void CredentialManagerService::setLogLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> lock(mu_);
  logLevel_ = level;
}

// Takes mu_, so it must not be called from within command(), which holds it; the code there reads
// logLevel_ directly.
std::uint8_t CredentialManagerService::logLevel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logLevel_;
}

bool CredentialManagerService::hasContext(std::span<const std::uint8_t, 16> handle) const {
  Handle h;
  std::copy(handle.begin(), handle.end(), h.begin());
  std::lock_guard<std::mutex> lock(mu_);
  return contexts_.count(h) != 0;
}

// No client is named here, so ownership plays no part. Just the context's own credentials count,
// not the global set.
bool CredentialManagerService::hasCredential(std::span<const std::uint8_t, 16> handle, std::uint32_t type) const {
  Handle h;
  std::copy(handle.begin(), handle.end(), h.begin());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = contexts_.find(h);
  if (it == contexts_.end()) return false;
  return std::any_of(it->second.credentials.begin(), it->second.credentials.end(),
                     [type](const Stored& c) { return credentialType(c.record) == type; });
}

bool CredentialManagerService::satisfiesConstraint(std::span<const std::uint8_t, 16> handle,
                                                   std::span<const std::uint8_t> constraint) const {
  Handle h;
  std::copy(handle.begin(), handle.end(), h.begin());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = contexts_.find(h);
  if (it == contexts_.end()) return false;
  // A key's constraint is met by the context's own credentials only.
  View view{&it->second.credentials, nullptr, 0};
  // Needed by evaluateConstraint but dropped here; the verdict is all this query returns.
  Bytes tree;
  auto met = evaluateConstraint(constraint, view, tree);
  // A malformed constraint counts as not satisfied.
  return met && *met;
}

std::size_t CredentialManagerService::contextCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return contexts_.size();
}

kernel_return_t CredentialManagerService::openUserClient(const CallContext& ctx) {
  return requireEntitlement(ctx, kCredentialManagerEntitlement);
}

// Ends the client's part in every context. If client 7 made A and imported B from client 9, A is
// erased for all its importers, while B stays and merely forgets 7.
void CredentialManagerService::closeUserClient(const CallContext& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    it->second.importers.erase(ctx.client);
    // erase returns the following iterator, so the loop goes on without touching the removed
    // entry.
    it = it->second.maker == ctx.client ? contexts_.erase(it) : std::next(it);
  }
}

// Needs mu_ held, and the pointer is good until the context is erased. An unknown handle and one
// the client may not use both give nullptr.
CredentialManagerService::Context* CredentialManagerService::owned(const Handle& handle, std::uint32_t client) {
  auto it = contexts_.find(handle);
  if (it == contexts_.end()) return nullptr;
  if (it->second.maker != client && it->second.importers.count(client) == 0) return nullptr;
  return &it->second;
}

// Imported contexts are left out, so importing does not use up the limit that kCreate checks.
std::size_t CredentialManagerService::madeBy(std::uint32_t client) const {
  return static_cast<std::size_t>(
      std::count_if(contexts_.begin(), contexts_.end(), [client](const auto& e) { return e.second.maker == client; }));
}

// The set a scoped command works on. Scope 1 needs an owned context; scope 2
// takes a zero handle or an owned context.
CredentialManagerService::CredentialSet* CredentialManagerService::setFor(const Handle& handle, std::uint32_t scope,
                                                                          std::uint32_t client, kernel_return_t& err) {
  if (scope != kScopeContext && scope != kScopeGlobal) {
    err = KERNEL_RETURN_BAD_ARGUMENT;
    return nullptr;
  }
  // Looked up for both scopes, because the global scope also refuses a non-zero handle the client
  // has no right to.
  Context* context = owned(handle, client);
  if (scope == kScopeGlobal) {
    if (context == nullptr && !isZero(handle)) {
      err = kCredentialManagerNoContext;
      return nullptr;
    }
    return &global_;
  }
  if (context == nullptr) {
    err = kCredentialManagerNoContext;
    return nullptr;
  }
  return &context->credentials;
}

// Chooses what a constraint is measured against. A zero handle leaves own null, so just recent
// global credentials can help; with maxGlobalAge 0 as well, no credential can.
bool CredentialManagerService::viewFor(const Handle& handle, std::uint32_t client, std::uint32_t maxGlobalAge,
                                       View& view, kernel_return_t& err) {
  view = View{nullptr, &global_, maxGlobalAge};
  if (isZero(handle)) return true;
  Context* context = owned(handle, client);
  if (context == nullptr) {
    err = kCredentialManagerNoContext;
    return false;
  }
  view.own = &context->credentials;
  return true;
}

MethodReply CredentialManagerService::call(const CallContext& ctx, const MethodCall& call) {
  if (call.selector == kSelectorLogLevel) {
    if (!call.input.empty() || !call.scalarsIn.empty()) {
      return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    }
    if (call.scalarOutCapacity < 1) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
    MethodReply r;
    // logLevel() locks for itself, which works because call() holds no lock; command() takes mu_
    // later on its own.
    r.scalarsOut.push_back(logLevel());
    return r;
  }
  if (call.selector == kSelectorCommand) {
    if (!call.scalarsIn.empty()) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    return command(ctx, call);
  }
  return MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
}

MethodReply CredentialManagerService::verifyPolicy(const CallContext& ctx, std::span<const std::uint8_t> payload) {
  Cursor in(payload);
  Handle handle{};
  std::string policy;
  std::uint8_t preflight = 0;
  std::uint32_t maxAge = 0;
  // The reads follow the payload order and stop at the first failure. The preflight byte is read
  // to move past it and has no effect on the answer.
  if (!in.handle(handle) || !in.cstring(kMaxPolicyLength, policy) || !in.byte(preflight) || !in.u32(maxAge) ||
      !in.parameters()) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  // A zero handle fails here, as no context has one, whereas verifyConstraint accepts it as
  // \"global credentials only\".
  Context* context = owned(handle, ctx.client);
  if (context == nullptr) return MethodReply::error(kCredentialManagerNoContext);
  const View view{&context->credentials, &global_, maxAge};
  auto holds = [&](std::uint32_t type) {
    return view.any([type](const Bytes& c) { return credentialType(c) == type; });
  };
  Bytes out;
  Bytes tree;
  bool satisfied = false;
  if (policy == "com.velmo.policy.none") {
    satisfied = true;
    // The none policy still needs an owned context and a well-formed payload; its tree is an And
    // node with no children.
    appendContainerHeader(tree, kRequirementAnd, true, 0, 0);
  } else if (policy == "com.velmo.policy.passphrase") {
    satisfied = holds(kTypePassphraseEntered);
    appendContainerHeader(tree, kRequirementAnd, satisfied, 1, 0);
    appendLeaf(tree, kTypePassphraseEntered, satisfied, u32Bytes(0));
  } else if (policy == "com.velmo.policy.passphrase-or-biometry") {
    const bool passphrase = holds(kTypePassphraseEntered);
    const bool biometry = holds(kTypeBiometryMatched);
    satisfied = passphrase || biometry;
    // One of two is enough: the count is 2 and k is 1. Both leaves follow, each with its own met
    // flag.
    appendContainerHeader(tree, kRequirementKofN, satisfied, 2, 1);
    appendLeaf(tree, kTypePassphraseEntered, passphrase, u32Bytes(0));
    // The leaf has a fixed 68 bytes of data, left at zero, so this leaf takes 84 bytes and the
    // whole reply 4 + 24 + 20 + 84 = 132.
    const std::uint8_t biometryData[68] = {};
    appendLeaf(tree, kTypeBiometryMatched, biometry, biometryData);
  } else {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  // The verdict comes first and the requirement tree after it, the same layout that
  // verifyConstraint returns.
  appendU32(out, satisfied ? 1 : 0);
  out.insert(out.end(), tree.begin(), tree.end());
  return replyWith(std::move(out));
}

// Serves two commands. For kVerifyConstraint the payload holds the constraint itself; for
// kVerifyConstraintForOperation it holds an ACL and an operation name, and the constraint is the
// ACL's entry under that name.
MethodReply CredentialManagerService::verifyConstraint(const CallContext& ctx, std::uint8_t code,
                                                       std::span<const std::uint8_t> payload) {
  Cursor in(payload);
  Handle handle{};
  std::uint32_t constraintLength = 0, operationLength = 0, maxAge = 0;
  std::span<const std::uint8_t> constraint, operation;
  std::uint8_t preflight = 0;
  if (!in.handle(handle) || !in.u32(constraintLength) || !in.bytes(constraintLength, constraint)) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  // This pair of fields is present in one command only; reading it for the other would shift the
  // fields that follow.
  if (code == kVerifyConstraintForOperation && (!in.u32(operationLength) || !in.bytes(operationLength, operation))) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  if (!in.byte(preflight) || !in.u32(maxAge) || !in.parameters()) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  View view;
  kernel_return_t err = 0;
  if (!viewFor(handle, ctx.client, maxAge, view, err)) return MethodReply::error(err);
  std::span<const std::uint8_t> value = constraint;
  std::optional<DerDict> acl;  // `value` may point into it
  if (code == kVerifyConstraintForOperation) {
    acl = DerDict::decode(constraint);
    if (!acl) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    // The operation name is compared byte for byte with the keys of the ACL.
    auto entry = acl->raw(std::string(operation.begin(), operation.end()));
    if (!entry) {
      // No constraint for the operation: nothing to meet.
      Bytes out;
      // The reply has 24 bytes: the verdict 1 and an And node without children.
      appendU32(out, 1);
      appendContainerHeader(out, kRequirementAnd, true, 0, 0);
      return replyWith(std::move(out));
    }
    value = *entry;
  }
  Bytes tree;
  auto met = evaluateConstraint(value, view, tree);
  if (!met) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  Bytes out;
  appendU32(out, *met ? 1 : 0);
  out.insert(out.end(), tree.begin(), tree.end());
  // The tree grows with the constraint: each unknown key adds a 16-byte leaf, so 254 of them give
  // 24 + 4064 = 4088 bytes and still fit, while 255 do not.
  if (out.size() > kReplyCapacity) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
  return replyWith(std::move(out));
}

// Describes an ACL without judging it against any credentials: the reply maps operation names to
// the numbers of constraintKind. The handle is read as part of the layout but not looked up.
MethodReply CredentialManagerService::parseAcl(std::span<const std::uint8_t> payload) {
  Cursor in(payload);
  Handle handle{};
  std::uint32_t aclLength = 0, operationLength = 0, maxAge = 0;
  std::span<const std::uint8_t> acl, operation;
  if (!in.handle(handle) || !in.u32(aclLength) || !in.bytes(aclLength, acl) || !in.u32(operationLength) ||
      !in.bytes(operationLength, operation) || !in.u32(maxAge) || !in.parameters()) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  auto dict = DerDict::decode(acl);
  if (!dict) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  const std::string op(operation.begin(), operation.end());
  DerDict characteristics;
  for (const auto& [key, value] : dict->entries()) {
    // An empty operation name selects all entries. A name the ACL lacks leaves an empty
    // dictionary, not an error.
    if (!op.empty() && key != op) continue;
    characteristics.setInteger(key, constraintKind(value));
  }
  return replyWith(characteristics.encode());
}

MethodReply CredentialManagerService::credentialProperty(const CredentialSet& set, std::uint32_t type,
                                                         std::uint32_t property, bool ownContext,
                                                         std::size_t capacity) {
  // An entered passphrase never leaves the kernel; an extractable one only
  // to an owner of its context.
  if (property == 200 || (property == 701 && !ownContext)) {
    // Refused before any lookup, so the answer does not tell whether such a credential is present.
    return MethodReply::error(kCredentialManagerNotPermitted);
  }
  auto field = propertyField(type, property);
  if (!field) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  // Records are appended, so with several of one type this finds the one added first.
  auto it = std::find_if(set.begin(), set.end(), [type](const Stored& c) { return credentialType(c.record) == type; });
  if (it == set.end()) return MethodReply::error(KERNEL_RETURN_NOT_FOUND);
  const Bytes& record = it->record;
  std::size_t length = field->length;
  // The field at 36 has its length at 32, so the reply holds the passphrase alone and none of the
  // zero padding after it.
  if (field->variable) length = readU32(record.data() + field->offset - 4);
  if (field->offset + length > record.size()) return MethodReply::error(KERNEL_RETURN_ERROR);
  // A buffer that is too small gives an error, never a shortened value.
  if (length > capacity) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
  return replyWith(Bytes(record.begin() + static_cast<long>(field->offset),
                         record.begin() + static_cast<long>(field->offset + length)));
}

MethodReply CredentialManagerService::command(const CallContext& ctx, const MethodCall& call) {
  const std::span<const std::uint8_t> in = call.input;
  // The size test must come first, since the comparison and the code byte below read from the
  // buffer.
  if (in.size() < kHeaderSize || std::memcmp(in.data(), "DRCS", 4) != 0) {
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  }
  const std::uint8_t code = in[4];
  const std::span<const std::uint8_t> payload = in.subspan(kHeaderSize);
  auto needPayload = [&](std::size_t n) { return payload.size() == n; };
  auto fits = [&](std::size_t n) { return call.outputCapacity >= n; };
  Handle handle{};
  // A shorter payload leaves the handle zero. Cases that use it check the payload size first, and
  // the add family reads it again in parseAddCredential.
  if (payload.size() >= kHandleSize) std::memcpy(handle.data(), payload.data(), kHandleSize);

  // Held until the command returns, so each command sees and changes the contexts, global set,
  // environment and log level as one step. Pointers from owned() and setFor() rely on it.
  std::lock_guard<std::mutex> lock(mu_);
  switch (code) {
    case kCreate: {
      if (!needPayload(0)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      // Checked first: a context the caller cannot learn about would leak.
      if (!fits(kHandleSize + 1)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
      // Only contexts this client made count, so closing or deleting one makes room again.
      if (madeBy(ctx.client) >= kCredentialManagerContextsPerClient) {
        return MethodReply::error(KERNEL_RETURN_NO_MEMORY);
      }
      Handle fresh{};
      // Draws again for the zero handle, which is reserved for \"no context\", and for a handle
      // already in use.
      do {
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
          return MethodReply::error(KERNEL_RETURN_ERROR);
        }
      } while (isZero(fresh) || contexts_.count(fresh) != 0);
      Context context;
      context.maker = ctx.client;
      contexts_.emplace(fresh, std::move(context));
      Bytes out(fresh.begin(), fresh.end());
      out.push_back(logLevel_);
      // Clears the local copy; the reply and the map key still hold the handle.
      secureWipe(fresh.data(), fresh.size());
      return replyWith(std::move(out));
    }
    case kDelete: {
      if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      // An importer passes this test too, so it can delete the context for its maker and everyone
      // else.
      if (owned(handle, ctx.client) == nullptr) return MethodReply::error(kCredentialManagerNoContext);
      contexts_.erase(handle);
      return {};
    }
    case kImport: {
      if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      // Five bytes: the u32 that tells whether the context exists, and the log level.
      if (!fits(5)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
      // Searches the map directly, not through owned(), because the importer has no claim yet:
      // knowing the handle is what lets it in. An unknown handle is answered with 0, not with an
      // error.
      auto it = contexts_.find(handle);
      bool exists = it != contexts_.end();
      // The importer may use it from now on; it lives as long as its maker.
      if (exists && it->second.maker != ctx.client) it->second.importers.insert(ctx.client);
      Bytes out;
      appendU32(out, exists ? 1 : 0);
      out.push_back(logLevel_);
      return replyWith(std::move(out));
    }
    case kGetExternalForm: {
      if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      if (owned(handle, ctx.client) == nullptr) return MethodReply::error(kCredentialManagerNoContext);
      // Success without output confirms that the client may use the handle.
      return {};
    }
    case kContainsType:
    case kContainsPassphrase: {
      if (!needPayload(kScopedPayloadSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      if (!fits(4)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
      // A credential type for kContainsType, a passphrase purpose for kContainsPassphrase.
      const std::uint32_t value = readU32(payload.data() + 16);
      bool found = false;
      if (code == kContainsType) {
        // What the context itself holds; the selector (bytes 20..23)
        // is not used by this service.
        Context* context = owned(handle, ctx.client);
        if (context == nullptr) return MethodReply::error(kCredentialManagerNoContext);
        found = std::any_of(context->credentials.begin(), context->credentials.end(),
                            [value](const Stored& c) { return credentialType(c.record) == value; });
      } else {
        kernel_return_t err = 0;
        CredentialSet* set = setFor(handle, readU32(payload.data() + 20), ctx.client, err);
        if (set == nullptr) return MethodReply::error(err);
        found = std::any_of(set->begin(), set->end(), [value](const Stored& c) {
          return credentialType(c.record) == kTypePassphraseEntered && passphrasePurpose(c.record) == value;
        });
      }
      Bytes out;
      appendU32(out, found ? 1 : 0);
      return replyWith(std::move(out));
    }
    case kAdd:
    case kRemoveByValue:
    case kReplacePassphrase: {
      Bytes credential;
      std::uint32_t scope = 0;
      // The three commands share one payload layout, and this call fills in the handle, the record
      // and the scope together.
      if (!parseAddCredential(payload, handle, credential, scope)) {
        return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      }
      // Purpose is a field of entered passphrases alone, so passphrasePurpose below depends on
      // this test.
      if (code == kReplacePassphrase && credentialType(credential) != kTypePassphraseEntered) {
        return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      }
      kernel_return_t err = 0;
      CredentialSet* set = setFor(handle, scope, ctx.client, err);
      if (set == nullptr) return MethodReply::error(err);
      if (code == kRemoveByValue) {
        // Removes every equal record and succeeds even if there was none.
        std::erase_if(*set, [&](const Stored& c) { return sameCredential(c.record, credential); });
        return {};
      }
      if (code == kReplacePassphrase) {
        const std::uint32_t purpose = passphrasePurpose(credential);
        // Dropping all passphrases of this purpose before adding leaves exactly one, whereas kAdd
        // lets several stand side by side.
        std::erase_if(*set, [purpose](const Stored& c) {
          return credentialType(c.record) == kTypePassphraseEntered && passphrasePurpose(c.record) == purpose;
        });
      }
      // Checked after the removal, so a replacement works in a full set: 1000 records become 999,
      // then 1000 again. If nothing was removed, the command fails and the set is unchanged.
      if (set->size() >= kMaxCredentialsPerSet) return MethodReply::error(KERNEL_RETURN_NO_MEMORY);
      // The time is what View::any measures the age of a global credential from.
      set->push_back(Stored{std::move(credential), Clock::now()});
      return {};
    }
    case kRemoveByTypeAndScope:
    case kRemovePassphrase: {
      if (!needPayload(kScopedPayloadSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      const std::uint32_t value = readU32(payload.data() + 16);
      kernel_return_t err = 0;
      CredentialSet* set = setFor(handle, readU32(payload.data() + 20), ctx.client, err);
      if (set == nullptr) return MethodReply::error(err);
      if (code == kRemoveByTypeAndScope) {
        // Takes out all records of the type, within the chosen set; finding none is still a
        // success.
        std::erase_if(*set, [value](const Stored& c) { return credentialType(c.record) == value; });
      } else {
        std::erase_if(*set, [value](const Stored& c) {
          return credentialType(c.record) == kTypePassphraseEntered && passphrasePurpose(c.record) == value;
        });
      }
      return {};
    }
    case kVerifyPolicy:
      // Asked for up front, although the verdict and tree of a policy are far shorter than 4096
      // bytes.
      if (!fits(kReplyCapacity)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
      return verifyPolicy(ctx, payload);
    case kVerifyConstraint:
    case kVerifyConstraintForOperation:
      if (!fits(kReplyCapacity)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
      return verifyConstraint(ctx, code, payload);
    case kParseAcl: return parseAcl(payload);
    case kSetEnvironment: {
      if (payload.size() < 4 || payload.size() > 4 + kMaxEnvironmentData) {
        return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      }
      const std::uint32_t variable = readU32(payload.data());
      // A payload with just the variable's number removes it, so a stored value has 1 to 64 bytes
      // and is never empty.
      if (payload.size() == 4) {
        environment_.erase(variable);
        return {};
      }
      // The limit concerns new variables; one that exists can still be overwritten when all 64
      // places are taken.
      if (environment_.count(variable) == 0 && environment_.size() >= kMaxEnvironmentVariables) {
        return MethodReply::error(KERNEL_RETURN_NO_MEMORY);
      }
      environment_[variable] = Bytes(payload.begin() + 4, payload.end());
      return {};
    }
    case kGetEnvironment: {
      if (!needPayload(4)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      auto it = environment_.find(readU32(payload.data()));
      // An unset variable gives success with no output, which cannot be mistaken for a stored
      // value, as those are never empty.
      if (it == environment_.end()) return {};
      return replyWith(it->second);
    }
    case kKernelControl: {
      if (payload.size() < 4 || payload.size() > 4 + kMaxControlData) {
        return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      }
      const std::uint32_t control = readU32(payload.data());
      const auto data = payload.subspan(4);
      switch (control) {
        case kControlGetLogLevel:
          if (!data.empty()) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
          return replyWith(Bytes{logLevel_});
        case kControlSetLogLevel:
          if (data.size() != 1) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
          // One level for the whole service: later kCreate and kImport replies to any client
          // report it.
          logLevel_ = data[0];
          return {};
        case kControlOwnedContexts:
          if (!data.empty()) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
          return replyWith(u32Bytes(static_cast<std::uint32_t>(madeBy(ctx.client))));
        default: return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      }
    }
    case kGlobalProperty: {
      if (!needPayload(8)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      // With ownContext false, an extractable passphrase in the global set is never given out.
      return credentialProperty(global_, readU32(payload.data()), readU32(payload.data() + 4), false,
                                call.outputCapacity);
    }
    case kContextProperty: {
      if (!needPayload(kScopedPayloadSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      Context* context = owned(handle, ctx.client);
      if (context == nullptr) return MethodReply::error(kCredentialManagerNoContext);
      // The client has just been found to own this context, so property 701 is allowed here.
      return credentialProperty(context->credentials, readU32(payload.data() + 16), readU32(payload.data() + 20), true,
                                call.outputCapacity);
    }
    case kAuthMethod: {
      if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      Context* context = owned(handle, ctx.client);
      if (context == nullptr) return MethodReply::error(kCredentialManagerNoContext);
      // One bit per credential type the context holds.
      std::uint32_t methods = 0;
      // Stored types run from 1 to 13, so each gets a bit of its own. A context with types 2 and 3
      // gives 4 + 8 = 12, and several records of one type set the same bit.
      for (const auto& c : context->credentials) methods |= 1u << (credentialType(c.record) & 31);
      return replyWith(u32Bytes(methods));
    }
    case kDoubleClickNotify:
    case kPing:
      if (!needPayload(0)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
      return {};
    default: return MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
  }
}

}  // namespace velmo::kernel::sim

namespace velmo::sim {
namespace {

// Asks each live service in turn and stops at the first yes. The size is checked before the fixed
// 16-byte span is formed. Locks are taken in the order liveMutex(), then the service's mu_; code
// that holds mu_ must not take the list lock, or the two could block each other.
template <class Fn>
bool anyLiveService(std::span<const std::uint8_t> handle, Fn fn) {
  if (handle.size() != kCredentialHandleSize) return false;
  std::span<const std::uint8_t, 16> fixed(handle.data(), 16);
  std::lock_guard<std::mutex> lock(velmo::kernel::sim::liveMutex());
  for (const auto* service : velmo::kernel::sim::liveServices()) {
    if (fn(*service, fixed)) return true;
  }
  return false;
}

}  // namespace

// False covers a handle of the wrong size, an unknown context and one without the type alike; the
// caller cannot tell them apart.
bool credentialContextHasCredential(std::span<const std::uint8_t> handle, std::uint32_t credentialType) {
  return anyLiveService(
      handle, [credentialType](const auto& service, auto h) { return service.hasCredential(h, credentialType); });
}

// Global credentials do not help here, however recent, because the service's query looks at the
// context's own set alone.
bool credentialContextSatisfiesConstraint(std::span<const std::uint8_t> handle,
                                          std::span<const std::uint8_t> constraint) {
  return anyLiveService(
      handle, [constraint](const auto& service, auto h) { return service.satisfiesConstraint(h, constraint); });
}

// True from creation until the context is deleted, its maker closes or its service is destroyed.
bool credentialContextExists(std::span<const std::uint8_t> handle) {
  return anyLiveService(handle, [](const auto& service, auto h) { return service.hasContext(h); });
}

}  // namespace velmo::sim

VELMO_SIM_SERVICE("VelmoCredentialManager", velmo::kernel::sim::CredentialManagerService);
