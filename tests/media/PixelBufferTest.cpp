/*
 * Checks how pixel buffers are created, laid out, wrapped around existing memory and locked, and
 * how formats are described. A table of formats drives the layout test, which reads each plane's
 * size and stride and writes to its last byte. Wrapped buffers are tested for bounds and for
 * shared ownership of their memory. The locking rules are checked first on one thread, then with
 * readers competing against a writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "media/PixelBuffer.h"

using namespace media;

namespace {

// One expected layout. planeSizes and minRowBytes run in parallel, one entry per plane, and a
// non-planar format still has one entry.
struct PlaneCase {
  const char* name;
  OSType format;
  size_t width, height;
  std::vector<std::pair<size_t, size_t>> planeSizes;  // width, height per plane
  // Bytes of real pixels in a row, before the stride is padded.
  std::vector<size_t> minRowBytes;
  bool planar;
};

class PixelBufferPlanes : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(PixelBufferPlanes, PlanesHaveTheirFormatsSizesAndAlignedStrides) {
  const auto& c = GetParam();
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreate(c.width, c.height, c.format, nullptr, &pb), kPixelBufferSuccess);
  EXPECT_EQ(pb->isPlanar(), c.planar);
  // A non-planar buffer reports zero planes, yet the plane accessors in the loop below still
  // answer for index 0.
  EXPECT_EQ(pb->planeCount(), c.planar ? c.planeSizes.size() : 0u);
  for (size_t p = 0; p < c.planeSizes.size(); ++p) {
    EXPECT_EQ(pb->widthOfPlane(p), c.planeSizes[p].first);
    EXPECT_EQ(pb->heightOfPlane(p), c.planeSizes[p].second);
    EXPECT_GE(pb->bytesPerRowOfPlane(p), c.minRowBytes[p]);
    // Strides are multiples of 64, so the 3-pixel BGRA row of 12 bytes is padded to at least 64.
    EXPECT_EQ(pb->bytesPerRowOfPlane(p) % 64, 0u);
    auto* base = static_cast<uint8_t*>(pb->baseAddressOfPlane(p));
    // This must stop the test, because the next step writes through the pointer.
    ASSERT_NE(base, nullptr);
    // The whole plane lies in the allocation: write its last byte.
    base[(c.planeSizes[p].second - 1) * pb->bytesPerRowOfPlane(p) + c.minRowBytes[p] - 1] = 1;
    EXPECT_LE(base + (c.planeSizes[p].second - 1) * pb->bytesPerRowOfPlane(p) + c.minRowBytes[p],
              pb->allocationBase() + pb->allocationSize());
  }
}

// The odd case shows that chroma rounds up: 7x5 luma gives 4x3 pairs, and 4 pairs of two bytes
// need 8 bytes per row, one more than the 7 of luma.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixelBufferPlanes,
    ::testing::Values(
        PlaneCase{"yuv420f_even",
                  kPixelFormat_420YpCbCr8BiPlanarFullRange,
                  1920,
                  1080,
                  {{1920, 1080}, {960, 540}},
                  {1920, 1920},
                  true},
        PlaneCase{"yuv420f_odd", kPixelFormat_420YpCbCr8BiPlanarFullRange, 7, 5, {{7, 5}, {4, 3}}, {7, 8}, true},
        PlaneCase{"bgra", kPixelFormat_32BGRA, 3, 2, {{3, 2}}, {12}, false},
        PlaneCase{"l008", kPixelFormat_OneComponent8, 513, 2, {{513, 2}}, {513}, false},
        PlaneCase{"float", kPixelFormat_OneComponent32Float, 10, 10, {{10, 10}}, {40}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelBuffer, RefusesUnknownFormatsAndBadSizes) {
  PixelBufferRef pb;
  EXPECT_EQ(PixelBufferCreate(4, 4, fourCC("zzzz"), nullptr, &pb), kPixelBufferErrorInvalidPixelFormat);
  EXPECT_EQ(PixelBufferCreate(0, 4, kPixelFormat_32BGRA, nullptr, &pb), kPixelBufferErrorInvalidSize);
  // A width of 1048576 is refused as a size, even with only four rows.
  EXPECT_EQ(PixelBufferCreate(1u << 20, 4, kPixelFormat_32BGRA, nullptr, &pb), kPixelBufferErrorInvalidSize);
  // None of the failed creates above may have set the output.
  EXPECT_EQ(pb, nullptr);
  // Attributes may be null, but if given they must be a dictionary.
  velmo::Value notDict(int64_t(3));
  EXPECT_EQ(PixelBufferCreate(4, 4, kPixelFormat_32BGRA, &notDict, &pb), kPixelBufferErrorInvalidArgument);
}

TEST(PixelBuffer, SurfaceAttributeMakesASurfaceBackedBuffer) {
  velmo::Value attrs(velmo::Value::Dictionary{{kPixelBufferSurfacePropertiesKey, velmo::Value::Dictionary{}}});
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreate(8, 8, kPixelFormat_OneComponent8, &attrs, &pb), kPixelBufferSuccess);
  EXPECT_TRUE(pb->isSurfaceBacked());
  // The second create replaces the buffer held in pb, and without attributes the new one has no
  // surface.
  ASSERT_EQ(PixelBufferCreate(8, 8, kPixelFormat_OneComponent8, nullptr, &pb), kPixelBufferSuccess);
  EXPECT_FALSE(pb->isSurfaceBacked());
}

TEST(PixelBuffer, WrappedPlanesMustLieInsideTheirAllocation) {
  auto mem = std::make_shared<std::vector<uint8_t>>(64 * 4);
  uint8_t* base = mem->data();
  // The last row needs no padding, so a 4x4 BGRA plane with stride 64 needs 3 * 64 + 16 = 208
  // bytes: 208 passes and 207 fails. A stride of 15 is below the 16 bytes of a row. Three strides
  // of SIZE_MAX / 2 do not fit in size_t, so the bounds check has to cope with overflow.
  struct Case {
    const char* what;
    PixelBufferPlaneSpec plane;
    size_t allocation;
    int32_t expect;
  } cases[] = {
      {"fits exactly (last row unpadded)", {base, 4, 4, 64}, 64 * 3 + 16, kPixelBufferSuccess},
      {"one byte short", {base, 4, 4, 64}, 64 * 3 + 15, kPixelBufferErrorInvalidSize},
      {"stride below row bytes", {base, 4, 4, 15}, 256, kPixelBufferErrorInvalidSize},
      {"plane size not the buffer's", {base, 3, 4, 64}, 256, kPixelBufferErrorInvalidSize},
      {"huge stride overflows", {base, 4, 4, SIZE_MAX / 2}, 256, kPixelBufferErrorInvalidSize},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that it starts null for each case; the output is set exactly
    // when the create succeeds.
    PixelBufferRef pb;
    EXPECT_EQ(PixelBufferCreateWithPlanes(4, 4, kPixelFormat_32BGRA, {c.plane}, mem, c.allocation, &pb), c.expect)
        << c.what;
    EXPECT_EQ(pb != nullptr, c.expect == kPixelBufferSuccess) << c.what;
  }
  // BGRA takes a single plane, so two are an argument error even though each would fit by itself.
  PixelBufferRef two;
  EXPECT_EQ(
      PixelBufferCreateWithPlanes(4, 4, kPixelFormat_32BGRA, {{base, 4, 4, 64}, {base, 4, 4, 64}}, mem, 256, &two),
      kPixelBufferErrorInvalidArgument);
}

TEST(PixelBuffer, WrappedBufferKeepsItsOwnerAlive) {
  // 16 bytes are exactly four rows of four with no padding; wrapped planes need not follow the
  // 64-byte stride of created ones.
  auto mem = std::make_shared<std::vector<uint8_t>>(16, 7);
  std::weak_ptr<std::vector<uint8_t>> watch = mem;
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreateWithPlanes(4, 4, kPixelFormat_OneComponent8, {{mem->data(), 4, 4, 4}}, mem, 16, &pb),
            kPixelBufferSuccess);
  mem.reset();
  // If the owner were gone, the read below would touch freed memory, so the test has to stop here.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(static_cast<uint8_t*>(pb->baseAddress())[15], 7);
  pb.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PixelBuffer, LocksNestAndUnlockMustMatch) {
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreate(2, 2, kPixelFormat_OneComponent8, nullptr, &pb), kPixelBufferSuccess);
  EXPECT_EQ(pb->unlockBaseAddress(0), kPixelBufferErrorNotLocked);
  EXPECT_EQ(pb->lockBaseAddress(kPixelBufferLock_ReadOnly), kPixelBufferSuccess);
  // Only a read-only lock is held, so a read-write unlock does not match. It must also leave that
  // lock in place, as the count of 2 after the next lock shows.
  EXPECT_EQ(pb->unlockBaseAddress(0), kPixelBufferErrorNotLocked);
  EXPECT_EQ(pb->lockBaseAddress(0), kPixelBufferSuccess);
  EXPECT_EQ(pb->lockCount(), 2);
  // Unlocks need only match a held lock by kind. The count covers both kinds and returns to 0
  // after one unlock of each.
  EXPECT_EQ(pb->unlockBaseAddress(0), kPixelBufferSuccess);
  EXPECT_EQ(pb->unlockBaseAddress(kPixelBufferLock_ReadOnly), kPixelBufferSuccess);
  EXPECT_EQ(pb->lockCount(), 0);
  // An unknown flag bit is refused.
  EXPECT_EQ(pb->lockBaseAddress(8), kPixelBufferErrorInvalidArgument);
}

// A thread's balanced read-write lock and unlock always succeed while other
// threads take and drop read-only locks: the unlock's count of the read-only
// locks must be taken together with the count of all locks.
TEST(PixelBuffer, ConcurrentReadOnlyLocksNeverFailAReadWriteUnlock) {
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreate(2, 2, kPixelFormat_OneComponent8, nullptr, &pb), kPixelBufferSuccess);
  std::atomic<bool> stop{false};
  // Atomic because three readers add to it; the writer's count below is touched by this thread
  // only and can be a plain int.
  std::atomic<int> readerFailures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (pb->lockBaseAddress(kPixelBufferLock_ReadOnly) != kPixelBufferSuccess ||
            pb->unlockBaseAddress(kPixelBufferLock_ReadOnly) != kPixelBufferSuccess)
          readerFailures.fetch_add(1);
      }
    });
  int writerFailures = 0;
  // Many rounds give the race a chance to show, and the first failure ends the loop.
  for (int i = 0; i < 200000 && writerFailures == 0; ++i) {
    pb->lockBaseAddress(0);
    if (pb->unlockBaseAddress(0) != kPixelBufferSuccess) ++writerFailures;
  }
  // The flag must be set before joining, since the readers loop until they see it. Joining in turn
  // comes before the counts are read and before pb goes away.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(writerFailures, 0);
  EXPECT_EQ(readerFailures.load(), 0);
}

TEST(PixelFormat, DescriptionsAndRowBytes) {
  auto d = CopyPixelFormatDescription(kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->planes.size(), 2u);
  // One chroma block is a pair of 8-bit samples.
  EXPECT_EQ(*d->planes[1].bitsPerBlock, 16);
  EXPECT_FALSE(CopyPixelFormatDescription(fourCC("none")));
  // For plane 1 a width of 7 rounds up to 4 pairs of 2 bytes.
  EXPECT_EQ(PixelFormatRowBytes(kPixelFormat_420YpCbCr8BiPlanarFullRange, 1, 7), 8u);

  PixelFormatDescription odd;
  odd.format = fourCC("t12b");
  // A 12-bit block is one and a half bytes. The row size is refused even for 4 pixels, which would
  // come to 6 whole bytes, and a buffer of this format cannot be created although its description
  // is registered.
  odd.whole.bitsPerBlock = 12;
  RegisterPixelFormatDescription(odd);
  EXPECT_FALSE(PixelFormatRowBytes(odd.format, 0, 4));
  PixelBufferRef pb;
  EXPECT_EQ(PixelBufferCreate(4, 4, odd.format, nullptr, &pb), kPixelBufferErrorInvalidPixelFormat);
  EXPECT_EQ(fourCCString(kPixelFormat_32BGRA), "BGRA");
  // The first character comes from the highest byte; 0x01 is not printable and shows as a question
  // mark, while 0x41 is A.
  EXPECT_EQ(fourCCString(0x01414141), "?AAA");
}

}  // namespace
