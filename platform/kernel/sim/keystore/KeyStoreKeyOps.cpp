// Key operations of the simulated key store.
//
// Reference-key blob (what "oc" hands out, a DER dictionary):
//   "rk"  metadata: {"bc" class bits, "kid" 16-byte id, "kt" key type,
//                    "kv" version (1), "pub" public key}
//         "pub" is 32 bytes (x, even y) for type 4, 65 bytes uncompressed for 5 and 6;
//         type 0 is a 32-byte AES-256 key and has no "pub".
//   "ed"  the creator's external data (a DER SET, e.g. {"acl": constraints}), if any
//   "wk"  the private scalar (or the AES key) sealed with AES-256-GCM under the root's master key;
//         AAD = "velmo.keystore.refkey.v1" || u32be(len rk) || rk || u32be(len ed) || ed
//         over the exact DER items, so metadata and access control cannot be swapped.
// A blob that fails any check is refused with kBlobRefused; an erased one with kKeyErased.
//
// Access control: "ed"."acl" is a dictionary keyed by operation name ("osgn",
// "ock", "oect", "oa", "odel"). No entry: allowed. BOOLEAN true: allowed; false:
// kNotPermitted. Any other value asks for a credential (an entered passphrase
// in the credential manager's context): without a credential context ("acmh")
// the answer is kNeedsCredential, with one that lacks it kContextLacksCredential.
//
// Data under a key ("oe"/"od", "ow"/"ouw", "ocwe"): a dictionary
//   {"iv" 12 bytes, "pd" ciphertext, "tag" 16 bytes}   type 0: AES-256-GCM under the key
//   {"pd" E || C || T}                               EC keys: ECIES (below) to the key itself
// with AAD (type 0) or shared info (EC) "velmo.keystore.<oe|ow>.v1" || kid, so
// neither form opens under another key or as the other operation. "od" and
// "ouw" take that dictionary (or any holding its entries, such as a
// create-and-encrypt result) as "d" and answer the plaintext as an OCTET STRING.
// "oece" encrypts "d" to the P-256 point "pub" with ECIES, "oecd" opens ECIES
// data addressed to the key (both with "si"/"si2"); replies are OCTET STRINGs.
// "oskc" and "orwk" answer the key's blob sealed anew (new class bits for
// "oskc"); the key keeps its id, so the old blob stays usable until erased.
//
// Attestation (reply of "oa", "osa", "oga", "oska", "oskc2"):
//   SEQUENCE { tbs, OCTET STRING signature }
//   tbs = DER dictionary {"o" operation (UTF8), "kt" attested type, "bc" attested
//         class bits (0 for system keys), "pub" attested point (65 bytes),
//         "kid" (reference keys) or "skt"/"skg" (system keys), "salt" nonce (when given)}
//   signature = X9.62 DER ECDSA with SHA-256 over the tbs bytes, by the attesting key.
#include "kernel/sim/KeyStoreOps.h"
#include "kernel/sim/credman/CredentialStore.h"
#include "kernel/sim/keystore/KeyStoreState.h"

#include <cstring>
#include <map>
#include <mutex>

#include <openssl/crypto.h>

#include <openssl/x509.h>

