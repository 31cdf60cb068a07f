/*
 * Shrinks, crops and converts 4:2:0 frames on the GPU with four compute kernels, whose pipelines
 * are built once in initWithKovrelContext. An operation runs only after AllocateResources; it
 * binds its pixel buffers as textures, fills a Work and hands it to run, which picks a threadgroup
 * shape, encodes and commits. Results are 0 or an error code, and for an operation that does not
 * wait 0 means only that the work was committed. The two crop operations never wait.
 */
#include "Downscaler/DupDownscaleHalfConvert.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "media/MediaError.h"
#include "media/MediaTrace.h"

using kovrel::CommandBuffer;
using kovrel::ComputePipelineState;
using kovrel::PixelFormat;
using kovrel::Texture;

namespace {

constexpr int32_t kParamErr = media::kTavBaseObjectError_ParamErr;
constexpr int32_t kAllocationFailed = media::kTavBaseObjectError_AllocationFailed;
// A command buffer that ran and failed (only seen when the caller waits).
constexpr int32_t kGPUFailed = -1;
constexpr uint32_t kTraceKernelStart = 0x310105c9;
constexpr uint32_t kTraceKernelEnd = 0x310105ca;
constexpr uint64_t kInputUsage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;
constexpr uint64_t kOutputUsage =
    kovrel::TextureUsageShaderWrite | kovrel::TextureUsageRenderTarget | kovrel::TextureUsagePixelFormatView;

constexpr uint64_t kStageYUVA = 10, kStageY = 20, kStageCenterCrop = 30, kStageDownscaleAndCrop = 40;

}  // namespace

// Powers of two shared by limits and grid are taken out first, into a for the width and b for the
// height; the rest is searched for divisors. With 512 threads, execution width 32 and a 960 x 540
// grid, a is 32 and b is 4, leaving M = 4, E = 1 and H = 135. The search then adds a factor 3 to
// the height: (32, 12), or 384 threads.
kovrel::Size ComputeThreadgroupSize(uint32_t maxTotalThreads, uint32_t executionWidth, uint32_t gridWidth,
                                    uint32_t gridHeight) {
  uint64_t M = maxTotalThreads, E = executionWidth, W = gridWidth, H = gridHeight;
  // Zero is even: without these guards the halving loops never end.
  if (M == 0 || E == 0 || W == 0 || H == 0) return kovrel::Size{1, 1, 1};
  uint64_t a = 1, b = 1;
  while (M % 2 == 0 && E % 2 == 0 && W % 2 == 0) {
    M /= 2;
    E /= 2;
    W /= 2;
    a *= 2;
  }
  while (M % 2 == 0 && H % 2 == 0) {
    M /= 2;
    H /= 2;
    b *= 2;
  }
  uint64_t bestX = 1, bestY = 1;
  for (uint64_t x = 1; x <= E && x <= M; ++x) {
    if (W % x != 0) continue;
    // y * r stays equal to H, so y divides the remaining height at every step.
    uint64_t y = 1, r = H;
    for (bool grew = true; grew;) {
      grew = false;
      // Takes the smallest factor that still fits, then starts again from 2. A prime above 7 in
      // the height never enters y.
      for (uint64_t f : {2, 3, 5, 7}) {
        if (r % f == 0 && x * y * f <= M) {
          y *= f;
          r /= f;
          grew = true;
          break;
        }
      }
    }
    // On an equal thread count the later, wider x wins.
    if (x * y >= bestX * bestY) {
      bestX = x;
      bestY = y;
    }
  }
  return kovrel::Size{a * bestX, b * bestY, 1};
}

// The crop is inputWidth / magnification wide and centred, so shift is half of the fraction cut
// away. Magnification 2 from 4000 to 1000 pixels gives scaleX 2 and offsetX 1000: outputs 0 to 999
// read inputs 1000 to 2998. The divisors must not be zero; DownscaleAndCrop checks that before
// calling.
DupDownscaleAndCropParams DupDownscaleAndCropParamsFor(float magnification, uint32_t inputWidth, uint32_t inputHeight,
                                                       uint32_t outputWidth, uint32_t outputHeight) {
  DupDownscaleAndCropParams p;
  const float inW = float(inputWidth), inH = float(inputHeight);
  const float shift = (1.0f - 1.0f / magnification) * 0.5f;
  p.scaleX = inW / (float(outputWidth) * magnification);
  p.offsetX = shift * inW;
  p.scaleY = inH / (float(outputHeight) * magnification);
  p.offsetY = shift * inH;
  return p;
}

