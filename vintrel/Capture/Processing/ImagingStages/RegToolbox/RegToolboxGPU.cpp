/*
 * Registers a target luma image against a reference on the GPU: it finds corners in the reference,
 * matches them in the target from coarse to fine pyramid levels, fits a transform to the matches
 * and can warp the target with it. Pipelines are built once at creation, while textures, buffers
 * and dispatch sizes come from AllocateResources and depend on the image size. The order needed is
 * creation, AllocateResources, ProcessReferenceImage, then computeTransform or warpTargetImage,
 * which share one matching path. The stages meet in the pyramids, the corner buffers and the
 * stored reference mapping. The converter at the end needs just its pipeline.
 */
#include "RegToolbox/RegToolboxGPU.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/MediaError.h"
#include "media/MediaTrace.h"

using kovrel::CommandBuffer;
using kovrel::ComputeCommandEncoder;
using kovrel::ComputePipelineState;
using kovrel::PixelFormat;
using kovrel::Texture;

namespace {

constexpr int32_t kFailed = -1;
constexpr uint32_t kTraceStageStart = 0x310105c5;
constexpr uint32_t kTraceStageEnd = 0x310105c6;
constexpr uint64_t kTextureUsage = kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite;
// Corner positions are int16 in the records the kernels write: positions
// 0 .. side - 1 must fit.
constexpr uint32_t kMaxPositionSide = 32768;

// Used both as a statement and as a return value: the int32_t methods return what it yields as
// their error code, and callers test the inner call's code against 0.
#define SIGNAL(message, method) TAV_SIGNAL_ERROR(kFailed, message, method)

// A null texture gives false, so callers can run this test first and then read width() and
// height() without a separate null check.
bool isR8(const std::shared_ptr<Texture>& t) { return t && t->pixelFormat() == PixelFormat::R8Unorm; }
bool isRG8(const std::shared_ptr<Texture>& t) { return t && t->pixelFormat() == PixelFormat::RG8Unorm; }

// Reads GPU output through the CPU mapping, so the command buffer that ran the solver must have
// finished first. The status index counts 4-byte words, hence the factor of 4.
bool solverFailed(const kovrel::Buffer& results) {
  uint32_t status;
  std::memcpy(&status, results.contents() + 4 * kRegToolboxResultStatus, sizeof status);
  return status != kRegToolboxSolverOK;
}

// Integer rounding to the next multiple, leaving exact multiples alone: roundUp(60, 8) is (67 / 8)
// * 8 = 64. The multiple must not be zero.
uint32_t roundUp(uint32_t v, uint32_t multiple) { return (v + multiple - 1) / multiple * multiple; }

// The chroma plane of a w x h 4:2:0 image is half size, rounded either way.
bool isHalfOf(size_t half, uint32_t full) { return half == full / 2 || half == (full + 1) / 2; }

}  // namespace

// ---- free functions ----

RegToolboxDispatchInfo ComputeDispatchSize(uint32_t E, uint32_t T, uint64_t N, uint64_t M) {
  // Group sides must divide the grid exactly, because N / w and M / h below truncate and a
  // remainder would leave a strip without threads. The 1 x 1 default divides every grid and stays
  // in force when E or T is 0.
  uint64_t w = 1, h = 1;
  // T >= E keeps T / E non-zero; E > 0 keeps the modulo defined.
  if (E > 0 && T >= E && N % E == 0 && T % E == 0 && M % (T / E) == 0) {
    // Full-size case: E = 32, T = 1024 and a 960 x 544 grid give 32 x 32 threads per group and 30
    // x 17 groups.
    w = E;
    h = T / E;
  } else if (E > 0) {
    uint64_t best = 1;
    // Otherwise search for the largest w * h within T whose sides divide the grid, with w no wider
    // than E. For E = 32, T = 1024 and a 960 x 540 grid, 32 does not divide 540, so the best
    // height is 30: 960 threads per group in 30 x 18 groups.
    for (uint64_t cw = E; cw >= 1; --cw) {
      if (N % cw != 0 || cw > T) continue;
      for (uint64_t ch = 1; cw * ch <= T; ++ch) {
        if (M % ch != 0) continue;
        // The strict comparison keeps the first of equal areas, and widths run downwards, so the
        // wider group wins: in the 960 x 540 case 16 x 60 also holds 960 threads but does not
        // replace 32 x 30.
        if (cw * ch > best) {
          best = cw * ch;
          w = cw;
          h = ch;
        }
      }
    }
  }
  RegToolboxDispatchInfo info;
  info.threadsPerThreadgroup = kovrel::Size{w, h, 1};
  info.threadgroupsPerGrid = kovrel::Size{N / w, M / h, 1};
  return info;
}

RegToolboxDispatchInfo ComputeDispatchSize(const ComputePipelineState& pipeline, uint64_t width, uint64_t height) {
  return ComputeDispatchSize(pipeline.threadExecutionWidth(), pipeline.maxTotalThreadsPerThreadgroup(), width, height);
}

