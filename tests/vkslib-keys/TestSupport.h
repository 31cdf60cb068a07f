// Helpers shared by the key tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/KeyCrypto.h"
#include "vkslib/vks_der.h"

namespace vkstest {

// Bytes, hex/toHex, the DER builders and the OpenSSL checks.
using namespace keytest;

// Takes a buffer handed out by the library.
inline Bytes take(uint8_t *p, size_t n) {
  Bytes b(p, p + (p != nullptr ? n : 0));
  free(p);
  return b;
}

// The value item stored under a key of an encoded dictionary (empty when absent).
inline Bytes lookup(const Bytes &dict, const uint8_t *key) {
  const uint8_t *v = nullptr;
  size_t n = 0;
  if (!vks_der_lookup(dict.data(), dict.size(), key, &v, &n)) return {};
  return Bytes(v, v + n);
}

// Content of a DER item.
inline Bytes content(const Bytes &item) {
  vks_der_item_s parsed;
  if (item.empty() || !vks_der_item_parse(item.data(), item.data() + item.size(), &parsed)) return {};
  return Bytes(parsed.content, parsed.content + parsed.content_length);
}

inline Bytes octets(const Bytes &dict, const uint8_t *key) { return content(lookup(dict, key)); }

}  // namespace vkstest

#if __has_include("kernel/KernelBackend.h")
#include "kernel/KernelBackend.h"
namespace vkstest {
// Hosts only the key-store services of the simulated kernel in a backend.
inline int addKeyStoreServices(velmo::kernel::InProcessBackend &backend) {
  int n = 0;
  velmo::kernel::sim::linkSimServices();
  for (auto &[id, factory] : velmo::kernel::sim::registeredSimServices()) {
    if (id != "VelmoKeyStore" && id != "VelmoKeyStoreTest") continue;
    backend.addService(std::shared_ptr<velmo::kernel::sim::SimService>(factory(backend.environment())));
    ++n;
  }
  return n;
}
}  // namespace vkstest
#endif
