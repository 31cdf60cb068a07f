/*
 * Exercises creation of pixel buffers, lookup of the bytes per pixel block, the walk over a
 * buffer's rows and the dump of those rows to a file. The fixture registers odd pixel formats and
 * makes a scratch directory before each test, and it captures the log so that failures can be
 * matched by their text. Buffers wrapped around a known byte pattern show exactly which source
 * bytes reach the file. Several tests describe a format again after a buffer was made from it,
 * which creates states that buffer creation itself would refuse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/TestSupport.h"
#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "foundation/Log.h"

namespace velmo::vintrel {
namespace {

using media::fourCC;
using media::PixelBufferRef;

// Unusual layouts, described for these tests only.
constexpr media::OSType kTwoPixelBlocks = fourCC("tb2w");  // 4 bytes per 2-pixel block
constexpr media::OSType kTwelveBits = fourCC("tb12");      // 12 bits per block
constexpr media::OSType kNoBits = fourCC("tbnb");          // bits per block missing
constexpr media::OSType kGrowing = fourCC("tbgr");         // re-described after creation

// Describing a format again replaces its earlier description, and buffers that already exist are
// then judged by the new one. An empty bits value registers a format whose entry is missing.
void Describe(media::OSType format, std::optional<int32_t> bits, int32_t blockWidth) {
  media::PixelFormatDescription d;
  d.format = format;
  d.whole.bitsPerBlock = bits;
  d.whole.blockWidth = blockWidth;
  media::RegisterPixelFormatDescription(d);
}

class PixelBufferUtilsTest : public ::testing::Test {
 protected:
  // Registration outlives a single test, so the four formats are described afresh each time.
  // Without this, the 64-bit version of kGrowing that one test leaves behind would reach the next.
  void SetUp() override {
    Describe(kTwoPixelBlocks, 32, 2);
    Describe(kTwelveBits, 12, 1);
    Describe(kNoBits, std::nullopt, 1);
    Describe(kGrowing, 32, 1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vintrel-pbu-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place and needs a writable, null-terminated
    // array, hence the copy into a vector with an explicit terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // A file that can't be opened gives an empty vector, the same as an empty file.
  static std::vector<uint8_t> Read(const std::string& p) {
    std::ifstream in(p, std::fstream::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Wraps memory of `stride` bytes per row, filled with the byte offset.
  PixelBufferRef Wrap(media::OSType format, size_t width, size_t height, size_t stride) {
    auto memory = std::make_shared<std::vector<uint8_t>>(stride * height);
    // The values repeat after 256 bytes. In a buffer with a 64-byte stride, row 1 starts with the
    // value 64, so a byte in the output file tells where it came from.
    for (size_t i = 0; i < memory->size(); ++i) (*memory)[i] = uint8_t(i);
    PixelBufferRef pb;
    // The shared pointer is passed along with the raw address because the bytes must outlive this
    // function.
    EXPECT_EQ(media::PixelBufferCreateWithPlanes(width, height, format, {{memory->data(), width, height, stride}},
                                                 memory, memory->size(), &pb),
              media::kPixelBufferSuccess);
    return pb;
  }

  std::string dir_;
  LogCapture logs_;
};

TEST_F(PixelBufferUtilsTest, CreatesSurfaceBackedBuffersOrLogsTheFailure) {
  PixelBufferRef pb = CreatePixelBuffer(614, 614, media::kPixelFormat_32BGRA);
  ASSERT_NE(pb, nullptr);
  EXPECT_TRUE(pb->isSurfaceBacked());
  EXPECT_EQ(pb->width(), 614u);
  EXPECT_EQ(pb->pixelFormat(), media::kPixelFormat_32BGRA);
  // A count of 1 shows that creation leaves no extra reference behind that would leak the buffer.
  EXPECT_EQ(pb.use_count(), 1);

  EXPECT_EQ(CreatePixelBuffer(16, 16, fourCC("zzzz")), nullptr);
  EXPECT_EQ(CreatePixelBuffer(-4, 16, media::kPixelFormat_OneComponent8), nullptr);
  EXPECT_EQ(logs_.count("<<<< PixelBufferUtils >>>> CreatePixelBufferWithAttributes: Creating the pixel buffer failed"),
            2u);
  PixelBufferRef plain = CreatePixelBufferWithAttributes(8, 8, media::kPixelFormat_OneComponent8, Value());
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->isSurfaceBacked());
}

TEST_F(PixelBufferUtilsTest, PixelSizeOfEachPlane) {
  struct Case {
    const char* name;
    media::OSType format;
    uint64_t plane;
    int32_t bytes;
    int64_t blockWidth;
    const char* log;  // expected log text, or null for none
  };
  // A block width of -7 is the caller's own starting value, so those rows show that a failed
  // lookup leaves the output untouched. Plane 1 of a single-plane format fails silently, while
  // plane 2 of a two-plane format is logged. The text 7a7a7a7a is zzzz in hexadecimal, and 12 bits
  // are refused because 12 % 8 = 4 leaves a partial byte.
  const Case cases[] = {
      {"BGRA", media::kPixelFormat_32BGRA, 0, 4, 1, nullptr},
      {"L008", media::kPixelFormat_OneComponent8, 0, 1, 1, nullptr},
      {"luma", media::kPixelFormat_420YpCbCr8BiPlanarFullRange, 0, 1, 1, nullptr},
      {"chroma", media::kPixelFormat_420YpCbCr8BiPlanarFullRange, 1, 2, 1, nullptr},
      {"two-pixel blocks", kTwoPixelBlocks, 0, 4, 2, nullptr},
      {"plane 1 of a single plane", media::kPixelFormat_32BGRA, 1, 0, -7, nullptr},
      {"plane beyond the list", media::kPixelFormat_420YpCbCr8BiPlanarFullRange, 2, 0, -7, "has no plane 2"},
      {"unknown format", fourCC("zzzz"), 0, 0, -7, "No format description whatsoever of format 7a7a7a7a"},
      {"no bits per block", kNoBits, 0, 0, -7, "has no bits-per-block entry"},
      {"12 bits", kTwelveBits, 0, 0, -7, "(pixelSizeInBytes % 8) == 0"},
  };
  for (const Case& c : cases) {
    logs_.clear();
    int64_t blockWidth = -7;
    EXPECT_EQ(GetPixelSizeInBytes(c.format, c.plane, &blockWidth), c.bytes) << c.name;
    EXPECT_EQ(blockWidth, c.blockWidth) << c.name;
    if (c.log)
      EXPECT_TRUE(logs_.contains(c.log)) << c.name;
    else
      EXPECT_TRUE(logs_.entries().empty()) << c.name;
  }
  EXPECT_EQ(GetPixelSizeInBytes(media::kPixelFormat_32BGRA, 0, nullptr), 4);
}

// The example of a bi-planar full-range frame: rows without their padding.
TEST_F(PixelBufferUtilsTest, WritesBiPlanarFrameWithoutRowPadding) {
  PixelBufferRef pb = CreatePixelBuffer(1920, 1080, media::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ASSERT_NE(pb, nullptr);
  auto* luma = static_cast<uint8_t*>(pb->baseAddressOfPlane(0));
  auto* chroma = static_cast<uint8_t*>(pb->baseAddressOfPlane(1));
  // The buffer may pad its rows, so the write address uses its stride, while in the file row 1
  // must begin at byte 1920.
  luma[pb->bytesPerRowOfPlane(0) + 5] = 0xA5;  // row 1, byte 5
  chroma[0] = 0x3C;
  ASSERT_TRUE(WritePixelBufferToFile(path("frame.raw").c_str(), pb));
  const auto bytes = Read(path("frame.raw"));
  // Luma takes 1920 * 1080 = 2073600 bytes and chroma 960 * 540 pairs of 2 bytes = 1036800,
  // together 3110400. Chroma therefore starts at 1920 * 1080.
  ASSERT_EQ(bytes.size(), 3110400u);
  EXPECT_EQ(bytes[1920 + 5], 0xA5);
  EXPECT_EQ(bytes[1920 * 1080], 0x3C);
  EXPECT_EQ(pb->lockCount(), 0);
}

TEST_F(PixelBufferUtilsTest, WritesWholeBlocksOfEachRow) {
  struct Case {
    const char* name;
    media::OSType format;
    size_t width, height, stride;
    size_t rowBytes;
  };
  // Row length is whole blocks times block size: 7 pixels in blocks of 2 give 3 blocks of 4 bytes,
  // so 12 bytes, and the seventh pixel is left out.
  const Case cases[] = {
      {"4 x 2 at a 64-byte stride", media::kPixelFormat_32BGRA, 4, 2, 64, 16},
      {"two-pixel blocks", kTwoPixelBlocks, 6, 3, 16, 12},
      {"remainder pixel dropped", kTwoPixelBlocks, 7, 2, 16, 12},
  };
  for (const Case& c : cases) {
    PixelBufferRef pb = Wrap(c.format, c.width, c.height, c.stride);
    ASSERT_NE(pb, nullptr) << c.name;
    ASSERT_TRUE(WritePixelBufferToFile(path("rows.raw").c_str(), pb)) << c.name;
    const auto bytes = Read(path("rows.raw"));
    ASSERT_EQ(bytes.size(), c.rowBytes * c.height) << c.name;
    for (size_t r = 0; r < c.height; ++r)
      for (size_t i = 0; i < c.rowBytes; ++i)
        ASSERT_EQ(bytes[r * c.rowBytes + i], uint8_t(r * c.stride + i)) << c.name << " row " << r;
  }
}

TEST_F(PixelBufferUtilsTest, FailuresAreReportedNotWrittenAsWhole) {
  PixelBufferRef pb = CreatePixelBuffer(8, 8, media::kPixelFormat_OneComponent8);
  const std::string missing = dir_ + "/no/such/dir/out.raw";
  EXPECT_FALSE(WritePixelBufferToFile(missing.c_str(), pb));
  EXPECT_TRUE(logs_.contains("<<<< PixelBufferUtils >>>> WritePixelBufferToFile: Unable to fopen(\"" + missing +
                             "\") for writing"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(WritePixelBufferToFile(nullptr, pb));

  // A plane of unknown pixel size fails the walk instead of being skipped.
  logs_.clear();
  // (The platform makes no buffer of such a format: describe it afterwards.)
  Describe(kTwelveBits, 8, 1);
  PixelBufferRef twelve = Wrap(kTwelveBits, 4, 2, 8);
  ASSERT_NE(twelve, nullptr);
  Describe(kTwelveBits, 12, 1);
  EXPECT_FALSE(WritePixelBufferToFile(path("twelve.raw").c_str(), twelve));
  EXPECT_TRUE(logs_.contains("(pixelSizeInBytes % 8) == 0"));
  // The walk has to release its lock on the failure path too.
  EXPECT_EQ(twelve->lockCount(), 0);

  // The block's failure stops the walk at its row.
  int visited = 0;
  // The callback returns true for rows 0 and 1 and false on its third call, which is row 2. The
  // count of 3 shows that none of the five remaining rows was visited.
  EXPECT_EQ(PixelBufferLineIterator(pb, [&](uint8_t*, uint64_t, int64_t, uint64_t, uint64_t) { return ++visited < 3; }),
            -1);
  EXPECT_EQ(visited, 3);
  EXPECT_TRUE(logs_.contains("<<<< PixelBufferUtils >>>> PixelBufferLineIterator: Something went wrong at row 2"));
  EXPECT_EQ(pb->lockCount(), 0);
  EXPECT_EQ(PixelBufferLineIterator(nullptr, [](uint8_t*, uint64_t, int64_t, uint64_t, uint64_t) { return true; }), -1);
  EXPECT_TRUE(logs_.contains("Unable to lock pixelBuffer for writing"));
}

// A buffer whose format now asks for more bytes per row than its stride and
// allocation hold is refused before any row is visited.
TEST_F(PixelBufferUtilsTest, RowsThatDoNotFitTheAllocationAreNeverVisited) {
  // At 32 bits, 4 pixels fill the 16-byte stride exactly, so the buffer is valid when it is made.
  PixelBufferRef pb = Wrap(kGrowing, 4, 3, 16);
  ASSERT_NE(pb, nullptr);
  Describe(kGrowing, 64, 1);  // 32 bytes per row, stride 16
  int visited = 0;
  EXPECT_EQ(
      PixelBufferLineIterator(pb, [&](uint8_t*, uint64_t, int64_t, uint64_t, uint64_t) { return ++visited, true; }),
      -1);
  EXPECT_EQ(visited, 0);
  EXPECT_TRUE(logs_.contains("Plane 0 does not fit"));
  EXPECT_FALSE(WritePixelBufferToFile(path("grown.raw").c_str(), pb));
  // This holds whether the file was not created or was left empty, as Read does not tell the two
  // apart.
  EXPECT_TRUE(Read(path("grown.raw")).empty());
  EXPECT_EQ(pb->lockCount(), 0);
}

}  // namespace
}  // namespace velmo::vintrel
