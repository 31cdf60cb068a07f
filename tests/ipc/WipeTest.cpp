// Message bytes the IPC layer frees are wiped first. This binary replaces the
// global allocator so that every freed block can be searched for a marker.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ipc/Codec.h"
#include "ipc/Wire.h"

using namespace velmo;
using namespace velmo::ipc;

namespace {

constexpr char kMarker[] = "SECRET-MARKER-7f3a9c";  // longer than any small-string buffer
std::atomic<bool> gWatching{false};
std::atomic<int> gFreedWithMarker{0};

void inspect(void* p) {
  if (!p || !gWatching.load(std::memory_order_relaxed)) return;
  size_t n = ::malloc_usable_size(p);
  if (::memmem(p, n, kMarker, sizeof kMarker - 1)) ++gFreedWithMarker;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

wire::Bytes markedBody(size_t size) {
  wire::Bytes b(size, 'x');
  for (size_t at = 0; at + sizeof kMarker < size; at += 4096) std::memcpy(b.data() + at, kMarker, sizeof kMarker - 1);
  return b;
}

TEST(WipeTest, ReceivedFramesLeaveNoCopyInFreedMemory) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  ASSERT_TRUE(wire::enableSenderCredentials(b.get()));
  gFreedWithMarker = 0;
  gWatching = true;
  {
    // Pairs of sizes, so that the reader's buffer grows, and keeps part of
    // a frame behind a whole one and shifts it down.
    wire::FrameReader reader(::getpid());
    std::vector<wire::Frame> frames;
    for (auto [first, second] : {std::pair<size_t, size_t>{100, 70000}, {5000, 150000}, {30000, 40000}}) {
      ASSERT_TRUE(wire::sendFrame(a.get(), {wire::Kind::Call, 0, 0, 1}, markedBody(first), {}));
      ASSERT_TRUE(wire::sendFrame(a.get(), {wire::Kind::Call, 0, 0, 2}, markedBody(second), {}));
      for (int i = 0; i < 100 && frames.size() < 2; ++i) {
        auto st = reader.readAvailable(b.get(), &frames);
        ASSERT_TRUE(st) << st.error().description();
        ASSERT_EQ(*st, wire::FrameReader::Status::Ok);
      }
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1].body.size(), second);
      frames.clear();
    }
  }
  gWatching = false;
  EXPECT_EQ(gFreedWithMarker.load(), 0);
}

TEST(WipeTest, EncodedBodiesAreWipedWhenFreed) {
  Value secret = Value::data(std::string(kMarker) + std::string(100000, 'y'));
  gFreedWithMarker = 0;
  gWatching = true;
  {
    auto body = detail::encodeCall("store", {secret}, nullptr);
    ASSERT_TRUE(body.ok());
    wire::Frame copy;
    copy.body = body->bytes;
  }
  gWatching = false;
  EXPECT_EQ(gFreedWithMarker.load(), 0);
}

}  // namespace