// The return value says whether a lookup table applies, not whether the call succeeded. Mode 1
// builds an equalising table and leaves the gain at 1; mode 2 sets just the gain and returns
// false; a null histogram or another mode gives false with a gain of 1.
bool ComputePixelMappingFromHistogram(const RegToolboxHistogram* histogram, uint8_t table[256], float* gain) {
  float unused;
  if (!gain) gain = &unused;
  *gain = 1.0f;
  if (!histogram || (histogram->mode != 1 && histogram->mode != 2)) return false;
  // Counts and sums are unsigned 32-bit and wrap, as the kernels' histograms do.
  uint32_t cumulative[256];
  uint32_t running = 0, weighted = 0;
  for (uint32_t v = 0; v < 256; ++v) {
    running += histogram->bins[v];
    weighted += v * histogram->bins[v];
    cumulative[v] = running;
  }
  const uint32_t total = running;
  if (histogram->mode == 2) {
    const uint32_t mean = total ? weighted / total : 0;
    // An image whose mean is already 96 or more keeps the gain of 1 set at the top.
    if (mean >= 96) return false;
    // The gain stretches the level nearest the 95th percentile to 255, capped at 2. With 500
    // pixels at 40 and 500 at 150 the mean is 95 and the target 950; the cumulative count is 500
    // up to 149 and 1000 from 150, so i95 is 150 and the gain 255 / 150 = 1.7. Ties go to the
    // lowest level. An empty histogram ends with i95 = 0 and a gain of 2.
    const uint32_t target = total * 95u / 100u;
    uint32_t i95 = 0, bestDiff = UINT32_MAX;
    for (uint32_t v = 0; v < 256; ++v) {
      // A true distance: the difference of two unsigned counts, larger minus smaller.
      uint32_t diff = cumulative[v] > target ? cumulative[v] - target : target - cumulative[v];
      if (diff < bestDiff) {
        bestDiff = diff;
        i95 = v;
      }
    }
    *gain = i95 == 0 ? 2.0f : std::min(255.0f / float(i95), 2.0f);
    return false;
  }
  // Without a table the caller still learns that mode 1 applies; nothing is written.
  if (!table) return true;
  if (total == 0) {
    // 255 / 0 would be infinite and infinity times a zero count NaN.
    std::memset(table, 0, 256);
    return true;
  }
  // Histogram equalisation: each entry is the share of pixels at or below v, scaled to 255 and
  // rounded down. With 1000 pixels and 500 of them at or below v, the entry is floor(0.255 * 500)
  // = 127.
  const float scale = 255.0f / float(total);
  for (uint32_t v = 0; v < 256; ++v)
    table[v] = RegToolboxSaturatingCast<uint8_t>(std::floor(scale * float(cumulative[v])));
  return true;
}

// A null region is valid and stands for the whole image; computeTransformInternal then uses the
// full width and height. Otherwise the sides and the far edges must stay within 0 to 1.
int32_t ValidateNormalizedROI(const RegToolboxRect* roi) {
  if (!roi) return 0;
  auto unit = [](double v) { return v >= 0.0 && v <= 1.0; };  // false for NaN
  if (unit(roi->x) && unit(roi->y) && unit(roi->width) && unit(roi->height) && roi->x + roi->width <= 1.0 &&
      roi->y + roi->height <= 1.0)
    return 0;
  return -1;
}

// ---- creation ----

std::shared_ptr<ComputePipelineState> RegToolboxGPU::InstantiatePipelineState(
    const char* kernelName, const kovrel::FunctionConstantValues* constants) {
  static const char* const kMethod = "-[RegToolboxGPU InstantiatePipelineState:constants:]";
  velmo::Error error;
  // Constants are applied when the function is looked up, so one kernel name can give several
  // pipelines. Failures are logged here and reported as null; raising the error is left to the
  // caller.
  auto fn = constants ? _kovrelContext->library()->newFunctionWithName(kernelName, *constants, &error)
                      : _kovrelContext->library()->newFunctionWithName(kernelName);
  if (!fn) {
    media::TavLogEmit("[RegToolboxGPU] %s: Unable to create kernel %s\n", kMethod, kernelName);
    return nullptr;
  }
  auto pipeline = _kovrelContext->device()->newComputePipelineStateWithFunction(fn, &error);
  if (!pipeline) {
    media::TavLogEmit("[RegToolboxGPU] %s: Unable to create ComputePipelineState for kernel %s, %s\n", kMethod,
                      kernelName, error.localizedDescription().c_str());
    return nullptr;
  }
  return pipeline;
}

// Builds every pipeline up front and returns null as soon as one is missing, so an object handed
// out by this method has them all and later code uses them without null checks. No image-sized
// resource exists yet at this point.
std::shared_ptr<RegToolboxGPU> RegToolboxGPU::initWithKovrelContext(
    std::shared_ptr<media::TavKovrelContext> kovrelContext) {
  static const char* const kMethod = "-[RegToolboxGPU initWithKovrelContext:]";
  if (!kovrelContext) {
    SIGNAL("parameter kovrelContext is nil", kMethod);
    return nullptr;
  }
  std::shared_ptr<RegToolboxGPU> self(new RegToolboxGPU);
  self->_kovrelContext = std::move(kovrelContext);
  kovrel::FunctionConstantValues constants;  // reused: later entries see earlier values
  struct Step {
    std::shared_ptr<ComputePipelineState>* field;
    const char* kernel;
    bool withConstants;
    const char* message;
  };
  // Stores the pipeline straight into the member that the step points at and signals with the
  // step's own message on failure.
  auto build = [&](const Step& s) {
    *s.field = self->InstantiatePipelineState(s.kernel, s.withConstants ? &constants : nullptr);
    if (!*s.field) SIGNAL(s.message, kMethod);
    return *s.field != nullptr;
  };
  // Constant 0 selects the pixel mapping in the downscale kernel: false for the plain variant,
  // then true for the one that reads a 256-entry table. Its last value, true, is still set when
  // the matching variants are built below.
  constants.setBool(false, 0);
  if (!build({&self->_pplnDownscale2to1, "kernelDownscaleImage2To1", true, "_pplnDownscale2to1 nil"})) return nullptr;
  constants.setBool(true, 0);
  if (!build({&self->_pplnDownscale2to1WithMapping, "kernelDownscaleImage2To1", true,
              "_pplnDownscale2to1WithMapping nil"}))
    return nullptr;
  const Step plain[] = {
      {&self->_pplnSimple3x3BoxFilter, "kernelSimple3x3BoxFilter", false, "_pplnSimple3x3BoxFilter nil"},
      {&self->_pplnCornerResponse, "kernelCornerResponse", false, "_pplnCornerResponse nil"},
      {&self->_pplnCornerDetectionFirstPass4x4, "kernelCornerDetectFirstPass4x4", false,
       "_pplnCornerDetectionFirstPass4x4 nil"},
      {&self->_pplnCornerDetectionFinalPass, "kernelCornerDetectFinalPass", false, "_pplnCornerDetectionFinalPass nil"},
  };
  for (const Step& s : plain)
    if (!build(s)) return nullptr;
  // The index is a pair of bits: bit 0 sets constant 1 for a mapped reference, bit 1 sets constant
  // 2 for a mapped target. computeTransformInternal picks its variant by the same sum, so k = 3 is
  // both mapped. The two places must change together.
  for (int k = 0; k < 4; ++k) {
    constants.setBool((k & 1) != 0, 1);
    constants.setBool((k & 2) != 0, 2);
    if (!build({&self->_pplnNccMatch[k], "kernelNccMatch", true, "_pplnNccMatch[] nil"})) return nullptr;
  }
  const Step rest[] = {
      {&self->_pplnRigidSolver, "kernelRigidSolver", false, "_pplnRigidSolver nil"},
      {&self->_pplnAffineSolver, "kernelAffineSolver", false, "_pplnAffineSolver nil"},
      {&self->_pplnHomographySolver, "kernelHomographySolver", false, "_pplnHomographySolver nil"},
      {&self->_pplnWarpImage, "kernelWarpImage", false, "_pplnWarpImage nil"},
      {&self->_pplnSpecialImageConverterA, "kernelSpecialImageConverterA", false, "_pplnSpecialImageConverterA nil"},
  };
  for (const Step& s : rest)
    if (!build(s)) return nullptr;
  return self;
}

