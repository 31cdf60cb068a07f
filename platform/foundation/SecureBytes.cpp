/*
 * Wipes through OPENSSL_cleanse, and does so before std::free, while the block may still be
 * written.
 */
#include "foundation/SecureBytes.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace velmo {

void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secureFree(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  secureWipe(p, n);
  std::free(p);
}

}  // namespace velmo