namespace velmo::kernel::sim::keystore {
namespace {

using Result = KeyStoreResult;
constexpr std::size_t kKidSize = 16;
constexpr std::size_t kSecretSize = 32;
constexpr std::int64_t kTypeSymmetric = 0;
constexpr std::int64_t kTypeP256 = 4;
constexpr std::int64_t kTypeP256Pka = 5;
constexpr std::int64_t kTypeAttestation = 6;

struct RefKey {
  std::int64_t type = 0;
  std::int64_t classBits = 0;
  Bytes kid;
  Bytes point;  // always 65 bytes
  std::optional<DerDict> externalData;
  crypto::Pkey key;  // EC keys
  Bytes secret;      // type 0
  Bytes metadata;    // the "rk" item
};

void appendLengthPrefixed(Bytes& out, ByteView item) {
  const auto n = static_cast<std::uint32_t>(item.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), item.begin(), item.end());
}

Bytes blobAad(ByteView metadata, ByteView externalData) {
  const std::string label = "velmo.keystore.refkey.v1";
  Bytes aad(label.begin(), label.end());
  appendLengthPrefixed(aad, metadata);
  appendLengthPrefixed(aad, externalData);
  return aad;
}

std::shared_ptr<KeyStoreState> stateOf(const KeyStoreRequest& req) {
  return KeyStoreState::forDir(req.environment.stateDir);
}

// Keys whose blobs passed every check, by root and exact blob bytes, so a
// key in steady use is not unsealed and rebuilt on every request. Erasure is
// still checked on every use.
struct OpenedKey {
  std::int64_t type = 0, classBits = 0;
  Bytes kid, point;
  std::optional<DerDict> externalData;
  EVP_PKEY* key = nullptr;  // one reference owned by the cache; null for type 0
  Bytes secret, metadata;
};
class OpenedKeys {
 public:
  ~OpenedKeys() { clear(); }
  bool find(const std::string& id, RefKey& out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return false;
    if (it->second.key != nullptr && EVP_PKEY_up_ref(it->second.key) != 1) return false;
    out.type = it->second.type;
    out.classBits = it->second.classBits;
    out.kid = it->second.kid;
    out.point = it->second.point;
    out.externalData = it->second.externalData;
    out.key.reset(it->second.key);
    out.secret = it->second.secret;
    out.metadata = it->second.metadata;
    return true;
  }
  void add(const std::string& id, const RefKey& key) {
    if (key.key && EVP_PKEY_up_ref(key.key.get()) != 1) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.size() >= kMaxKeys) clearLocked();
    auto& slot = keys_[id];
    if (slot.key != nullptr) EVP_PKEY_free(slot.key);
    slot = OpenedKey{key.type,         key.classBits, key.kid,    key.point,
                     key.externalData, key.key.get(), key.secret, key.metadata};
  }
  void remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return;
    EVP_PKEY_free(it->second.key);
    keys_.erase(it);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    clearLocked();
  }

 private:
  static constexpr std::size_t kMaxKeys = 256;
  void clearLocked() {
    for (auto& [id, k] : keys_) EVP_PKEY_free(k.key);
    keys_.clear();
  }
  std::mutex mu_;
  std::map<std::string, OpenedKey> keys_;
};
OpenedKeys& openedKeys() {
  static OpenedKeys keys;
  return keys;
}

kernel_return_t openBlobUncached(KeyStoreState& state, ByteView blobItem, RefKey& out);

std::string cacheId(const KeyStoreState& state, ByteView blobItem) {
  std::string id = state.directory().string();
  id.push_back('\0');
  id.append(reinterpret_cast<const char*>(blobItem.data()), blobItem.size());
  return id;
}

// Parses and authenticates a blob item; on success `out` holds the usable key.
kernel_return_t openBlob(KeyStoreState& state, ByteView blobItem, RefKey& out) {
  std::string id = cacheId(state, blobItem);
  if (openedKeys().find(id, out)) {
    bool erased = false;
    if (auto rc = state.isErased(out.kid, erased); rc != KERNEL_RETURN_SUCCESS) return rc;
    return erased ? code::kKeyErased : KERNEL_RETURN_SUCCESS;
  }
  auto rc = openBlobUncached(state, blobItem, out);
  if (rc == KERNEL_RETURN_SUCCESS) openedKeys().add(id, out);
  OPENSSL_cleanse(id.data(), id.size());
  return rc;
}