RegToolboxGPU::~RegToolboxGPU() {
  // Work may have been committed without waiting, so the queue is drained before the members go
  // away. The context can be null in an object that was never given one.
  if (_kovrelContext) _kovrelContext->waitForIdle();
  ReleaseResources();
}

// ---- resources ----

int32_t RegToolboxGPU::ReleaseResources() {
  // Cleared first so that the stages refuse to run from here on. Pipelines and the context are
  // kept, so AllocateResources can be called again. Calling this with nothing allocated is
  // harmless, as resetting an empty pointer does nothing.
  _resourcesAvailable = false;
  // Committed command buffers may still read or write these textures and buffers; they are dropped
  // once the GPU is idle.
  if (_kovrelContext) _kovrelContext->waitForIdle();
  _referenceImage.reset();
  for (auto& t : _pyramid1Image) t.reset();
  for (auto& t : _pyramid2Image) t.reset();
  _pyramid1Initial.reset();
  _pyramid1CornerResponse.reset();
  _cornerDetectIntermediateTexture.reset();
  _pyramid1Corners.reset();
  _pyramid2Corners.reset();
  _nccWorkStorage.reset();
  _internalTransformResults.reset();
  _internalSolverElemList.reset();
  return 0;
}

int32_t RegToolboxGPU::AllocateResources(uint32_t numPyrLevels, uint32_t imageWidth, uint32_t imageHeight,
                                         uint32_t gridWidth, uint32_t gridHeight, uint32_t templateRadius,
                                         uint32_t searchRadius, float minNCCThreshold) {
  static const char* const kMethod =
      "-[RegToolboxGPU AllocateResources:imageWidth:imageHeight:gridWidth:gridHeight:templateRadius:searchRadius:"
      "minNCCThreshold:]";
  // A repeat call with the same level count, image size, grid and radii returns at once and keeps
  // the buffers, the pyramids and the current reference image. A different setup drops the old
  // resources before its own parameters are checked, so a refused call does not bring the earlier
  // setup back.
  if (_resourcesAvailable) {
    if (numPyrLevels == _numPyrLevels && imageWidth == _imageWidth && imageHeight == _imageHeight &&
        gridWidth == _gridWidth && gridHeight == _gridHeight &&
        uint32_t(_nccParmsFixed.templateRadius) == templateRadius &&
        uint32_t(_nccParmsFixed.searchRadius) == searchRadius)
      return 0;
    ReleaseResources();
  }
  // Bad parameters and failed allocations both end in ReleaseResources, so the object is either
  // fully set up or empty, but they return different error codes.
  auto refuse = [&](const char* message) {
    SIGNAL(message, kMethod);
    ReleaseResources();
    return media::kTavBaseObjectError_ParamErr;
  };
  if (imageWidth < 512 || imageWidth > 65536) return refuse("imageWidth outside allowed range");
  if (imageHeight < 512 || imageHeight > 65536) return refuse("imageHeight outside allowed range");
  if (gridWidth < 2 || gridWidth > 32) return refuse("gridWidth outside allowed range");
  if (gridHeight < 2 || gridHeight > 32) return refuse("gridHeight outside allowed range");
  if (templateRadius != 3 && templateRadius != 7 && templateRadius != 11)
    return refuse("templateRadius not one of 3,7,11");
  if (searchRadius < 1 || searchRadius > 5) return refuse("searchRadius outside allowed range");
  if (numPyrLevels < 1 || numPyrLevels > 8) return refuse("numPyrLevel outside allowed range");
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(minNCCThreshold >= 0.0f && minNCCThreshold <= 1.0f)) return refuse("minNCCThreshold not between 0.0 and 1.0");
  // Corner records hold positions as int16: a side whose last pixel cannot
  // be stored there is refused rather than written wrapped.
  if (imageWidth > kMaxPositionSide) return refuse("imageWidth outside allowed range");
  if (imageHeight > kMaxPositionSide) return refuse("imageHeight outside allowed range");

  _numPyrLevels = numPyrLevels;
  _imageWidth = imageWidth;
  _imageHeight = imageHeight;
  // The search covers a square of offsets around the centre: radius 1 gives a diameter of 3 and 9
  // offsets, and the largest allowed radius of 5 gives 11 and 121.
  const uint32_t diameter = 2 * searchRadius + 1;
  _nccParmsFixed = RegToolboxNccParamsFixed{int16_t(searchRadius),
                                            int16_t(diameter),
                                            uint16_t(diameter * diameter),
                                            int16_t(templateRadius),
                                            0,
                                            0,
                                            minNCCThreshold,
                                            1.0f / float(std::max(imageWidth, imageHeight))};
  _searchArea = diameter * diameter;
  _gridWidth = gridWidth;
  _gridHeight = gridHeight;
  _gridNumCells = gridWidth * gridHeight;

  // Coarsest level from the rounded-up quotient, so level 0 (the coarsest
  // size doubled L - 1 times) is never smaller than half the input.
  const uint32_t L = numPyrLevels;
  // Worked case with 5 levels and 1920 x 1080: the quotients are 60 and 34, rounded to 64 and 36,
  // so the levels run 1024 x 576, 512 x 288, 256 x 144, 128 x 72 and 64 x 36. Multiples of 8 and 4
  // at the coarsest level keep the halves and quarters used for the dispatch grids below exact at
  // every level.
  const uint32_t coarseW = roundUp((imageWidth + (1u << L) - 1) >> L, 8);
  const uint32_t coarseH = roundUp((imageHeight + (1u << L) - 1) >> L, 4);
  // Entries past the last level are zeroed. The i < L test also guards the shift, since L - 1 - i
  // would wrap for larger i.
  for (uint32_t i = 0; i < 8; ++i)
    _pyramidLevelsDim[i] =
        i < L ? RegToolboxLevelSize{coarseW << (L - 1 - i), coarseH << (L - 1 - i)} : RegToolboxLevelSize{};

  auto fail = [&](const char* message) {
    SIGNAL(message, kMethod);
    ReleaseResources();
    return media::kTavBaseObjectError_AllocationFailed;
  };
  auto texDesc = kovrel::TextureDescriptor::texture2DDescriptorWithPixelFormat(PixelFormat::R8Unorm, 1, 1, false);
  if (!texDesc) return fail("texDesc nil");
  texDesc->usage = kTextureUsage;
  // A new allocation starts without a reference, so matching is refused until
  // ProcessReferenceImage has run.
  _referenceImage.reset();
  auto& device = *_kovrelContext->device();
  // One descriptor is reused for all the textures. Format, width and height are set on every call,
  // so nothing carries over from the texture before; the usage flags stay as set above.
  auto makeTexture = [&](PixelFormat format, uint32_t w, uint32_t h) {
    texDesc->pixelFormat = format;
    texDesc->width = w;
    texDesc->height = h;
    return device.newTextureWithDescriptor(*texDesc);
  };
  for (uint32_t i = 0; i < L; ++i) {
    _pyramid1Image[i] = makeTexture(PixelFormat::R8Unorm, _pyramidLevelsDim[i].width, _pyramidLevelsDim[i].height);
    if (!_pyramid1Image[i]) return fail("_pyramid1Image[] nil");
    _pyramid2Image[i] = makeTexture(PixelFormat::R8Unorm, _pyramidLevelsDim[i].width, _pyramidLevelsDim[i].height);
    if (!_pyramid2Image[i]) return fail("_pyramid2Image[] nil");
  }
  const uint32_t w0 = _pyramidLevelsDim[0].width, h0 = _pyramidLevelsDim[0].height;
  _pyramid1Initial = makeTexture(PixelFormat::R8Unorm, w0, h0);
  if (!_pyramid1Initial) return fail("_pyramid1Initial nil");
  _pyramid1CornerResponse = makeTexture(PixelFormat::R16Sint, w0, h0);
  if (!_pyramid1CornerResponse) return fail("_pyramid1CornerResponse nil");
  // The first detection pass reduces the response by 4 in each direction, so 1024 x 576 becomes
  // 256 x 144. ProcessReferenceImage passes the same shifted size to the final pass.
  _cornerDetectIntermediateTexture = makeTexture(PixelFormat::RGBA16Sint, w0 >> 2, h0 >> 2);
  if (!_cornerDetectIntermediateTexture) return fail("_cornerDetectIntermediateTexture nil");

  const size_t cells = _gridNumCells;
  if (!(_pyramid1Corners = device.newBufferWithLength(cells * sizeof(RegToolboxCorner))))
    return fail("_pyramid1Corners nil");
  if (!(_pyramid2Corners = device.newBufferWithLength(cells * sizeof(RegToolboxCorner))))
    return fail("_pyramid2Corners nil");
  // One 4-byte slot for each search offset of each grid cell: 640 cells with 9 offsets take 23040
  // bytes. The matching dispatch uses the same cells by offsets grid.
  if (!(_nccWorkStorage = device.newBufferWithLength(size_t(_searchArea) * cells * 4)))
    return fail("_nccWorkStorage nil");
  // Sixteen 4-byte words, the amount computeTransform copies out and the least
  // computeTransformInternal accepts for a solver's output.
  if (!(_internalTransformResults = device.newBufferWithLength(64))) return fail("_internalTransformResults nil");
  if (!(_internalSolverElemList = device.newBufferWithLength(cells * 20))) return fail("_internalSolverElemList nil");

  // Group sizes are worked out once here from the pipeline limits and the level sizes, so the
  // per-frame stages just look them up. The grids differ by kernel: the downscale runs at level
  // size, the box filter and corner response at half of it, the first detection pass at a quarter.
  for (uint32_t i = 0; i < L; ++i) {
    const uint32_t w = _pyramidLevelsDim[i].width, h = _pyramidLevelsDim[i].height;
    _infoDownscale2to1.level[i] = ComputeDispatchSize(*_pplnDownscale2to1, w, h);
    _infoSimple3x3BoxFilter.level[i] = ComputeDispatchSize(*_pplnSimple3x3BoxFilter, w / 2, h / 2);
    _infoCornerResponse.level[i] = ComputeDispatchSize(*_pplnCornerResponse, w / 2, h / 2);
    _infoCornerDetectionFirstPass4x4.level[i] = ComputeDispatchSize(*_pplnCornerDetectionFirstPass4x4, w / 4, h / 4);
  }
  _infoCornerDetectionFinalPass = ComputeDispatchSize(*_pplnCornerDetectionFinalPass, gridWidth, gridHeight);
  for (int k = 0; k < 4; ++k) _infoNccMatch[k] = ComputeDispatchSize(*_pplnNccMatch[k], cells, _searchArea);
  _infoWarpImage = ComputeDispatchSize(*_pplnWarpImage, imageWidth / 2, imageHeight / 2);
  // Set last, after everything above has succeeded, because the stages take this flag as proof
  // that the members they use exist.
  _resourcesAvailable = true;
  return 0;
}