// One operation: its pipeline, textures by index (none where empty), inline
// bytes at index 0, grid and stage.
struct DupDownscaleHalfConvert::Work {
  std::shared_ptr<ComputePipelineState> pipeline;
  std::vector<std::shared_ptr<Texture>> textures;
  std::vector<uint8_t> bytes;
  uint32_t gridWidth = 0, gridHeight = 0;
  bool wait = false;
  uint64_t stage = 0;
};

std::shared_ptr<DupDownscaleHalfConvert> DupDownscaleHalfConvert::initWithKovrelContext(
    std::shared_ptr<media::TavKovrelContext> kovrelContext) {
  if (!kovrelContext) return nullptr;
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<DupDownscaleHalfConvert> self(new DupDownscaleHalfConvert);
  self->_ResourcesAvailable = false;
  self->_KovrelContext = std::move(kovrelContext);
  self->_ContextAvailable = true;
  const struct {
    std::shared_ptr<ComputePipelineState>* field;
    const char* name;
  } kernels[] = {
      {&self->_KernelYUVA, "kernelDownscalerConverterYUVA"},
      {&self->_KernelY, "kernelDownscalerConverterY"},
      {&self->_KernelDownscaleConvertAndCenterCrop, "kernelDownscaleConvertAndCenterCrop"},
      {&self->_KernelDownscaleAndCrop, "kernelDownscaleAndCrop"},
  };
  for (const auto& k : kernels) {
    auto function = self->_KovrelContext->library()->newFunctionWithName(k.name);
    if (!function) return nullptr;
    velmo::Error error;  // details are dropped
    *k.field = self->_KovrelContext->device()->newComputePipelineStateWithFunction(function, &error);
    // One missing pipeline fails the whole object, so the operations need not check theirs.
    if (!*k.field) return nullptr;
  }
  return self;
}

// Operations may return while their work is still running, so the context is waited on before the
// members are released.
DupDownscaleHalfConvert::~DupDownscaleHalfConvert() {
  if (_KovrelContext) _KovrelContext->waitForIdle();
  ReleaseResources();
}

// Only opens the gate the operations test; the pipelines already exist. Repeated calls are
// harmless.
int32_t DupDownscaleHalfConvert::AllocateResources() {
  if (!_ContextAvailable) {
    media::TavLogEmit("%s: kovrel context unavailable", "-[DupDownscaleHalfConvert AllocateResources]");
    return kAllocationFailed;
  }
  _ResourcesAvailable = true;
  return 0;
}

// Closes the gate: operations return kParamErr until AllocateResources is called again. The
// pipelines are kept.
int32_t DupDownscaleHalfConvert::ReleaseResources() {
  _ResourcesAvailable = false;
  return 0;
}

// Brackets the work with two trace events. The start comes from an empty command buffer committed
// here, ahead of the work on the same queue, so this must run before the work itself is committed.
void DupDownscaleHalfConvert::addTraceMarker(const std::shared_ptr<CommandBuffer>& work, uint64_t stage) {
  if (auto marker = _KovrelContext->commandQueue()->commandBuffer()) {
    // Captures only the stage number, not this, so the handler does not depend on the object's
    // lifetime.
    marker->addCompletedHandler([stage](CommandBuffer&) {
      if (media::TavKernelTraceSwitch() == 1) media::TavKernelTrace(kTraceKernelStart, stage, 0, 0, 0);
    });
    marker->commit();
  }
  work->addCompletedHandler([stage](CommandBuffer& b) {
    double value;
    if (b.status() == kovrel::CommandBufferStatus::Completed)
      value = (b.GPUEndTime() - b.GPUStartTime()) * 1000.0;
    else
      value = double(uint64_t(-int64_t(b.status())));
    // The trace takes integers, so the double travels as its bit pattern; 0.0025 s of GPU time is
    // stored as the bits of 2.5 (milliseconds).
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The switch is read again on completion and only the value 1 emits, while run attaches the
    // handlers for any nonzero value.
    if (media::TavKernelTraceSwitch() == 1) media::TavKernelTrace(kTraceKernelEnd, stage, 0, 0, bits);
  });
}

