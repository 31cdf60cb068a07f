#include "kernel/sim/keystore/KeyStoreCrypto.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace velmo::kernel::sim::keystore::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

constexpr char kGroup[] = "prime256v1";
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealIvSize = 12;

Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  Owned<BIGNUM> bn(raw);
  Bytes out(kScalarSize);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kScalarSize)) return {};
  return out;
}

Pkey fromData(OSSL_PARAM* params, int selection) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
    return nullptr;
  return Pkey(key);
}

bool gcm(bool encrypt, const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView aad, ByteView in, uint8_t* out,
         uint8_t* tag) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), -1) != 1)
    return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &n) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return false;
  return true;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return {};
  return out;
}

Pkey generateP256(bool evenY) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
    if (!key) return nullptr;
    if (!evenY) return key;
    Bytes point = publicPoint(key.get());
    if (point.size() == kPointSize && (point.back() & 1) == 0) return key;
  }
  return nullptr;
}

Bytes privateScalar(EVP_PKEY* key) { return bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY); }

Bytes publicPoint(EVP_PKEY* key) {
  Bytes x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
  Bytes y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x.size() != 32 || y.size() != 32) return {};
  Bytes out{0x04};
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

Pkey keyPair(ByteView scalar, ByteView point) {
  if (scalar.size() != kScalarSize || point.empty()) return nullptr;
  // OSSL_PARAM integers are native-endian; keep the copy on our stack and wipe it.
  uint8_t native[kScalarSize];
  std::copy(scalar.begin(), scalar.end(), native);
  if constexpr (std::endian::native == std::endian::little) std::reverse(native, native + kScalarSize);
  Bytes pub(point.begin(), point.end());
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native, sizeof native),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  Pkey key = fromData(params, EVP_PKEY_KEYPAIR);
  OPENSSL_cleanse(native, sizeof native);
  return key;
}

Pkey publicKey(ByteView point) {
  const bool uncompressed = point.size() == kPointSize && point[0] == 0x04;
  const bool compressed = point.size() == 33 && (point[0] == 0x02 || point[0] == 0x03);
  if (!uncompressed && !compressed) return nullptr;
  Bytes pub(point.begin(), point.end());
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  Pkey key = fromData(params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return nullptr;
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // On-curve and not infinity; with cofactor 1 that is the whole check.
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return key;
}

Bytes expandCompact(ByteView x) {
  if (x.size() != kCompactSize) return {};
  Bytes compressed{0x02};
  compressed.insert(compressed.end(), x.begin(), x.end());
  Pkey key = publicKey(compressed);
  return key ? publicPoint(key.get()) : Bytes{};
}

Bytes ecdsaSignDigest(EVP_PKEY* key, ByteView digest) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return {};
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

Bytes ecdsaSignSha256(EVP_PKEY* key, ByteView message) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return {};
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

Bytes ecdh(EVP_PKEY* key, EVP_PKEY* peer) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return {};
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return {};
  secret.resize(len);
  return secret;
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  return out;
}

Bytes aeadSeal(ByteView key, ByteView aad, ByteView plaintext) {
  if (key.size() != kMasterKeySize) return {};
  Bytes out = randomBytes(kSealIvSize);
  if (out.empty()) return {};
  out.resize(kSealIvSize + plaintext.size() + kTagSize);
  if (!gcm(true, EVP_aes_256_gcm(), key, ByteView(out.data(), kSealIvSize), aad, plaintext, out.data() + kSealIvSize,
           out.data() + kSealIvSize + plaintext.size()))
    return {};
  return out;
}

std::optional<Bytes> aeadOpen(ByteView key, ByteView aad, ByteView sealed) {
  if (key.size() != kMasterKeySize || sealed.size() < kSealIvSize + kTagSize) return std::nullopt;
  const std::size_t n = sealed.size() - kSealIvSize - kTagSize;
  Bytes plain(n + 16);  // room for the final block call, never used by GCM
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + kSealIvSize + n, kTagSize);
  if (!gcm(false, EVP_aes_256_gcm(), key, sealed.first(kSealIvSize), aad, sealed.subspan(kSealIvSize, n), plain.data(),
           tag))
    return std::nullopt;
  plain.resize(n);
  return plain;
}

Bytes x963Kdf(ByteView z, ByteView sharedInfo, std::size_t outLen) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  if (!kdf) return {};
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return {};
  Bytes secret(z.begin(), z.end());
  Bytes info(sharedInfo.begin(), sharedInfo.end());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (info.empty()) params[2] = OSSL_PARAM_construct_end();
  Bytes out(outLen);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return {};
  return out;
}

Bytes eciesEncrypt(EVP_PKEY* recipient, ByteView plaintext, ByteView sharedInfo, ByteView aad) {
  Pkey eph = generateP256(false);
  if (!eph) return {};
  Bytes e = publicPoint(eph.get());
  Bytes z = ecdh(eph.get(), recipient);
  if (e.size() != kPointSize || z.empty()) return {};
  Bytes k = x963Kdf(z, concat(e, sharedInfo), 32);
  if (k.size() != 32) return {};
  Bytes out = e;
  out.resize(kPointSize + plaintext.size() + kTagSize);
  if (!gcm(true, EVP_aes_128_gcm(), ByteView(k).first(16), ByteView(k).subspan(16), aad, plaintext,
           out.data() + kPointSize, out.data() + kPointSize + plaintext.size()))
    return {};
  return out;
}

std::optional<Bytes> eciesDecrypt(EVP_PKEY* key, ByteView ciphertext, ByteView sharedInfo, ByteView aad) {
  if (ciphertext.size() < kPointSize + kTagSize || ciphertext[0] != 0x04) return std::nullopt;
  ByteView e = ciphertext.first(kPointSize);
  Pkey peer = publicKey(e);
  if (!peer) return std::nullopt;
  Bytes z = ecdh(key, peer.get());
  if (z.empty()) return std::nullopt;
  Bytes k = x963Kdf(z, concat(e, sharedInfo), 32);
  if (k.size() != 32) return std::nullopt;
  const std::size_t n = ciphertext.size() - kPointSize - kTagSize;
  Bytes plain(n + 16);
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + kPointSize + n, kTagSize);
  if (!gcm(false, EVP_aes_128_gcm(), ByteView(k).first(16), ByteView(k).subspan(16), aad,
           ciphertext.subspan(kPointSize, n), plain.data(), tag))
    return std::nullopt;
  plain.resize(n);
  return plain;
}

}  // namespace velmo::kernel::sim::keystore::crypto