// Fixes the tuning to 5 levels, template radius 7, search radius 1 and a threshold of 0.75, and
// derives the grid from the aspect ratio: the longer side gets 32 cells and the shorter one a
// proportional count.
int32_t RegToolboxGPU::AllocateResourcesSimple(uint32_t imageWidth, uint32_t imageHeight, uint32_t* numberOfCorners) {
  auto side = [](uint32_t a, uint32_t b) -> uint32_t {
    if (b == 0) return 0;
    // Scales 32 by the aspect ratio and rounds up to a multiple of 4. For 1920 x 1080 the short
    // side is 32 * 1080 / 1920 = 18, rounded to 20, so the grid is 32 x 20 with 640 corners. A
    // ratio beyond 32 to 1 gives 0, which AllocateResources refuses.
    uint64_t q = (uint64_t(32) * a) / b;  // 64-bit product: no wrap for any 32-bit size
    q = (q + 3) / 4 * 4;
    return q >= 32 ? 32 : uint32_t(q);
  };
  const uint32_t gw = side(imageWidth, imageHeight), gh = side(imageHeight, imageWidth);
  const uint32_t gridW = imageWidth < imageHeight ? gw : 32;
  const uint32_t gridH = imageWidth < imageHeight ? 32 : gh;
  // Written before the allocation, so the count is set even if that fails. It is the number of
  // pairs computeTransform writes to outputCorners.
  if (numberOfCorners) *numberOfCorners = gridW * gridH;
  return AllocateResources(5, imageWidth, imageHeight, gridW, gridH, 7, 1, 0.75f);
}