int32_t DupDownscaleHalfConvert::run(const Work& work) {
  const kovrel::Size group =
      ComputeThreadgroupSize(work.pipeline->maxTotalThreadsPerThreadgroup(), work.pipeline->threadExecutionWidth(),
                             work.gridWidth, work.gridHeight);
  auto buffer = _KovrelContext->commandQueue()->commandBuffer();
  if (!buffer) return kAllocationFailed;
  auto encoder = buffer->computeCommandEncoder();
  if (!encoder) return kAllocationFailed;
  encoder->setComputePipelineState(work.pipeline);
  // An empty entry is skipped but keeps its index, which is how the optional luma output stays
  // unbound at index 3.
  for (size_t i = 0; i < work.textures.size(); ++i)
    if (work.textures[i]) encoder->setTexture(work.textures[i], uint32_t(i));
  if (!work.bytes.empty()) encoder->setBytes(work.bytes.data(), work.bytes.size(), 0);
  auto quotient = [](uint64_t n, uint64_t d) { return d == 0 ? 0 : n / d; };
  // The group shape divides the grid exactly, so the division drops no pixels: 960 x 540 with (32,
  // 12) gives 30 x 45 groups.
  encoder->dispatchThreadgroups(
      kovrel::Size{quotient(work.gridWidth, group.width), quotient(work.gridHeight, group.height), 1},
      kovrel::Size{group.width, group.height, 1});
  encoder->endEncoding();
  if (media::TavKernelTraceSwitch() != 0) addTraceMarker(buffer, work.stage);
  buffer->commit();
  if (!work.wait) return 0;
  buffer->waitUntilCompleted();
  // A failed run is not a success, even though the status block has no code for it.
  return buffer->status() == kovrel::CommandBufferStatus::Completed ? 0 : kGPUFailed;
}

int32_t DupDownscaleHalfConvert::GenerateImageYUVA(const media::PixelBufferRef& outYuva, uint32_t outYuvaWidth,
                                                   uint32_t outYuvaHeight, const media::PixelBufferRef& outY,
                                                   const media::PixelBufferRef& inYuv420, float gainToApplyToOutputs,
                                                   bool waitForCompletion) {
  if (!_ContextAvailable || !_ResourcesAvailable) return kParamErr;
  Work w;
  w.pipeline = _KernelYUVA;
  w.stage = kStageYUVA;
  w.wait = waitForCompletion;
  auto& ctx = *_KovrelContext;
  auto luma = ctx.bindPixelBufferToKRV2DTexture(inYuv420, PixelFormat::R8Unorm, kInputUsage, 0);
  auto chroma = ctx.bindPixelBufferToKRV2DTexture(inYuv420, PixelFormat::RG8Unorm, kInputUsage, 1);
  // outYuva must be tested before its size is read below; a null one reports kAllocationFailed.
  if (!luma || !chroma || !outYuva) return kAllocationFailed;
  // Each side falls back on its own, so a caller may give just one of them.
  const size_t width = outYuvaWidth ? outYuvaWidth : outYuva->width();
  const size_t height = outYuvaHeight ? outYuvaHeight : outYuva->height();
  auto out = ctx.bindPixelBufferToKRV2DTexture(outYuva, PixelFormat::BGRA8Unorm, kOutputUsage, width, height, 0);
  if (!out) return kAllocationFailed;
  std::shared_ptr<Texture> outLuma;
  if (outY) {
    outLuma = ctx.bindPixelBufferToKRV2DTexture(outY, PixelFormat::R8Unorm, kOutputUsage, width, height, 0);
    if (!outLuma) return kAllocationFailed;
  }
  // The order is the kernel's index order: input luma, input chroma, colour output, luma output.
  w.textures = {luma, chroma, out, outLuma};
  w.bytes.resize(sizeof(float));
  std::memcpy(w.bytes.data(), &gainToApplyToOutputs, sizeof(float));
  w.gridWidth = uint32_t(width);
  w.gridHeight = uint32_t(height);
  return run(w);
}

int32_t DupDownscaleHalfConvert::GenerateImageYUVA(const media::PixelBufferRef& outYuva,
                                                   const media::PixelBufferRef& outY,
                                                   const media::PixelBufferRef& inYuv420, bool waitForCompletion) {
  return GenerateImageYUVA(outYuva, 0, 0, outY, inYuv420, 1.0f, waitForCompletion);
}

