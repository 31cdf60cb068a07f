// Archived secrets must not be left behind in freed heap memory. This binary
// replaces the global allocation functions to look into every block as it is
// freed, so it is kept apart from the other foundation tests.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/Archiver.h"

namespace {

constexpr uint8_t kSecret[16] = {0x9c, 0x1e, 0x73, 0xd4, 0x05, 0xbb, 0x62, 0xa8,
                                 0x3f, 0xe1, 0x47, 0x90, 0x2d, 0xc6, 0x5a, 0x18};
std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};

void inspect(void* p) {
  if (!p || !watching.load(std::memory_order_relaxed)) return;
  if (::memmem(p, ::malloc_usable_size(p), kSecret, sizeof kSecret)) ++freedWithSecret;
}

void* allocate(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete[](p); }

namespace velmo {
namespace {

// A record that writes a secret the way items and configuration data are.
class SecretHolder : public Codable {
 public:
  std::string className() const override { return "SecretHolder"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeData(secret, "secret"); }
  Value::Bytes secret{std::begin(kSecret), std::end(kSecret)};
};

struct Watch {
  Watch() {
    freedWithSecret = 0;
    watching = true;
  }
  ~Watch() { watching = false; }
};

TEST(ArchiverWipe, FreedBuffersHoldNoSecret) {
  // The secret comes first, so the output buffer grows many times after it;
  // the record copies it into the encoder's fields.
  Value root(Value::Array{Value(Value::Bytes(std::begin(kSecret), std::end(kSecret))), Value(Value::Bytes(100000, 1)),
                          Value(Value::Array(1000, Value(1))), Value(std::make_shared<SecretHolder>())});
  {
    Watch w;
    {
      Value::Bytes probe(std::begin(kSecret), std::end(kSecret));
      asm volatile("" : : "g"(probe.data()) : "memory");
    }
    ASSERT_EQ(freedWithSecret.exchange(0), 1) << "the freed-block check sees nothing";
    auto archived = KeyedArchiver::archivedData(root);
    ASSERT_TRUE(archived.ok()) << archived.error().description();
    // Numbers are not allowed: the decode fails after it built the secret.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedValue({kClassArray, kClassData}, *archived).ok());
    OPENSSL_cleanse(archived->data(), archived->size());
  }
  EXPECT_EQ(freedWithSecret.load(), 0);
}

}  // namespace
}  // namespace velmo