// ---- encoding helpers ----

void RegToolboxGPU::addTracePoints(const std::shared_ptr<CommandBuffer>& work, uint64_t stage) {
  // The start is marked by an empty command buffer committed ahead of the work, whose completion
  // handler emits the start event. Both callers commit the work after this call returns, which
  // keeps the marker in front of it.
  if (media::TavKernelTraceSwitch() != 0) {
    if (auto marker = _kovrelContext->commandQueue()->commandBuffer()) {
      // The stage is captured by value because the handler runs after this method has returned.
      // The switch is read again then, as it may have changed in between.
      marker->addCompletedHandler([stage](CommandBuffer&) {
        if (media::TavKernelTraceSwitch() == 1) media::TavKernelTrace(kTraceStageStart, stage, 0, 0, 0);
      });
      marker->commit();
    }
  }
  // Reports the GPU time in milliseconds. When the buffer did not complete, the negated status is
  // sent instead: a status of 5 becomes 2^64 - 5, about 1.8e19 as a double, which cannot be taken
  // for a duration.
  work->addCompletedHandler([stage](CommandBuffer& b) {
    double value;
    if (b.status() == kovrel::CommandBufferStatus::Completed)
      value = (b.GPUEndTime() - b.GPUStartTime()) * 1000.0;
    else
      value = double(uint64_t(-int64_t(b.status())));
    // The trace argument is an integer, so the double's bit pattern is passed unchanged instead of
    // a rounded value.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (media::TavKernelTraceSwitch() == 1) media::TavKernelTrace(kTraceStageEnd, stage, 0, 0, bits);
  });
}

bool RegToolboxGPU::encodePass(const std::shared_ptr<CommandBuffer>& cmdBuf,
                               const std::shared_ptr<ComputePipelineState>& pipeline,
                               std::initializer_list<std::shared_ptr<Texture>> textures,
                               const RegToolboxDispatchInfo& info,
                               const std::function<void(ComputeCommandEncoder&)>& bind) {
  // Encodes one compute pass and reports failure by returning false, which lets callers chain
  // passes with && and stop at the first that fails. They then return without committing, so none
  // of the passes encoded so far is submitted.
  auto enc = cmdBuf->computeCommandEncoder();
  if (!enc) return false;
  enc->setComputePipelineState(pipeline);
  uint32_t index = 0;
  // Texture slots follow the order in the list, so reordering a caller's list changes what the
  // kernel reads and writes. Buffers and constants get their slots in bind, which may be empty.
  for (const auto& t : textures) enc->setTexture(t, index++);
  if (bind) bind(*enc);
  enc->dispatchThreadgroups(info.threadgroupsPerGrid, info.threadsPerThreadgroup);
  enc->endEncoding();
  return true;
}

// ---- reference stage ----

int32_t RegToolboxGPU::ProcessReferenceImage(const std::shared_ptr<Texture>& inTextureLuma,
                                             const RegToolboxHistogram* histogram, bool doWaitForIdle) {
  static const char* const kMethod = "-[RegToolboxGPU ProcessReferenceImage:histogram:doWaitForIdle:]";
  if (!_resourcesAvailable) return SIGNAL("_resourcesAvailable is false", kMethod);
  if (!isR8(inTextureLuma)) return SIGNAL("inTextureLuma is not R8Unorm", kMethod);
  if (inTextureLuma->width() != _imageWidth || inTextureLuma->height() != _imageHeight)
    return SIGNAL("inTextureLuma is not of the allocated image size", kMethod);
  // Shares ownership of the caller's texture and does not copy its pixels. The finest matching
  // pass reads it again, so its contents must stay unchanged until matching against this reference
  // is finished.
  _referenceImage = inTextureLuma;
  float gain = 1.0f;
  // The table, flag and gain are stored because the matching stage needs them later, when the
  // reference histogram is no longer at hand.
  _referenceImagePixelMappingFlag = ComputePixelMappingFromHistogram(histogram, _referenceImagePixelMapping, &gain);
  _referenceImagePixelHistCoef = gain;

  auto cmdBuf = _kovrelContext->commandQueue()->commandBuffer();
  if (!cmdBuf) return SIGNAL("cmdBuf nil", kMethod);
  const bool mapping = _referenceImagePixelMappingFlag;
  // Image sides are at most 32768, so the halves, at most 16384, fit in int16.
  const int16_t halfW = int16_t(_imageWidth / 2), halfH = int16_t(_imageHeight / 2);
  // The windows come from half the image size, not from the rounded-up level-0 texture. For 1920 x
  // 1080 the half is 960 x 540 while the texture is 1024 x 576, so this window spans 4 to 956 by 4
  // to 536 and the next one, 4 further in, 8 to 952 by 8 to 532.
  const RegToolboxWindow responseWindow{4, 4, int16_t(halfW - 4), int16_t(halfH - 4)};
  const RegToolboxWindow firstPassWindow{8, 8, int16_t(halfW - 8), int16_t(halfH - 8)};
  const RegToolboxGridParams grid{int16_t(_pyramidLevelsDim[0].width >> 2), int16_t(_pyramidLevelsDim[0].height >> 2),
                                  int16_t(_gridWidth), int16_t(_gridHeight)};
  const float one = 1.0f;
  // Each pass reads what the one before wrote: downscale, smooth, corner response, 4 x 4
  // reduction, then one pass over the grid that fills _pyramid1Corners. The order cannot be
  // changed.
  bool ok =
      encodePass(cmdBuf, mapping ? _pplnDownscale2to1WithMapping : _pplnDownscale2to1,
                 {_referenceImage, _pyramid1Image[0]}, _infoDownscale2to1.level[0],
                 [&](ComputeCommandEncoder& e) {
                   if (mapping) e.setBytes(_referenceImagePixelMapping, 256, 0);
                   e.setBytes(&gain, sizeof gain, 1);
                 }) &&
      encodePass(cmdBuf, _pplnSimple3x3BoxFilter, {_pyramid1Image[0], _pyramid1Initial},
                 _infoSimple3x3BoxFilter.level[0], nullptr) &&
      encodePass(cmdBuf, _pplnCornerResponse, {_pyramid1Initial, _pyramid1CornerResponse}, _infoCornerResponse.level[0],
                 [&](ComputeCommandEncoder& e) { e.setBytes(&responseWindow, sizeof responseWindow, 0); }) &&
      encodePass(cmdBuf, _pplnCornerDetectionFirstPass4x4, {_pyramid1CornerResponse, _cornerDetectIntermediateTexture},
                 _infoCornerDetectionFirstPass4x4.level[0],
                 [&](ComputeCommandEncoder& e) { e.setBytes(&firstPassWindow, sizeof firstPassWindow, 0); }) &&
      encodePass(cmdBuf, _pplnCornerDetectionFinalPass, {_cornerDetectIntermediateTexture},
                 _infoCornerDetectionFinalPass, [&](ComputeCommandEncoder& e) {
                   e.setBytes(&grid, sizeof grid, 0);
                   e.setBuffer(_pyramid1Corners, 0, 1);
                 });
  // Builds the remaining levels from level 0. They use the plain downscale with a gain of 1,
  // because mapping and gain went into level 0 already and would otherwise be applied again at
  // every level.
  for (uint32_t l = 0; ok && l + 1 < _numPyrLevels; ++l)
    ok =
        encodePass(cmdBuf, _pplnDownscale2to1, {_pyramid1Image[l], _pyramid1Image[l + 1]},
                   _infoDownscale2to1.level[l + 1], [&](ComputeCommandEncoder& e) { e.setBytes(&one, sizeof one, 1); });
  if (!ok) return SIGNAL("cmdEnc nil", kMethod);
  addTracePoints(cmdBuf, 10);
  cmdBuf->commit();
  if (doWaitForIdle) cmdBuf->waitUntilCompleted();
  return 0;
}

