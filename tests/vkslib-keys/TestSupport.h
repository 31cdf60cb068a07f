// Helpers shared by the key tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
#include "kernel/ServiceHost.h"
#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#endif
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

#if __has_include(<gtest/gtest.h>)
// For a whole test binary: a private root with the key-store services hosted
// in this process, named through `root`, removed at the end.
class SimKeyStoreEnvironment : public ::testing::Environment {
 public:
  SimKeyStoreEnvironment(std::string tag, std::filesystem::path &root) : tag_(std::move(tag)), root_(root) {}
  void SetUp() override {
    std::string tmpl = "/tmp/" + tag_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("VELMO_ROOT", tmpl.c_str(), 1);
    ASSERT_GT(velmo::kernel::sim::linkSimServices(), 0);
    auto backend = velmo::kernel::useInProcessBackend(root_ / "kernel");
    ASSERT_EQ(addKeyStoreServices(*backend), 2);
  }
  void TearDown() override {
    velmo::kernel::setBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string tag_;
  std::filesystem::path &root_;
};
#endif
}  // namespace vkstest
#endif
