/*
 * Writes small hand-made buffers and textures through the disparity dump methods, reads the files
 * back and compares them with values worked out by hand. The helpers build the inputs row by row,
 * and the Dumps fixture gives each test its own temporary directory and a dump object made without
 * a context. Image tests mostly go through expectPPM, which checks the raw bytes first and then
 * what OpenCV decodes from the same file. The later tests turn to refused inputs, file modes,
 * replaced links and the half-float conversion, where the absence of a file is often the expected
 * result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Disparity/disparityDebugUtils.h"
#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"

namespace fs = std::filesystem;
using kovrel::PixelFormat;
using kovrel::Texture;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file that cannot be opened gives an empty vector rather than an error, so a dump that was
// never written shows up as a content mismatch in the caller.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::fstream::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes concat(const std::string& header, const Bytes& body) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Copies the elements in host byte order, so a comparison with a file holds only if the dump
// stores them as they lie in memory.
template <class T>
Bytes asBytes(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The encodings are spelled out, so the inputs do not depend on the conversion under test. NaN
// fails the equality checks above its own and reaches isnan; a value outside the list fails the
// test instead of being rounded.
uint16_t half(float f) {  // exact for the values the tests use
  if (f == 0.0f) return 0;
  if (f == 1.0f) return 0x3c00;
  if (f == 2.0f) return 0x4000;
  if (f == 0.5f) return 0x3800;
  if (std::isnan(f)) return 0x7e00;
  ADD_FAILURE() << "no half for " << f;
  return 0;
}

// A buffer of rows at the platform's default alignment (64 bytes), filled
// with `samples` row by row.
template <class T>
media::PixelBufferRef buffer(media::OSType format, size_t w, size_t h, const std::vector<T>& samples) {
  // EXPECT is used because a gtest ASSERT cannot return from a function that has a result.
  media::PixelBufferRef pb;
  EXPECT_EQ(media::PixelBufferCreate(w, h, format, nullptr, &pb), media::kPixelBufferSuccess);
  // Counts elements, not pixels: a 2 x 1 BGRA buffer given as 8 bytes has perRow 8. h must not be
  // zero and should divide the sample count, as a remainder would be dropped.
  const size_t perRow = samples.size() / h;
  // Rows are copied one at a time because the stride can exceed the row's data. With 4-byte rows
  // at a 64-byte stride, a single copy would put the second row into the padding of the first.
  for (size_t y = 0; y < h; ++y)
    std::memcpy(static_cast<uint8_t*>(pb->baseAddress()) + y * pb->bytesPerRow(), samples.data() + y * perRow,
                perRow * sizeof(T));
  return pb;
}

template <class T>
std::shared_ptr<Texture> texture(PixelFormat format, size_t w, size_t h, const std::vector<T>& samples) {
  // Made once for each element type T and then shared by the tests that build textures of that
  // type.
  static auto device = kovrel::Device::createDeviceWithThreadCount(1);
  kovrel::TextureDescriptor d;
  d.pixelFormat = format;
  d.width = w;
  d.height = h;
  auto t = device->newTextureWithDescriptor(d);
  const size_t perRow = samples.size() / h;
  for (size_t y = 0; y < h; ++y) std::memcpy(t->row<uint8_t>(y), samples.data() + y * perRow, perRow * sizeof(T));
  return t;
}

// gtest builds a new fixture for each test, so files left by one test cannot satisfy or disturb
// another.
class Dumps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vintrel-dumps-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    dumps = disparityDebugUtils::initWithKovrelContext(nullptr);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Plain joining, so a name may hold subdirectories that do not exist yet, such as deep/er/g.ppm.
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The file as a standard reader decodes it (BGR order for colour).
  cv::Mat decoded(const std::string& p) {
    // IMREAD_UNCHANGED keeps the stored depth and channel count. The default mode would turn a
    // 16-bit grey map into 8-bit colour, and the type checks in GreyMaps would fail.
    cv::Mat m = cv::imread(p, cv::IMREAD_UNCHANGED);
    EXPECT_FALSE(m.empty()) << p << " does not open in an image reader";
    return m;
  }
  // The byte comparison pins the exact header and payload, and the decoding shows that an
  // independent reader agrees on size and channel order. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void expectPPM(const std::string& p, size_t w, size_t h, const Bytes& rgb) {
    EXPECT_EQ(readFile(p), concat("P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n", rgb));
    cv::Mat m = decoded(p);
    // decoded has already reported the failure, and reading pixels from an empty matrix would be
    // invalid.
    if (m.empty()) return;
    ASSERT_EQ(m.type(), CV_8UC3);
    ASSERT_EQ(size_t(m.cols), w);
    ASSERT_EQ(size_t(m.rows), h);
    for (size_t i = 0; i < w * h; ++i) {
      // The index runs along rows: with w = 2, i = 3 is row 1, column 1.
      const cv::Vec3b px = m.at<cv::Vec3b>(int(i / w), int(i % w));
      // OpenCV stores blue first, hence px[2], px[1], px[0]. The outer parentheses keep the commas
      // inside the braces from splitting the macro's arguments.
      EXPECT_EQ((Bytes{px[2], px[1], px[0]}), (Bytes{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]})) << "pixel " << i;
    }
  }
  static Bytes grey(std::initializer_list<int> g) {
    Bytes out;
    for (int v : g) out.insert(out.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    return out;
  }
  std::string dir;
  std::shared_ptr<disparityDebugUtils> dumps;
};

// ---- colour and grey PPMs ----

TEST_F(Dumps, DisparityThroughTheColourWheel) {
  // The ends of the range give fixed colours: 0 becomes pure blue (0, 0, 255) and 1 becomes (255,
  // 11, 0). The same two triples recur through the rest of this test.
  auto pb = buffer(media::kPixelFormat_OneComponent32Float, 2, 1, std::vector<float>{0, 1});
  dumps->saveF32DisparityBufferAsPPMFile(pb, path("f32.ppm").c_str());
  expectPPM(path("f32.ppm"), 2, 1, {0, 0, 255, 255, 11, 0});
  // float16 buffers and textures, NaN black and outside the range.
  auto pb16 = buffer(media::kPixelFormat_OneComponent16Half, 3, 1, std::vector<uint16_t>{half(0), half(kNaN), half(1)});
  dumps->saveF16DisparityBufferAsPPMFile(pb16, path("f16.ppm").c_str());
  expectPPM(path("f16.ppm"), 3, 1, {0, 0, 255, 0, 0, 0, 255, 11, 0});
  // The dump has to balance its locks: a count left above zero would mean that the buffer stays
  // locked after the call.
  EXPECT_EQ(pb16->lockCount(), 0);
  // The samples are swapped compared with the float32 case, so a dump that ignored the data order
  // would fail.
  dumps->saveF16DisparityTextureAsPPMFile(texture(PixelFormat::R16Float, 2, 1, std::vector<uint16_t>{half(1), half(0)}),
                                          path("t16.ppm").c_str());
  expectPPM(path("t16.ppm"), 2, 1, {255, 11, 0, 0, 0, 255});
  // Shift maps: x to the first file, y to the second.
  auto shift = texture(PixelFormat::RG16Float, 2, 1, std::vector<uint16_t>{half(0), half(1), half(1), half(0)});
  dumps->saveRGF16ShiftmapTextureAsPPMFileSxAsPPMFileSy(shift, path("sx.ppm"), path("sy.ppm"));
  expectPPM(path("sx.ppm"), 2, 1, {0, 0, 255, 255, 11, 0});
  expectPPM(path("sy.ppm"), 2, 1, {255, 11, 0, 0, 0, 255});
}

TEST_F(Dumps, GreyConversionsWithNonFiniteValues) {
  // low 8 bits of v * 255 truncated: 1.5 -> 382 -> 126; NaN 0; +inf 255.
  auto f32 = buffer(media::kPixelFormat_OneComponent32Float, 4, 1, std::vector<float>{1.5f, kNaN, kInf, -kInf});
  dumps->saveF32BufferAsPPMFile(f32, path("a.ppm").c_str());
  expectPPM(path("a.ppm"), 4, 1, grey({126, 0, 255, 0}));
  // ⌊clamp(v^scale * 255)⌋, NaN 0.
  auto fp = buffer(media::kPixelFormat_OneComponent32Float, 4, 1,
                   std::vector<float>{0.25f, kNaN, 4.0f, -1.0f});  // (-1)^0.5 is NaN
  dumps->saveF32FPBufferAsPPMFile(fp, path("b.ppm").c_str(), 0.5f);
  expectPPM(path("b.ppm"), 4, 1, grey({127, 0, 255, 0}));
  auto f16 = buffer(media::kPixelFormat_OneComponent16Half, 2, 1, std::vector<uint16_t>{half(0.5f), half(kNaN)});
  dumps->saveF16BufferAsPPMFile(f16, path("c.ppm").c_str(), 1.0f);
  expectPPM(path("c.ppm"), 2, 1, grey({127, 0}));
  // The value 2 has to clamp to 255 here; keeping the low 8 bits of 510 would give 254.
  dumps->saveF16TextureAsPPMFile(
      texture(PixelFormat::R16Float, 3, 1, std::vector<uint16_t>{half(0.5f), half(2), half(kNaN)}),
      path("d.ppm").c_str());
  expectPPM(path("d.ppm"), 3, 1, grey({127, 255, 0}));
  dumps->saveU8BufferAsPPMFile(buffer(media::kPixelFormat_OneComponent8, 2, 1, Bytes{7, 250}), path("e.ppm").c_str());
  expectPPM(path("e.ppm"), 2, 1, grey({7, 250}));
}

TEST_F(Dumps, InvertedGreyOverARange) {
  auto t = texture(PixelFormat::R16Float, 2, 1, std::vector<uint16_t>{half(0), half(1)});
  // Both range components must be non-zero; otherwise the data's own range.
  for (DisparityDebugRange r : {DisparityDebugRange{0, 0}, DisparityDebugRange{0, 2}}) {
    // If {0, 2} were taken as given, the sample 1 would land mid-scale, near 128. The expected 0
    // shows that the range came from the data, where 1 is the maximum.
    dumps->saveF16TextureAsGrayScalePPMFile(t, path("g.ppm").c_str(), r);
    expectPPM(path("g.ppm"), 2, 1, grey({255, 0}));
  }
  // For the second pixel, (1 - 0.5) / 1.5 * 255 = 85, and the low byte of ~85 is 170. The first
  // lies below the range and is not clamped.
  dumps->saveF16TextureAsGrayScalePPMFile(t, path("g.ppm").c_str(), {0.5f, 2.0f});
  expectPPM(path("g.ppm"), 2, 1, grey({84, 170}));  // n = -85 below the range: ~n = 84
  // NaN must stay out of the range search; otherwise the finite samples 1 and 2 could not map to
  // exactly 255 and 0.
  auto pb = buffer(media::kPixelFormat_OneComponent16Half, 3, 1, std::vector<uint16_t>{half(kNaN), half(2), half(1)});
  dumps->saveF16DisparityBufferAsGrayScalePPMFile(pb, path("h.ppm").c_str(), {0, 0});
  expectPPM(path("h.ppm"), 3, 1, grey({255, 0, 255}));  // NaN 255; range 1..2
}

TEST_F(Dumps, ColourImages) {
  // The fourth byte of each pixel, 4 and 8 here, must not reach the PPM, which has three channels.
  const Bytes rgba{1, 2, 3, 4, 5, 6, 7, 8};
  dumps->saveRGBATextureAsPPMFile(texture(PixelFormat::RGBA8Unorm, 2, 1, rgba), path("r.ppm").c_str());
  expectPPM(path("r.ppm"), 2, 1, {1, 2, 3, 5, 6, 7});
  // The texture dumps write the first three bytes in memory order even for a BGRA texture, so
  // nothing is swapped here. The pixel buffer dump below does swap them, to 3, 2, 1.
  dumps->saveRGBA8TextureAsPPMFile(texture(PixelFormat::BGRA8Unorm, 1, 2, rgba), path("r8.ppm").c_str());
  expectPPM(path("r8.ppm"), 1, 2, {1, 2, 3, 5, 6, 7});
  dumps->save32BGRAPixelBufferAsPPMFile(buffer(media::kPixelFormat_32BGRA, 2, 1, rgba), path("bgra.ppm").c_str());
  expectPPM(path("bgra.ppm"), 2, 1, {3, 2, 1, 7, 6, 5});
  auto f =
      buffer(media::kPixelFormat_128RGBAFloat, 2, 1, std::vector<float>{1.0f, 0.5f, 2.0f, 9, kNaN, -kInf, 0.999f, 9});
  dumps->saveRgbaF32PixelBufferAsPPMFile(f, path("f.ppm").c_str());
  expectPPM(path("f.ppm"), 2, 1, {255, 127, 254, 0, 0, 254});  // 510 & 255 = 254; ⌊254.7⌋
}

// A pixel with fourth byte 255 is converted to colour. Those below 255 used here, 254 and 0, come
// out pure red, which explains the fourth case and the red pixels in the files below.
TEST_F(Dumps, VUYAConversion) {
  struct Case {
    Bytes vuya, rgba;
  } cases[] = {{{128, 128, 16, 255}, {0, 0, 0, 255}},
               {{128, 128, 235, 255}, {253, 253, 253, 255}},
               {{128, 128, 255, 255}, {255, 255, 255, 255}},
               {{200, 60, 120, 254}, {255, 0, 0, 255}},
               {{240, 16, 82, 255}, {255, 31, 0, 255}}};  // red saturates, blue clips at 0
  for (const Case& c : cases) {
    Bytes out(4);
    // A width of 1.9 has to count as one pixel: out holds four bytes, and a second pixel would be
    // written past its end.
    disparityDebugUtils::convertVUYA444RbsToRGBAOfSize(c.vuya.data(), 4, out.data(), {1.9, 1.0});
    EXPECT_EQ(out, c.rgba);
  }
  // The second pixel has the colour bytes that gave black in the first case, but its fourth byte
  // is 0, so red is expected.
  const Bytes two{128, 128, 235, 255, 128, 128, 16, 0};
  dumps->saveVUYA4444TextureAsPPMFile(texture(PixelFormat::RGBA8Unorm, 2, 1, two), path("v.ppm").c_str());
  expectPPM(path("v.ppm"), 2, 1, {253, 253, 253, 255, 0, 0});
  // A 2 x 2 buffer: the top-left 1 x 2, the whole buffer with 0, 0.
  const Bytes four{128, 128, 235, 255, 0, 0, 0, 0, 128, 128, 16, 255, 0, 0, 0, 0};
  auto pb = buffer(media::kPixelFormat_32RGBA, 2, 2, four);
  dumps->saveVUYA4444PixelBufferAsPPMFile(pb, 1, 2, path("vp.ppm").c_str());
  expectPPM(path("vp.ppm"), 1, 2, {253, 253, 253, 0, 0, 0});
  dumps->saveVUYA4444PixelBufferAsPPMFile(pb, path("vw.ppm").c_str());
  expectPPM(path("vw.ppm"), 2, 2, {253, 253, 253, 255, 0, 0, 0, 0, 0, 255, 0, 0});
  // The binary dump applies no conversion: the crop comes out as the original bytes, without row
  // padding.
  dumps->saveVUYA4444PixelBufferAsBinaryFile(pb, 1, 2, path("vp.bin").c_str());
  EXPECT_EQ(readFile(path("vp.bin")), (Bytes{128, 128, 235, 255, 128, 128, 16, 255}));
  dumps->saveVUYA4444PixelBufferAsBinaryFile(pb, path("vw.bin").c_str());
  EXPECT_EQ(readFile(path("vw.bin")), four);
  dumps->saveVUYA4444TextureAsBinaryFile(texture(PixelFormat::RGBA8Unorm, 2, 1, two), path("vt.bin").c_str());
  EXPECT_EQ(readFile(path("vt.bin")), two);
  // Larger than the buffer would read past it.
  dumps->saveVUYA4444PixelBufferAsPPMFile(pb, 3, 1, path("big.ppm").c_str());
  dumps->saveVUYA4444PixelBufferAsBinaryFile(pb, 1, 3, path("big.bin").c_str());
  EXPECT_FALSE(fs::exists(path("big.ppm")));
  EXPECT_FALSE(fs::exists(path("big.bin")));
}

// ---- PGM and raw files ----

TEST_F(Dumps, GreyMaps) {
  // The 16-bit map is the text form, with a space after each number including the last in a row.
  // The 8-bit map below is the binary form.
  dumps->saveU16TextureAsPGMFile(texture(PixelFormat::R16Uint, 2, 1, std::vector<uint16_t>{1, 65535}),
                                 path("u16.pgm").c_str());
  EXPECT_EQ(str(readFile(path("u16.pgm"))), "P2 2 1 65535\n1 65535 \n");
  // A maximum value above 255 makes the decoder choose 16-bit samples, so 65535 survives the round
  // trip.
  cv::Mat m16 = decoded(path("u16.pgm"));
  ASSERT_EQ(m16.type(), CV_16UC1);
  EXPECT_EQ(m16.at<uint16_t>(0, 1), 65535);
  dumps->saveU8TextureAsPGMFile(texture(PixelFormat::R8Unorm, 3, 2, Bytes{1, 2, 3, 4, 5, 6}), path("u8.pgm").c_str());
  EXPECT_EQ(readFile(path("u8.pgm")), concat("P5 3 2 255\n", {1, 2, 3, 4, 5, 6}));
  cv::Mat m8 = decoded(path("u8.pgm"));
  ASSERT_EQ(m8.type(), CV_8UC1);
  // Row 1, column 2 is the last of the six samples; exchanged width and height would not decode to
  // this layout.
  EXPECT_EQ(m8.at<uint8_t>(1, 2), 6);
}

TEST_F(Dumps, RawFiles) {
  const std::vector<uint16_t> h{half(1), half(0.5f), half(2), half(kNaN)};
  dumps->saveF16DisparityTextureAsBinaryFile(texture(PixelFormat::R16Float, 2, 2, h), path("t.f16").c_str());
  EXPECT_EQ(readFile(path("t.f16")), asBytes(h));
  // Buffer rows are read at their stride, never as packed rows.
  dumps->saveF16DisparityBufferAsBinaryFile(buffer(media::kPixelFormat_OneComponent16Half, 2, 2, h),
                                            path("b.f16").c_str());
  EXPECT_EQ(readFile(path("b.f16")), asBytes(h));
  dumps->saveF16TextureAsF32BinaryFile(texture(PixelFormat::R16Float, 2, 2, h), path("t.f32").c_str());
  const Bytes f32 = readFile(path("t.f32"));
  // Four samples of four bytes each. The ASSERT stops the test before the memcpy could read past a
  // short file.
  ASSERT_EQ(f32.size(), 16u);
  float v[4];
  std::memcpy(v, f32.data(), 16);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 0.5f);
  EXPECT_EQ(v[2], 2.0f);
  EXPECT_TRUE(std::isnan(v[3]));
  // Six luma bytes are followed by four zeros, which matches chroma at half height rounded up: two
  // rows of two bytes for a height of 3.
  dumps->saveLumaTextureTo(texture(PixelFormat::R8Unorm, 2, 3, Bytes{1, 2, 3, 4, 5, 6}), path("luma.yuv").c_str());
  EXPECT_EQ(readFile(path("luma.yuv")), (Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
  const char raw[] = "abc";
  // The explicit length leaves the string's terminating zero out of the file.
  disparityDebugUtils::WriteBinDataToFile(raw, 3, path("raw.bin").c_str());
  EXPECT_EQ(str(readFile(path("raw.bin"))), "abc");
}

TEST_F(Dumps, BiPlanarBufferOfOddHeight) {
  media::PixelBufferRef pb;
  ASSERT_EQ(media::PixelBufferCreate(4, 5, media::kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &pb), 0);
  // Each row is filled with 10 * p + y, so one byte of the file tells which plane and row it came
  // from. Both planes have four bytes a row, as chroma is two interleaved pairs.
  for (size_t p = 0; p < 2; ++p)
    for (size_t y = 0; y < pb->heightOfPlane(p); ++y)
      std::memset(static_cast<uint8_t*>(pb->baseAddressOfPlane(p)) + y * pb->bytesPerRowOfPlane(p), int(10 * p + y), 4);
  dumps->save420PixelBufferTo(pb, path("f.420").c_str());
  const Bytes file = readFile(path("f.420"));
  ASSERT_EQ(file.size(), 4u * 5 + 4u * 3);  // 5 luma rows, 3 chroma rows
  EXPECT_EQ(file[4 * 4], 4);
  // Offset 20 + 8 + 3 = 31 is the last byte of the file, in chroma row 2, which was filled with 10
  // + 2.
  EXPECT_EQ(file[4 * 5 + 4 * 2 + 3], 12);
  EXPECT_EQ(pb->lockCount(), 0);
}

TEST_F(Dumps, MatchingScoresAllOrNothing) {
  // The first three floats of a pixel go to the L, R and C files in that order. The fourth, 9 in
  // each pixel, must appear in none of them.
  const std::vector<float> px{0.001f, 1, 2, 9, kNaN, 3, 4, 9, 0.5f, 5, 6, 9};  // 3 x 1, four floats each
  auto t = texture(PixelFormat::RGBA32Float, 3, 1, px);
  dumps->saveNCCOutputFromAsBinaryFiles(t, path("ncc"));
  auto floats = [&](const std::string& p) {
    const Bytes b = readFile(p);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
  };
  const auto l = floats(path("ncc_L.f32"));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], 0.001f);
  EXPECT_TRUE(std::isnan(l[1]));
  EXPECT_EQ(floats(path("ncc_R.f32")), (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(floats(path("ncc_C.f32")), (std::vector<float>{2, 4, 6}));
  // The third sample gives 0.5 * 25500 = 12750 and clamps to 255.
  expectPPM(path("ncc_L.ppm"), 3, 1, grey({25, 0, 255}));  // 0.001 * 25500 = 25.5; NaN 0
  // When one of the three cannot be opened, none of the four is written.
  fs::create_directory(path("sub"));
  // The link points to a directory that does not exist, so nothing below it can be opened.
  ASSERT_EQ(::symlink("/nonexistent/dir", path("sub/blocked").c_str()), 0);
  dumps->saveNCCOutputFromAsBinaryFiles(t, path("sub/blocked/x"));
  EXPECT_FALSE(fs::exists(path("sub/blocked/x_L.f32")));
  // A texture of another texel size is refused.
  dumps->saveNCCOutputFromAsBinaryFiles(texture(PixelFormat::RGBA16Float, 1, 1, std::vector<uint16_t>{0, 0, 0, 0}),
                                        path("small"));
  EXPECT_FALSE(fs::exists(path("small_L.f32")));
}

TEST_F(Dumps, AnyPixelBufferWithItsFormatSuffix) {
  auto pb = buffer(media::kPixelFormat_32BGRA, 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  // The caller gives a name without extension. The method appends the format's code, and the
  // missing directory x is made on the way.
  dumps->savePixelBufferAsBinaryFile(pb, path("x/frame"));
  EXPECT_EQ(readFile(path("x/frame.BGRA")), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(DisparityDebugFormatSuffix(media::fourCC("420f")), "420f");
  // Characters that could make a path, or are not printable, become '_'.
  EXPECT_EQ(DisparityDebugFormatSuffix(0x2f2e2e00), "____");  // "/..\0"
  // The bytes are A, 0xFF, a space and B: the space is replaced as well.
  EXPECT_EQ(DisparityDebugFormatSuffix(0x41FF2042), "A__B");
}

// ---- how files are written ----

TEST_F(Dumps, FilesArePrivateAndReplaceLinksAtomically) {
  const std::string victim = path("victim");
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), path("link.ppm").c_str()), 0);
  auto pb = buffer(media::kPixelFormat_OneComponent8, 1, 1, Bytes{9});
  dumps->saveU8BufferAsPPMFile(pb, path("link.ppm").c_str());
  EXPECT_EQ(str(readFile(victim)), "keep");  // the link was not followed
  struct stat st;
  // lstat describes the entry itself. stat would follow a surviving link and report the victim,
  // which is a regular file too, so the check below would pass wrongly.
  ASSERT_EQ(::lstat(path("link.ppm").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectPPM(path("link.ppm"), 1, 1, grey({9}));
  // New directories are private too.
  dumps->saveU8BufferAsPPMFile(pb, path("deep/er/g.ppm").c_str());
  ASSERT_EQ(::stat(path("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A target that cannot be replaced (a directory) keeps its place, and no
  // temporary is left behind.
  fs::create_directory(path("taken.ppm"));
  dumps->saveU8BufferAsPPMFile(pb, path("taken.ppm").c_str());
  EXPECT_TRUE(fs::is_directory(path("taken.ppm")));
  size_t entries = 0;
  // Finished dumps end in .ppm, so a name with further text after .ppm. is taken as a leftover
  // temporary.
  for (const auto& e : fs::directory_iterator(dir))
    entries += e.path().filename().string().find(".ppm.") != std::string::npos;
  EXPECT_EQ(entries, 0u);
  // A parent that is a file: the directory cannot be made, nothing is written.
  dumps->saveU8BufferAsPPMFile(pb, (victim + "/g.ppm").c_str());
  EXPECT_EQ(str(readFile(victim)), "keep");
}

TEST_F(Dumps, InputsAreNeverReadPastTheirEnd) {
  // A one-byte buffer read as float32: its rows cannot hold 64 floats.
  auto bytes = buffer(media::kPixelFormat_OneComponent8, 64, 2, Bytes(128, 1));
  dumps->saveF32BufferAsPPMFile(bytes, path("a.ppm").c_str());
  dumps->saveRgbaF32PixelBufferAsPPMFile(bytes, path("b.ppm").c_str());
  dumps->save420PixelBufferTo(bytes, path("c.420").c_str());  // not two-plane
  // Textures of another texel size.
  auto r8 = texture(PixelFormat::R8Unorm, 4, 1, Bytes{1, 2, 3, 4});
  dumps->saveU16TextureAsPGMFile(r8, path("d.pgm").c_str());
  dumps->saveRGBATextureAsPPMFile(r8, path("e.ppm").c_str());
  dumps->saveF16TextureAsF32BinaryFile(r8, path("f.f32").c_str());
  dumps->saveU8TextureAsPGMFile(nullptr, path("g.pgm").c_str());
  dumps->savePixelBufferAsBinaryFile(nullptr, path("h"));
  // A PPM whose rows are shorter than its width.
  const Bytes rgba(8, 1);
  // Two pixels take more than the four bytes given as the row length, so the second row would
  // start inside the first.
  disparityDebugUtils::WriteRGBBufferAsPPM(2, 2, 4, rgba.data(), path("i.ppm").c_str());
  // Sizes whose byte counts overflow.
  disparityDebugUtils::WriteRGBBufferAsPPM(size_t(1) << 62, 1, size_t(1) << 63, rgba.data(), path("j.ppm").c_str());
  // The sides multiply to about 2^62 floats while only eight bytes lie behind the pointer, so the
  // refusal has to come before the first read.
  disparityDebugUtils::ApplyColorWheelAndWrite(0x7fffffff, 0x7fffffff, reinterpret_cast<const float*>(rgba.data()),
                                               path("k.ppm").c_str());
  for (const char* name : {"a.ppm", "b.ppm", "c.420", "d.pgm", "e.ppm", "f.f32", "g.pgm", "i.ppm", "j.ppm", "k.ppm"})
    EXPECT_FALSE(fs::exists(path(name))) << name;
  // An empty directory also covers the dump named h, whose suffix the list above cannot name, and
  // any temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// 0x7bff is the largest finite half, (2 - 2^-10) * 2^15 = 65504. 0x0001 and 0x03ff are the
// smallest and largest subnormals, which have no implicit leading one and scale by 2^-24.
TEST(DumpHalves, ConvertEveryClass) {
  EXPECT_EQ(DisparityDebugHalfToFloat(0x3c00), 1.0f);
  EXPECT_EQ(DisparityDebugHalfToFloat(0xc000), -2.0f);
  EXPECT_EQ(DisparityDebugHalfToFloat(0x7bff), 65504.0f);
  EXPECT_EQ(DisparityDebugHalfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(DisparityDebugHalfToFloat(0x03ff), std::ldexp(1023.0f, -24));
  EXPECT_EQ(DisparityDebugHalfToFloat(0x7c00), kInf);
  EXPECT_EQ(DisparityDebugHalfToFloat(0xfc00), -kInf);
  EXPECT_TRUE(std::isnan(DisparityDebugHalfToFloat(0x7e00)));
  // -0.0f compares equal to 0.0f, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(DisparityDebugHalfToFloat(0x8000)));
}

}  // namespace