// ---- matching stage ----

int32_t RegToolboxGPU::computeTransformInternal(const std::shared_ptr<Texture>& inTextureLuma,
                                                const std::shared_ptr<ComputePipelineState>& solverKernel,
                                                const std::shared_ptr<kovrel::Buffer>& solverOutputResults,
                                                const RegToolboxHistogram* histogram, const RegToolboxRect* roi,
                                                bool waitForCompletion) {
  static const char* const kMethod =
      "-[RegToolboxGPU computeTransformInternal:solverKernel:solverOutputResults:histogram:roi:waitForCompletion:]";
  if (!_resourcesAvailable) return SIGNAL("_resourcesAvailable is false", kMethod);
  if (ValidateNormalizedROI(roi) != 0) return SIGNAL("roi parameters has issues", kMethod);
  if (!isR8(inTextureLuma) || inTextureLuma->width() != _imageWidth || inTextureLuma->height() != _imageHeight)
    return SIGNAL("inTextureLuma is not of the allocated image size", kMethod);
  // The level-0 pass reads the reference: never encode it without one.
  if (!_referenceImage) return SIGNAL("no reference image processed", kMethod);
  // A null solver is allowed and means matching without a fit, so the results buffer is checked
  // just when there is one to write it.
  if (solverKernel && (!solverOutputResults || solverOutputResults->length() < 64))
    return SIGNAL("solverOutputResults too small", kMethod);

  // Zero-initialised, so the lookup tables hold zeros when no mapping is in use.
  RegToolboxNccParams params{};
  params.fixed = _nccParmsFixed;
  if (roi) {
    // Turns normalised edges into whole pixels. The far edge is rounded from x + width and not
    // added up from two rounded parts: at 1920 wide, x = 0.25 and width = 0.5 give 480 and 1440.
    auto edge = [](uint32_t side, double fraction) {
      return RegToolboxSaturatingCast<int32_t>(std::round(float(side) * float(fraction)));
    };
    params.roiLeft = edge(_imageWidth, roi->x);
    params.roiRight = edge(_imageWidth, roi->x + roi->width);
    params.roiTop = edge(_imageHeight, roi->y);
    params.roiBottom = edge(_imageHeight, roi->y + roi->height);
  } else {
    params.roiLeft = 0;
    params.roiRight = int32_t(_imageWidth);
    params.roiTop = 0;
    params.roiBottom = int32_t(_imageHeight);
  }
  if (_referenceImagePixelMappingFlag) std::memcpy(params.referenceTable, _referenceImagePixelMapping, 256);
  float targetGain = 1.0f;
  // Fills the target's table directly in the record, which serves both the downscale below and the
  // finest matching pass.
  const bool targetMapping = ComputePixelMappingFromHistogram(histogram, params.targetTable, &targetGain);
  params.referenceGain = _referenceImagePixelHistCoef * 255.0f;
  params.targetGain = targetGain * 255.0f;

  auto cmdBuf = _kovrelContext->commandQueue()->commandBuffer();
  if (!cmdBuf) return SIGNAL("cmdBuf nil", kMethod);
  const uint32_t L = _numPyrLevels;
  const float one = 1.0f;
  // The downscale takes the gain as a plain factor; the x255 form is the
  // matching record's.
  bool ok = encodePass(cmdBuf, targetMapping ? _pplnDownscale2to1WithMapping : _pplnDownscale2to1,
                       {inTextureLuma, _pyramid2Image[0]}, _infoDownscale2to1.level[0], [&](ComputeCommandEncoder& e) {
                         if (targetMapping) e.setBytes(params.targetTable, 256, 0);
                         e.setBytes(&targetGain, sizeof targetGain, 1);
                       });
  for (uint32_t l = 1; ok && l < L; ++l)
    ok = encodePass(cmdBuf, _pplnDownscale2to1, {_pyramid2Image[l - 1], _pyramid2Image[l]}, _infoDownscale2to1.level[l],
                    [&](ComputeCommandEncoder& e) { e.setBytes(&one, sizeof one, 1); });
  // Coarse to fine, one pass more than there are levels: with L = 5, k = 5 to 1 use pyramid images
  // 4 to 0 and k = 0 uses the full-size inputs. The passes share the corner and work buffers, so a
  // finer pass can start from what a coarser one left. The first pass is flagged, as nothing comes
  // before it.
  for (int32_t k = int32_t(L); ok && k >= 0; --k) {
    params.level = k;
    params.firstPass = k == int32_t(L) ? 1 : 0;
    // Pyramid images were mapped when they were built, so they use variant 0. The full-size images
    // at k = 0 are the raw inputs, and the variant says which of them still needs its table.
    const int v = k == 0 ? (_referenceImagePixelMappingFlag ? 1 : 0) + (targetMapping ? 2 : 0) : 0;
    const auto& ref = k == 0 ? _referenceImage : _pyramid1Image[k - 1];
    const auto& tgt = k == 0 ? inTextureLuma : _pyramid2Image[k - 1];
    ok = encodePass(cmdBuf, _pplnNccMatch[v], {ref, tgt}, _infoNccMatch[v], [&](ComputeCommandEncoder& e) {
      e.setBytes(&params, sizeof params, 0);
      e.setBuffer(_pyramid1Corners, 0, 1);
      e.setBuffer(_pyramid2Corners, 0, 2);
      e.setBuffer(_nccWorkStorage, 0, 3);
      e.setBuffer(_internalSolverElemList, 0, 4);
    });
  }
  if (ok && solverKernel) {
    // The solver runs as a single threadgroup, with a width of at most 64 and within the
    // pipeline's own limit, but at least 1. An execution width of 32 gives 32 threads, one of 128
    // gives 64.
    uint32_t width = std::min<uint32_t>(solverKernel->threadExecutionWidth(), 64);
    width = std::max<uint32_t>(1, std::min(width, solverKernel->maxTotalThreadsPerThreadgroup()));
    RegToolboxDispatchInfo info{kovrel::Size{1, 1, 1}, kovrel::Size{width, 1, 1}};
    const uint32_t cells = _gridNumCells;
    ok = encodePass(cmdBuf, solverKernel, {}, info, [&](ComputeCommandEncoder& e) {
      e.setBytes(&cells, sizeof cells, 0);
      e.setBuffer(_internalSolverElemList, 0, 1);
      e.setBuffer(solverOutputResults, 0, 2);
    });
  }
  if (!ok) return SIGNAL("cmdEnc nil", kMethod);
  addTracePoints(cmdBuf, 20);
  cmdBuf->commit();
  // Without waiting, 0 means just that the work was committed; a failure on the GPU is not
  // reported here.
  if (waitForCompletion) {
    cmdBuf->waitUntilCompleted();
    // The buffers then hold whatever an earlier call left: not a result.
    if (cmdBuf->status() != kovrel::CommandBufferStatus::Completed) return SIGNAL("cmdBuf failed", kMethod);
  }
  return 0;
}