int32_t DupDownscaleHalfConvert::GenerateImageY(const std::shared_ptr<Texture>& outY,
                                                const std::shared_ptr<Texture>& inY, bool waitForCompletion) {
  if (!_ContextAvailable || !_ResourcesAvailable) return kParamErr;
  if (!outY || !inY || outY->pixelFormat() != PixelFormat::R8Unorm || inY->pixelFormat() != PixelFormat::R8Unorm)
    return kParamErr;
  // Exactly half per side, as 1920 x 1080 to 960 x 540; odd input sizes are refused. The scale of
  // 2 makes the kernel weight three neighbours per axis by 1/4, 1/2 and 1/4.
  if (inY->width() != 2 * outY->width() || inY->height() != 2 * outY->height()) return kParamErr;
  Work w;
  w.pipeline = _KernelY;
  w.stage = kStageY;
  w.wait = waitForCompletion;
  w.textures = {inY, outY};
  w.gridWidth = uint32_t(outY->width());
  w.gridHeight = uint32_t(outY->height());
  return run(w);
}

int32_t DupDownscaleHalfConvert::DownscaleConvertAndCenterCrop(const media::PixelBufferRef& outYuva,
                                                               const media::PixelBufferRef& outCroppedLuma,
                                                               const media::PixelBufferRef& inYuv420) {
  if (!_ContextAvailable || !_ResourcesAvailable) return kParamErr;
  auto& ctx = *_KovrelContext;
  auto luma = ctx.bindPixelBufferToKRV2DTexture(inYuv420, PixelFormat::R8Unorm, kInputUsage, 0);
  auto chroma = ctx.bindPixelBufferToKRV2DTexture(inYuv420, PixelFormat::RG8Unorm, kInputUsage, 1);
  auto out = ctx.bindPixelBufferToKRV2DTexture(outYuva, PixelFormat::BGRA8Unorm, kOutputUsage, 0);
  auto outLuma = ctx.bindPixelBufferToKRV2DTexture(outCroppedLuma, PixelFormat::R8Unorm, kOutputUsage, 0);
  // Unlike in GenerateImageYUVA, the luma output is required here.
  if (!luma || !chroma || !out || !outLuma) return kAllocationFailed;
  Work w;
  w.pipeline = _KernelDownscaleConvertAndCenterCrop;
  w.stage = kStageCenterCrop;
  w.textures = {luma, chroma, out, outLuma};
  // The grid follows the colour output; the kernel clips luma writes to the luma texture's own
  // size. It also derives the crop offset from the sizes, so no bytes are passed: 4000 to 2000
  // starts at column 1000.
  w.gridWidth = uint32_t(out->width());
  w.gridHeight = uint32_t(out->height());
  return run(w);
}

int32_t DupDownscaleHalfConvert::DownscaleAndCrop(float magnification, const media::PixelBufferRef& outY,
                                                  const media::PixelBufferRef& inYuv420) {
  if (!_ContextAvailable || !_ResourcesAvailable) return kParamErr;
  if (!outY || !inYuv420) return kParamErr;
  if (inYuv420->pixelFormat() != media::kPixelFormat_420YpCbCr8BiPlanarFullRange) return kParamErr;
  // Equal sizes are refused too. The aspect ratios are not compared, and x and y scale
  // independently.
  if (outY->width() >= inYuv420->width() || outY->height() >= inYuv420->height()) return kParamErr;
  // Below 1 the crop would be larger than the input and its reads would leave it
  // (NaN fails the comparison too).
  if (!(magnification >= 1.0f) || !std::isfinite(magnification)) return kParamErr;
  // A zero side would be a divisor in the scale computed below.
  if (outY->width() == 0 || outY->height() == 0) return kParamErr;
  auto& ctx = *_KovrelContext;
  auto luma = ctx.bindPixelBufferToKRV2DTexture(inYuv420, PixelFormat::R8Unorm, kInputUsage, 0);
  auto out = ctx.bindPixelBufferToKRV2DTexture(outY, PixelFormat::R8Unorm, kOutputUsage, 0);
  if (!luma || !out) return kAllocationFailed;
  const DupDownscaleAndCropParams p =
      DupDownscaleAndCropParamsFor(magnification, uint32_t(inYuv420->width()), uint32_t(inYuv420->height()),
                                   uint32_t(outY->width()), uint32_t(outY->height()));
  Work w;
  w.pipeline = _KernelDownscaleAndCrop;
  w.stage = kStageDownscaleAndCrop;
  w.textures = {luma, out};
  // The kernel reads these bytes back as the same struct type, so both sides must be built with
  // one layout.
  w.bytes.resize(sizeof p);
  std::memcpy(w.bytes.data(), &p, sizeof p);
  w.gridWidth = uint32_t(out->width());
  w.gridHeight = uint32_t(out->height());
  return run(w);
}