kernel_return_t openBlobUncached(KeyStoreState& state, ByteView blobItem, RefKey& out) {
  auto blob = DerDict::decode(blobItem);
  if (!blob) return code::kBlobRefused;
  auto metaItem = blob->raw("rk");
  auto meta = blob->dict("rk");
  auto sealed = blob->data("wk");
  if (!metaItem || !meta || !sealed) return code::kBlobRefused;
  ByteView edItem;
  if (blob->has("ed")) {
    if (blob->tag("ed") != der::kSet) return code::kBlobRefused;
    edItem = *blob->raw("ed");
    out.externalData = blob->dict("ed");
  }
  auto type = meta->integer("kt");
  auto classBits = meta->integer("bc");
  auto kid = meta->data("kid");
  auto pub = meta->data("pub");
  if (!type || !classBits || !kid || kid->size() != kKidSize) return code::kBlobRefused;
  if (*type == kTypeSymmetric) {
    if (pub) return code::kBlobRefused;
    Bytes master;
    if (auto rc = state.masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
    auto secret = crypto::aeadOpen(master, blobAad(*metaItem, edItem), *sealed);
    if (!secret || secret->size() != kSecretSize) return code::kBlobRefused;
    bool erased = false;
    if (auto rc = state.isErased(*kid, erased); rc != KERNEL_RETURN_SUCCESS) return rc;
    if (erased) return code::kKeyErased;
    out.secret = std::move(*secret);
    out.type = *type;
    out.classBits = *classBits;
    out.kid = Bytes(kid->begin(), kid->end());
    out.metadata = toBytes(*metaItem);
    return KERNEL_RETURN_SUCCESS;
  }
  if (!pub) return code::kBlobRefused;
  // The sealing authenticates "pub", so the point is taken as it stands:
  // the compact form is 02 || x (even y), the others the 65-byte point.
  Bytes encodedPoint;
  if (*type == kTypeP256 && pub->size() == crypto::kCompactSize) {
    encodedPoint.push_back(0x02);
    encodedPoint.insert(encodedPoint.end(), pub->begin(), pub->end());
  } else if ((*type == kTypeP256Pka || *type == kTypeAttestation) && pub->size() == crypto::kPointSize) {
    encodedPoint = Bytes(pub->begin(), pub->end());
  } else {
    return code::kBlobRefused;
  }

  Bytes master;
  if (auto rc = state.masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
  auto scalar = crypto::aeadOpen(master, blobAad(*metaItem, edItem), *sealed);
  if (!scalar) return code::kBlobRefused;  // foreign root or tampered
  bool erased = false;
  if (auto rc = state.isErased(*kid, erased); rc != KERNEL_RETURN_SUCCESS) return rc;
  if (erased) return code::kKeyErased;
  out.key = crypto::keyPair(*scalar, encodedPoint);
  if (!out.key) return code::kBlobRefused;
  out.point = *type == kTypeP256 ? crypto::publicPoint(out.key.get()) : std::move(encodedPoint);
  if (out.point.size() != crypto::kPointSize) return code::kBlobRefused;
  out.type = *type;
  out.classBits = *classBits;
  out.kid = Bytes(kid->begin(), kid->end());
  out.metadata = toBytes(*metaItem);
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t openRequestKey(const KeyStoreRequest& req, KeyStoreState& state, RefKey& out) {
  auto item = req.request.raw("rk");
  if (!item || req.request.tag("rk") != der::kSet) return code::kBadArgument;
  return openBlob(state, *item, out);
}

// Whether the credential context named by its external form meets the
// constraint; the credential manager of this process judges it.
bool contextSatisfies(ByteView contextHandle, ByteView constraint) {
  return velmo::sim::credentialContextSatisfiesConstraint(contextHandle, constraint);
}

kernel_return_t checkAccess(const RefKey& key, const std::string& operation, const DerDict& request) {
  if (!key.externalData || !key.externalData->has("acl")) return KERNEL_RETURN_SUCCESS;
  auto acl = key.externalData->dict("acl");
  if (!acl) return code::kNotPermitted;  // unreadable constraints never grant anything
  if (!acl->has(operation)) return KERNEL_RETURN_SUCCESS;
  if (acl->tag(operation) == der::kBoolean) {
    auto allowed = acl->boolean(operation);
    return allowed && *allowed ? KERNEL_RETURN_SUCCESS : code::kNotPermitted;
  }
  auto context = request.data("acmh");
  if (!context) return code::kNeedsCredential;
  return contextSatisfies(*context, *acl->raw(operation)) ? KERNEL_RETURN_SUCCESS : code::kContextLacksCredential;
}

ByteView optionalData(const DerDict& d, const char* key) {
  auto v = d.data(key);
  return v ? *v : ByteView{};
}

Bytes octetString(ByteView content) { return der::encode(der::kOctetString, content); }

// ---- creation ----

// The blob of a key: its metadata, external data and sealed key material.
kernel_return_t sealBlob(KeyStoreState& state, ByteView metaItem, ByteView edItem, ByteView material, DerDict& blob) {
  Bytes master;
  if (auto rc = state.masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
  Bytes sealed = crypto::aeadSeal(master, blobAad(metaItem, edItem), material);
  if (sealed.empty()) return code::kInternal;
  blob = DerDict();
  blob.setRaw("rk", metaItem);
  if (!edItem.empty()) blob.setRaw("ed", edItem);
  blob.setData("wk", sealed);
  return KERNEL_RETURN_SUCCESS;
}

// A new key from the request's "kt", "bc" and "ed": its blob, and the key itself in `made`.
kernel_return_t makeKey(const KeyStoreRequest& req, KeyStoreState& state, DerDict& blob, RefKey& made) {
  auto type = req.request.integer("kt");
  auto classBits = req.request.integer("bc");
  if (!type || !classBits || *classBits < 0 || *classBits > 0xFFFFFFFFll) return code::kBadArgument;
  if (*type != kTypeSymmetric && *type != kTypeP256 && *type != kTypeP256Pka && *type != kTypeAttestation)
    return code::kUnsupportedKey;
  ByteView edItem;
  if (req.request.has("ed")) {
    if (req.request.tag("ed") != der::kSet) return code::kBadArgument;
    edItem = *req.request.raw("ed");
    made.externalData = req.request.dict("ed");
  }
  Bytes kid = crypto::randomBytes(kKidSize);
  if (kid.empty()) return code::kInternal;
  DerDict meta;
  meta.setInteger("kt", *type);
  meta.setInteger("bc", *classBits);
  meta.setInteger("kv", 1);
  meta.setData("kid", kid);
  Bytes material;
  if (*type == kTypeSymmetric) {
    made.secret = crypto::randomBytes(kSecretSize);
    if (made.secret.empty()) return code::kInternal;
    material = made.secret;
  } else {
    made.key = crypto::generateP256(*type == kTypeP256);
    if (!made.key) return code::kInternal;
    made.point = crypto::publicPoint(made.key.get());
    material = crypto::privateScalar(made.key.get());
    if (made.point.size() != crypto::kPointSize || material.empty()) return code::kInternal;
    if (*type == kTypeP256)
      meta.setData("pub", ByteView(made.point).subspan(1, crypto::kCompactSize));
    else
      meta.setData("pub", made.point);
  }
  made.metadata = meta.encode();
  made.type = *type;
  made.classBits = *classBits;
  made.kid = std::move(kid);
  return sealBlob(state, made.metadata, edItem, material, blob);
}

Result create(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  DerDict blob;
  RefKey made;
  if (auto rc = makeKey(req, *state, blob, made); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return Result::dict(blob);
}

// ---- operations on an existing key ----

Result sign(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "osgn", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!key.key) return Result::error(code::kUnsupportedKey);
  auto digest = req.request.data("d");
  if (!digest || digest->empty()) return Result::error(code::kBadArgument);
  Bytes sig = crypto::ecdsaSignDigest(key.key.get(), *digest);
  if (sig.empty()) return Result::error(code::kInternal);
  return Result::bytes(octetString(sig));
}

Result computeSharedSecret(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "ock", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!key.key) return Result::error(code::kUnsupportedKey);
  auto pub = req.request.data("pub");
  if (!pub) return Result::error(code::kBadArgument);
  crypto::Pkey peer = crypto::publicKey(*pub);  // checks that the point is on the curve
  if (!peer) return Result::error(code::kBadPeerKey);
  Bytes secret = crypto::ecdh(key.key.get(), peer.get());
  if (secret.empty()) return Result::error(code::kInternal);
  return Result::bytes(octetString(secret));
}

// The recipient's P-256 key from its DER certificate.
crypto::Pkey certificateKey(ByteView certificate) {
  const unsigned char* p = certificate.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  if (cert == nullptr) return nullptr;
  crypto::Pkey result;
  if (p == certificate.data() + certificate.size()) {
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    char group[64] = {0};
    std::size_t len = 0;
    if (pkey != nullptr && EVP_PKEY_is_a(pkey, "EC") &&
        EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &len) == 1 &&
        std::strcmp(group, "prime256v1") == 0)
      result = crypto::publicKey(crypto::publicPoint(pkey));
  }
  X509_free(cert);
  return result;
}

Result recrypt(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "oect", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!key.key) return Result::error(code::kUnsupportedKey);
  auto certificate = req.request.data("pub");
  auto data = req.request.data("d");
  if (!certificate || !data) return Result::error(code::kBadArgument);
  crypto::Pkey recipient = certificateKey(*certificate);
  if (!recipient) return Result::error(code::kBadPeerKey);
  auto plain =
      crypto::eciesDecrypt(key.key.get(), *data, optionalData(req.request, "si"), optionalData(req.request, "si2"));
  if (!plain) return Result::error(code::kDecryptFailed);
  Bytes out = crypto::eciesEncrypt(recipient.get(), *plain, optionalData(req.request, "tsi"),
                                   optionalData(req.request, "tsi2"));
  if (out.empty()) return Result::error(code::kInternal);
  return Result::bytes(std::move(out));
}

Result erase(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "odel", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = state->markErased(key.kid); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  openedKeys().remove(cacheId(*state, *req.request.raw("rk")));
  return Result::ok();
}

Result verifyKey(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  return Result::error(openRequestKey(req, *state, key));
}

// ---- attestation ----

Result attestation(EVP_PKEY* attester, const std::string& operation, DerDict tbs, const DerDict& request) {
  tbs.setString("o", operation);
  if (auto nonce = request.data("salt")) tbs.setData("salt", *nonce);
  Bytes body = tbs.encode();
  Bytes sig = crypto::ecdsaSignSha256(attester, body);
  if (sig.empty()) return Result::error(code::kInternal);
  Bytes sigItem = octetString(sig);
  body.insert(body.end(), sigItem.begin(), sigItem.end());
  return Result::bytes(der::encode(der::kSequence, body));
}

DerDict describeRefKey(const RefKey& key) {
  DerDict d;
  d.setInteger("kt", key.type);
  d.setInteger("bc", key.classBits);
  d.setData("kid", key.kid);
  d.setData("pub", key.point);
  return d;
}

DerDict describeSystemKey(std::int64_t skt, std::int64_t skg, const SystemKey& key) {
  DerDict d;
  d.setInteger("kt", kTypeAttestation);
  d.setInteger("bc", 0);
  d.setInteger("skt", skt);
  d.setInteger("skg", skg);
  d.setData("pub", key.point);
  return d;
}

Result attestWith(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey attesting;
  if (auto rc = openRequestKey(req, *state, attesting); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(attesting, "oa", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!attesting.key) return Result::error(code::kUnsupportedKey);
  auto inner = req.request.dict("d");
  if (!inner || inner->tag("rk") != der::kSet) return Result::error(code::kBadArgument);
  RefKey attested;
  if (auto rc = openBlob(*state, *inner->raw("rk"), attested); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return attestation(attesting.key.get(), "oa", describeRefKey(attested), req.request);
}

Result attestBySystemKey(const KeyStoreRequest& req, std::int64_t skt, std::int64_t skg) {
  auto state = stateOf(req);
  RefKey attested;
  if (auto rc = openRequestKey(req, *state, attested); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  SystemKey attester;
  if (auto rc = state->systemKey(skt, skg, attester); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return attestation(attester.key.get(), req.operation, describeRefKey(attested), req.request);
}

Result attestBySik(const KeyStoreRequest& req) { return attestBySystemKey(req, 1, 1); }
Result attestByGid(const KeyStoreRequest& req) { return attestBySystemKey(req, 3, 1); }

Result attestRefKeyBySystemKey(const KeyStoreRequest& req) {
  auto skt = req.request.integer("skt");
  auto skg = req.request.integer("skg");
  if (!skt || !skg) return Result::error(code::kBadArgument);
  return attestBySystemKey(req, *skt, *skg);
}

// A system key attested by the SIK.
Result attestSystemKey(const KeyStoreRequest& req) {
  auto skt = req.request.integer("skt");
  auto skg = req.request.integer("skg");
  if (!skt || !skg) return Result::error(code::kBadArgument);
  auto state = stateOf(req);
  SystemKey attested, sik;
  if (auto rc = state->systemKey(*skt, *skg, attested); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = state->systemKey(1, 1, sik); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return attestation(sik.key.get(), "oskc2", describeSystemKey(*skt, *skg, attested), req.request);
}

// ---- system keys ----

Result systemKeyPublic(const KeyStoreRequest& req) {
  auto skt = req.request.integer("skt");
  auto skg = req.request.integer("skg");
  if (!skt || !skg) return Result::error(code::kBadArgument);
  SystemKey key;
  if (auto rc = stateOf(req)->systemKey(*skt, *skg, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return Result::bytes(key.point);
}

// Lifetime of the user identity key (skt 2): sko 1 makes a new candidate, 2 commits it.
Result systemKeyLifetime(const KeyStoreRequest& req) {
  auto skt = req.request.integer("skt");
  auto sko = req.request.integer("sko");
  if (!skt || !sko || *skt != 2) return Result::error(code::kBadArgument);
  auto state = stateOf(req);
  if (*sko == 1) return Result::error(state->bumpUserIdentityKey());
  if (*sko == 2) return Result::error(state->commitUserIdentityKey());
  return Result::error(code::kBadArgument);
}

// ---- data under a key ----

Bytes dataLabel(const char* operation, const RefKey& key) {
  std::string label = std::string("velmo.keystore.") + operation + ".v1";
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), key.kid.begin(), key.kid.end());
  return out;
}

// Seals plaintext for the key itself (see the top of this file).
kernel_return_t sealForKey(const RefKey& key, const char* operation, ByteView plaintext, DerDict& out) {
  const Bytes label = dataLabel(operation, key);
  out = DerDict();
  if (key.type == kTypeSymmetric) {
    Bytes sealed = crypto::aeadSeal(key.secret, label, plaintext);
    if (sealed.size() < 12 + 16) return code::kInternal;
    ByteView v(sealed);
    out.setData("iv", v.first(12));
    out.setData("pd", v.subspan(12, v.size() - 12 - 16));
    out.setData("tag", v.last(16));
    return KERNEL_RETURN_SUCCESS;
  }
  if (!key.key) return code::kUnsupportedKey;
  Bytes sealed = crypto::eciesEncrypt(key.key.get(), plaintext, label, {});
  if (sealed.empty()) return code::kInternal;
  out.setData("pd", sealed);
  return KERNEL_RETURN_SUCCESS;
}

// Opens what sealForKey made; kDecryptFailed for anything altered or foreign.
kernel_return_t openForKey(const RefKey& key, const char* operation, const DerDict& in, Bytes& plaintext) {
  const Bytes label = dataLabel(operation, key);
  auto pd = in.data("pd");
  if (!pd) return code::kBadArgument;
  std::optional<Bytes> plain;
  if (key.type == kTypeSymmetric) {
    auto iv = in.data("iv");
    auto tag = in.data("tag");
    if (!iv || !tag) return code::kBadArgument;
    if (iv->size() != 12 || tag->size() != 16) return code::kDecryptFailed;
    Bytes sealed(iv->begin(), iv->end());
    sealed.insert(sealed.end(), pd->begin(), pd->end());
    sealed.insert(sealed.end(), tag->begin(), tag->end());
    plain = crypto::aeadOpen(key.secret, label, sealed);
  } else if (key.key) {
    plain = crypto::eciesDecrypt(key.key.get(), *pd, label, {});
  } else {
    return code::kUnsupportedKey;
  }
  if (!plain) return code::kDecryptFailed;
  plaintext = std::move(*plain);
  return KERNEL_RETURN_SUCCESS;
}

Result sealOperation(const KeyStoreRequest& req, const char* operation, const char* label) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, operation, req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  auto data = req.request.data("d");
  if (!data) return Result::error(code::kBadArgument);
  DerDict out;
  if (auto rc = sealForKey(key, label, *data, out); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return Result::dict(out);
}

Result openOperation(const KeyStoreRequest& req, const char* operation, const char* label) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, operation, req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  auto in = req.request.dict("d");
  if (!in) return Result::error(code::kBadArgument);
  Bytes plain;
  if (auto rc = openForKey(key, label, *in, plain); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return Result::bytes(octetString(plain));
}

Result encrypt(const KeyStoreRequest& req) { return sealOperation(req, "oe", "oe"); }
Result decrypt(const KeyStoreRequest& req) { return openOperation(req, "od", "oe"); }
Result wrap(const KeyStoreRequest& req) { return sealOperation(req, "ow", "ow"); }
Result unwrap(const KeyStoreRequest& req) { return openOperation(req, "ouw", "ow"); }

// A new key and "d" encrypted under it, in one reply: the blob's entries and
// the encryption's ("iv", "pd", "tag").
Result createWithData(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  auto data = req.request.data("d");
  if (!data) return Result::error(code::kBadArgument);
  DerDict blob;
  RefKey made;
  if (auto rc = makeKey(req, *state, blob, made); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  DerDict sealed;
  if (auto rc = sealForKey(made, "oe", *data, sealed); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  for (const auto& [name, item] : sealed.entries()) blob.setRaw(name, item);
  return Result::dict(blob);
}

Result eciesEncryptTo(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "oece", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!key.key) return Result::error(code::kUnsupportedKey);
  auto pub = req.request.data("pub");
  auto data = req.request.data("d");
  if (!pub || !data) return Result::error(code::kBadArgument);
  crypto::Pkey recipient =
      pub->size() == crypto::kCompactSize ? crypto::publicKey(crypto::expandCompact(*pub)) : crypto::publicKey(*pub);
  if (!recipient) return Result::error(code::kBadPeerKey);
  Bytes out =
      crypto::eciesEncrypt(recipient.get(), *data, optionalData(req.request, "si"), optionalData(req.request, "si2"));
  if (out.empty()) return Result::error(code::kInternal);
  return Result::bytes(octetString(out));
}

Result eciesDecryptFor(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "oecd", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!key.key) return Result::error(code::kUnsupportedKey);
  auto data = req.request.data("d");
  if (!data) return Result::error(code::kBadArgument);
  auto plain =
      crypto::eciesDecrypt(key.key.get(), *data, optionalData(req.request, "si"), optionalData(req.request, "si2"));
  if (!plain) return Result::error(code::kDecryptFailed);
  return Result::bytes(octetString(*plain));
}

// The key's material, sealed anew under `metadata` and its external data.
Result reseal(const KeyStoreRequest& req, KeyStoreState& state, const RefKey& key, ByteView metadata) {
  ByteView edItem;
  auto blob = DerDict::decode(*req.request.raw("rk"));
  if (blob && blob->has("ed")) edItem = *blob->raw("ed");
  Bytes material = key.type == kTypeSymmetric ? key.secret : crypto::privateScalar(key.key.get());
  if (material.empty()) return Result::error(code::kInternal);
  DerDict fresh;
  if (auto rc = sealBlob(state, metadata, edItem, material, fresh); rc != KERNEL_RETURN_SUCCESS)
    return Result::error(rc);
  return Result::dict(fresh);
}

Result changeClass(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "oskc", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  auto classBits = req.request.integer("bc");
  if (!classBits || *classBits < 0 || *classBits > 0xFFFFFFFFll) return Result::error(code::kBadArgument);
  auto meta = DerDict::decode(key.metadata);
  if (!meta) return Result::error(code::kInternal);
  meta->setInteger("bc", *classBits);
  return reseal(req, *state, key, meta->encode());
}

Result rewrap(const KeyStoreRequest& req) {
  auto state = stateOf(req);
  RefKey key;
  if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = checkAccess(key, "orwk", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (!req.request.integer("dbh")) return Result::error(code::kBadArgument);
  return reseal(req, *state, key, key.metadata);
}

// ---- system-key reports ----

// "osc": the SIK's certificate, an attestation of it by the GID key.
Result systemKeyCertificate(const KeyStoreRequest& req) {
  if (req.keybag != -1) return Result::error(code::kBadArgument);
  auto state = stateOf(req);
  SystemKey sik, gid;
  if (auto rc = state->systemKey(1, 1, sik); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = state->systemKey(3, 1, gid); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  return attestation(gid.key.get(), "osc", describeSystemKey(1, 1, sik), req.request);
}

// "ogss": the system keys' public points, and "sst" 1 while a new user identity key awaits its commit.
Result systemKeyState(const KeyStoreRequest& req) {
  if (req.keybag != -1) return Result::error(code::kBadArgument);
  auto state = stateOf(req);
  SystemKey sik, gid, uik, candidate;
  if (auto rc = state->systemKey(1, 1, sik); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = state->systemKey(3, 1, gid); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  if (auto rc = state->systemKey(2, 2, uik); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
  const kernel_return_t pending = state->systemKey(2, 3, candidate);
  if (pending != KERNEL_RETURN_SUCCESS && pending != code::kNoSuchSystemKey) return Result::error(pending);
  DerDict out;
  out.setData("sikp", sik.point);
  out.setData("gidp", gid.point);
  out.setData("uikp", uik.point);
  out.setInteger("sst", pending == KERNEL_RETURN_SUCCESS ? 1 : 0);
  return Result::dict(out);
}

// ---- key information (selector 85) ----
//
// Input: a blob. Reply: {"kt", "kid", "kv", "id" the first 16 bytes of
// SHA-256 over the metadata, "sr" the first 8 bytes of SHA-256 over the
// sealed key (it changes with every rewrap), "f" 0x400, "cap" what the key
// can do: 1 sign, 2 key agreement, 4 encrypt, 8 wrap, 16 attest}.

constexpr std::uint32_t kSelectorKeyInfo = 85;

MethodReply keyInfo(const KeyStoreSelectorCall& c) {
  if (!c.call.scalarsIn.empty() || c.call.input.empty()) return MethodReply::error(code::kBadArgument);
  auto state = KeyStoreState::forDir(c.environment.stateDir);
  if (!der::parseExact(c.call.input)) return MethodReply::error(code::kBadArgument);
  RefKey key;
  if (auto rc = openBlob(*state, c.call.input, key); rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  auto blob = DerDict::decode(c.call.input);
  auto sealed = blob ? blob->data("wk") : std::nullopt;
  if (!sealed) return MethodReply::error(code::kBlobRefused);
  const Bytes id = crypto::sha256(key.metadata);
  const Bytes sr = crypto::sha256(*sealed);
  if (id.size() < 16 || sr.size() < 8) return MethodReply::error(code::kInternal);
  DerDict out;
  out.setInteger("kt", key.type);
  out.setData("kid", key.kid);
  out.setInteger("kv", 1);
  out.setData("id", ByteView(id).first(16));
  out.setData("sr", ByteView(sr).first(8));
  out.setInteger("f", 0x400);
  out.setInteger("cap", key.type == kTypeSymmetric ? 4 | 8 : 1 | 2 | 4 | 8 | 16);
  MethodReply r;
  r.output = out.encode();
  return r;
}

}  // namespace

VELMO_KEYSTORE_SELECTOR(kSelectorKeyInfo, keyInfo);
VELMO_KEYSTORE_OP("osc", systemKeyCertificate);
VELMO_KEYSTORE_OP("ogss", systemKeyState);
VELMO_KEYSTORE_OP("oe", encrypt);
VELMO_KEYSTORE_OP("od", decrypt);
VELMO_KEYSTORE_OP("ow", wrap);
VELMO_KEYSTORE_OP("ouw", unwrap);
VELMO_KEYSTORE_OP("ocwe", createWithData);
VELMO_KEYSTORE_OP("oece", eciesEncryptTo);
VELMO_KEYSTORE_OP("oecd", eciesDecryptFor);
VELMO_KEYSTORE_OP("oskc", changeClass);
VELMO_KEYSTORE_OP("orwk", rewrap);
VELMO_KEYSTORE_OP("oc", create);
VELMO_KEYSTORE_OP("osgn", sign);
VELMO_KEYSTORE_OP("ock", computeSharedSecret);
VELMO_KEYSTORE_OP("oect", recrypt);
VELMO_KEYSTORE_OP("odel", erase);
VELMO_KEYSTORE_OP("ovk", verifyKey);
VELMO_KEYSTORE_OP("oa", attestWith);
VELMO_KEYSTORE_OP("osa", attestBySik);
VELMO_KEYSTORE_OP("oga", attestByGid);
VELMO_KEYSTORE_OP("oska", attestRefKeyBySystemKey);
VELMO_KEYSTORE_OP("oskc2", attestSystemKey);
VELMO_KEYSTORE_OP("oskgp", systemKeyPublic);
VELMO_KEYSTORE_OP("osko", systemKeyLifetime);

}  // namespace velmo::kernel::sim::keystore
