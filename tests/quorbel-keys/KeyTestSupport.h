// Shared pieces of the key tests: byte helpers, a strict reader of DER
// dictionaries, independent OpenSSL checks, and the simulated kernel hosted
// in this process with a tap on the key store.
#pragma once

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/KernelBackend.h"
#include "kernel/sim/SimService.h"
#include "keys/QVBytes.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

template <class V>
Bytes bytes(const V& v) {
  return Bytes(v.begin(), v.end());
}
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes tlv(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
inline Bytes utf8(const std::string& s) { return tlv(0x0C, bytes(s)); }
inline Bytes integer(uint8_t v) { return v < 0x80 ? Bytes{0x02, 0x01, v} : Bytes{0x02, 0x02, 0x00, v}; }
// One entry; callers list entries in key order.
inline Bytes entry(const std::string& key, const Bytes& value) {
  Bytes body = utf8(key);
  body.insert(body.end(), value.begin(), value.end());
  return tlv(0x30, body);
}
inline Bytes dict(std::initializer_list<Bytes> entries) {
  Bytes body;
  for (const auto& e : entries) body.insert(body.end(), e.begin(), e.end());
  return tlv(0x31, body);
}

// Strict reader: one item at p, its content and total size.
struct Item {
  uint8_t tag = 0;
  Bytes content;
  size_t size = 0;
};
inline std::optional<Item> parseItem(const uint8_t* p, size_t n) {
  if (n < 2) return std::nullopt;
  size_t i = 1, len = 0;
  uint8_t lb = p[i++];
  if (lb < 0x80) {
    len = lb;
  } else {
    size_t k = lb & 0x7F;
    if (k == 0 || k > 4 || n - i < k) return std::nullopt;
    while (k--) len = len << 8 | p[i++];
  }
  if (len > n - i) return std::nullopt;
  return Item{p[0], Bytes(p + i, p + i + len), i + len};
}

// key -> whole value item of an encoded dictionary; nothing unless it is
// exactly one SET of SEQUENCE { UTF8String, one item } in ascending key order.
inline std::optional<std::map<std::string, Bytes>> entries(const Bytes& der) {
  auto set = parseItem(der.data(), der.size());
  if (!set || set->tag != 0x31 || set->size != der.size()) return std::nullopt;
  std::map<std::string, Bytes> out;
  std::string last;
  size_t off = 0;
  while (off < set->content.size()) {
    auto seq = parseItem(set->content.data() + off, set->content.size() - off);
    if (!seq || seq->tag != 0x30) return std::nullopt;
    auto key = parseItem(seq->content.data(), seq->content.size());
    if (!key || key->tag != 0x0C) return std::nullopt;
    auto value = parseItem(seq->content.data() + key->size, seq->content.size() - key->size);
    if (!value || key->size + value->size != seq->content.size()) return std::nullopt;
    std::string k(key->content.begin(), key->content.end());
    if (!out.empty() && !(last < k)) return std::nullopt;
    last = k;
    out[k] = Bytes(seq->content.begin() + static_cast<long>(key->size), seq->content.end());
    off += seq->size;
  }
  return out;
}
inline Bytes content(const Bytes& item) {
  auto i = parseItem(item.data(), item.size());
  return i ? i->content : Bytes{};
}

// ---- OpenSSL, on its own ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey newP256() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline Bytes pointOf(EVP_PKEY* key) {
  Bytes out(65);
  size_t len = 0;
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1)
    return {};
  out.resize(len);
  return out;
}

inline Pkey publicFromPoint(const Bytes& point) {
  Bytes copy = point;
  char group[] = "prime256v1";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, p) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

inline bool verifyDigest(const Bytes& point, const Bytes& digest, const Bytes& sig) {
  Pkey key = publicFromPoint(point);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

inline bool verifySha256(const Bytes& point, const Bytes& message, const Bytes& sig) {
  Pkey key = publicFromPoint(point);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

inline Bytes derive(EVP_PKEY* key, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  Bytes out;
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
    out.resize(len);
    if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The key store's ECIES framing: E || C || T; X9.63 KDF (SHA-256) over the
// shared x with E || sharedInfo gives the AES-128 key and a 16-byte GCM IV.
inline Bytes kdf(const Bytes& z, const Bytes& info) {
  EVP_KDF* k = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
  Bytes secret = z, inf = info, out(32);
  char md[] = "SHA256";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, inf.data(), inf.size()),
                    OSSL_PARAM_construct_end()};
  if (inf.empty()) p[2] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx, out.data(), out.size(), p) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(k);
  return out;
}