int32_t RegToolboxGPU::computeTransform(const std::shared_ptr<Texture>& inTextureLuma, RegToolboxTransform* transform,
                                        RegToolboxKeypointPair* outputCorners, int32_t solverSelector,
                                        const RegToolboxHistogram* histogram, const RegToolboxRect* roi) {
  static const char* const kMethod =
      "-[RegToolboxGPU computeTransform:transform:outputCorners:solverSelector:histogram:roi:]";
  if (!_resourcesAvailable) return SIGNAL("_resourcesAvailable is false", kMethod);
  if (ValidateNormalizedROI(roi) != 0) return SIGNAL("roi parameters has issues", kMethod);
  if (!isR8(inTextureLuma)) return SIGNAL("inTextureLuma is not R8Unorm", kMethod);
  if (solverSelector < 0 || solverSelector > 2) return SIGNAL("solverSelector parameter has an invalid value", kMethod);
  if (inTextureLuma->width() != _imageWidth || inTextureLuma->height() != _imageHeight)
    return SIGNAL("inTextureLuma is not of the allocated image size", kMethod);
  // Indexed by solverSelector: 0 rigid, 1 affine, 2 homography. warpTargetImage has the same
  // table, so the two must stay in step.
  const std::shared_ptr<ComputePipelineState>* solvers[] = {&_pplnRigidSolver, &_pplnAffineSolver,
                                                            &_pplnHomographySolver};
  std::shared_ptr<ComputePipelineState> solver = transform ? *solvers[solverSelector] : nullptr;
  // Waiting is needed just when results are read back. With both outputs null, the call commits
  // the matching work and returns.
  const bool wait = transform || outputCorners;
  int32_t rc = computeTransformInternal(inTextureLuma, solver, _internalTransformResults, histogram, roi, wait);
  if (rc != 0) {
    SIGNAL("computeTransformInternal failed", kMethod);
    return rc;
  }
  if (transform) {
    float words[16];
    std::memcpy(words, _internalTransformResults->contents(), sizeof words);
    // The result holds the matrix by columns, each starting on a 4-word boundary at words 4, 8 and
    // 12, while transform->matrix is filled by rows. The third column, words 12 and 13, therefore
    // lands in m[2] and m[5], and the last element is fixed at 1.
    const float m[9] = {words[4], words[8], words[12], words[5], words[9], words[13], words[6], words[10], 1.0f};
    std::memcpy(transform->matrix, m, sizeof m);
    // Copied as raw bytes because this word is an unsigned integer that was merely loaded into a
    // float array.
    std::memcpy(&transform->solverValueU32, &words[1], 4);
    transform->solverValueF32 = words[2];
  }
  // The caller must provide room for one pair per grid cell. Positions are widened from int16 to
  // float, and the target's score comes before the reference's. The pairs are written before the
  // solver status is checked, so they are filled in even when the call then reports a failed fit.
  if (outputCorners) {
    const auto* ref = reinterpret_cast<const RegToolboxCorner*>(_pyramid1Corners->contents());
    const auto* tgt = reinterpret_cast<const RegToolboxCorner*>(_pyramid2Corners->contents());
    for (uint32_t i = 0; i < _gridNumCells; ++i)
      outputCorners[i] = RegToolboxKeypointPair{float(ref[i].x), float(ref[i].y), float(tgt[i].x),
                                                float(tgt[i].y), tgt[i].score,    ref[i].score};
  }
  // A fit that failed left the identity with no pairs: say so, never pass it
  // off as a transform.
  if (transform && solverFailed(*_internalTransformResults)) return SIGNAL("solver found no transform", kMethod);
  return 0;
}

