// OpenSSL primitives of the simulated key store.
//
// Conventions the client side relies on:
//  * Every key is a P-256 key. Public points are 65-byte uncompressed
//    (04 || x || y), except the compact form of key type 4: the 32-byte x
//    coordinate alone, always standing for the point with the even y
//    (the key store only makes type-4 keys whose y is even, so 02 || x
//    restores the point).
//  * Signatures are X9.62 DER ECDSA signatures over the digest exactly as given.
//  * ECIES (recrypt input and output):
//      ciphertext = E || C || T
//      E  ephemeral public key, 65-byte uncompressed point
//      Z  ECDH(ephemeral, recipient): the 32-byte x coordinate
//      K  X9.63 KDF with SHA-256 over Z, shared info = E || SharedInfo,
//         32 bytes: AES-128 key (first 16) || GCM IV (last 16)
//      C  AES-128-GCM of the plaintext under K with AAD = SymmetricAAD
//      T  16-byte GCM tag
//    SharedInfo and SymmetricAAD are empty when absent.
//  * Blob sealing: AES-256-GCM under the root's master key, 12-byte random IV,
//    sealed form IV || ciphertext || 16-byte tag.
#pragma once

#include "kernel/ServiceHost.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/evp.h>

namespace velmo::kernel::sim::keystore::crypto {

using velmo::kernel::Bytes;
using ByteView = std::span<const std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kPointSize = 65;
constexpr std::size_t kCompactSize = 32;
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kMasterKeySize = 32;

Bytes randomBytes(std::size_t n);  // empty on failure

// A fresh P-256 key; with evenY the public point's y is even.
Pkey generateP256(bool evenY);
Bytes privateScalar(EVP_PKEY* key);  // 32 bytes, big-endian
Bytes publicPoint(EVP_PKEY* key);    // 65 bytes uncompressed
// Rebuilds a key pair from its scalar and its public point (any encoding).
Pkey keyPair(ByteView scalar, ByteView point);
// A public key from an encoded point (65 uncompressed or 33 compressed);
// null unless the point lies on the curve and is not the point at infinity.
Pkey publicKey(ByteView point);
// Expands a compact type-4 point to the 65-byte form; empty when x is not on the curve.
Bytes expandCompact(ByteView x);

Bytes ecdsaSignDigest(EVP_PKEY* key, ByteView digest);
Bytes ecdsaSignSha256(EVP_PKEY* key, ByteView message);
// peer: a key of our own or one from publicKey(), whose point was checked
// there; it is not checked again.
Bytes ecdh(EVP_PKEY* key, EVP_PKEY* peer);
Bytes sha256(ByteView data);

Bytes aeadSeal(ByteView key, ByteView aad, ByteView plaintext);
std::optional<Bytes> aeadOpen(ByteView key, ByteView aad, ByteView sealed);

Bytes x963Kdf(ByteView z, ByteView sharedInfo, std::size_t outLen);
Bytes eciesEncrypt(EVP_PKEY* recipient, ByteView plaintext, ByteView sharedInfo, ByteView aad);
std::optional<Bytes> eciesDecrypt(EVP_PKEY* key, ByteView ciphertext, ByteView sharedInfo, ByteView aad);

}  // namespace velmo::kernel::sim::keystore::crypto
