/*
 * Runs the half-size, centre-crop and magnified-crop kernels of DupDownscaleHalfConvert on small
 * frames and compares status codes, bound arguments, trace points and output bytes with expected
 * ones. The fixture creates a context on a three-thread device, then the downscaler, then its
 * resources, in that order, because operations are refused until the resources exist. Inputs come
 * from frame420 or lumaTexture, and pixels() brings results back without row padding, to be
 * compared with values worked out by hand or by referenceLuma. Crops take no wait flag, so a test
 * waits for the context to be idle, or for a later awaited call, before it reads their output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "Downscaler/DupDownscaleHalfConvert.h"
#include "KernelLibrary/VintrelKernels.h"
#include "kovrel/KovrelTesting.h"
#include "media/MediaError.h"
#include "media/MediaTrace.h"

using kovrel::FaultInjector;
using kovrel::FaultKind;
using kovrel::PixelFormat;
using media::PixelBufferRef;

namespace {

// The tests expect the first code for refused arguments and missing resources, and the second when
// a texture binding, command buffer or encoder cannot be had.
constexpr int32_t kParamErr = -12780;
constexpr int32_t kAllocErr = -12786;

// The registrar decides which kernels the library holds; the GPU failure test passes its own to
// swap one kernel for a failing one.
std::shared_ptr<media::TavKovrelContext> contextWith(KovrelRegisterKernelsFn reg = vintrelRegisterKernels) {
  auto device = kovrel::Device::createDeviceWithThreadCount(3);
  return media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(reg), nullptr);
}

using LumaFn = std::function<uint8_t(uint32_t, uint32_t)>;
using ChromaFn = std::function<std::pair<uint8_t, uint8_t>(uint32_t, uint32_t)>;

uint8_t neutralLuma(uint32_t, uint32_t) { return 0; }
// Chroma 128 is the zero point of both colour differences, so red, green and blue all equal the
// luma. bgraGrey builds its expected pixels on this.
std::pair<uint8_t, uint8_t> neutral(uint32_t, uint32_t) { return {128, 128}; }

// A 4:2:0 frame in caller memory with padded strides. The allocation ends
// with the last byte of the last row of the plane placed last, so a read past
// the last row or column leaves it (the sanitizer build reports it).
PixelBufferRef frame420(uint32_t w, uint32_t h, const LumaFn& luma, const ChromaFn& chroma = neutral,
                        bool lumaLast = true, media::OSType format = media::kPixelFormat_420YpCbCr8BiPlanarFullRange) {
  // Chroma sizes round up, so an odd frame keeps a chroma sample for its last column and row: 7 x
  // 5 luma has 4 x 3 chroma.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Both strides differ from the row widths, and from each other, so code that takes the width for
  // the stride reads the wrong bytes. A 16-pixel row has strides 19 and 21.
  const size_t ls = w + 3, cs = 2 * cw + 5;
  // The last row is counted without its padding. For 16 x 8 the luma takes 7 * 19 + 16 = 149
  // bytes, and with the luma last the whole allocation is 4 * 21 + 149 = 233.
  const size_t lumaBytes = (h - 1) * ls + w, chromaBytes = (ch - 1) * cs + 2 * cw;
  const size_t lumaSpan = h * ls, chromaSpan = ch * cs;
  const size_t total = lumaLast ? chromaSpan + lumaBytes : lumaSpan + chromaBytes;
  // The 0xEE filling stays in the row padding, where a read past a row's end picks it up and
  // shifts the result.
  auto memory = std::make_shared<std::vector<uint8_t>>(total, 0xEE);
  uint8_t* base = memory->data();
  uint8_t* lumaBase = lumaLast ? base + chromaSpan : base;
  uint8_t* chromaBase = lumaLast ? base : base + lumaSpan;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) lumaBase[y * ls + x] = luma(x, y);
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) {
      auto [cb, cr] = chroma(x, y);
      chromaBase[y * cs + 2 * x] = cb;
      chromaBase[y * cs + 2 * x + 1] = cr;
    }
  // The chroma plane's width counts CbCr pairs, while its stride counts bytes.
  std::vector<media::PixelBufferPlaneSpec> planes = {{lumaBase, w, h, ls}, {chromaBase, cw, ch, cs}};
  PixelBufferRef pb;
  // The vector is passed along as the owner of the bytes, since the local reference ends when this
  // function returns.
  EXPECT_EQ(media::PixelBufferCreateWithPlanes(w, h, format, planes, memory, total, &pb), 0);
  return pb;
}

PixelBufferRef buffer(uint32_t w, uint32_t h, media::OSType format) {
  return velmo::vintrel::CreatePixelBuffer(int32_t(w), int32_t(h), format);
}

// Plane 0 of a buffer as w x h texels of bpp bytes each.
std::vector<uint8_t> pixels(const PixelBufferRef& pb, size_t bpp, size_t w = 0, size_t h = 0) {
  // Zero stands for the buffer's own width or height.
  w = w ? w : pb->width();
  h = h ? h : pb->height();
  std::vector<uint8_t> out;
  for (size_t y = 0; y < h; ++y) {
    // Rows are located by the buffer's stride but copied only to their visible length, which makes
    // the result tightly packed and comparable with plain vectors.
    const uint8_t* row = static_cast<const uint8_t*>(pb->baseAddress()) + y * pb->bytesPerRow();
    out.insert(out.end(), row, row + w * bpp);
  }
  return out;
}

std::vector<uint8_t> bgraGrey(const std::vector<uint8_t>& luma) {
  std::vector<uint8_t> out;
  for (uint8_t v : luma) out.insert(out.end(), {v, v, v, 255});
  return out;
}

// An independent reference of the sampling rule, in double: output x covers
// input [c - f/2, c + f/2] with c = offset + scale * x and f = max(scale, 1),
// each pixel weighted by the length it covers, reads clamped to the plane.
std::vector<double> axisWeights(double c, double f, uint32_t n) {
  std::vector<double> w(n, 0.0);
  // For scale 2 and output 1, c = 2 and f = 2 give the span [1, 3]. Pixel 1 covers half a unit of
  // it, pixel 2 a whole one and pixel 3 half, so the weights are 1/4, 1/2, 1/4.
  const double l = c - f / 2, r = c + f / 2;
  // The loop runs one pixel beyond the span on both sides, and pixels without overlap add nothing.
  // Weight that falls outside the plane goes to the edge pixel, so the sum stays 1: output 0 at
  // scale 2 gets 3/4 on pixel 0 and 1/4 on pixel 1.
  for (int64_t i = int64_t(std::floor(l)) - 1; i <= int64_t(std::ceil(r)) + 1; ++i) {
    double cover = std::min(r, i + 0.5) - std::max(l, i - 0.5);
    if (cover > 0) w[size_t(std::clamp<int64_t>(i, 0, n - 1))] += cover / f;
  }
  return w;
}

std::vector<uint8_t> referenceLuma(const LumaFn& in, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH,
                                   float scaleX, float offsetX, float scaleY, float offsetY) {
  // The weights are separable, one vector per axis, but the sum visits the entire input for each
  // output pixel. That is plain to check and affordable only for small frames.
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < outH; ++y) {
    // The footprint never drops below one pixel. At scales under 1 the span therefore still
    // straddles two neighbours, which amounts to linear interpolation.
    auto wy = axisWeights(offsetY + scaleY * float(y), std::max(1.0f, scaleY), inH);
    for (uint32_t x = 0; x < outW; ++x) {
      auto wx = axisWeights(offsetX + scaleX * float(x), std::max(1.0f, scaleX), inW);
      double v = 0;
      for (uint32_t j = 0; j < inH; ++j)
        for (uint32_t i = 0; i < inW; ++i) v += wy[j] * wx[i] * in(i, j);
      // Rounds half up. Callers allow a difference of 1 from the kernel's result, which need not
      // be computed in double.
      out.push_back(uint8_t(std::floor(v + 0.5)));
    }
  }
  return out;
}

// Gives each test a new context and a downscaler that is ready to run. A fatal failure in SetUp
// keeps the test body from running, so the bodies use ds without checking it.
class Downscaler : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = contextWith();
    ASSERT_TRUE(ctx);
    ds = DupDownscaleHalfConvert::initWithKovrelContext(ctx);
    ASSERT_TRUE(ds);
    ASSERT_EQ(ds->AllocateResources(), 0);
  }
  // The format can be chosen so that the checks can hand in textures the downscaler has to refuse.
  std::shared_ptr<kovrel::Texture> lumaTexture(uint32_t w, uint32_t h, PixelFormat f = PixelFormat::R8Unorm) {
    kovrel::TextureDescriptor d;
    d.pixelFormat = f;
    d.width = w;
    d.height = h;
    d.usage = 0x13;
    return ctx->device()->newTextureWithDescriptor(d);
  }
  std::shared_ptr<media::TavKovrelContext> ctx;
  std::shared_ptr<DupDownscaleHalfConvert> ds;
};

// ---- threadgroup sizing ----

struct GroupCase {
  // One sizing call and the threadgroup expected from it: the four arguments in call order, then
  // the width and height.
  const char* name;
  uint32_t M, E, W, H;
  uint64_t tw, th;
};

class DownscalerThreadgroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DownscalerThreadgroup, GivesThePartsShape) {
  const auto& c = GetParam();
  const kovrel::Size s = ComputeThreadgroupSize(c.M, c.E, c.W, c.H);
  EXPECT_EQ(s.width, c.tw);
  EXPECT_EQ(s.height, c.th);
}

// The nonzero shapes divide their grids: for Half4032 2016 = 63 * 32 and 1512 = 63 * 24, for
// Half2016 1008 = 63 * 16 and 756 = 21 * 36. Exact shapes are pinned, not just valid ones:
// Prime17Rows expects a single row although 30 * 17 = 510 would stay under 1024. With any argument
// zero the expected answer is 1 x 1, which can still be used as a divisor.
INSTANTIATE_TEST_SUITE_P(
    Downscaler, DownscalerThreadgroup,
    ::testing::Values(GroupCase{"Square512", 1024, 32, 512, 512, 32, 32},
                      GroupCase{"Half4032", 1024, 32, 2016, 1512, 32, 24},
                      GroupCase{"Prime17Rows", 1024, 32, 30, 17, 30, 1}, GroupCase{"Seven", 1024, 32, 7, 1, 7, 1},
                      GroupCase{"Half2016", 1024, 32, 1008, 756, 16, 36},
                      // Zero is even: these would halve forever.
                      GroupCase{"AllZero", 0, 0, 0, 0, 1, 1}, GroupCase{"ZeroLimits", 0, 0, 64, 64, 1, 1},
                      GroupCase{"ZeroGrid", 1024, 32, 0, 0, 1, 1}, GroupCase{"ZeroHeight", 1024, 32, 64, 0, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownscalerThreadgroupBounds, DividesTheGridWithinTheLimits) {
  std::mt19937 rng(5);
  // The seed is fixed, so a failing case comes back on the next run.
  for (int i = 0; i < 400; ++i) {
    const uint32_t W = 1 + rng() % 3000, H = 1 + rng() % 3000;
    // E is a power of two from 1 to 64 and M a multiple of it up to 32 * E, so neither limit is
    // zero here; the zero cases are in the table above.
    const uint32_t E = 1u << (rng() % 7), M = E * (1u << (rng() % 6));
    const kovrel::Size s = ComputeThreadgroupSize(M, E, W, H);
    // Work is dispatched as a count of whole threadgroups, so a remainder would leave output
    // columns or rows unwritten, or reach past them.
    ASSERT_EQ(W % s.width, 0u) << W << "x" << H;
    ASSERT_EQ(H % s.height, 0u) << W << "x" << H;
    ASSERT_LE(s.width * s.height, M);
    ASSERT_LE(s.width, E);
  }
}

// ---- parameter block ----

TEST(DownscalerCropParams, MagnificationOneAndTwo) {
  // Scale is input / (output * magnification) and offset is input * (1 - 1 / magnification) / 2.
  // At 1 that is 4032 / 2016 = 2 and 0; at 2 it is 4032 / 4032 = 1 and 4032 / 4 = 1008. These are
  // exact in float, so equality can be asked for.
  const DupDownscaleAndCropParams one = DupDownscaleAndCropParamsFor(1.0f, 4032, 3024, 2016, 1512);
  EXPECT_EQ(one.scaleX, 2.0f);
  EXPECT_EQ(one.offsetX, 0.0f);
  EXPECT_EQ(one.scaleY, 2.0f);
  EXPECT_EQ(one.offsetY, 0.0f);
  const DupDownscaleAndCropParams two = DupDownscaleAndCropParamsFor(2.0f, 4032, 3024, 2016, 1512);
  EXPECT_EQ(two.scaleX, 1.0f);
  EXPECT_EQ(two.offsetX, 1008.0f);  // W/4: the processor's mapping back
  EXPECT_EQ(two.scaleY, 1.0f);
  EXPECT_EQ(two.offsetY, 756.0f);
}

TEST_F(Downscaler, MagnifiedCropEncodesItsParameterBlockAndGrid) {
  auto in = frame420(64, 48, neutralLuma);
  auto out = buffer(32, 24, media::kPixelFormat_OneComponent8);
  kovrel::DispatchRecorder rec;
  ASSERT_EQ(ds->DownscaleAndCrop(1.5f, out, in), 0);
  // The crop call returns without waiting, so the queue is drained before the recorder is read.
  ctx->waitForIdle();
  auto enc = rec.encoders();
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].functionName, "kernelDownscaleAndCrop");
  // Four packed floats in the order scaleX, offsetX, scaleY, offsetY.
  ASSERT_EQ(enc[0].bytes.at(0).size(), 16u);
  float p[4];
  std::memcpy(p, enc[0].bytes.at(0).data(), 16);
  // 1 / 1.5 has no exact float value, so the expected numbers are formed in single precision with
  // the same formula to compare equal. They come to about 1.333 and 10.667 for x, 1.333 and 8 for
  // y.
  const float s = (1.0f - 1.0f / 1.5f) * 0.5f;
  EXPECT_EQ(p[0], 64.0f / (32.0f * 1.5f));
  EXPECT_EQ(p[1], s * 64.0f);
  EXPECT_EQ(p[2], 48.0f / (24.0f * 1.5f));
  EXPECT_EQ(p[3], s * 48.0f);
  EXPECT_EQ(enc[0].textures.at(0).format, PixelFormat::R8Unorm);
  EXPECT_EQ(enc[0].textures.at(1).format, PixelFormat::R8Unorm);
  ASSERT_EQ(enc[0].dispatches.size(), 1u);
  const auto& d = enc[0].dispatches[0];
  // 32 * 24 = 768 threads stay within the device's limit, so one threadgroup covers the whole
  // output.
  EXPECT_EQ(d.threadsPerThreadgroup, (kovrel::Size{32, 24, 1}));
  EXPECT_EQ(d.threadgroupsPerGrid, (kovrel::Size{1, 1, 1}));
}

// ---- lifecycle and checks ----

TEST(DownscalerInit, MissingContextKernelOrPipelineGivesNothing) {
  EXPECT_FALSE(DupDownscaleHalfConvert::initWithKovrelContext(nullptr));
  auto ctx = contextWith();
  // Each kernel is made to fail twice, first when its function is looked up and then when its
  // pipeline is built. The inner scope ends the first injection, so the second result is due to
  // the pipeline alone.
  for (const char* name : {"kernelDownscalerConverterYUVA", "kernelDownscalerConverterY",
                           "kernelDownscaleConvertAndCenterCrop", "kernelDownscaleAndCrop"}) {
    {
      FaultInjector f;
      f.failFunctionNamed(name);
      EXPECT_FALSE(DupDownscaleHalfConvert::initWithKovrelContext(ctx)) << name;
    }
    FaultInjector f;
    f.failPipelineNamed(name);
    EXPECT_FALSE(DupDownscaleHalfConvert::initWithKovrelContext(ctx)) << name;
  }
  // With the injectors gone the same context works, so the failed attempts left no mark on it.
  // Initialising does not allocate: resources are reported only after AllocateResources.
  auto ds = DupDownscaleHalfConvert::initWithKovrelContext(ctx);
  ASSERT_TRUE(ds);
  EXPECT_TRUE(ds->contextAvailable());
  EXPECT_FALSE(ds->resourcesAvailable());
}

TEST(DownscalerInit, ShippedLibraryCarriesTheKernels) {
  // Loads the kernels from the bundle directory instead of a registrar, which checks that the
  // packaged library has them under the names the downscaler looks up.
  auto ctx = media::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(DupDownscaleHalfConvert::initWithKovrelContext(ctx));
}

TEST_F(Downscaler, EveryOperationNeedsItsResources) {
  auto in = frame420(16, 8, neutralLuma);
  auto bgra = buffer(8, 4, media::kPixelFormat_32BGRA);
  auto luma = buffer(8, 4, media::kPixelFormat_OneComponent8);
  auto texIn = lumaTexture(16, 8), texOut = lumaTexture(8, 4);
  // Calls each operation once with valid arguments and collects the statuses in call order.
  auto all = [&] {
    return std::vector<int32_t>{ds->GenerateImageYUVA(bgra, 0, 0, luma, in, 1.0f, true),
                                ds->GenerateImageYUVA(bgra, luma, in, true), ds->GenerateImageY(texOut, texIn, true),
                                ds->DownscaleConvertAndCenterCrop(bgra, luma, in),
                                ds->DownscaleAndCrop(2.0f, luma, in)};
  };
  // Success here proves the arguments good, so the refusals below can come only from the missing
  // resources.
  EXPECT_EQ(all(), std::vector<int32_t>(5, 0));
  ASSERT_EQ(ds->ReleaseResources(), 0);
  // Recording begins after the successful round. The empty list at the end then shows that a
  // refused call encodes nothing, both after a release and on an instance that never allocated.
  kovrel::DispatchRecorder rec;
  EXPECT_EQ(all(), std::vector<int32_t>(5, kParamErr));
  auto fresh = DupDownscaleHalfConvert::initWithKovrelContext(ctx);
  EXPECT_EQ(fresh->GenerateImageYUVA(bgra, luma, in, true), kParamErr);
  EXPECT_EQ(fresh->DownscaleAndCrop(2.0f, luma, in), kParamErr);
  ctx->waitForIdle();
  EXPECT_TRUE(rec.encoders().empty());
}

// Texture sizes and formats for one GenerateImageY call and the status it must return. Each
// refused row departs from the accepted one in a single property, so it tests one condition.
struct LumaCheck {
  const char* name;
  uint32_t inW, inH, outW, outH;
  PixelFormat inFormat, outFormat;
  int32_t expected;
};

class DownscalerLumaChecks : public Downscaler, public ::testing::WithParamInterface<LumaCheck> {};

// The luma path demands an exact factor of 2 on both axes, so 1001 columns for 500 are refused.
// The colour path accepts such sizes, as the OddInput case further down shows with 9 x 7 to 4 x 3.
TEST_P(DownscalerLumaChecks, InputMustBeTwiceTheOutput) {
  const auto& c = GetParam();
  EXPECT_EQ(ds->GenerateImageY(lumaTexture(c.outW, c.outH, c.outFormat), lumaTexture(c.inW, c.inH, c.inFormat), true),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Downscaler, DownscalerLumaChecks,
    ::testing::Values(
        LumaCheck{"Exact", 1000, 750, 500, 375, PixelFormat::R8Unorm, PixelFormat::R8Unorm, 0},
        LumaCheck{"WidthOff", 1001, 750, 500, 375, PixelFormat::R8Unorm, PixelFormat::R8Unorm, kParamErr},
        LumaCheck{"HeightOff", 1000, 751, 500, 375, PixelFormat::R8Unorm, PixelFormat::R8Unorm, kParamErr},
        LumaCheck{"InputFormat", 1000, 750, 500, 375, PixelFormat::RG8Unorm, PixelFormat::R8Unorm, kParamErr},
        LumaCheck{"OutputFormat", 1000, 750, 500, 375, PixelFormat::R8Unorm, PixelFormat::R16Unorm, kParamErr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Downscaler, LumaImageRefusesMissingTextures) {
  EXPECT_EQ(ds->GenerateImageY(nullptr, lumaTexture(8, 8), true), kParamErr);
  EXPECT_EQ(ds->GenerateImageY(lumaTexture(4, 4), nullptr, true), kParamErr);
}

TEST_F(Downscaler, MagnifiedCropChecks) {
  auto in = frame420(16, 8, neutralLuma);
  auto small = buffer(8, 4, media::kPixelFormat_OneComponent8);
  // The input is 16 x 8, so an output of 8 x 4 is accepted, and each of these two keeps one axis
  // at full size.
  EXPECT_EQ(ds->DownscaleAndCrop(1.0f, buffer(16, 4, media::kPixelFormat_OneComponent8), in), kParamErr);
  EXPECT_EQ(ds->DownscaleAndCrop(1.0f, buffer(8, 8, media::kPixelFormat_OneComponent8), in), kParamErr);
  EXPECT_EQ(ds->DownscaleAndCrop(1.0f, nullptr, in), kParamErr);
  EXPECT_EQ(ds->DownscaleAndCrop(1.0f, small, nullptr), kParamErr);
  EXPECT_EQ(
      ds->DownscaleAndCrop(
          1.0f, small, frame420(16, 8, neutralLuma, neutral, true, media::kPixelFormat_420YpCbCr8BiPlanarVideoRange)),
      kParamErr);
  // Below 1 the region is larger than the input.
  EXPECT_EQ(ds->DownscaleAndCrop(0.5f, small, in), kParamErr);
  // Every ordered comparison with NaN is false, so a test such as "magnification < 1" alone would
  // let it through. Zero and infinity have no usable scale: one divides by zero, the other gives a
  // step of 0.
  EXPECT_EQ(ds->DownscaleAndCrop(0.0f, small, in), kParamErr);
  EXPECT_EQ(ds->DownscaleAndCrop(NAN, small, in), kParamErr);
  EXPECT_EQ(ds->DownscaleAndCrop(INFINITY, small, in), kParamErr);
  // The same buffers pass at 1, the lowest accepted magnification, so the refusals just above are
  // due to the value and not to the buffers.
  EXPECT_EQ(ds->DownscaleAndCrop(1.0f, small, in), 0);
}

TEST_F(Downscaler, BindingsThatGiveNothingAreAllocationErrors) {
  auto in = frame420(16, 8, neutralLuma);
  auto bgra = buffer(8, 4, media::kPixelFormat_32BGRA);
  auto luma = buffer(8, 4, media::kPixelFormat_OneComponent8);
  // A one-plane input has no chroma plane.
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, luma, buffer(16, 8, media::kPixelFormat_OneComponent8), true), kAllocErr);
  // A size the output buffer's rows cannot hold (textures may reach into
  // row padding, never past the rows).
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, 8, 5, luma, in, 1.0f, true), kAllocErr);
  // 17 BGRA texels need 68 bytes, more than the 64 that a row of this buffer is padded to.
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, 17, 4, nullptr, in, 1.0f, true), kAllocErr);
  // A luma output too small for the colour output's size.
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, 0, 0, buffer(8, 3, media::kPixelFormat_OneComponent8), in, 1.0f, true),
            kAllocErr);
  // 20 one-byte pixels padded to 64 bytes cannot hold 20 BGRA texels.
  auto narrow = buffer(20, 4, media::kPixelFormat_OneComponent8);
  EXPECT_EQ(ds->DownscaleConvertAndCenterCrop(narrow, luma, in), kAllocErr);
  // The centre crop needs a luma output. GenerateImageYUVA, by contrast, accepts null there and
  // simply leaves that texture unbound.
  EXPECT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, nullptr, in), kAllocErr);
}

TEST_F(Downscaler, QueueFailuresAreAllocationErrors) {
  auto in = frame420(16, 8, neutralLuma);
  auto luma = buffer(8, 4, media::kPixelFormat_OneComponent8);
  for (FaultKind kind : {FaultKind::CommandBuffer, FaultKind::ComputeEncoder}) {
    // The injector lives for one pass of the loop, so only one kind of request fails at a time.
    FaultInjector f;
    f.failEvery(kind);
    EXPECT_EQ(ds->DownscaleAndCrop(2.0f, luma, in), kAllocErr);
  }
}

void failingKernel(const kovrel::ThreadgroupContext& ctx) { ctx.fail("broken"); }

void registerWithFailingColourKernel(kovrel::KernelRegistrar* r) {
  // The order matters: the full set is registered first, and the second registration under the
  // same name has to take its place. The other kernels stay, since initialising needs all four.
  vintrelRegisterKernels(r);
  r->add("kernelDownscalerConverterYUVA", failingKernel, {});
}

TEST(DownscalerGPUFailure, AWaitedFailedRunIsNotASuccess) {
  auto ctx = contextWith(registerWithFailingColourKernel);
  auto ds = DupDownscaleHalfConvert::initWithKovrelContext(ctx);
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->AllocateResources(), 0);
  auto in = frame420(16, 8, neutralLuma);
  auto bgra = buffer(8, 4, media::kPixelFormat_32BGRA);
  // Only a caller that waits can learn that the kernel failed. Without waiting, the call returns
  // once the work is handed over and reports 0 for the same failing kernel.
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, nullptr, in, true), -1);
  EXPECT_EQ(ds->GenerateImageYUVA(bgra, nullptr, in, false), 0);  // nothing to know yet
}

TEST_F(Downscaler, ColourImageOfSizeZeroTakesTheOutputBuffersSize) {
  auto in = frame420(64, 48, neutralLuma);
  auto bgra = buffer(20, 12, media::kPixelFormat_32BGRA);
  auto luma = buffer(20, 12, media::kPixelFormat_OneComponent8);
  kovrel::DispatchRecorder rec;
  ASSERT_EQ(ds->GenerateImageYUVA(bgra, 0, 0, luma, in, 1.5f, false), 0);
  // The second call gives an explicit size smaller than the 20 x 12 buffer and no luma output.
  ASSERT_EQ(ds->GenerateImageYUVA(bgra, 10, 6, nullptr, in, 1.0f, false), 0);
  ctx->waitForIdle();
  auto enc = rec.encoders();
  ASSERT_EQ(enc.size(), 2u);
  EXPECT_EQ(enc[0].functionName, "kernelDownscalerConverterYUVA");
  const auto& t = enc[0].textures;
  // The kernel's texture slots are input luma, input chroma, colour output and luma output, in
  // that order. The chroma texture counts CbCr pairs, hence 32 for a 64-pixel frame.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.at(0).format, PixelFormat::R8Unorm);
  EXPECT_EQ(t.at(0).width, 64u);
  EXPECT_EQ(t.at(1).format, PixelFormat::RG8Unorm);
  EXPECT_EQ(t.at(1).width, 32u);
  EXPECT_EQ(t.at(2).format, PixelFormat::BGRA8Unorm);
  EXPECT_EQ(t.at(2).width, 20u);
  EXPECT_EQ(t.at(2).height, 12u);
  EXPECT_EQ(t.at(3).format, PixelFormat::R8Unorm);
  float gain = 0;
  std::memcpy(&gain, enc[0].bytes.at(0).data(), 4);
  EXPECT_EQ(gain, 1.5f);
  const auto& d = enc[0].dispatches.at(0);
  // Threadgroups times threads per group must come to exactly the output size on each axis.
  EXPECT_EQ(d.threadgroupsPerGrid.width * d.threadsPerThreadgroup.width, 20u);
  EXPECT_EQ(d.threadgroupsPerGrid.height * d.threadsPerThreadgroup.height, 12u);
  // A given size binds a texture of that size; no luma output leaves index 3 unbound.
  EXPECT_EQ(enc[1].textures.at(2).width, 10u);
  EXPECT_EQ(enc[1].textures.at(2).height, 6u);
  EXPECT_EQ(enc[1].textures.count(3), 0u);
}

// ---- exact outputs ----

TEST_F(Downscaler, ColourImageSamplesOnEvenInputPixels) {
  // Output pixel x stands for input pixel 2x, weighted 1/4, 1/2, 1/4 along
  // each axis (edges clamped).
  const uint8_t L[2][4] = {{0, 16, 32, 48}, {64, 80, 96, 112}};
  auto in = frame420(
      4, 2, [&](uint32_t x, uint32_t y) { return L[y][x]; },
      [](uint32_t x, uint32_t) {
        return std::pair<uint8_t, uint8_t>{128, uint8_t(x == 1 ? 228 : 128)};
      });
  auto bgra = buffer(2, 1, media::kPixelFormat_32BGRA);
  auto luma = buffer(2, 1, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->GenerateImageYUVA(bgra, luma, in, true), 0);
  // Output 0 weighs columns 0 and 1 and rows 0 and 1 by 3/4 and 1/4 after clamping: the rows give
  // 4 and 68, together 3 + 17 = 20. Output 1 is centred on column 2: the rows give 32 and 96,
  // together 24 + 24 = 48.
  EXPECT_EQ(pixels(luma, 1), (std::vector<uint8_t>{20, 48}));
  // Pixel 1 has Cr 228: red 48 + 1.402 * 100, green 48 - 0.714 * 100 (clamped).
  EXPECT_EQ(pixels(bgra, 4), (std::vector<uint8_t>{20, 20, 20, 255, 48, 0, 188, 255}));
  // The gain applies to the luma output as well as to the colours: 20 and 48 become 40 and 96.
  ASSERT_EQ(ds->GenerateImageYUVA(bgra, 0, 0, luma, in, 2.0f, true), 0);
  EXPECT_EQ(pixels(luma, 1), (std::vector<uint8_t>{40, 96}));
  EXPECT_EQ(pixels(bgra, 4)[0], 40);
}

struct SizeCase {
  const char* name;
  uint32_t inW, inH, outW, outH;
};

class DownscalerColourSizes : public Downscaler, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownscalerColourSizes, LumaFollowsTheSamplingRuleWithoutLeavingTheFrame) {
  const auto& c = GetParam();
  std::mt19937 rng(c.inW * 131 + c.inH);
  std::vector<uint8_t> src(size_t(c.inW) * c.inH);
  for (auto& v : src) v = uint8_t(rng());
  LumaFn f = [&](uint32_t x, uint32_t y) { return src[size_t(y) * c.inW + x]; };
  // Each plane takes its turn at the end of the allocation, so an overrun of either one leaves the
  // memory.
  for (bool lumaLast : {true, false}) {
    auto in = frame420(c.inW, c.inH, f, neutral, lumaLast);
    auto bgra = buffer(c.outW, c.outH, media::kPixelFormat_32BGRA);
    auto luma = buffer(c.outW, c.outH, media::kPixelFormat_OneComponent8);
    ASSERT_EQ(ds->GenerateImageYUVA(bgra, luma, in, true), 0);
    const auto got = pixels(luma, 1);
    // The scale is the true ratio of the sizes, not a fixed 2: 9 / 4 = 2.25 for OddInput and 5 / 8
    // = 0.625 for Larger, which enlarges.
    const auto want = referenceLuma(f, c.inW, c.inH, c.outW, c.outH, float(c.inW) / float(c.outW), 0,
                                    float(c.inH) / float(c.outH), 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << i;
    // The colours are compared with the luma the kernel produced, not with the reference, so this
    // check can be exact despite the tolerance above.
    EXPECT_EQ(pixels(bgra, 4), bgraGrey(got));
  }
}

INSTANTIATE_TEST_SUITE_P(Downscaler, DownscalerColourSizes,
                         ::testing::Values(SizeCase{"Half", 12, 8, 6, 4}, SizeCase{"HalfOddOutput", 10, 6, 5, 3},
                                           SizeCase{"OddInput", 9, 7, 4, 3}, SizeCase{"OddBoth", 7, 5, 3, 3},
                                           SizeCase{"Third", 15, 9, 5, 3}, SizeCase{"Larger", 5, 3, 8, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Downscaler, LumaImageIsTheTentOfEvenPixels) {
  // 10 x 6 -> 5 x 3: odd output sizes, exact in integers.
  auto in = lumaTexture(10, 6), out = lumaTexture(5, 3);
  std::mt19937 rng(3);
  std::vector<uint8_t> src(60);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x) in->row<uint8_t>(y)[x] = src[y * 10 + x] = uint8_t(rng());
  ASSERT_EQ(ds->GenerateImageY(out, in, true), 0);
  // Reads beyond the border repeat the edge pixel, the same clamping the kernel must do.
  auto at = [&](int x, int y) { return uint32_t(src[std::clamp(y, 0, 5) * 10 + std::clamp(x, 0, 9)]); };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint32_t sum = 0;
      // The products of these weights add up to 16, so adding 8 before the division rounds half up
      // in integers, and no tolerance is needed.
      const uint32_t w[3] = {1, 2, 1};
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) sum += w[j + 1] * w[i + 1] * at(2 * x + i, 2 * y + j);
      EXPECT_EQ(out->row<uint8_t>(y)[x], (sum + 8) / 16) << x << "," << y;
    }
}

TEST_F(Downscaler, CentreCropIsTheUnscaledCentre) {
  // 12 x 8 -> 6 x 4: output (x, y) is input (x + 3, y + 2), W/4 and H/4.
  LumaFn f = [](uint32_t x, uint32_t y) { return uint8_t(10 * y + x); };
  // Cr 148 on chroma column 3 only, which sits on luma column 6 (output 3):
  // luma columns 5 and 7 lie halfway to its neighbours and get Cr 138.
  ChromaFn c = [](uint32_t x, uint32_t) { return std::pair<uint8_t, uint8_t>{128, uint8_t(x == 3 ? 148 : 128)}; };
  auto in = frame420(12, 8, f, c);
  auto bgra = buffer(6, 4, media::kPixelFormat_32BGRA);
  auto luma = buffer(6, 4, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, luma, in), 0);
  ctx->waitForIdle();
  const auto got = pixels(luma, 1), colour = pixels(bgra, 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      const uint8_t v = f(x + 3, y + 2);
      EXPECT_EQ(got[y * 6 + x], v);
      // Cr 20 above neutral adds 1.402 * 20 = 28 to red, and 10 above adds 14. Cb stays neutral,
      // so blue equals the luma.
      const int red = x == 3 ? v + 28 : (x == 2 || x == 4) ? v + 14 : v;
      EXPECT_EQ(colour[(y * 6 + x) * 4 + 2], red) << x << "," << y;
      EXPECT_EQ(colour[(y * 6 + x) * 4 + 0], v);
    }
}

TEST_F(Downscaler, CentreCropOfOddAndSmallerInputsStaysInside) {
  LumaFn f = [](uint32_t x, uint32_t y) { return uint8_t(10 * y + x); };
  {
    // 7 x 5 -> 3 x 2: offset ((7 - 3) / 2, (5 - 2) / 2) = (2, 1).
    auto bgra = buffer(3, 2, media::kPixelFormat_32BGRA);
    auto luma = buffer(3, 2, media::kPixelFormat_OneComponent8);
    // The frame is a temporary that is gone before waitForIdle, so the test relies on the queued
    // work keeping its input alive.
    ASSERT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, luma, frame420(7, 5, f, neutral, false)), 0);
    ctx->waitForIdle();
    EXPECT_EQ(pixels(luma, 1), (std::vector<uint8_t>{12, 13, 14, 22, 23, 24}));
  }
  {
    // A 5 x 3 output of a 3 x 1 input: reads clamp to the frame.
    auto bgra = buffer(5, 3, media::kPixelFormat_32BGRA);
    auto luma = buffer(5, 3, media::kPixelFormat_OneComponent8);
    ASSERT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, luma, frame420(3, 1, f)), 0);
    ctx->waitForIdle();
    // The offsets are (3 - 5) / 2 = -1 and (1 - 3) / 2 = -1, so they are negative here. Columns -1
    // to 3 clamp to 0, 0, 1, 2, 2, and all three rows read the only input row.
    EXPECT_EQ(pixels(luma, 1), (std::vector<uint8_t>{0, 0, 1, 2, 2, 0, 0, 1, 2, 2, 0, 0, 1, 2, 2}));
    EXPECT_EQ(pixels(bgra, 4), bgraGrey(pixels(luma, 1)));
  }
}

TEST_F(Downscaler, MagnifiedCropOfTwoIsTheCentreCropsLuma) {
  std::mt19937 rng(9);
  std::vector<uint8_t> src(16 * 8);
  for (auto& v : src) v = uint8_t(rng());
  LumaFn f = [&](uint32_t x, uint32_t y) { return src[y * 16 + x]; };
  auto in = frame420(16, 8, f);
  auto cropped = buffer(8, 4, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->DownscaleAndCrop(2.0f, cropped, in), 0);
  auto bgra = buffer(8, 4, media::kPixelFormat_32BGRA);
  auto centre = buffer(8, 4, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, centre, in), 0);
  ctx->waitForIdle();
  std::vector<uint8_t> want;
  // At magnification 2 the scale is 1 and the offsets are the whole numbers 4 and 2. No pixel is
  // blended, so both paths must return the input bytes unchanged.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) want.push_back(f(x + 4, y + 2));
  EXPECT_EQ(pixels(cropped, 1), want);
  EXPECT_EQ(pixels(centre, 1), want);
}

TEST_F(Downscaler, MagnifiedCropOfOneIsTheColourImagesLuma) {
  std::mt19937 rng(4);
  std::vector<uint8_t> src(20 * 10);
  for (auto& v : src) v = uint8_t(rng());
  auto in = frame420(20, 10, [&](uint32_t x, uint32_t y) { return src[y * 20 + x]; });
  auto cropped = buffer(10, 5, media::kPixelFormat_OneComponent8);
  auto bgra = buffer(10, 5, media::kPixelFormat_32BGRA);
  auto luma = buffer(10, 5, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->DownscaleAndCrop(1.0f, cropped, in), 0);
  // At magnification 1 the crop has scale 2 and offset 0, the sampling of the half-size colour
  // image. Only this second call waits, so reading the crop relies on work finishing in the order
  // it was queued.
  ASSERT_EQ(ds->GenerateImageYUVA(bgra, luma, in, true), 0);
  EXPECT_EQ(pixels(cropped, 1), pixels(luma, 1));
}

TEST_F(Downscaler, MagnifiedCropOfFourInterpolatesHalfPixels) {
  // 16 x 8 -> 8 x 4 at 4: scale 0.5, offset (6, 3); odd outputs fall halfway.
  LumaFn f = [](uint32_t x, uint32_t y) { return uint8_t(x * 5 + y * 20); };
  auto in = frame420(16, 8, f);
  auto out = buffer(8, 4, media::kPixelFormat_OneComponent8);
  ASSERT_EQ(ds->DownscaleAndCrop(4.0f, out, in), 0);
  ctx->waitForIdle();
  const auto got = pixels(out, 1);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // Position (6 + x/2, 3 + y/2): the mean of the pixels it touches, rounded half up.
      const double v = 5.0 * (6 + x / 2.0) + 20.0 * (3 + y / 2.0);
      // For x = 1, y = 0 the position is (6.5, 3), between the values 90 and 95. Their mean 92.5
      // must come out as 93.
      EXPECT_EQ(got[y * 8 + x], uint8_t(std::floor(v + 0.5))) << x << "," << y;
    }
}

TEST_F(Downscaler, MagnifiedCropOfOddFramesFollowsTheRule) {
  std::mt19937 rng(21);
  for (auto [w, h, ow, oh, mag] :
       {std::tuple{9u, 5u, 4u, 2u, 1.0f}, std::tuple{11u, 7u, 5u, 3u, 1.5f}, std::tuple{13u, 9u, 6u, 4u, 1.95f}}) {
    std::vector<uint8_t> src(size_t(w) * h);
    for (auto& v : src) v = uint8_t(rng());
    // The size is captured through an initialiser because C++17 does not let a lambda capture a
    // structured binding directly.
    LumaFn f = [&, w = w](uint32_t x, uint32_t y) { return src[size_t(y) * w + x]; };
    auto out = buffer(ow, oh, media::kPixelFormat_OneComponent8);
    ASSERT_EQ(ds->DownscaleAndCrop(mag, out, frame420(w, h, f)), 0);
    ctx->waitForIdle();
    // Takes the scales and offsets from the function tested earlier, so this loop judges the
    // kernel's sampling and not the parameters. For 11 x 7 to 5 x 3 at 1.5 they are about 1.467
    // and 1.833 along x.
    const auto p = DupDownscaleAndCropParamsFor(mag, w, h, ow, oh);
    const auto want = referenceLuma(f, w, h, ow, oh, p.scaleX, p.offsetX, p.scaleY, p.offsetY);
    const auto got = pixels(out, 1);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << w << "x" << h << " at " << i;
  }
}

// ---- trace points ----

TEST_F(Downscaler, TracePointsCarryEachStage) {
  // The switch is shared by the whole process, so its value is kept here and put back later.
  const int32_t before = media::TavKernelTraceSwitch();
  auto in = frame420(16, 8, neutralLuma);
  auto bgra = buffer(8, 4, media::kPixelFormat_32BGRA);
  auto luma = buffer(8, 4, media::kPixelFormat_OneComponent8);
  auto texIn = lumaTexture(16, 8), texOut = lumaTexture(8, 4);
  auto runAll = [&] {
    EXPECT_EQ(ds->GenerateImageYUVA(bgra, luma, in, false), 0);
    EXPECT_EQ(ds->GenerateImageY(texOut, texIn, false), 0);
    EXPECT_EQ(ds->DownscaleConvertAndCenterCrop(bgra, luma, in), 0);
    EXPECT_EQ(ds->DownscaleAndCrop(2.0f, luma, in), 0);
    // Drains the queue, so work from the round with tracing off cannot run on into the next round.
    ctx->waitForIdle();
  };
  media::TraceRecorder traces;
  media::TavSetKernelTraceSwitch(0);
  runAll();
  EXPECT_TRUE(traces.points().empty());
  media::TavSetKernelTraceSwitch(1);
  runAll();
  // End points may arrive after the queue is idle, so the test waits for all eight: a start and an
  // end for each of four operations.
  EXPECT_TRUE(traces.waitForCount(8, 10000));
  // Restored before the assertions that follow, since a failing ASSERT leaves the function and
  // would keep the setting on for later tests.
  media::TavSetKernelTraceSwitch(before);
  auto starts = traces.pointsWithCode(0x310105c9), ends = traces.pointsWithCode(0x310105ca);
  ASSERT_EQ(starts.size(), 4u);
  ASSERT_EQ(ends.size(), 4u);
  // In the order of the calls in runAll. Matching ends by index also relies on the operations
  // completing in that order.
  const uint64_t stages[] = {10, 20, 30, 40};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(starts[i].args[0], stages[i]);
    EXPECT_EQ(starts[i].args[3], 0u);
    EXPECT_EQ(ends[i].args[0], stages[i]);
    double ms;
    // The end point carries its duration as the bits of a double inside an integer argument, so
    // the bytes are copied, not converted. A start point has 0 in that place.
    std::memcpy(&ms, &ends[i].args[3], 8);
    EXPECT_GE(ms, 0.0);
  }
}

}  // namespace