inline bool gcm(bool enc, const Bytes& key, const Bytes& aad, const Bytes& in, Bytes& out, Bytes& tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  out.assign(in.size() + 16, 0);
  bool ok = EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), key.data() + 16, enc) == 1 &&
            (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (in.empty() || EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(c, out.data() + in.size(), &n) == 1;
  if (ok && enc) {
    tag.assign(16, 0);
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  }
  out.resize(in.size());
  EVP_CIPHER_CTX_free(c);
  return ok;
}

inline Bytes eciesEncrypt(const Bytes& recipientPoint, const Bytes& plain, const Bytes& si, const Bytes& si2) {
  Pkey eph = newP256();
  Pkey recipient = publicFromPoint(recipientPoint);
  Bytes e = pointOf(eph.get());
  Bytes info = e;
  info.insert(info.end(), si.begin(), si.end());
  Bytes key = kdf(derive(eph.get(), recipient.get()), info);
  Bytes c, tag;
  if (key.size() != 32 || !gcm(true, key, si2, plain, c, tag)) return {};
  Bytes out = e;
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

inline std::optional<Bytes> eciesDecrypt(EVP_PKEY* key, const Bytes& ct, const Bytes& si, const Bytes& si2) {
  if (ct.size() < 81) return std::nullopt;
  Bytes e(ct.begin(), ct.begin() + 65);
  Pkey eph = publicFromPoint(e);
  if (!eph) return std::nullopt;
  Bytes info = e;
  info.insert(info.end(), si.begin(), si.end());
  Bytes k = kdf(derive(key, eph.get()), info);
  Bytes c(ct.begin() + 65, ct.end() - 16), tag(ct.end() - 16, ct.end()), plain;
  if (k.size() != 32 || !gcm(false, k, si2, c, plain, tag)) return std::nullopt;
  return plain;
}

inline Bytes selfSignedCertificate(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("recipient"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// ---- the simulated kernel in this process ----

// One key-store request as the tap saw it.
struct KeyStoreRequest {
  int32_t keybag = 0;
  std::string operation;
  Bytes der;
  std::map<std::string, Bytes> entries;  // key -> value item
  bool has(const std::string& k) const { return entries.count(k) != 0; }
  Bytes value(const std::string& k) const {  // content of the value item
    auto it = entries.find(k);
    return it == entries.end() ? Bytes{} : content(it->second);
  }
};

// Stands in front of the simulated key store: records every request and can
// answer an operation with a code of its choice instead.
class KeyStoreTap : public velmo::kernel::sim::SimService {
 public:
  explicit KeyStoreTap(std::shared_ptr<velmo::kernel::sim::SimService> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::string registryPath() const override { return inner_->registryPath(); }
  kernel_return_t openUserClient(const velmo::kernel::sim::CallContext& c) override {
    return inner_->openUserClient(c);
  }
  void closeUserClient(const velmo::kernel::sim::CallContext& c) override { inner_->closeUserClient(c); }

  velmo::kernel::sim::MethodReply call(const velmo::kernel::sim::CallContext& c,
                                       const velmo::kernel::sim::MethodCall& m) override {
    if (m.selector == 0x2b) {
      KeyStoreRequest r;
      r.keybag = m.scalarsIn.empty() ? 0 : static_cast<int32_t>(m.scalarsIn[0]);
      r.der = Bytes(m.input.begin(), m.input.end());
      if (auto e = entries(r.der)) r.entries = *e;
      auto o = r.value("o");
      r.operation = std::string(o.begin(), o.end());
      std::optional<kernel_return_t> fail;
      std::optional<Bytes> canned;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        if (auto it = failures_.find(r.operation); it != failures_.end()) fail = it->second;
        if (auto it = replies_.find(r.operation); it != replies_.end()) canned = it->second;
      }
      if (fail) return velmo::kernel::sim::MethodReply::error(*fail);
      if (canned) {
        velmo::kernel::sim::MethodReply reply;
        reply.output.assign(canned->begin(), canned->end());
        return reply;
      }
    }
    return inner_->call(c, m);
  }

  void fail(const std::string& operation, int32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[operation] = code;
  }
  // Answers the operation with these bytes (success) instead.
  void replyWith(const std::string& operation, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[operation] = reply;
  }
  void clearFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
    replies_.clear();
  }
  std::vector<KeyStoreRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<KeyStoreRequest> requests(const std::string& op) const {
    std::vector<KeyStoreRequest> out;
    for (auto& r : requests())
      if (r.operation == op) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

 private:
  std::shared_ptr<velmo::kernel::sim::SimService> inner_;
  mutable std::mutex mu_;
  std::vector<KeyStoreRequest> requests_;
  std::map<std::string, int32_t> failures_;
  std::map<std::string, Bytes> replies_;
};

// A fresh root with the key store (tapped), the test key store and the
// credential manager hosted in this process.
struct SimKernel {
  std::filesystem::path root;
  std::shared_ptr<velmo::kernel::InProcessBackend> backend;
  std::shared_ptr<KeyStoreTap> tap;

  void setUp() {
    char tmpl[] = "/tmp/quorbel-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("VELMO_ROOT", tmpl, 1);
    ASSERT_GT(velmo::kernel::sim::linkSimServices(), 0);
    backend = velmo::kernel::useInProcessBackend(root / "kernel");
    for (auto& [id, factory] : velmo::kernel::sim::registeredSimServices()) {
      std::shared_ptr<velmo::kernel::sim::SimService> s(factory(backend->environment()));
      if (id == "VelmoKeyStore") {
        tap = std::make_shared<KeyStoreTap>(s);
        backend->addService(tap);
      } else if (id == "VelmoKeyStoreTest" || id == "VelmoCredentialManager") {
        backend->addService(s);
      }
    }
    ASSERT_NE(tap, nullptr);
  }
  void tearDown() {
    velmo::kernel::setBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Codes of the commands the credential manager received, in order.
  std::vector<std::pair<uint8_t, Bytes>> credentialCommands() const {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (auto& c : backend->calls(velmo::kernel::RecordedCall::Kind::Call)) {
      if (c.service != "VelmoCredentialManager" || c.selector != 0 || c.input.size() < 8) continue;
      out.emplace_back(c.input[4], Bytes(c.input.begin() + 8, c.input.end()));
    }
    return out;
  }
};

}  // namespace qvtest
