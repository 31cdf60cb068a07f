// Key operations of the simulated key store.
//
// Reference-key blob (what "oc" hands out, a DER dictionary):
//   "rk"  metadata: {"bc" class bits, "kid" 16-byte id, "kt" key type,
//                    "kv" version (1), "pub" public key}
//         "pub" is 32 bytes (x, even y) for type 4, 65 bytes uncompressed for 5 and 6.
//   "ed"  the creator's external data (a DER SET, e.g. {"acl": constraints}), if any
//   "wk"  the private scalar sealed with AES-256-GCM under the root's master key;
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
constexpr std::int64_t kTypeP256 = 4;
constexpr std::int64_t kTypeP256Pka = 5;
constexpr std::int64_t kTypeAttestation = 6;

struct RefKey {
    std::int64_t type = 0;
    std::int64_t classBits = 0;
    Bytes kid;
    Bytes point;  // always 65 bytes
    std::optional<DerDict> externalData;
    crypto::Pkey key;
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
    EVP_PKEY* key = nullptr;  // one reference owned by the cache
};
class OpenedKeys {
public:
    ~OpenedKeys() { clear(); }
    bool find(const std::string& id, RefKey& out) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = keys_.find(id);
        if (it == keys_.end() || EVP_PKEY_up_ref(it->second.key) != 1) return false;
        out.type = it->second.type;
        out.classBits = it->second.classBits;
        out.kid = it->second.kid;
        out.point = it->second.point;
        out.externalData = it->second.externalData;
        out.key.reset(it->second.key);
        return true;
    }
    void add(const std::string& id, const RefKey& key) {
        if (EVP_PKEY_up_ref(key.key.get()) != 1) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (keys_.size() >= kMaxKeys) clearLocked();
        auto& slot = keys_[id];
        if (slot.key != nullptr) EVP_PKEY_free(slot.key);
        slot = OpenedKey{key.type, key.classBits, key.kid, key.point, key.externalData, key.key.get()};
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
    if (!type || !classBits || !kid || kid->size() != kKidSize || !pub) return code::kBlobRefused;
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
    return contextSatisfies(*context, *acl->raw(operation)) ? KERNEL_RETURN_SUCCESS
                                                            : code::kContextLacksCredential;
}

ByteView optionalData(const DerDict& d, const char* key) {
    auto v = d.data(key);
    return v ? *v : ByteView{};
}

Bytes octetString(ByteView content) { return der::encode(der::kOctetString, content); }

// ---- creation ----

Result create(const KeyStoreRequest& req) {
    auto state = stateOf(req);
    auto type = req.request.integer("kt");
    auto classBits = req.request.integer("bc");
    if (!type || !classBits || *classBits < 0 || *classBits > 0xFFFFFFFFll) return Result::error(code::kBadArgument);
    if (*type != kTypeP256 && *type != kTypeP256Pka && *type != kTypeAttestation)
        return Result::error(code::kUnsupportedKey);
    ByteView edItem;
    if (req.request.has("ed")) {
        if (req.request.tag("ed") != der::kSet) return Result::error(code::kBadArgument);
        edItem = *req.request.raw("ed");
    }

    crypto::Pkey key = crypto::generateP256(*type == kTypeP256);
    if (!key) return Result::error(code::kInternal);
    Bytes point = crypto::publicPoint(key.get());
    Bytes scalar = crypto::privateScalar(key.get());
    Bytes kid = crypto::randomBytes(kKidSize);
    if (point.size() != crypto::kPointSize || scalar.empty() || kid.empty()) return Result::error(code::kInternal);

    DerDict meta;
    meta.setInteger("kt", *type);
    meta.setInteger("bc", *classBits);
    meta.setInteger("kv", 1);
    meta.setData("kid", kid);
    if (*type == kTypeP256)
        meta.setData("pub", ByteView(point).subspan(1, crypto::kCompactSize));
    else
        meta.setData("pub", point);
    Bytes metaItem = meta.encode();

    Bytes master;
    if (auto rc = state->masterKey(master); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
    Bytes sealed = crypto::aeadSeal(master, blobAad(metaItem, edItem), scalar);
    if (sealed.empty()) return Result::error(code::kInternal);

    DerDict blob;
    blob.setRaw("rk", metaItem);
    if (!edItem.empty()) blob.setRaw("ed", edItem);
    blob.setData("wk", sealed);
    return Result::dict(blob);
}

// ---- operations on an existing key ----

Result sign(const KeyStoreRequest& req) {
    auto state = stateOf(req);
    RefKey key;
    if (auto rc = openRequestKey(req, *state, key); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
    if (auto rc = checkAccess(key, "osgn", req.request); rc != KERNEL_RETURN_SUCCESS) return Result::error(rc);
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
    auto certificate = req.request.data("pub");
    auto data = req.request.data("d");
    if (!certificate || !data) return Result::error(code::kBadArgument);
    crypto::Pkey recipient = certificateKey(*certificate);
    if (!recipient) return Result::error(code::kBadPeerKey);
    auto plain = crypto::eciesDecrypt(key.key.get(), *data, optionalData(req.request, "si"),
                                      optionalData(req.request, "si2"));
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

}  // namespace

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
