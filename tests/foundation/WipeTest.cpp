// Secrets must not be left behind in freed heap memory: not by the secure
// buffers, not by the archiver. This binary replaces the global allocation
// functions to look into every block as it is freed, so it is kept apart from
// the other foundation tests.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "foundation/Archiver.h"
#include "foundation/SecureBytes.h"

namespace {

constexpr uint8_t kSecret[16] = {0x9c, 0x1e, 0x73, 0xd4, 0x05, 0xbb, 0x62, 0xa8,
                                 0x3f, 0xe1, 0x47, 0x90, 0x2d, 0xc6, 0x5a, 0x18};
std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};
std::atomic<int> freedBlocks{0};

void inspect(void* p) {
  if (!p || !watching.load(std::memory_order_relaxed)) return;
  ++freedBlocks;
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
    freedBlocks = 0;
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

using PlainBytes = std::vector<uint8_t>;

// The secret first, then filler, so that it moves whenever the block does.
template <class V>
V withSecret(size_t filler) {
  V b(std::begin(kSecret), std::end(kSecret));
  b.insert(b.end(), filler, 0x11);
  return b;
}

template <class V>
void keepAlive(V& b) {
  asm volatile("" : : "g"(b.data()) : "memory");
}

// Each one frees a block that holds the secret while the buffer lives on.
template <class V>
void grow(V& b) {
  for (int i = 0; i < 100000; ++i) b.push_back(static_cast<uint8_t>(i));
  keepAlive(b);
}
template <class V>
void shrinkToFit(V& b) {
  b.resize(b.size() / 2);
  b.shrink_to_fit();
  keepAlive(b);
}
template <class V>
void clearAndShrink(V& b) {
  b.clear();
  b.shrink_to_fit();
  keepAlive(b);
}
template <class V>
void replaceByMove(V& b) {
  b = V(50000, 0x22);
  keepAlive(b);
}

struct BufferCase {
  const char* name;
  void (*secure)(SecureBytes&);
  void (*plain)(PlainBytes&);
};

const BufferCase kBufferCases[] = {
    {"Growth", grow<SecureBytes>, grow<PlainBytes>},
    {"ShrinkToFit", shrinkToFit<SecureBytes>, shrinkToFit<PlainBytes>},
    {"ClearAndShrink", clearAndShrink<SecureBytes>, clearAndShrink<PlainBytes>},
    {"ReplaceByMove", replaceByMove<SecureBytes>, replaceByMove<PlainBytes>},
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class SecureBytesWipe : public testing::TestWithParam<BufferCase> {};

TEST_P(SecureBytesWipe, BlocksFreedWhileInUseHoldNoSecret) {
  // A plain vector through the same steps frees the secret: the check sees it.
  {
    auto plain = withSecret<PlainBytes>(4096);
    Watch w;
    GetParam().plain(plain);
    EXPECT_GE(freedWithSecret.load(), 1) << "the step frees no block that held the secret";
  }
  auto secure = withSecret<SecureBytes>(4096);
  {
    Watch w;
    GetParam().secure(secure);
    EXPECT_GE(freedBlocks.load(), 1);
    EXPECT_EQ(freedWithSecret.load(), 0);
  }
  // The new block gets the secret back, and is wiped in turn when freed.
  secure.insert(secure.begin(), std::begin(kSecret), std::end(kSecret));
  Watch w;
  secure = SecureBytes();
  EXPECT_EQ(freedWithSecret.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, SecureBytesWipe, testing::ValuesIn(kBufferCases),
                         [](const testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

TEST(SecureAllocatorWipe, MapNodesAreWipedWhenErased) {
  using Secret = std::array<uint8_t, sizeof kSecret>;
  std::map<int, Secret, std::less<int>, SecureAllocator<std::pair<const int, Secret>>> nodes;
  Secret secret;
  std::memcpy(secret.data(), kSecret, sizeof kSecret);
  for (int i = 0; i < 8; ++i) nodes.emplace(i, secret);
  Watch w;
  nodes.erase(3);
  nodes.clear();
  EXPECT_EQ(freedBlocks.load(), 8);
  EXPECT_EQ(freedWithSecret.load(), 0);
}

}  // namespace
}  // namespace velmo
