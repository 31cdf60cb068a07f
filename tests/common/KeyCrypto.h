// Independent reference for the key tests: byte and DER-building helpers and
// OpenSSL checks of what a key store hands back. Nothing here uses the key
// store's own code, so a fault there cannot hide behind the same fault here.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keytest {

using Bytes = std::vector<uint8_t>;

// ---- bytes ----

// "31 05 0c 01 6f" -> bytes; anything but hex digits is ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  // -1 means no half-read byte is waiting. A digit is held here until its partner arrives, even
  // across spaces, so "3 1" gives the single byte 0x31.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // The first digit of a pair becomes the high half. A digit left without a partner at the end
    // is dropped: "31 0" yields one byte, not two.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// Lower-case hex; sep follows every byte.
inline std::string toHex(const Bytes& b, const char* sep = "") {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
    // The separator also follows the last byte, so {0x31, 0x05} with " " gives "31 05 " with a
    // trailing space; expected strings must include it.
    s += sep;
  }
  return s;
}

// ---- a minimal DER encoder for building inputs by hand ----

inline Bytes tlv(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  // DER demands the shortest length form, hence three cases. A 5-byte body gets 05, a 200-byte
  // body 81 C8, a 300-byte body 82 01 2C. Two length bytes are the most written here, so a body
  // must stay below 65536 bytes.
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

// One dictionary entry; callers list entries in key order.
inline Bytes entry(const std::string& key, const Bytes& value) {
  // The value must already be encoded, since only the key is wrapped here. Key "a" with value 02
  // 01 05 gives 30 06 0C 01 61 02 01 05: three bytes for the key, three for the value.
  Bytes body = tlv(0x0C, Bytes(key.begin(), key.end()));
  body.insert(body.end(), value.begin(), value.end());
  return tlv(0x30, body);
}

// Entries are joined in the order given and neither sorted nor checked for duplicates, which also
// lets a test build a badly ordered dictionary on purpose.
inline Bytes dict(std::initializer_list<Bytes> entries) {
  Bytes body;
  for (const auto& e : entries) body.insert(body.end(), e.begin(), e.end());
  return tlv(0x31, body);
}

// ---- OpenSSL, on its own ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey newP256() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline Bytes pointOf(EVP_PKEY* key) {
  // An uncompressed P-256 point takes 65 bytes: the 04 marker and two 32-byte coordinates.
  Bytes out(65);
  size_t len = 0;
  // The format must be set before the read below, because it decides how OpenSSL encodes the
  // point. The ECIES functions depend on the 65-byte form when they split a message.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1)
    return {};
  out.resize(len);
  return out;
}

inline Pkey publicFromPoint(const Bytes& point) {
  // OSSL_PARAM holds plain non-const pointers and copies nothing, so the point is copied, the
  // group name is a local array, and both must live until EVP_PKEY_fromdata returns.
  Bytes copy = point;
  char group[] = "prime256v1";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Bytes that OpenSSL cannot decode as a point on the curve end up as a null Pkey, which the
  // verify functions and eciesDecrypt test for.
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, p) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

inline bool verifyDigest(const Bytes& point, const Bytes& digest, const Bytes& sig) {
  Pkey key = publicFromPoint(point);
  if (!key) return false;
  // No digest is configured on this context, so the given bytes are verified as the finished hash.
  // Passing a whole message here would not hash it; verifySha256 does that.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  bool ok =
      EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

inline bool verifySha256(const Bytes& point, const Bytes& message, const Bytes& sig) {
  Pkey key = publicFromPoint(point);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Hashes the message itself, so for the same signature verifySha256(p, m, s) should agree with
  // verifyDigest(p, sha256(m), s).
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

inline Bytes derive(EVP_PKEY* key, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  Bytes out;
  // The first derive call, with a null buffer, only reports the length; the second fills the
  // buffer. For P-256 the secret is the 32-byte x coordinate. Any failure leaves the result empty.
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
  // An empty vector may have a null data pointer, so the info parameter is left out instead. This
  // works because it is the last entry before the terminator; a parameter added after it would be
  // cut off too.
  if (inf.empty()) p[2] = OSSL_PARAM_construct_end();
  // On failure the result is empty, which the callers catch by requiring exactly 32 bytes.
  if (EVP_KDF_derive(ctx, out.data(), out.size(), p) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(k);
  return out;
}

// The key argument is the 32-byte kdf output: bytes 0 to 15 are the AES key, 16 to 31 the IV. The
// tag is written when encrypting and read when decrypting, where it must already hold 16 bytes.
inline bool gcm(bool enc, const Bytes& key, const Bytes& aad, const Bytes& in, Bytes& out, Bytes& tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  out.assign(in.size() + 16, 0);
  // The order matters: choose the cipher, set the IV length, then supply key and IV. GCM assumes a
  // 12-byte IV unless told otherwise before the IV is given.
  bool ok = EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), key.data() + 16, enc) == 1 &&
            (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (in.empty() || EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
  // Decryption needs the expected tag before the final call, because that call does the
  // comparison. When it fails, out still holds unauthenticated plaintext, so callers must go by
  // the return value.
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
  // E goes into the KDF input ahead of si, binding the keys to this ephemeral point. The other
  // shared value, si2, is not part of the KDF and is authenticated as GCM additional data.
  Bytes info = e;
  info.insert(info.end(), si.begin(), si.end());
  Bytes key = kdf(derive(eph.get(), recipient.get()), info);
  Bytes c, tag;
  if (key.size() != 32 || !gcm(true, key, si2, plain, c, tag)) return {};
  // The result is 65 + plaintext length + 16 bytes, so 10 bytes of plaintext make 91. The fresh
  // ephemeral key makes each call's output differ, so compare decrypted text, not ciphertexts.
  Bytes out = e;
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

inline std::optional<Bytes> eciesDecrypt(EVP_PKEY* key, const Bytes& ct, const Bytes& si, const Bytes& si2) {
  // 81 is 65 bytes of point plus 16 of tag, the size of an encrypted empty message. Such a message
  // decrypts to an empty vector, which the optional keeps apart from failure. The check also keeps
  // the iterator arithmetic below in range.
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

// A self-signed DER certificate for the key.
inline Bytes selfSignedCertificate(EVP_PKEY* key) {
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // This name belongs to the certificate, so adding to it changes the subject in place and it must
  // not be freed here. The issuer call then copies it, making both names equal as self-signing
  // requires.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace keytest