int32_t RegToolboxGPU::warpTargetImage(const std::shared_ptr<Texture>& outTexLuma,
                                       const std::shared_ptr<Texture>& outTexChma,
                                       const std::shared_ptr<Texture>& inTexLuma,
                                       const std::shared_ptr<Texture>& inTexChma, int32_t solverSelector,
                                       const RegToolboxHistogram* histogram, const RegToolboxRect* roi,
                                       bool doWaitForIdle) {
  static const char* const kMethod =
      "-[RegToolboxGPU warpTargetImage:outTexChma:inTexLuma:inTexChma:solverSelector:histogram:roi:doWaitForIdle:]";
  if (!_resourcesAvailable) return SIGNAL("_resourcesAvailable is false", kMethod);
  if (ValidateNormalizedROI(roi) != 0) return SIGNAL("roi parameters has issues", kMethod);
  if (!isR8(outTexLuma)) return SIGNAL("outTexLuma is not R8Unorm", kMethod);
  if (!isRG8(outTexChma)) return SIGNAL("outTexChma is not RG8Unorm", kMethod);
  if (!isR8(inTexLuma)) return SIGNAL("inTexLuma is not R8Unorm", kMethod);
  if (!isRG8(inTexChma)) return SIGNAL("inTexChma is not RG8Unorm", kMethod);
  if (solverSelector < 0 || solverSelector > 2) return SIGNAL("solverSelector parameter has an invalid value", kMethod);
  // These sizes must match because the warp's dispatch grid was fixed from the image size in
  // AllocateResources and does not follow the textures passed in.
  for (const auto* t : {&outTexLuma, &inTexLuma})
    if ((*t)->width() != _imageWidth || (*t)->height() != _imageHeight)
      return SIGNAL("luma texture is not of the allocated image size", kMethod);
  for (const auto* t : {&outTexChma, &inTexChma})
    if (!isHalfOf((*t)->width(), _imageWidth) || !isHalfOf((*t)->height(), _imageHeight))
      return SIGNAL("chroma texture is not half the allocated image size", kMethod);
  const std::shared_ptr<ComputePipelineState>* solvers[] = {&_pplnRigidSolver, &_pplnAffineSolver,
                                                            &_pplnHomographySolver};
  // Does not wait: the warp below goes to the same queue in a second command buffer and reads the
  // solver's results there, so the matrix need not come back to the CPU. This relies on the
  // matching work being committed first.
  int32_t rc =
      computeTransformInternal(inTexLuma, *solvers[solverSelector], _internalTransformResults, histogram, roi, false);
  if (rc != 0) {
    SIGNAL("computeTransformInternal() failed", kMethod);
    return rc;
  }
  auto cmdBuf = _kovrelContext->commandQueue()->commandBuffer();
  if (!cmdBuf) return SIGNAL("cmdBuf nil", kMethod);
  if (!encodePass(cmdBuf, _pplnWarpImage, {inTexLuma, inTexChma, outTexLuma, outTexChma}, _infoWarpImage,
                  [&](ComputeCommandEncoder& e) { e.setBuffer(_internalTransformResults, 0, 0); }))
    return SIGNAL("cmdEnc nil", kMethod);
  cmdBuf->commit();
  // The solver status can be read just after the GPU has finished. A caller that does not wait
  // gets 0 once the work is committed, whatever the fit turns out to be, and by the time a failed
  // fit is reported here the warp has already run.
  if (doWaitForIdle) {
    cmdBuf->waitUntilCompleted();
    if (solverFailed(*_internalTransformResults)) return SIGNAL("solver found no transform", kMethod);
  }
  return 0;
}

// ---- converter ----

int32_t RegToolboxGPU::specialImageConverterA(const media::PixelBufferRef& inTexture,
                                              const media::PixelBufferRef& outTexture1,
                                              const media::PixelBufferRef& outTexture2,
                                              const media::PixelBufferRef& outTexture3, bool doWaitForIdle) {
  static const char* const kMethod =
      "-[RegToolboxGPU specialImageConverterA:outTexture1:outTexture2:outTexture3:doWaitForIdle:]";
  // The second output sets the size for all four textures. This method does not look at
  // _resourcesAvailable, since its pipeline exists from creation and its textures wrap the
  // caller's pixel buffers.
  const size_t w = outTexture2 ? outTexture2->width() : 0, h = outTexture2 ? outTexture2->height() : 0;
  auto desc = kovrel::TextureDescriptor::texture2DDescriptorWithPixelFormat(PixelFormat::R16Uint, 1, 1, false);
  if (!desc) return SIGNAL("textureDesc nil", kMethod);
  desc->usage = kTextureUsage;
  auto bind = [&](const media::PixelBufferRef& pb, PixelFormat format, size_t width) {
    desc->pixelFormat = format;
    desc->width = width;
    desc->height = h;
    return _kovrelContext->newTextureWithDescriptor(*desc, pb, 0);
  };
  // The widths follow from w: with a second output 1920 wide, the input is 5760 samples wide, the
  // first output 1920 and the third 3840, all with the same height.
  auto in = bind(inTexture, PixelFormat::R16Uint, 3 * w);
  if (!in) return SIGNAL("texInTexture nil", kMethod);
  auto out1 = bind(outTexture1, PixelFormat::R8Unorm, w);
  if (!out1) return SIGNAL("texOutTexture1 nil", kMethod);
  auto out2 = bind(outTexture2, PixelFormat::R16Uint, w);
  if (!out2) return SIGNAL("texOutTexture2 nil", kMethod);
  auto out3 = bind(outTexture3, PixelFormat::R16Uint, 2 * w);
  if (!out3) return SIGNAL("texOutTexture3 nil", kMethod);
  // Worked out on every call, because the size comes from the buffers passed in and not from
  // AllocateResources.
  const RegToolboxDispatchInfo info = ComputeDispatchSize(*_pplnSpecialImageConverterA, w, h);
  auto cmdBuf = _kovrelContext->commandQueue()->commandBuffer();
  if (!cmdBuf) return SIGNAL("cmdBuf nil", kMethod);
  if (!encodePass(cmdBuf, _pplnSpecialImageConverterA, {in, out1, out2, out3}, info, nullptr))
    return SIGNAL("cmdEnc nil", kMethod);
  cmdBuf->commit();
  if (doWaitForIdle) cmdBuf->waitUntilCompleted();
  return 0;
}
