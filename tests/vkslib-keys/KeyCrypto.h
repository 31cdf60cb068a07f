// Independent OpenSSL checks of what the key store hands back: the shared ones
// come from ../common/KeyCrypto.h (through TestSupport.h); signing with a key of
// the test's own stays here. None of them use the key store's own code.
#pragma once

#include <openssl/evp.h>

#include "TestSupport.h"

namespace vkstest {

inline Bytes signDigest(EVP_PKEY *key, const Bytes &digest) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  Bytes sig;
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

}  // namespace vkstest
