/*
 * Tests a GPU image registration toolbox by recording the command buffers it commits and by
 * comparing its output with plain CPU loops. A toolbox is built from a context, then given
 * resources for one image size, then a reference image, and only then can it match a target, solve
 * for a transform or warp; the converter needs just the first step. Injected faults make a chosen
 * pipeline, texture, buffer or encoder fail, and an error recorder checks the message that
 * results. Some tests swap kernels for stubs with known output, so that the copying on the CPU
 * side can be checked alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxGPU.h"
#include "kovrel/KovrelTesting.h"
#include "media/MediaError.h"
#include "media/MediaTrace.h"

using kovrel::CommandBufferStatus;
using kovrel::DispatchRecorder;
using kovrel::FaultInjector;
using kovrel::FaultKind;
using kovrel::PixelFormat;
using kovrel::RecordedEncoder;
using kovrel::Size;
using kovrel::Texture;

namespace {

std::shared_ptr<media::TavKovrelContext> bundleContext() {
  return media::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
}

// An in-process library: the plug-in's kernels, with some replaced.
std::shared_ptr<media::TavKovrelContext> contextWith(KovrelRegisterKernelsFn reg) {
  auto device = kovrel::Device::createDeviceWithThreadCount(4);
  return media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(reg), nullptr);
}

// Despite its name this makes textures of other formats too: callers pass RG8Unorm for chroma, and
// wrong formats or sizes to provoke refusals.
std::shared_ptr<Texture> lumaTexture(media::TavKovrelContext& ctx, uint32_t w, uint32_t h,
                                     PixelFormat format = PixelFormat::R8Unorm) {
  kovrel::TextureDescriptor d;
  d.pixelFormat = format;
  d.width = w;
  d.height = h;
  d.usage = 0x11;
  return ctx.device()->newTextureWithDescriptor(d);
}

// Fills the pixels of each row by their byte size and leaves any row padding alone. The same seed
// gives the same image.
void fillRandom(Texture& t, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t y = 0; y < t.height(); ++y)
    for (size_t x = 0; x < t.width() * kovrel::bytesPerPixel(t.pixelFormat()); ++x)
      t.row<uint8_t>(y)[x] = uint8_t(rng());
}

// Reads a float from the bytes recorded for one argument slot. The at call throws when nothing was
// bound there, which fails the test, and memcpy avoids assumptions about alignment.
float floatArg(const RecordedEncoder& e, uint32_t index) {
  float f = 0;
  const auto& b = e.bytes.at(index);
  EXPECT_EQ(b.size(), 4u);
  std::memcpy(&f, b.data(), 4);
  return f;
}

RegToolboxNccParams nccRecord(const RecordedEncoder& e) {
  RegToolboxNccParams p{};
  const auto& b = e.bytes.at(0);
  EXPECT_EQ(b.size(), sizeof p);
  // The smaller size bounds the copy, so a record of the wrong length fails the check above
  // without reading or writing past either side.
  std::memcpy(&p, b.data(), std::min(b.size(), sizeof p));
  return p;
}

// Expects one dispatch per encoder. The ASSERT leaves only this helper, so the calling test
// carries on after a mismatch.
void expectDispatch(const RecordedEncoder& e, const RegToolboxDispatchInfo& info) {
  ASSERT_EQ(e.dispatches.size(), 1u);
  EXPECT_EQ(e.dispatches[0].threadgroupsPerGrid, info.threadgroupsPerGrid);
  EXPECT_EQ(e.dispatches[0].threadsPerThreadgroup, info.threadsPerThreadgroup);
}

class RegToolbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = bundleContext();
    ASSERT_TRUE(ctx);
    toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
    ASSERT_TRUE(toolbox);
  }
  // The defaults give 32 * 24 = 768 grid cells, and search radius 3 gives (2 * 3 + 1) squared = 49
  // offsets per cell. Buffer sizes and pass sizes elsewhere are built on these two numbers.
  int32_t allocate(uint32_t levels, uint32_t w, uint32_t h, uint32_t gw = 32, uint32_t gh = 24) {
    return toolbox->AllocateResources(levels, w, h, gw, gh, 7, 3, 0.8f);
  }
  std::shared_ptr<media::TavKovrelContext> ctx;
  std::shared_ptr<RegToolboxGPU> toolbox;
  media::ErrorSignalRecorder errors;
};

// ---- pipelines ----

TEST(RegToolboxInit, NilContextIsRefused) {
  media::ErrorSignalRecorder errors;
  EXPECT_FALSE(RegToolboxGPU::initWithKovrelContext(nullptr));
  EXPECT_TRUE(errors.containsMessage("parameter kovrelContext is nil"));
}

// nth counts pipeline creations from 0, so a case depends on the order in which the toolbox
// creates them. Inserting or moving a pipeline shifts the numbers that follow.
struct PipelineCase {
  int nth;
  const char* message;
};

class RegToolboxPipelineFailure : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(RegToolboxPipelineFailure, EachMissingPipelineNamesItsField) {
  auto ctx = bundleContext();
  ASSERT_TRUE(ctx);
  media::ErrorSignalRecorder errors;
  FaultInjector faults;
  faults.failNth(FaultKind::Pipeline, GetParam().nth);
  EXPECT_FALSE(RegToolboxGPU::initWithKovrelContext(ctx));
  // Exactly one error means that creation stops at the first pipeline that fails.
  ASSERT_EQ(errors.errors().size(), 1u);
  EXPECT_EQ(errors.errors()[0].message, GetParam().message);
  EXPECT_EQ(errors.errors()[0].code, -1);
}

// Numbers 6 to 9 belong to the matching pipelines, which share one message; the first and last of
// them are tested.
INSTANTIATE_TEST_SUITE_P(
    RegToolbox, RegToolboxPipelineFailure,
    ::testing::Values(PipelineCase{0, "_pplnDownscale2to1 nil"}, PipelineCase{1, "_pplnDownscale2to1WithMapping nil"},
                      PipelineCase{2, "_pplnSimple3x3BoxFilter nil"}, PipelineCase{3, "_pplnCornerResponse nil"},
                      PipelineCase{4, "_pplnCornerDetectionFirstPass4x4 nil"},
                      PipelineCase{5, "_pplnCornerDetectionFinalPass nil"}, PipelineCase{6, "_pplnNccMatch[] nil"},
                      PipelineCase{9, "_pplnNccMatch[] nil"}, PipelineCase{10, "_pplnRigidSolver nil"},
                      PipelineCase{11, "_pplnAffineSolver nil"}, PipelineCase{12, "_pplnHomographySolver nil"},
                      PipelineCase{13, "_pplnWarpImage nil"}, PipelineCase{14, "_pplnSpecialImageConverterA nil"}),
    [](const ::testing::TestParamInfo<PipelineCase>& i) { return "pipeline" + std::to_string(i.param.nth); });

TEST(RegToolboxInit, MissingKernelIsLoggedAndRefused) {
  auto ctx = bundleContext();
  ASSERT_TRUE(ctx);
  media::ErrorSignalRecorder errors;
  FaultInjector faults;
  // Here the lookup of the kernel function fails rather than the creation of a pipeline, and the
  // caller still gets the message of the field left empty.
  faults.failFunctionNamed("kernelWarpImage");
  EXPECT_FALSE(RegToolboxGPU::initWithKovrelContext(ctx));
  EXPECT_TRUE(errors.containsMessage("_pplnWarpImage nil"));
}

// ---- dispatch sizing ----

struct DispatchCase {
  const char* name;
  uint32_t E, T;
  uint64_t N, M;
  uint64_t w, h, gw, gh;
};

class RegToolboxDispatchSize : public ::testing::TestWithParam<DispatchCase> {};

// In these cases group size times group count equals the requested grid on each axis, so no
// threads fall outside it. For 768 by 49 with a limit of 1024, a width of 32 would need 32 * 49 =
// 1568 threads; a width of 16 needs 784 and still divides 768, giving 48 groups. Zero limits fall
// back to groups of one thread, and an empty grid gives zero groups.
TEST_P(RegToolboxDispatchSize, GroupDividesTheGridExactly) {
  const auto& c = GetParam();
  auto info = ComputeDispatchSize(c.E, c.T, c.N, c.M);
  EXPECT_EQ(info.threadsPerThreadgroup, (Size{c.w, c.h, 1}));
  EXPECT_EQ(info.threadgroupsPerGrid, (Size{c.gw, c.gh, 1}));
}

INSTANTIATE_TEST_SUITE_P(RegToolbox, RegToolboxDispatchSize,
                         ::testing::Values(DispatchCase{"worked", 32, 1024, 768, 49, 16, 49, 48, 1},
                                           DispatchCase{"fullGroups", 32, 1024, 512, 384, 32, 32, 16, 12},
                                           DispatchCase{"primeHeight", 32, 1024, 30, 17, 30, 17, 1, 1},
                                           DispatchCase{"maxBelowWidth", 32, 16, 64, 64, 16, 1, 4, 64},
                                           DispatchCase{"zeroMax", 32, 0, 64, 64, 1, 1, 64, 64},
                                           DispatchCase{"zeroWidth", 0, 1024, 64, 64, 1, 1, 64, 64},
                                           DispatchCase{"cells", 32, 1024, 768, 49, 16, 49, 48, 1},
                                           DispatchCase{"emptyGrid", 32, 1024, 0, 0, 32, 32, 0, 0}),
                         [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// ---- allocation ----

struct AllocCase {
  const char* name;
  uint32_t levels, w, h, gw, gh, tr, sr;
  float threshold;
  int32_t result;
  const char* message;  // nullptr when accepted
};

class RegToolboxAllocation : public RegToolbox, public ::testing::WithParamInterface<AllocCase> {};

// The call returns -12780 while the recorded error carries -1. A refusal must stop at the first
// failing check, hence one error, and must leave no images behind.
TEST_P(RegToolboxAllocation, LimitsRefuseWithTheirMessages) {
  const auto& c = GetParam();
  EXPECT_EQ(toolbox->AllocateResources(c.levels, c.w, c.h, c.gw, c.gh, c.tr, c.sr, c.threshold), c.result);
  EXPECT_EQ(toolbox->resourcesAvailable(), c.message == nullptr);
  if (c.message) {
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].message, c.message);
    EXPECT_EQ(errors.errors()[0].code, -1);
    EXPECT_FALSE(toolbox->pyramid1Image(0));
  } else {
    EXPECT_TRUE(errors.errors().empty());
  }
}

// A NaN is neither below 0 nor above 1, so a check that only looks for values outside the limits
// would let it through.
const float kNaN = std::nanf("");

// Cases sit on either side of a limit where possible, such as 511 and 512, and each refused case
// breaks one rule so that its message is unambiguous. At width 32768 the last column is 32767, the
// largest int16 value.
INSTANTIATE_TEST_SUITE_P(
    RegToolbox, RegToolboxAllocation,
    ::testing::Values(
        AllocCase{"width511", 4, 511, 600, 32, 24, 7, 3, 0.8f, -12780, "imageWidth outside allowed range"},
        AllocCase{"width65537", 4, 65537, 600, 32, 24, 7, 3, 0.8f, -12780, "imageWidth outside allowed range"},
        AllocCase{"width512", 4, 512, 600, 32, 24, 7, 3, 0.8f, 0, nullptr},
        AllocCase{"height511", 4, 600, 511, 32, 24, 7, 3, 0.8f, -12780, "imageHeight outside allowed range"},
        AllocCase{"grid1", 4, 600, 600, 1, 24, 7, 3, 0.8f, -12780, "gridWidth outside allowed range"},
        AllocCase{"grid33", 4, 600, 600, 33, 24, 7, 3, 0.8f, -12780, "gridWidth outside allowed range"},
        AllocCase{"grid2", 4, 600, 600, 2, 2, 7, 3, 0.8f, 0, nullptr},
        AllocCase{"gridHeight33", 4, 600, 600, 32, 33, 7, 3, 0.8f, -12780, "gridHeight outside allowed range"},
        AllocCase{"template5", 4, 600, 600, 32, 24, 5, 3, 0.8f, -12780, "templateRadius not one of 3,7,11"},
        AllocCase{"template11", 4, 600, 600, 32, 24, 11, 3, 0.8f, 0, nullptr},
        AllocCase{"search0", 4, 600, 600, 32, 24, 7, 0, 0.8f, -12780, "searchRadius outside allowed range"},
        AllocCase{"search6", 4, 600, 600, 32, 24, 7, 6, 0.8f, -12780, "searchRadius outside allowed range"},
        AllocCase{"levels0", 0, 600, 600, 32, 24, 7, 3, 0.8f, -12780, "numPyrLevel outside allowed range"},
        AllocCase{"levels9", 9, 600, 600, 32, 24, 7, 3, 0.8f, -12780, "numPyrLevel outside allowed range"},
        AllocCase{"levels8", 8, 600, 600, 32, 24, 7, 3, 0.8f, 0, nullptr},
        AllocCase{"thresholdNaN", 4, 600, 600, 32, 24, 7, 3, kNaN, -12780, "minNCCThreshold not between 0.0 and 1.0"},
        AllocCase{"threshold1p1", 4, 600, 600, 32, 24, 7, 3, 1.1f, -12780, "minNCCThreshold not between 0.0 and 1.0"},
        AllocCase{"threshold0", 4, 600, 600, 32, 24, 7, 3, 0.0f, 0, nullptr},
        AllocCase{"threshold1", 4, 600, 600, 32, 24, 7, 3, 1.0f, 0, nullptr},
        // Corner positions are int16: sides beyond 32768 pixels are refused.
        AllocCase{"width32768", 1, 32768, 512, 32, 24, 7, 3, 0.8f, 0, nullptr},
        AllocCase{"width32769", 1, 32769, 512, 32, 24, 7, 3, 0.8f, -12780, "imageWidth outside allowed range"},
        AllocCase{"height65536", 1, 512, 65536, 32, 24, 7, 3, 0.8f, -12780, "imageHeight outside allowed range"}),
    [](const ::testing::TestParamInfo<AllocCase>& i) { return std::string(i.param.name); });

TEST_F(RegToolbox, ResourcesHaveThePartsFormatsAndSizes) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  const uint32_t expectW[] = {512, 256, 128, 64}, expectH[] = {384, 192, 96, 48};
  for (int i = 0; i < 4; ++i) {
    for (auto& t : {toolbox->pyramid1Image(i), toolbox->pyramid2Image(i)}) {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->pixelFormat(), PixelFormat::R8Unorm);
      EXPECT_EQ(t->width(), expectW[i]);
      EXPECT_EQ(t->height(), expectH[i]);
      EXPECT_EQ(t->usage(), kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite);
    }
  }
  EXPECT_FALSE(toolbox->pyramid1Image(4));
  EXPECT_EQ(toolbox->pyramid1Initial()->pixelFormat(), PixelFormat::R8Unorm);
  EXPECT_EQ(toolbox->pyramid1CornerResponse()->pixelFormat(), PixelFormat::R16Sint);
  EXPECT_EQ(toolbox->pyramid1CornerResponse()->width(), 512u);
  EXPECT_EQ(toolbox->cornerDetectIntermediateTexture()->pixelFormat(), PixelFormat::RGBA16Sint);
  EXPECT_EQ(toolbox->cornerDetectIntermediateTexture()->width(), 128u);
  EXPECT_EQ(toolbox->cornerDetectIntermediateTexture()->height(), 96u);
  // A corner record is two int16 coordinates and a float score, 8 bytes, with one record per grid
  // cell.
  EXPECT_EQ(toolbox->pyramid1Corners()->length(), 768u * 8);
  EXPECT_EQ(toolbox->pyramid2Corners()->length(), 768u * 8);
  // One 4-byte value for each of the 49 search offsets in each of the 768 cells.
  EXPECT_EQ(toolbox->nccWorkStorage()->length(), 49u * 768 * 4);
  EXPECT_EQ(toolbox->internalTransformResults()->length(), 64u);
  EXPECT_EQ(toolbox->internalSolverElemList()->length(), 768u * 20);
  const auto& p = toolbox->nccParmsFixed();
  EXPECT_EQ(p.searchRadius, 3);
  EXPECT_EQ(p.searchDiameter, 7);
  EXPECT_EQ(p.searchSpaceSize, 49);
  EXPECT_EQ(p.templateRadius, 7);
  EXPECT_EQ(p.minCornerResponseThreshold, 0);
  EXPECT_FLOAT_EQ(p.minNCCThreshold, 0.8f);
  EXPECT_EQ(p.scaler, 1.0f / 1024.0f);
  // Dispatch sizes of the worked example (E 32, T 1024).
  EXPECT_EQ(toolbox->infoNccMatch(0).threadsPerThreadgroup, (Size{16, 49, 1}));
  EXPECT_EQ(toolbox->infoNccMatch(3).threadgroupsPerGrid, (Size{48, 1, 1}));
  EXPECT_EQ(toolbox->infoDownscale2to1().level[0].threadsPerThreadgroup, (Size{32, 32, 1}));
  EXPECT_EQ(toolbox->infoSimple3x3BoxFilter().level[0].threadgroupsPerGrid, (Size{8, 6, 1}));
  EXPECT_EQ(toolbox->infoCornerDetectionFirstPass4x4().level[0].threadgroupsPerGrid, (Size{4, 3, 1}));
  EXPECT_EQ(toolbox->infoCornerDetectionFinalPass().threadsPerThreadgroup, (Size{32, 24, 1}));
  EXPECT_EQ(toolbox->infoWarpImage().threadgroupsPerGrid, (Size{16, 12, 1}));
}

struct GeometryCase {
  const char* name;
  uint32_t levels, w, h, level0W, level0H, coarseW, coarseH;
};

class RegToolboxGeometry : public RegToolbox, public ::testing::WithParamInterface<GeometryCase> {};

// Level sizes must stay multiples of 8 by 4. Level 0 may be padded but must reach half the input,
// or the last input pixels would have no place in the pyramid.
TEST_P(RegToolboxGeometry, LevelZeroIsNeverSmallerThanHalfTheInput) {
  const auto& c = GetParam();
  ASSERT_EQ(allocate(c.levels, c.w, c.h), 0);
  EXPECT_EQ(toolbox->pyramidLevelDim(0), (RegToolboxLevelSize{c.level0W, c.level0H}));
  EXPECT_EQ(toolbox->pyramidLevelDim(c.levels - 1), (RegToolboxLevelSize{c.coarseW, c.coarseH}));
  for (uint32_t i = 0; i < c.levels; ++i) {
    EXPECT_EQ(toolbox->pyramidLevelDim(i).width % 8, 0u);
    EXPECT_EQ(toolbox->pyramidLevelDim(i).height % 4, 0u);
  }
  EXPECT_GE(2 * toolbox->pyramidLevelDim(0).width, c.w);
  EXPECT_GE(2 * toolbox->pyramidLevelDim(0).height, c.h);
}

// The sizes follow from rounding the coarsest level up and doubling back. Width 1030 with 4
// levels: 1030 / 16 is rounded up to 65, then to 72 as a multiple of 8, and 72 * 8 = 576. Height
// 512 with 8 levels: 512 / 256 = 2 becomes 4, and 4 * 128 = 512.
INSTANTIATE_TEST_SUITE_P(RegToolbox, RegToolboxGeometry,
                         ::testing::Values(GeometryCase{"exact", 4, 1024, 768, 512, 384, 64, 48},
                                           GeometryCase{"padded", 4, 1000, 750, 512, 384, 64, 48},
                                           // W >> L alone would give 64 and a 512-wide level 0 < 515.
                                           GeometryCase{"roundedUpQuotient", 4, 1030, 770, 576, 416, 72, 52},
                                           GeometryCase{"oneLevel", 1, 600, 601, 304, 304, 304, 304},
                                           GeometryCase{"eightLevels", 8, 32768, 512, 16384, 512, 128, 4}),
                         [](const ::testing::TestParamInfo<GeometryCase>& i) { return std::string(i.param.name); });

TEST_F(RegToolbox, SameValuesKeepEveryResourceAndADifferentOneRebuilds) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  // Holding these pointers keeps the old objects alive, so a rebuilt buffer can't turn up at the
  // same address and pass for the old one.
  auto level0 = toolbox->pyramid1Image(0);
  auto corners = toolbox->pyramid1Corners();
  // Same seven integers, another threshold: nothing changes, not even the threshold.
  EXPECT_EQ(toolbox->AllocateResources(4, 1024, 768, 32, 24, 7, 3, 0.5f), 0);
  EXPECT_EQ(toolbox->pyramid1Image(0), level0);
  EXPECT_EQ(toolbox->pyramid1Corners(), corners);
  EXPECT_FLOAT_EQ(toolbox->nccParmsFixed().minNCCThreshold, 0.8f);
  // Changing one integer, the search radius, is enough to rebuild, and the search area becomes 5 *
  // 5 = 25.
  EXPECT_EQ(toolbox->AllocateResources(4, 1024, 768, 32, 24, 7, 2, 0.8f), 0);
  EXPECT_NE(toolbox->pyramid1Corners(), corners);
  EXPECT_EQ(toolbox->searchArea(), 25u);
  // A failed call after a good one leaves nothing.
  EXPECT_EQ(toolbox->AllocateResources(4, 100, 768, 32, 24, 7, 2, 0.8f), -12780);
  EXPECT_FALSE(toolbox->resourcesAvailable());
  EXPECT_FALSE(toolbox->pyramid1Corners());
  auto tex = lumaTexture(*ctx, 1024, 768);
  EXPECT_EQ(toolbox->ProcessReferenceImage(tex, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("_resourcesAvailable is false"));
}

TEST_F(RegToolbox, AllocationFailuresAreAllocationErrors) {
  struct Case {
    FaultKind kind;
    int nth;
    const char* message;
  };
  // With 4 levels the first eight textures are the pyramid images, starting with one of each
  // pyramid, so number 8 is the first texture after them. These numbers move if the order of
  // creation or the level count changes.
  const Case cases[] = {{FaultKind::TextureDescriptor, 0, "texDesc nil"},
                        {FaultKind::Texture, 0, "_pyramid1Image[] nil"},
                        {FaultKind::Texture, 1, "_pyramid2Image[] nil"},
                        {FaultKind::Texture, 8, "_pyramid1Initial nil"},
                        {FaultKind::Texture, 9, "_pyramid1CornerResponse nil"},
                        {FaultKind::Texture, 10, "_cornerDetectIntermediateTexture nil"},
                        {FaultKind::Buffer, 0, "_pyramid1Corners nil"},
                        {FaultKind::Buffer, 1, "_pyramid2Corners nil"},
                        {FaultKind::Buffer, 2, "_nccWorkStorage nil"},
                        {FaultKind::Buffer, 3, "_internalTransformResults nil"},
                        {FaultKind::Buffer, 4, "_internalSolverElemList nil"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    errors.clear();
    // The injector lives for one iteration, so a fault can't carry over into the next case.
    FaultInjector faults;
    faults.failNth(c.kind, c.nth);
    // Running out of resources returns -12786, distinct from the -12780 of a refused parameter.
    // Images made before the failure must be dropped as well.
    EXPECT_EQ(allocate(4, 1024, 768), -12786);
    EXPECT_FALSE(toolbox->resourcesAvailable());
    EXPECT_FALSE(toolbox->pyramid1Image(0));
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].message, c.message);
  }
}

TEST_F(RegToolbox, SimpleAllocationChoosesTheGridFromTheAspect) {
  struct Case {
    uint32_t w, h, gw, gh;
  };
  // The longer side gets 32 cells. The exact share of the shorter one would be 32 * 1080 / 1920 =
  // 18, and the grid uses 20.
  for (Case c : {Case{1920, 1080, 32, 20}, Case{1080, 1920, 20, 32}, Case{1024, 1024, 32, 32}}) {
    uint32_t corners = 0;
    ASSERT_EQ(toolbox->AllocateResourcesSimple(c.w, c.h, &corners), 0);
    EXPECT_EQ(toolbox->gridWidth(), c.gw);
    EXPECT_EQ(toolbox->gridHeight(), c.gh);
    EXPECT_EQ(corners, c.gw * c.gh);
    EXPECT_EQ(toolbox->numPyrLevels(), 5u);
    EXPECT_EQ(toolbox->nccParmsFixed().searchRadius, 1);
    EXPECT_FLOAT_EQ(toolbox->nccParmsFixed().minNCCThreshold, 0.75f);
  }
  // The starting value of 99 shows that a refused call writes 0 to the output instead of leaving
  // it. Scaling 32 by 512 / 65536 gives 0.25 of a cell, which is why the grid width is reported.
  uint32_t corners = 99;
  EXPECT_EQ(toolbox->AllocateResourcesSimple(512, 65536, &corners), -12780);
  EXPECT_EQ(corners, 0u);
  EXPECT_TRUE(errors.containsMessage("gridWidth outside allowed range"));
  EXPECT_EQ(toolbox->AllocateResourcesSimple(0, 0, nullptr), -12780);
}

// ---- reference stage ----

TEST_F(RegToolbox, ReferenceStageEncodesThePartsPasses) {
  ASSERT_EQ(allocate(4, 1000, 750), 0);
  auto ref = lumaTexture(*ctx, 1000, 750);
  DispatchRecorder rec;
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, true), 0);
  auto bufs = rec.commandBuffers();
  ASSERT_EQ(bufs.size(), 1u);  // trace switch off: no marker
  const auto& e = bufs[0].encoders;
  // Five passes build level 0 and find the corners, and three more downscales fill levels 1 to 3.
  ASSERT_EQ(e.size(), 8u);
  const char* names[] = {"kernelDownscaleImage2To1",       "kernelSimple3x3BoxFilter",    "kernelCornerResponse",
                         "kernelCornerDetectFirstPass4x4", "kernelCornerDetectFinalPass", "kernelDownscaleImage2To1",
                         "kernelDownscaleImage2To1",       "kernelDownscaleImage2To1"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e[i].functionName, names[i]) << i;
  // Without a histogram the mapping variant is off, so no table is bound at slot 0 and the gain is
  // 1.
  EXPECT_FALSE(e[0].constants.boolValue(0, true));
  EXPECT_EQ(e[0].textures.at(0).identity, ref.get());
  EXPECT_EQ(e[0].textures.at(1).identity, toolbox->pyramid1Image(0).get());
  EXPECT_EQ(e[0].bytes.count(0), 0u);
  EXPECT_EQ(floatArg(e[0], 1), 1.0f);
  expectDispatch(e[0], toolbox->infoDownscale2to1().level[0]);
  EXPECT_EQ(e[1].textures.at(1).identity, toolbox->pyramid1Initial().get());
  EXPECT_TRUE(e[1].bytes.empty() && e[1].buffers.empty());
  expectDispatch(e[1], toolbox->infoSimple3x3BoxFilter().level[0]);
  // The windows follow the real half-size image, 500 by 375, and not the padded 512 by 384 level:
  // margins of 4 give 496 and 371, margins of 8 give 492 and 367. Corners in the padding would
  // have no image content behind them.
  RegToolboxWindow w3, w4;
  std::memcpy(&w3, e[2].bytes.at(0).data(), 8);
  std::memcpy(&w4, e[3].bytes.at(0).data(), 8);
  EXPECT_EQ(std::vector<int>({w3.left, w3.top, w3.right, w3.bottom}), std::vector<int>({4, 4, 496, 371}));
  EXPECT_EQ(std::vector<int>({w4.left, w4.top, w4.right, w4.bottom}), std::vector<int>({8, 8, 492, 367}));
  EXPECT_EQ(e[2].textures.at(1).identity, toolbox->pyramid1CornerResponse().get());
  EXPECT_EQ(e[3].textures.at(1).identity, toolbox->cornerDetectIntermediateTexture().get());
  expectDispatch(e[3], toolbox->infoCornerDetectionFirstPass4x4().level[0]);
  RegToolboxGridParams grid;
  std::memcpy(&grid, e[4].bytes.at(0).data(), 8);
  // The intermediate size comes from the padded level, 512 / 4 = 128 and 384 / 4 = 96.
  EXPECT_EQ(std::vector<int>({grid.intermediateWidth, grid.intermediateHeight, grid.gridWidth, grid.gridHeight}),
            std::vector<int>({128, 96, 32, 24}));
  EXPECT_EQ(e[4].buffers.at(1).identity, toolbox->pyramid1Corners().get());
  expectDispatch(e[4], toolbox->infoCornerDetectionFinalPass());
  // Each level reads the one before it, so these passes depend on their order.
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(e[5 + l].textures.at(0).identity, toolbox->pyramid1Image(l).get());
    EXPECT_EQ(e[5 + l].textures.at(1).identity, toolbox->pyramid1Image(l + 1).get());
    EXPECT_EQ(floatArg(e[5 + l], 1), 1.0f);
    expectDispatch(e[5 + l], toolbox->infoDownscale2to1().level[l + 1]);
  }
  EXPECT_EQ(toolbox->referenceImage(), ref);
}

TEST_F(RegToolbox, OneLevelGivesFivePassesAndEqualisationUsesTheTable) {
  ASSERT_EQ(allocate(1, 600, 600), 0);
  auto ref = lumaTexture(*ctx, 600, 600);
  RegToolboxHistogram h{};
  h.mode = 1;
  for (auto& b : h.bins) b = 1;
  DispatchRecorder rec;
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, &h, true), 0);
  auto e = rec.encoders();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_TRUE(e[0].constants.boolValue(0));
  ASSERT_EQ(e[0].bytes.at(0).size(), 256u);
  // A flat histogram maps each value to itself: for 100 the cumulative share is 101 / 256, and 255
  // * 101 / 256 = 100.6 is cut to 100.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(e[0].bytes.at(0)[v], v);
  EXPECT_TRUE(toolbox->referenceImagePixelMappingFlag());
}

TEST_F(RegToolbox, ReferenceChecksComeBeforeAnyWork) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  auto good = lumaTexture(*ctx, 1024, 768);
  ASSERT_EQ(toolbox->ProcessReferenceImage(good, nullptr, true), 0);
  // The recorder starts after the good call, so the list of command buffers stays empty only if
  // the refused calls commit nothing.
  DispatchRecorder rec;
  struct Case {
    std::shared_ptr<Texture> tex;
    const char* message;
  };
  const Case cases[] = {{lumaTexture(*ctx, 1024, 768, PixelFormat::BGRA8Unorm), "inTextureLuma is not R8Unorm"},
                        {lumaTexture(*ctx, 1024, 768, PixelFormat::RG8Unorm), "inTextureLuma is not R8Unorm"},
                        {nullptr, "inTextureLuma is not R8Unorm"},
                        {lumaTexture(*ctx, 512, 384), "inTextureLuma is not of the allocated image size"}};
  for (const Case& c : cases) {
    errors.clear();
    EXPECT_EQ(toolbox->ProcessReferenceImage(c.tex, nullptr, true), -1);
    EXPECT_TRUE(errors.containsMessage(c.message)) << c.message;
    // A refused image must leave the previously accepted reference in place.
    EXPECT_EQ(toolbox->referenceImage(), good);
  }
  EXPECT_TRUE(rec.commandBuffers().empty());
}

TEST_F(RegToolbox, EncoderFailureCommitsNothing) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  auto ref = lumaTexture(*ctx, 1024, 768);
  DispatchRecorder rec;
  FaultInjector faults;
  // The fourth encoder fails after three passes have been encoded, and those three must not be
  // committed on their own.
  faults.failNth(FaultKind::ComputeEncoder, 3);
  EXPECT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("cmdEnc nil"));
  faults.failNth(FaultKind::CommandBuffer, 0);
  EXPECT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("cmdBuf nil"));
  EXPECT_TRUE(rec.commandBuffers().empty());
  EXPECT_EQ(toolbox->referenceImage(), ref);  // replaced before the buffer was taken
}

// The downscale and box filter against plain loops over the same image.
TEST_F(RegToolbox, ReferencePyramidMatchesSerialArithmetic) {
  ASSERT_EQ(allocate(4, 1000, 750), 0);
  auto ref = lumaTexture(*ctx, 1000, 750);
  fillRandom(*ref, 7);
  RegToolboxHistogram dark{};
  dark.mode = 2;
  dark.bins[40] = 1000;  // mean 40: gain min(255/40, 2) = 2
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, &dark, true), 0);
  EXPECT_EQ(toolbox->referenceImagePixelHistCoef(), 2.0f);

  // Coordinates are clamped to the edge, as the padded level 0 is 512 wide and 2 * 511 lies beyond
  // the last source column, 999. Signed 64-bit values let -1 clamp to 0.
  auto at = [](const Texture& t, int64_t x, int64_t y) {
    x = std::clamp<int64_t>(x, 0, int64_t(t.width()) - 1);
    y = std::clamp<int64_t>(y, 0, int64_t(t.height()) - 1);
    return uint32_t(t.row<uint8_t>(size_t(y))[x]);
  };
  auto downscaled = [&](const Texture& src, uint32_t x, uint32_t y, float gain) {
    // The gain is applied to the sum of four pixels, with a single rounding at the end. A sum of
    // 401 at gain 2 gives 200.5 + 0.5 = 201, while a sum of 600 gives 300.5 and is capped at 255.
    uint32_t sum =
        at(src, 2 * x, 2 * y) + at(src, 2 * x + 1, 2 * y) + at(src, 2 * x, 2 * y + 1) + at(src, 2 * x + 1, 2 * y + 1);
    float v = float(sum) * (0.25f * gain) + 0.5f;
    return uint32_t(std::min(255.0f, v));
  };
  const Texture& l0 = *toolbox->pyramid1Image(0);
  for (uint32_t y = 0; y < l0.height(); ++y)
    for (uint32_t x = 0; x < l0.width(); ++x) ASSERT_EQ(at(l0, x, y), downscaled(*ref, x, y, 2.0f)) << x << "," << y;
  const Texture& box = *toolbox->pyramid1Initial();
  for (uint32_t y = 0; y < box.height(); ++y)
    for (uint32_t x = 0; x < box.width(); ++x) {
      uint32_t sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += at(l0, int64_t(x) + dx, int64_t(y) + dy);
      // Adding 4 before dividing by 9 rounds to the nearest integer: a sum of 14 gives 18 / 9 = 2.
      ASSERT_EQ(at(box, x, y), (sum + 4) / 9) << x << "," << y;
    }
  for (int l = 1; l < 4; ++l) {
    const Texture& src = *toolbox->pyramid1Image(l - 1);
    const Texture& dst = *toolbox->pyramid1Image(l);
    // Coarser levels use gain 1 because level 0 already contains the gain; applying it again would
    // brighten each level further.
    for (uint32_t y = 0; y < dst.height(); ++y)
      for (uint32_t x = 0; x < dst.width(); ++x) ASSERT_EQ(at(dst, x, y), downscaled(src, x, y, 1.0f));
  }

  // Equalisation: the source goes through the table before averaging.
  RegToolboxHistogram eq{};
  eq.mode = 1;
  eq.bins[0] = 1;
  eq.bins[100] = 2;
  eq.bins[255] = 1;  // table: 63 below 100, 191 from 100 to 254, 255 at 255
  // Processing writes into the textures that are already allocated, so the reference l0 taken
  // earlier sees the new content. The entries are 255 * 1 / 4 = 63.75 and 255 * 3 / 4 = 191.25,
  // both cut down.
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, &eq, true), 0);
  const uint8_t* table = toolbox->referenceImagePixelMapping();
  ASSERT_EQ(table[99], 63);
  ASSERT_EQ(table[100], 191);
  for (uint32_t y = 0; y < l0.height(); ++y)
    for (uint32_t x = 0; x < l0.width(); ++x) {
      uint32_t sum = table[at(*ref, 2 * x, 2 * y)] + table[at(*ref, 2 * x + 1, 2 * y)] +
                     table[at(*ref, 2 * x, 2 * y + 1)] + table[at(*ref, 2 * x + 1, 2 * y + 1)];
      ASSERT_EQ(at(l0, x, y), (sum + 2) / 4) << x << "," << y;
    }
}

// ---- matching stage ----

// The real kernels, with matching and solving replaced by kernels that write
// known values, so the host's copies can be checked.
void markedNccMatch(const kovrel::ThreadgroupContext& ctx) {
  auto* out = ctx.buffer<RegToolboxCorner>(2);
  const size_t cells = ctx.buffers[2].length / sizeof(RegToolboxCorner);
  ctx.forEachThread([&](kovrel::uint3 t) {
    size_t cell = ctx.originX() + t.x;
    if (cell < cells && ctx.originY() + t.y == 0)
      out[cell] = RegToolboxCorner{int16_t(cell), int16_t(-int(cell)), float(cell) + 0.5f};
  });
}

void markedSolver(const kovrel::ThreadgroupContext& ctx) {
  auto* w = ctx.buffer<float>(2, 16);
  for (int i = 0; i < 16; ++i) w[i] = float(i);
  uint32_t u = 0xC0FFEE, ok = kRegToolboxSolverOK;
  std::memcpy(&w[1], &u, 4);
  std::memcpy(&w[3], &ok, 4);
  w[2] = 0.25f;
}

void failingDownscale(const kovrel::ThreadgroupContext& ctx) { ctx.fail("deliberate"); }

// The real kernels are registered first so that the later add under the same name takes their
// place. Of the solvers only the affine one is replaced, so tests using this library select solver
// 1.
void registerMarked(kovrel::KernelRegistrar* r) {
  vintrelRegisterKernels(r);
  r->add("kernelNccMatch", markedNccMatch);
  r->add("kernelAffineSolver", markedSolver);
}

void registerFailingDownscale(kovrel::KernelRegistrar* r) {
  vintrelRegisterKernels(r);
  r->add("kernelDownscaleImage2To1", failingDownscale);
}

TEST_F(RegToolbox, MatchingEncodesPyramidMatchingAndSolverPasses) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  auto ref = lumaTexture(*ctx, 1024, 768);
  auto tgt = lumaTexture(*ctx, 1024, 768);
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, false), 0);
  DispatchRecorder rec;
  RegToolboxTransform transform;
  // Blank frames match nothing, so the fit fails, and says so.
  EXPECT_EQ(toolbox->computeTransform(tgt, &transform, nullptr, 1, nullptr, nullptr), -1);
  EXPECT_TRUE(errors.containsMessage("solver found no transform"));
  auto e = rec.encoders();
  // Four downscales of the target, five matching passes and one solver.
  ASSERT_EQ(e.size(), 10u);
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(e[l].functionName, "kernelDownscaleImage2To1");
    EXPECT_EQ(e[l].textures.at(0).identity, l == 0 ? tgt.get() : toolbox->pyramid2Image(l - 1).get());
    EXPECT_EQ(e[l].textures.at(1).identity, toolbox->pyramid2Image(l).get());
    EXPECT_EQ(floatArg(e[l], 1), 1.0f);
  }
  // Matching runs from coarse to fine. Pass k reads pyramid image k - 1, and k = 0 reads the
  // full-size inputs, so four levels give five passes. Only the coarsest, k = 4, is marked as
  // first, since it has no earlier match to start from.
  for (int i = 0; i < 5; ++i) {
    const auto& m = e[4 + i];
    const int k = 4 - i;
    EXPECT_EQ(m.functionName, "kernelNccMatch");
    EXPECT_TRUE(m.constants.boolValue(0));
    EXPECT_FALSE(m.constants.boolValue(1, true));
    EXPECT_FALSE(m.constants.boolValue(2, true));
    RegToolboxNccParams p = nccRecord(m);
    EXPECT_EQ(p.level, k);
    EXPECT_EQ(p.firstPass, k == 4 ? 1 : 0);
    // Without a region the edges cover the whole image.
    EXPECT_EQ(std::vector<int>({p.roiLeft, p.roiRight, p.roiTop, p.roiBottom}), std::vector<int>({0, 1024, 0, 768}));
    EXPECT_EQ(p.referenceGain, 255.0f);
    EXPECT_EQ(p.targetGain, 255.0f);
    EXPECT_EQ(p.fixed.searchSpaceSize, 49);
    EXPECT_EQ(m.textures.at(0).identity, k == 0 ? ref.get() : toolbox->pyramid1Image(k - 1).get());
    EXPECT_EQ(m.textures.at(1).identity, k == 0 ? tgt.get() : toolbox->pyramid2Image(k - 1).get());
    EXPECT_EQ(m.buffers.at(1).identity, toolbox->pyramid1Corners().get());
    EXPECT_EQ(m.buffers.at(2).identity, toolbox->pyramid2Corners().get());
    EXPECT_EQ(m.buffers.at(3).identity, toolbox->nccWorkStorage().get());
    EXPECT_EQ(m.buffers.at(4).identity, toolbox->internalSolverElemList().get());
    expectDispatch(m, toolbox->infoNccMatch(0));
  }
  const auto& s = e[9];
  EXPECT_EQ(s.functionName, "kernelAffineSolver");
  uint32_t cells;
  std::memcpy(&cells, s.bytes.at(0).data(), 4);
  EXPECT_EQ(cells, 768u);
  EXPECT_EQ(s.buffers.at(1).identity, toolbox->internalSolverElemList().get());
  EXPECT_EQ(s.buffers.at(2).identity, toolbox->internalTransformResults().get());
  expectDispatch(s, RegToolboxDispatchInfo{Size{1, 1, 1}, Size{32, 1, 1}});
  // A failed fit leaves the identity.
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(transform.matrix[i], identity[i]);

  rec.clear();
  std::vector<RegToolboxKeypointPair> pairs(768);
  // With no transform requested there is no solver whose failure could be reported, so blank
  // frames succeed here and solver selector 2 has no effect.
  ASSERT_EQ(toolbox->computeTransform(tgt, nullptr, pairs.data(), 2, nullptr, nullptr), 0);
  EXPECT_EQ(rec.encoders().size(), 9u);                       // no solver without a transform
  for (const auto& p : pairs) EXPECT_LE(p.matchScore, 0.0f);  // nothing matched yet
}

TEST_F(RegToolbox, LevelZeroVariantFollowsTheMappingsAndRegionsGiveEdges) {
  // The odd half of 1022 makes the region edges fall between pixels: 0.25 * 1022 = 255.5 and (0.25
  // + 0.5) * 1022 = 766.5. The rectangle is therefore left, top, width and height.
  ASSERT_EQ(allocate(2, 1022, 768), 0);
  auto ref = lumaTexture(*ctx, 1022, 768);
  auto tgt = lumaTexture(*ctx, 1022, 768);
  RegToolboxHistogram eq{};
  eq.mode = 1;
  eq.bins[0] = 1;
  eq.bins[255] = 1;
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, &eq, false), 0);
  DispatchRecorder rec;
  const RegToolboxRect roi{0.25, 0.0, 0.5, 1.0};
  ASSERT_EQ(toolbox->computeTransform(tgt, nullptr, nullptr, 0, nullptr, &roi), 0);
  // The call was given nowhere to put results, so the test waits for the queued work itself before
  // reading the record.
  ctx->waitForIdle();
  auto e = rec.encoders();
  ASSERT_EQ(e.size(), 5u);
  RegToolboxNccParams p = nccRecord(e.back());
  EXPECT_EQ(p.roiLeft, 256);   // 255.5 rounds away from zero
  EXPECT_EQ(p.roiRight, 767);  // 766.5
  EXPECT_EQ(p.roiTop, 0);
  EXPECT_EQ(p.roiBottom, 768);
  // Flag 1 selects the reference table and flag 2 the target table. Only the last pass, which
  // reads the unmapped full-size images, needs them; the pyramid images went through the table
  // when level 0 was made, and mapping them again would distort them.
  EXPECT_TRUE(e.back().constants.boolValue(1));
  EXPECT_FALSE(e.back().constants.boolValue(2));
  // Half of the counts lie at 0, so that entry is 255 * 1 / 2 = 127.5, cut to 127.
  EXPECT_EQ(p.referenceTable[0], 127);
  EXPECT_EQ(p.referenceTable[255], 255);
  for (size_t i = 2; i + 1 < e.size(); ++i) EXPECT_FALSE(e[i].constants.boolValue(1, true));  // coarse passes v = 0

  rec.clear();
  ASSERT_EQ(toolbox->computeTransform(tgt, nullptr, nullptr, 0, &eq, nullptr), 0);
  ctx->waitForIdle();
  e = rec.encoders();
  EXPECT_TRUE(e[0].constants.boolValue(0));  // target downscale maps through its table
  EXPECT_EQ(e[0].bytes.at(0)[0], 127);
  EXPECT_TRUE(e.back().constants.boolValue(1));
  EXPECT_TRUE(e.back().constants.boolValue(2));
  EXPECT_EQ(nccRecord(e.back()).targetTable[255], 255);
}

TEST_F(RegToolbox, MatchingChecksComeFirst) {
  ASSERT_EQ(allocate(4, 1024, 768), 0);
  auto tgt = lumaTexture(*ctx, 1024, 768);
  // Checked before the reference stage has run, while resources are already allocated, so that the
  // missing image is the only obstacle.
  DispatchRecorder rec;
  // No reference yet: the level-0 pass would have no texture.
  EXPECT_EQ(toolbox->computeTransform(tgt, nullptr, nullptr, 1, nullptr, nullptr), -1);
  EXPECT_TRUE(errors.containsMessage("no reference image processed"));
  ASSERT_EQ(toolbox->ProcessReferenceImage(lumaTexture(*ctx, 1024, 768), nullptr, true), 0);
  rec.clear();
  struct Case {
    std::shared_ptr<Texture> tex;
    int32_t selector;
    RegToolboxRect roi;
    bool withRoi;
    const char* message;
  };
  // The regions fail for different reasons: 0.5 + 0.6 passes the right edge, a height of -0.1 is
  // negative, and NaN defeats ordinary comparisons.
  const Case cases[] = {
      {tgt, 1, {0.5, 0, 0.6, 1}, true, "roi parameters has issues"},
      {tgt, 1, {0, 0, 1, -0.1}, true, "roi parameters has issues"},
      {tgt, 1, {std::nan(""), 0, 0.5, 0.5}, true, "roi parameters has issues"},
      {lumaTexture(*ctx, 1024, 768, PixelFormat::BGRA8Unorm), 1, {}, false, "inTextureLuma is not R8Unorm"},
      {tgt, -1, {}, false, "solverSelector parameter has an invalid value"},
      {tgt, 3, {}, false, "solverSelector parameter has an invalid value"},
      {lumaTexture(*ctx, 1023, 768), 1, {}, false, "inTextureLuma is not of the allocated image size"},
  };
  for (const Case& c : cases) {
    errors.clear();
    EXPECT_EQ(toolbox->computeTransform(c.tex, nullptr, nullptr, c.selector, nullptr, c.withRoi ? &c.roi : nullptr),
              -1);
    EXPECT_TRUE(errors.containsMessage(c.message)) << c.message;
  }
  EXPECT_TRUE(rec.commandBuffers().empty());
  // A null region is valid and stands for the whole image, just as the full unit rectangle does.
  EXPECT_EQ(ValidateNormalizedROI(nullptr), 0);
  const RegToolboxRect whole{0, 0, 1, 1};
  EXPECT_EQ(ValidateNormalizedROI(&whole), 0);
}

TEST(RegToolboxCopies, TransformAndPairsComeFromTheResultBuffers) {
  auto ctx = contextWith(registerMarked);
  auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
  ASSERT_TRUE(toolbox);
  // A grid of 4 by 3 gives 12 cells, the length that the pairs array must have.
  ASSERT_EQ(toolbox->AllocateResources(3, 800, 600, 4, 3, 7, 3, 0.8f), 0);
  ASSERT_EQ(toolbox->ProcessReferenceImage(lumaTexture(*ctx, 800, 600), nullptr, true), 0);
  // The corners are overwritten by hand, which works only because the reference stage was asked to
  // wait; a corner pass still running could replace them.
  auto* refCorners = reinterpret_cast<RegToolboxCorner*>(toolbox->pyramid1Corners()->contents());
  for (int i = 0; i < 12; ++i) refCorners[i] = RegToolboxCorner{int16_t(100 + i), int16_t(-200 - i), 2.0f * i};
  RegToolboxTransform t;
  std::vector<RegToolboxKeypointPair> pairs(12);
  ASSERT_EQ(toolbox->computeTransform(lumaTexture(*ctx, 800, 600), &t, pairs.data(), 1, nullptr, nullptr), 0);
  // The solver stores columns of four floats from index 4, and the result is in rows: the first
  // row takes 4, 8 and 12. The stub leaves 14 where the last entry would be, yet the result is 1,
  // so that entry is set and not copied.
  const float expect[9] = {4, 8, 12, 5, 9, 13, 6, 10, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(t.matrix[i], expect[i]) << i;
  EXPECT_EQ(t.solverValueU32, 0xC0FFEEu);
  EXPECT_EQ(t.solverValueF32, 0.25f);
  // Reference position and corner score come from the corners written above, target position and
  // match score from the stub kernel.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(pairs[i].referenceX, float(100 + i));
    EXPECT_EQ(pairs[i].referenceY, float(-200 - i));
    EXPECT_EQ(pairs[i].targetX, float(i));
    EXPECT_EQ(pairs[i].targetY, float(-i));
    EXPECT_EQ(pairs[i].matchScore, float(i) + 0.5f);
    EXPECT_EQ(pairs[i].cornerScore, 2.0f * i);
  }
}

TEST_F(RegToolbox, WarpChecksFormatsAndRunsAfterTheSolver) {
  ASSERT_EQ(allocate(2, 1024, 768), 0);
  ASSERT_EQ(toolbox->ProcessReferenceImage(lumaTexture(*ctx, 1024, 768), nullptr, true), 0);
  auto inY = lumaTexture(*ctx, 1024, 768), outY = lumaTexture(*ctx, 1024, 768);
  auto inC = lumaTexture(*ctx, 512, 384, PixelFormat::RG8Unorm),
       outC = lumaTexture(*ctx, 512, 384, PixelFormat::RG8Unorm);
  auto bgra = lumaTexture(*ctx, 1024, 768, PixelFormat::BGRA8Unorm);
  // Recording starts after the reference stage. Each refused call below has one wrong argument,
  // and none may commit the matching work before its textures have been checked.
  DispatchRecorder rec;
  EXPECT_EQ(toolbox->warpTargetImage(bgra, outC, inY, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("outTexLuma is not R8Unorm"));
  EXPECT_EQ(toolbox->warpTargetImage(outY, outY, inY, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("outTexChma is not RG8Unorm"));
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, inC, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("inTexLuma is not R8Unorm"));
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, inY, inY, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("inTexChma is not RG8Unorm"));
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, inY, inC, 3, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("solverSelector parameter has an invalid value"));
  // Chroma must be 512 by 384 for a 1024 by 768 image; the format is right here and only the width
  // is wrong.
  auto smallC = lumaTexture(*ctx, 100, 384, PixelFormat::RG8Unorm);
  EXPECT_EQ(toolbox->warpTargetImage(outY, smallC, inY, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("chroma texture is not half the allocated image size"));
  EXPECT_TRUE(rec.commandBuffers().empty());

  // Blank frames give no fit: the warp still runs, and the wait reports it.
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, inY, inC, 2, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("solver found no transform"));
  auto bufs = rec.commandBuffers();
  // Matching and solver go into the first buffer and the warp into a second. The warp reads the
  // solver's result buffer on the GPU, so it has to be committed after it.
  ASSERT_EQ(bufs.size(), 2u);
  EXPECT_EQ(bufs[0].encoders.back().functionName, "kernelHomographySolver");
  ASSERT_EQ(bufs[1].encoders.size(), 1u);
  const auto& w = bufs[1].encoders[0];
  EXPECT_EQ(w.functionName, "kernelWarpImage");
  EXPECT_EQ(w.textures.at(0).identity, inY.get());
  EXPECT_EQ(w.textures.at(1).identity, inC.get());
  EXPECT_EQ(w.textures.at(2).identity, outY.get());
  EXPECT_EQ(w.textures.at(3).identity, outC.get());
  EXPECT_EQ(w.buffers.at(0).identity, toolbox->internalTransformResults().get());
  expectDispatch(w, toolbox->infoWarpImage());

  rec.clear();
  FaultInjector faults;
  // Counting starts at 0 with the matching buffer, so number 1 is the buffer of the warp.
  faults.failNth(FaultKind::CommandBuffer, 1);  // the warp's own buffer
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, inY, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("cmdBuf nil"));
  ctx->waitForIdle();
  EXPECT_EQ(rec.commandBuffers().size(), 1u);  // the matching buffer stays committed
}

// ---- trace points ----

TEST(RegToolboxTrace, StagesAreMarkedAndTimed) {
  media::TraceRecorder traces;
  // The switch is shared by the whole process, so its value is saved here and put back at the end.
  const int32_t before = media::TavKernelTraceSwitch();
  media::TavSetKernelTraceSwitch(1);
  {
    auto ctx = bundleContext();
    auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
    ASSERT_TRUE(toolbox);
    ASSERT_EQ(toolbox->AllocateResources(2, 1024, 768, 32, 24, 7, 3, 0.8f), 0);
    DispatchRecorder rec;
    ASSERT_EQ(toolbox->ProcessReferenceImage(lumaTexture(*ctx, 1024, 768), nullptr, true), 0);
    ASSERT_EQ(toolbox->computeTransform(lumaTexture(*ctx, 1024, 768), nullptr, nullptr, 0, nullptr, nullptr), 0);
    ctx->waitForIdle();
    auto bufs = rec.commandBuffers();
    // Each of the two stages commits a marker buffer without encoders, followed by its own work.
    ASSERT_EQ(bufs.size(), 4u);
    EXPECT_TRUE(bufs[0].encoders.empty());  // the marker goes first
    EXPECT_TRUE(bufs[2].encoders.empty());
  }
  // Trace points can arrive after the command buffers have finished, so the test waits for two
  // starts and two ends, for at most 10000 ms.
  ASSERT_TRUE(traces.waitForCount(4, 10000));
  auto starts = traces.pointsWithCode(0x310105c5);
  auto ends = traces.pointsWithCode(0x310105c6);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  // The first argument tells the stages apart: 10 for the reference stage and 20 for matching.
  EXPECT_EQ(starts[0].args[0], 10u);
  EXPECT_EQ(starts[1].args[0], 20u);
  EXPECT_EQ(ends[0].args[0], 10u);
  for (const auto& p : ends) {
    double ms;
    // The duration travels as the bits of a double inside an integer argument, so it is copied and
    // not converted.
    std::memcpy(&ms, &p.args[3], 8);
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 60000.0);
  }

  // A failed buffer reports its negated status.
  traces.clear();
  {
    auto ctx = contextWith(registerFailingDownscale);
    auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
    ASSERT_EQ(toolbox->AllocateResources(1, 512, 512, 32, 24, 7, 3, 0.8f), 0);
    // The call reports success although its kernel fails; the failure shows up in the trace point.
    ASSERT_EQ(toolbox->ProcessReferenceImage(lumaTexture(*ctx, 512, 512), nullptr, true), 0);
  }
  ASSERT_TRUE(traces.waitForCount(2, 10000));
  ends = traces.pointsWithCode(0x310105c6);
  ASSERT_EQ(ends.size(), 1u);
  double value;
  std::memcpy(&value, &ends[0].args[3], 8);
  // The negated status is taken as unsigned before it becomes a double, so a small positive status
  // turns into a value near 2 to the 64th, far beyond any plausible duration in milliseconds.
  EXPECT_EQ(value, double(uint64_t(-int64_t(CommandBufferStatus::Error))));
  media::TavSetKernelTraceSwitch(before);
}

// ---- histogram mapping ----

struct MappingCase {
  const char* name;
  int32_t mode;
  std::vector<std::pair<int, uint32_t>> bins;
  bool result;
  float gain;
};

class RegToolboxMapping : public ::testing::TestWithParam<MappingCase> {};

// The filler 0xAB and the gain of -1 show what the call writes: in these modes the table stays
// untouched and the gain is set each time.
TEST_P(RegToolboxMapping, GainModeAndUntouchedTable) {
  const auto& c = GetParam();
  RegToolboxHistogram h{};
  h.mode = c.mode;
  for (auto [v, n] : c.bins) h.bins[v] = n;
  uint8_t table[256];
  std::memset(table, 0xAB, sizeof table);
  float gain = -1;
  EXPECT_EQ(ComputePixelMappingFromHistogram(&h, table, &gain), c.result);
  EXPECT_FLOAT_EQ(gain, c.gain);
  for (uint8_t v : table) ASSERT_EQ(v, 0xAB);
}

// Mode 2 brightens dark images by 255 over the value whose cumulative count is closest to 95% of
// the total, capped at 2. With 500 counts at 0 and 500 at 150 the target is 950, so 150 is chosen
// and 255 / 150 = 1.7. At 50 the ratio 5.1 is capped to 2. In closestBelowTarget the running
// counts are 50, 94 and 100, and 94 is nearest to 95. An image entirely at 128 keeps gain 1.
INSTANTIATE_TEST_SUITE_P(
    RegToolbox, RegToolboxMapping,
    ::testing::Values(MappingCase{"allAt128", 2, {{128, 1000}}, false, 1.0f},
                      MappingCase{"allAt50", 2, {{50, 1000}}, false, 2.0f},
                      MappingCase{"halfAt0HalfAt150", 2, {{0, 500}, {150, 500}}, false, 1.7f},
                      MappingCase{"empty", 2, {}, false, 2.0f},
                      // The closest count lies below the 95% target: a wrapped
                      // difference would pick 250 and gain 1.02.
                      MappingCase{"closestBelowTarget", 2, {{0, 50}, {140, 44}, {250, 6}}, false, 255.0f / 140.0f},
                      MappingCase{"mode0", 0, {{50, 1000}}, false, 1.0f},
                      MappingCase{"mode3", 3, {{50, 1000}}, false, 1.0f}),
    [](const ::testing::TestParamInfo<MappingCase>& i) { return std::string(i.param.name); });

TEST(RegToolboxMappingTable, EqualisationIsExact) {
  RegToolboxHistogram h{};
  h.mode = 1;
  uint8_t table[256];
  float gain = 0;
  for (auto& b : h.bins) b = 1;
  EXPECT_TRUE(ComputePixelMappingFromHistogram(&h, table, &gain));
  EXPECT_EQ(gain, 1.0f);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(table[v], v);

  std::memset(&h.bins, 0, sizeof h.bins);
  // Refilling the table proves that the zeros for an empty histogram are written, and that a total
  // of zero does not lead to a division.
  std::memset(table, 0xAB, sizeof table);
  EXPECT_TRUE(ComputePixelMappingFromHistogram(&h, table, &gain));
  for (uint8_t v : table) ASSERT_EQ(v, 0);

  h.bins[0] = 1;
  h.bins[255] = 1;
  EXPECT_TRUE(ComputePixelMappingFromHistogram(&h, table, &gain));
  for (int v = 0; v < 255; ++v) ASSERT_EQ(table[v], 127);
  EXPECT_EQ(table[255], 255);

  EXPECT_FALSE(ComputePixelMappingFromHistogram(nullptr, table, &gain));
  EXPECT_EQ(gain, 1.0f);
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so the cast must
// settle these first: NaN becomes 0 and the rest go to the nearest limit. 2147483520 is the
// largest float below 2 to the 31st and must pass unchanged. Values in range are cut towards zero,
// -12.7 to -12.
TEST(RegToolboxNumeric, FloatToIntegerIsDefinedForEveryInput) {
  EXPECT_EQ(RegToolboxSaturatingCast<uint8_t>(std::nanf("")), 0);
  EXPECT_EQ(RegToolboxSaturatingCast<uint8_t>(INFINITY), 255);
  EXPECT_EQ(RegToolboxSaturatingCast<uint8_t>(-3.0f), 0);
  EXPECT_EQ(RegToolboxSaturatingCast<int32_t>(3e9f), INT32_MAX);
  EXPECT_EQ(RegToolboxSaturatingCast<int32_t>(-INFINITY), INT32_MIN);
  EXPECT_EQ(RegToolboxSaturatingCast<int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(RegToolboxSaturatingCast<int16_t>(-12.7f), -12);
  RegToolboxCorner c{};
  EXPECT_TRUE(RegToolboxStoreCorner(&c, 32767, -32768, 1.5f));
  EXPECT_EQ(c.x, 32767);
  // One step past int16 is refused, and the score becomes 0 so that the corner can't be taken for
  // a real one.
  EXPECT_FALSE(RegToolboxStoreCorner(&c, 32768, 0, 1.5f));
  EXPECT_EQ(c.score, 0.0f);
}

// ---- converter ----

media::PixelBufferRef surface(size_t w, size_t h, media::OSType format) {
  velmo::Value attrs(velmo::Value::Dictionary{{media::kPixelBufferSurfacePropertiesKey, velmo::Value::Dictionary{}}});
  media::PixelBufferRef pb;
  EXPECT_EQ(media::PixelBufferCreate(w, h, format, &attrs, &pb), media::kPixelBufferSuccess);
  return pb;
}

TEST(RegToolboxConverter, BindsThePartsSizesAndSplitsSamples) {
  auto ctx = bundleContext();
  auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
  ASSERT_TRUE(toolbox);  // no resources needed
  const size_t w = 640, h = 480;
  auto in = surface(3 * w, h, media::kPixelFormat_OneComponent16);
  auto o1 = surface(w, h, media::kPixelFormat_OneComponent8);
  auto o2 = surface(w, h, media::kPixelFormat_OneComponent16);
  auto o3 = surface(2 * w, h, media::kPixelFormat_OneComponent16);
  for (size_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(in->baseAddress()) + y * in->bytesPerRow());
    // Neighbouring samples differ by 31, so a sample taken from the wrong place shows up. The
    // largest value is 1919 * 31 + 479 * 7 = 62842, which fits in 16 bits.
    for (size_t i = 0; i < 3 * w; ++i) row[i] = uint16_t(i * 31 + y * 7);
  }
  DispatchRecorder rec;
  ASSERT_EQ(toolbox->specialImageConverterA(in, o1, o2, o3, true), 0);
  auto e = rec.encoders();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].functionName, "kernelSpecialImageConverterA");
  EXPECT_EQ(e[0].textures.at(0).width, 1920u);
  EXPECT_EQ(e[0].textures.at(0).height, 480u);
  EXPECT_EQ(e[0].textures.at(0).format, PixelFormat::R16Uint);
  EXPECT_EQ(e[0].textures.at(1).format, PixelFormat::R8Unorm);
  EXPECT_EQ(e[0].textures.at(2).width, 640u);
  EXPECT_EQ(e[0].textures.at(3).width, 1280u);
  // There is one thread per output pixel, 640 by 480, and each consumes three input samples.
  expectDispatch(e[0], ComputeDispatchSize(32, 1024, 640, 480));
  for (size_t y = 0; y < h; y += 37)
    for (size_t x = 0; x < w; x += 13) {
      auto px = [&](const media::PixelBufferRef& pb, size_t bytes, size_t i) {
        const uint8_t* p = static_cast<uint8_t*>(pb->baseAddress()) + y * pb->bytesPerRow() + i * bytes;
        return bytes == 1 ? uint32_t(*p) : uint32_t(*reinterpret_cast<const uint16_t*>(p));
      };
      // For x = 100 in row 0 the samples are 9300, 9331 and 9362. The first output gets 9300 >> 8
      // = 36, the second 9300, and the third the other two side by side, which is why it is twice
      // as wide.
      uint32_t s0 = px(in, 2, 3 * x), s1 = px(in, 2, 3 * x + 1), s2 = px(in, 2, 3 * x + 2);
      ASSERT_EQ(px(o1, 1, x), s0 >> 8);
      ASSERT_EQ(px(o2, 2, x), s0);
      ASSERT_EQ(px(o3, 2, 2 * x), s1);
      ASSERT_EQ(px(o3, 2, 2 * x + 1), s2);
    }
}

TEST(RegToolboxConverter, FailuresSignalAndCommitNothing) {
  auto ctx = bundleContext();
  auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
  ASSERT_TRUE(toolbox);
  auto in = surface(96, 16, media::kPixelFormat_OneComponent16);
  auto o1 = surface(32, 16, media::kPixelFormat_OneComponent8);
  auto o2 = surface(32, 16, media::kPixelFormat_OneComponent16);
  auto o3 = surface(64, 16, media::kPixelFormat_OneComponent16);
  media::PixelBufferRef plain;
  ASSERT_EQ(media::PixelBufferCreate(32, 16, media::kPixelFormat_OneComponent8, nullptr, &plain), 0);
  media::ErrorSignalRecorder errors;
  DispatchRecorder rec;
  // Each call spoils one argument: an input 60 wide where 96 is expected, an output without a
  // surface, and a third output 32 wide instead of 64.
  EXPECT_EQ(toolbox->specialImageConverterA(surface(60, 16, media::kPixelFormat_OneComponent16), o1, o2, o3, true), -1);
  EXPECT_TRUE(errors.containsMessage("texInTexture nil"));
  EXPECT_EQ(toolbox->specialImageConverterA(in, plain, o2, o3, true), -1);
  EXPECT_TRUE(errors.containsMessage("texOutTexture1 nil"));
  EXPECT_EQ(toolbox->specialImageConverterA(in, o1, o2, o2, true), -1);
  EXPECT_TRUE(errors.containsMessage("texOutTexture3 nil"));
  {
    FaultInjector faults;
    faults.failNth(FaultKind::TextureDescriptor, 0);
    EXPECT_EQ(toolbox->specialImageConverterA(in, o1, o2, o3, true), -1);
    EXPECT_TRUE(errors.containsMessage("textureDesc nil"));
    faults.failNth(FaultKind::ComputeEncoder, 0);
    EXPECT_EQ(toolbox->specialImageConverterA(in, o1, o2, o3, true), -1);
    EXPECT_TRUE(errors.containsMessage("cmdEnc nil"));
  }
  EXPECT_TRUE(rec.commandBuffers().empty());
}

}  // namespace
