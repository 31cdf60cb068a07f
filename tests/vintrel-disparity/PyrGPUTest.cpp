/*
 * Checks the image pyramid in three layers: the scheme that picks sizes, filters and source
 * scales, the resources and refusals around it, and the pixels the kernels produce. The order the
 * pass needs runs through the tests: populate a scheme, allocate for a maximum input size, then
 * encode, commit and wait. The fixture's run does the last part and returns the encoding result,
 * while recorders created beforehand show which passes were encoded and with what arguments. Most
 * tests use kernels registered in process; the last one looks the same kernels up in the bundle
 * library.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Disparity/V4/Pyramid/PyrGPUV4.h"
#include "KernelLibrary/VintrelKernels.h"
#include "kovrel/KovrelTesting.h"
#include "media/MediaError.h"

using kovrel::PixelFormat;
using kovrel::RecordedEncoder;
using kovrel::Texture;

namespace {

// Two steps by this factor make one half, so from scale 2 on a scale can be made by halving the
// one two places earlier.
constexpr float kInvSqrt2 = 0.70710677f;

// Builds a device with four threads and registers the kernels directly, so the fixture needs no
// bundle on disk.
std::shared_ptr<media::TavKovrelContext> inProcessContext() {
  auto device = kovrel::Device::createDeviceWithThreadCount(4);
  return media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(vintrelRegisterKernels),
                                                 nullptr);
}

std::shared_ptr<Texture> colourTexture(media::TavKovrelContext& ctx, size_t w, size_t h,
                                       PixelFormat format = PixelFormat::RGBA8Unorm) {
  kovrel::TextureDescriptor d;
  d.pixelFormat = format;
  d.width = w;
  d.height = h;
  // The view usage is needed because texels are also read as one 32-bit integer, as in the R32Uint
  // views that EqualPassClampsToItsSource takes.
  d.usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;
  return ctx.device()->newTextureWithDescriptor(d);
}

// Steps four bytes a texel, so it suits only four-byte formats; on an R8 texture it would write
// past the row.
void fill(Texture& t, const uint8_t rgba[4]) {
  for (size_t y = 0; y < t.height(); ++y)
    for (size_t x = 0; x < t.width(); ++x) std::memcpy(t.row<uint8_t>(y) + 4 * x, rgba, 4);
}

// Returns the factors bound as bytes at index 0 of a pass. at throws if the pass bound none there,
// so callers check first or know the kernel. The copy is limited to the smaller size, so a wrong
// length fails the EXPECT without an overread.
PyrKernelFactor factorArg(const RecordedEncoder& e) {
  PyrKernelFactor g{};
  const auto& b = e.bytes.at(0);
  EXPECT_EQ(b.size(), sizeof g);
  std::memcpy(&g, b.data(), std::min(b.size(), sizeof g));
  return g;
}

class Pyramid : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = inProcessContext();
    ASSERT_TRUE(ctx);
    pyr = PyrGPU::initWithKovrelContext(ctx);
    ASSERT_TRUE(pyr);
  }
  // Encodes, commits and waits; the pass result.
  int32_t run(const std::shared_ptr<Texture>& in) {
    // The command buffer is committed even when the pass was refused or stopped half way, so it
    // must complete in those cases too. The encoding result is returned apart from that status.
    auto cb = ctx->commandQueue()->commandBuffer();
    const int32_t rc = pyr->doImagePyramidWithCommandBuffer(cb, in);
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), kovrel::CommandBufferStatus::Completed) << cb->errorDescription();
    return rc;
  }
  std::shared_ptr<media::TavKovrelContext> ctx;
  std::shared_ptr<PyrGPU> pyr;
};

// ---- the scheme ----

struct FilterCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold
  // only characters valid in an identifier.
  const char* name;
  PyrSize from, to;
  int32_t filter;
};

class PyramidFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PyramidFilter, ChosenByTheLargerRatio) {
  const FilterCase& c = GetParam();
  const PyrSize from = c.from;
  const PyrScaleInfo e = PyrGPU::_determineFilterFromResolution(from, c.to);
  EXPECT_EQ(e.kernel_filter, c.filter);
  EXPECT_EQ(e.real_res, c.to);
  // -1 stands for the input image; a value of 0 or more is the index of the scale to read from.
  EXPECT_EQ(e.idx_ref, -1);
  EXPECT_FALSE(e.use_antialiasing);
  EXPECT_FLOAT_EQ(e.scaling_factor[0], float(c.to.width / from.width));
  // The resampling factor counts the steps between pixel centres, so corners map to corners: 959 /
  // 1919 for 1920 to 960, where the plain scaling factor is 0.5.
  EXPECT_FLOAT_EQ(e.resampling_factor[0], float((c.to.width - 1) / (from.width - 1)));
}

// The last two cases keep the height at 100, so only the width's ratio can decide. They also fix
// the borders: exactly 2.1 already takes filter 0 and exactly 1.9 still takes filter 2, leaving
// filter 1 for the ratios in between.
INSTANTIATE_TEST_SUITE_P(Ratios, PyramidFilter,
                         ::testing::Values(FilterCase{"Half", {1920, 1080}, {960, 540}, 1},
                                           FilterCase{"TwoThirds", {1920, 1080}, {1280, 720}, 2},
                                           FilterCase{"Third", {1920, 1080}, {640, 360}, 0},
                                           FilterCase{"ExactlyTwoPointOne", {210, 100}, {100, 100}, 0},
                                           FilterCase{"ExactlyOnePointNine", {190, 100}, {100, 100}, 2}),
                         [](const ::testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

TEST_F(Pyramid, OctavesReuseEarlierScalesHalved) {
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1920, 1080}, {960, 540}, kInvSqrt2, 5, true), 0);
  EXPECT_EQ(pyr->countScales(), 5);
  // A scheme alone is not enough; the pyramid becomes valid only after allocation.
  EXPECT_FALSE(pyr->isValid());
  struct Expect {
    int32_t filter, ref;
    PyrSize integer;
  };
  // Only scale 1 needs the below-2x filter, as its ratio to scale 0 is about 1.41. From scale 2
  // on, idx_ref is k - 2 and the filter is the exact halving.
  const Expect want[5] = {{1, -1, {960, 540}},
                          {2, 0, {680, 382}},   // 678.8 x 381.8, up to even
                          {1, 0, {480, 270}},   // scale 0 halved
                          {1, 1, {340, 192}},   // scale 1 halved: 339.4 x 190.9
                          {1, 2, {240, 136}}};  // 240 x 135
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pyr->scaleInfo(k).kernel_filter, want[k].filter);
    EXPECT_EQ(pyr->scaleInfo(k).idx_ref, want[k].ref);
    EXPECT_EQ(pyr->pyramidDimensions()[k], want[k].integer);
  }
  // The real sizes are not rounded, and the factor is widened from float first, so its float
  // rounding is part of the exact value expected here.
  EXPECT_DOUBLE_EQ(pyr->realPyramidDimensions()[3].width, 960.0 * double(kInvSqrt2) * 0.5);
  // The factors come from the even-rounded integer sizes: (680 - 1) / (960 - 1) here, and (192 -
  // 1) / (382 - 1) for the height of scale 3.
  EXPECT_FLOAT_EQ(pyr->scaleInfo(1).resampling_factor[0], 679.0f / 959.0f);
  EXPECT_FLOAT_EQ(pyr->scaleInfo(3).resampling_factor[1], 191.0f / 381.0f);
  EXPECT_FLOAT_EQ(pyr->scaleInfo(2).scaling_factor[0], 0.5f);
}

TEST_F(Pyramid, HalvingFactorNeverEntersOctaves) {
  // q runs 4, 8, ...: every scale comes from the filter function, ratio 2.
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1920, 1080}, {960, 540}, 0.5f, 4, true), 0);
  const PyrSize sizes[4] = {{960, 540}, {480, 270}, {240, 136}, {120, 68}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pyr->scaleInfo(k).kernel_filter, 1) << k;
    // Each scale reads the one before it, and scale 0 gets -1, the input.
    EXPECT_EQ(pyr->scaleInfo(k).idx_ref, k - 1) << k;
    EXPECT_EQ(pyr->pyramidDimensions()[k], sizes[k]) << k;
  }
  // 540 / 8 = 67.5: the rounding of 135 up to 136 is not carried on, or this would be 68.
  EXPECT_DOUBLE_EQ(pyr->realPyramidDimensions()[3].height, 67.5);
}

TEST_F(Pyramid, RefusesBadSchemesAndChangesNothing) {
  // A good scheme goes in first, so that the checks after the loop can show that a refused call
  // left it as it was.
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1920, 1080}, {960, 540}, 0.5f, 3, true), 0);
  const float nan = std::nanf("");
  struct Bad {
    PyrSize from, to;
    float f;
    // Each entry spoils one argument: the count (0, and 33 over the limit), a zero or negative
    // side, a zero or NaN factor, or an infinite side.
    int32_t n;
  } bad[] = {{{1920, 1080}, {960, 540}, 0.5f, 0},    {{1920, 1080}, {960, 540}, 0.5f, 33},
             {{0, 1080}, {960, 540}, 0.5f, 3},       {{1920, 1080}, {960, -1}, 0.5f, 3},
             {{1920, 1080}, {960, 540}, 0.0f, 3},    {{1920, 1080}, {960, 540}, nan, 3},
             {{1920, INFINITY}, {960, 540}, 0.5f, 3}};
  for (const Bad& b : bad)
    EXPECT_EQ(pyr->populatePyramidSchemeFromResolution(b.from, b.to, b.f, b.n, true),
              media::kTavBaseObjectError_ParamErr);
  EXPECT_EQ(pyr->countScales(), 3);
  EXPECT_EQ(pyr->pyramidDimensions()[2], (PyrSize{240, 136}));
  // Going from three scales to one shows that a new scheme replaces the old list instead of adding
  // to it.
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1920, 1080}, {960, 540}, 0.5f, 1, true), 0);
  EXPECT_EQ(pyr->countScales(), 1);
}

TEST_F(Pyramid, SinglePixelSidesKeepFiniteFactors) {
  // (d - 1) / (s - 1) with s = 1 would divide by zero.
  const PyrScaleInfo e = PyrGPU::_determineFilterFromResolution({1, 1}, {1, 1});
  EXPECT_TRUE(std::isfinite(e.resampling_factor[0]) && e.resampling_factor[0] > 0);
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1, 1}, {1, 1}, 0.9f, 3, false), 0);
  for (int k = 0; k < 3; ++k)
    for (float r : pyr->scaleInfo(k).resampling_factor) EXPECT_TRUE(std::isfinite(r) && r > 0) << k;
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({1, 1}), 0);
  kovrel::DispatchRecorder recorder;
  auto in = colourTexture(*ctx, 1, 1);
  const uint8_t px[4] = {9, 8, 7, 6};
  fill(*in, px);
  ASSERT_EQ(run(in), 0);
  for (const auto& e : recorder.encoders()) {
    // A pass may bind no factor at index 0, and factorArg would throw on it.
    if (e.bytes.count(0) == 0) continue;
    const PyrKernelFactor g = factorArg(e);
    EXPECT_TRUE(std::isfinite(g.x) && std::isfinite(g.y)) << e.functionName;
  }
  // Row 1 plus four bytes is pixel (1, 1): the sides are rounded up to 2 even for a one-pixel
  // image, and the added pixels have to repeat the source colour.
  EXPECT_EQ(std::memcmp(pyr->textureRGBAU8AtScale(2)->row<uint8_t>(1) + 4, px, 4), 0);
}

// ---- validity and refusals ----

TEST_F(Pyramid, ValidOnlyOnceResourcesExist) {
  auto in = colourTexture(*ctx, 640, 360);
  EXPECT_EQ(pyr->allocateResourcesWithMaxInputResolution({640, 360}),
            media::kTavBaseObjectError_ParamErr);  // no scheme
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({640, 360}, {320, 180}, 0.5f, 3, true), 0);
  // There is a scheme but no buffers yet, so the pass must refuse instead of writing into missing
  // textures.
  EXPECT_EQ(run(in), media::kTavBaseObjectError_ParamErr);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({640, 360}), 0);
  EXPECT_TRUE(pyr->isValid());
  EXPECT_EQ(run(in), 0);

  // A copied scheme holds no buffers: it is not valid until it allocates.
  auto copy = PyrGPU::initWithKovrelContext(ctx);
  ASSERT_EQ(copy->populatePyramidSchemeFromReference(*pyr, {640, 360}), 0);
  EXPECT_FALSE(copy->isValid());
  EXPECT_EQ(copy->countScales(), 3);
  // The sizes go 320 x 180, 160 x 90, 80 x 45, and the last height is rounded up to 46.
  EXPECT_EQ(copy->pyramidDimensions()[2], (PyrSize{80, 46}));
  auto cb = ctx->commandQueue()->commandBuffer();
  EXPECT_EQ(copy->doImagePyramidWithCommandBuffer(cb, in), media::kTavBaseObjectError_ParamErr);
  ASSERT_EQ(copy->allocateResourcesWithMaxInputResolution({640, 360}), 0);
  // The same command buffer was just used for the refused call, so a refusal must leave it fit for
  // further encoding.
  EXPECT_EQ(copy->doImagePyramidWithCommandBuffer(cb, in), 0);
  cb->commit();
  cb->waitUntilCompleted();

  // A new scheme drops the buffers made for the old one.
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({640, 360}, {320, 180}, 0.5f, 6, true), 0);
  EXPECT_FALSE(pyr->isValid());
  EXPECT_EQ(run(in), media::kTavBaseObjectError_ParamErr);
  // The buffers are already gone at this point, so releasing again has to be harmless.
  pyr->releaseResources();
  EXPECT_FALSE(pyr->isValid());
}

TEST_F(Pyramid, InputFormatsAndSizes) {
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({640, 360}, {320, 180}, 0.5f, 2, true), 0);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({640, 360}), 0);
  // Records the encoders made while it is alive, so it has to exist before run. Two scales without
  // antialiasing give two encoders.
  kovrel::DispatchRecorder recorder;
  EXPECT_EQ(run(colourTexture(*ctx, 640, 360, PixelFormat::BGRA8Unorm)), 0);
  EXPECT_EQ(recorder.encoders().size(), 2u);
  recorder.clear();
  EXPECT_EQ(run(colourTexture(*ctx, 640, 360, PixelFormat::R8Unorm)), media::kTavBaseObjectError_ParamErr);
  EXPECT_EQ(run(colourTexture(*ctx, 642, 360)), media::kTavBaseObjectError_ParamErr);  // wider than the maximum
  // Both inputs must be turned down before anything is encoded, not part way through the scales.
  EXPECT_TRUE(recorder.encoders().empty());
  // Smaller inputs make proportionally smaller views.
  EXPECT_EQ(run(colourTexture(*ctx, 320, 180)), 0);
  EXPECT_EQ(pyr->textureRGBAU8AtScale(0)->width(), 160u);
  EXPECT_EQ(pyr->textureRGBAU8AtScale(-1), nullptr);
  EXPECT_EQ(pyr->textureRGBAU8AtScale(2), nullptr);
  EXPECT_EQ(pyr->textureU32AliasAtScale(2), nullptr);
  EXPECT_EQ(pyr->textureU32AliasAtScale(1)->pixelFormat(), PixelFormat::R32Uint);
}

TEST_F(Pyramid, EncoderFailureSignalsAndStops) {
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({640, 360}, {320, 180}, 0.5f, 3, true), 0);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({640, 360}), 0);
  media::ErrorSignalRecorder errors;
  kovrel::FaultInjector faults;
  // The index counts from 0: the first encoder is created and the second fails, which is why
  // exactly one is recorded below.
  faults.failNth(kovrel::FaultKind::ComputeEncoder, 1);
  kovrel::DispatchRecorder recorder;
  EXPECT_EQ(run(colourTexture(*ctx, 640, 360)), -1);
  EXPECT_TRUE(errors.containsMessage("cmdEnc is NULL"));
  EXPECT_EQ(recorder.encoders().size(), 1u);  // the pass encoded before stays
}

TEST_F(Pyramid, PassesBindTheirKernelsFactorsAndGrids) {
  // 1920 -> 640 is a third (RPD, class 2 on both axes); then 2/3 (below-2x).
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({1920, 1080}, {640, 360}, 2.0f / 3.0f, 2, false), 0);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({1920, 1080}), 0);
  kovrel::DispatchRecorder recorder;
  ASSERT_EQ(run(colourTexture(*ctx, 1920, 1080)), 0);
  const auto enc = recorder.encoders();
  ASSERT_EQ(enc.size(), 2u);
  EXPECT_EQ(enc[0].functionName, "rpdDownscaleImage1");
  EXPECT_EQ(enc[0].constants.uintValue(0), 2u);
  EXPECT_EQ(enc[0].constants.uintValue(1), 2u);
  // The kernels receive source over destination, (1920 - 1) / (640 - 1), the inverse of the ratio
  // stored in the scheme.
  EXPECT_FLOAT_EQ(factorArg(enc[0]).x, 1919.0f / 639.0f);
  EXPECT_EQ(enc[0].textures.at(1).width, 640u);
  ASSERT_EQ(enc[0].dispatches.size(), 1u);
  EXPECT_EQ(enc[0].dispatches[0].threadsPerThreadgroup, (kovrel::Size{32, 32, 1}));
  // 640 / 32 is exactly 20, while 360 / 32 = 11.25 needs 12 groups; cutting it down would leave
  // the last 8 rows unwritten.
  EXPECT_EQ(enc[0].dispatches[0].threadgroupsPerGrid, (kovrel::Size{20, 12, 1}));  // 360 / 32 rounded up
  EXPECT_EQ(enc[1].functionName, "pyr_downscale_2x_below_kernel");
  EXPECT_FLOAT_EQ(factorArg(enc[1]).y, 359.0f / 239.0f);
  // The second pass has to read the very texture that the first one wrote, not the input again.
  EXPECT_EQ(enc[1].textures.at(0).identity, recorder.encoders()[0].textures.at(1).identity);
}

// ---- pixels ----

TEST_F(Pyramid, ConstantImageStaysConstantAtEveryScale) {
  struct Scheme {
    PyrSize to;
    float f;
    int32_t n;
    bool aa;
  } schemes[] = {{{400, 300}, kInvSqrt2, 6, false},  // equal-2x and below-2x
                 {{250, 150}, 0.4f, 4, false},       // RPD classes 1 and 2
                 {{101, 75}, 0.8f, 3, true}};        // antialiasing rounds
  const uint8_t px[4] = {12, 200, 77, 255};
  for (const Scheme& s : schemes) {
    SCOPED_TRACE(s.to.width);
    // One pyramid serves the three schemes and keeps this flag between them, so it is set each
    // time, before the scheme is populated.
    pyr->setUseAntialiasingForDownsamplingToFinestResolution(s.aa);
    ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({801, 601}, s.to, s.f, s.n, true), 0);
    ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({801, 601}), 0);
    auto in = colourTexture(*ctx, 801, 601);
    fill(*in, px);
    ASSERT_EQ(run(in), 0);
    for (int k = 0; k < s.n; ++k) {
      auto t = pyr->textureRGBAU8AtScale(k);
      ASSERT_TRUE(t);
      // Mismatches are counted and checked once for each scale, so a broken kernel gives one
      // failure instead of thousands.
      size_t bad = 0;
      for (size_t y = 0; y < t->height(); ++y)
        for (size_t x = 0; x < t->width(); ++x) bad += std::memcmp(t->row<uint8_t>(y) + 4 * x, px, 4) != 0;
      EXPECT_EQ(bad, 0u) << "scale " << k;
    }
  }
}

TEST_F(Pyramid, RampsFollowAlignedCorners) {
  // A horizontal ramp (channel 0 = x, channel 1 = 255 - x) keeps its
  // endpoints and its slope (src - 1) / (dst - 1) through each kernel.
  struct Case {
    PyrSize to;
    int32_t filter;
  } cases[] = {{{200, 8}, 2},  // below-2x: bilinear
               {{128, 4}, 1},  // exact 2:1 means: 2x + 0.5 rounded up
               {{100, 4}, 0},  // reduction, tent class
               {{60, 2}, 0}};  // reduction, box class
  auto in = colourTexture(*ctx, 256, 8);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 256; ++x) {
      // The width of 256 makes x fit a byte exactly, from 0 to 255. The two opposite ramps would
      // expose a bias in the rounding, and the constant channels a mix-up between channels.
      const uint8_t v[4] = {uint8_t(x), uint8_t(255 - x), 40, 255};
      std::memcpy(in->row<uint8_t>(y) + 4 * x, v, 4);
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.width);
    ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({256, 8}, c.to, 0.5f, 1, true), 0);
    ASSERT_EQ(pyr->scaleInfo(0).kernel_filter, c.filter);
    ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({256, 8}), 0);
    ASSERT_EQ(run(in), 0);
    auto t = pyr->textureRGBAU8AtScale(0);
    const size_t w = size_t(c.to.width);
    // With aligned corners the last output pixel hits 255: for w = 200 the slope is 255 / 199,
    // about 1.28. The exact halving averages 2x and 2x + 1 instead, which gives 2x + 0.5.
    const double slope = c.filter == 1 ? 2.0 : 255.0 / double(w - 1);
    const double offset = c.filter == 1 ? 0.5 : 0.0;
    for (size_t x = 0; x < w; ++x) {
      // Row 1 exists in each case, as the smallest output is two rows high.
      const uint8_t* p = t->row<uint8_t>(1) + 4 * x;
      // Filters wider than a pixel pull the ends in by the edge clamp.
      const double tolerance = c.filter == 0 && (x == 0 || x + 1 == w) ? 3.0 : 1.0;
      EXPECT_NEAR(p[0], x * slope + offset, tolerance) << x;
      EXPECT_NEAR(p[1], 255.0 - (x * slope + offset), tolerance) << x;
      EXPECT_EQ(p[2], 40);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST_F(Pyramid, EqualPassClampsToItsSource) {
  // A 5 x 3 source into the 4 x 2 destination an even-rounded scale has:
  // the last column and row reach past the source and repeat its edge.
  auto src = colourTexture(*ctx, 5, 3)->newTextureViewWithPixelFormat(PixelFormat::R32Uint);
  auto dst = colourTexture(*ctx, 4, 2)->newTextureViewWithPixelFormat(PixelFormat::R32Uint);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      // Each channel encodes its position in another way, so an expected value tells which source
      // pixels were averaged.
      const uint8_t v[4] = {uint8_t(10 * x + y), uint8_t(100 + x), uint8_t(50 * y), 255};
      std::memcpy(src->row<uint8_t>(y) + 4 * x, v, 4);
    }
  auto cb = ctx->commandQueue()->commandBuffer();
  ASSERT_EQ(pyr->downscale2XEqualWithCommandBuffer(cb, src, dst), 0);
  cb->commit();
  cb->waitUntilCompleted();
  auto at = [&](uint32_t x, uint32_t y, int c) { return int(dst->row<uint8_t>(y)[4 * x + c]); };
  // The four pixels sum to 22; adding 2 before dividing by 4 rounds 5.5 up to 6.
  EXPECT_EQ(at(0, 0, 0), (0 + 10 + 1 + 11 + 2) / 4);
  EXPECT_EQ(at(2, 0, 1), 104);  // columns 4 and 4 (clamped)
  EXPECT_EQ(at(2, 1, 0), 42);   // rows 2 and 2 (clamped), columns 4 and 4
  // Column 3 would average source columns 6 and 7, both outside, so the result is row 2 of the
  // last column: 50 * 2 = 100.
  EXPECT_EQ(at(3, 1, 2), 100);  // fully outside: the corner pixel
  EXPECT_EQ(at(1, 1, 3), 255);
}

TEST_F(Pyramid, AntialiasingHalvesThenResamples) {
  // The flag has to be set before the scheme is populated and the buffers are allocated, as the
  // two scratch buffers are needed only with it.
  pyr->setUseAntialiasingForDownsamplingToFinestResolution(true);
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({4000, 3000}, {500, 375}, 0.5f, 1, true), 0);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({4000, 3000}), 0);
  // The scratch buffers hold successive halves of the maximum input: 2000 x 1500, then 1000 x 750.
  EXPECT_EQ(pyr->antialiasingPixelBuffer(0)->width(), 2000u);
  EXPECT_EQ(pyr->antialiasingPixelBuffer(1)->height(), 750u);
  kovrel::DispatchRecorder recorder;
  ASSERT_EQ(run(colourTexture(*ctx, 4000, 3000)), 0);
  const auto enc = recorder.encoders();
  ASSERT_EQ(enc.size(), 3u);
  EXPECT_EQ(enc[0].functionName, "pyr_downscale_2x_equal_kernel");
  EXPECT_EQ(enc[0].textures.at(1).width, 2000u);
  EXPECT_EQ(enc[1].textures.at(0).height, 1500u);
  EXPECT_EQ(enc[1].textures.at(1).width, 1000u);
  // The step from 1000 to 500 is exactly 2:1, yet the last pass uses the below-2x kernel, with
  // factors taken from the scratch size and not from the input.
  EXPECT_EQ(enc[2].functionName, "pyr_downscale_2x_below_kernel");
  EXPECT_EQ(enc[2].textures.at(0).height, 750u);
  EXPECT_FLOAT_EQ(factorArg(enc[2]).x, 999.0f / 499.0f);
  EXPECT_FLOAT_EQ(factorArg(enc[2]).y, 749.0f / 374.0f);
}

TEST_F(Pyramid, SecondScratchBufferHoldsEvenRoundedHalves) {
  // 4004 x 3004: the first round makes 2002 x 1502 and the second
  // 1002 x 752, more than half of the first buffer (1001 x 751).
  pyr->setUseAntialiasingForDownsamplingToFinestResolution(true);
  ASSERT_EQ(pyr->populatePyramidSchemeFromResolution({4004, 3004}, {500, 375}, 0.5f, 2, true), 0);
  ASSERT_EQ(pyr->allocateResourcesWithMaxInputResolution({4004, 3004}), 0);
  // At least, not exactly: a larger buffer would do, but one of half the first buffer's size would
  // be a row and a column short.
  EXPECT_GE(pyr->antialiasingPixelBuffer(1)->width(), 1002u);
  EXPECT_GE(pyr->antialiasingPixelBuffer(1)->height(), 752u);
  kovrel::DispatchRecorder recorder;
  ASSERT_EQ(run(colourTexture(*ctx, 4004, 3004)), 0);
  // After two rounds the width is 1002, still more than twice 500, so a third round follows. In
  // the test before, 1000 was not, and two were enough.
  EXPECT_EQ(recorder.encoders().size(), 5u);  // three rounds, the resample, scale 1
}

// The other tests register the kernels in process and would still pass if the bundle lacked one,
// so the names are looked up here in the library loaded from disk.
TEST(PyramidBundle, KernelsAreInTheBundleLibrary) {
  auto ctx = media::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
  ASSERT_TRUE(ctx);
  for (const char* name : {"rpdDownscaleImage1", "pyr_downscale_2x_below_kernel", "pyr_downscale_2x_equal_kernel"})
    EXPECT_TRUE(ctx->library()->newFunctionWithName(name)) << name;
}

}  // namespace
