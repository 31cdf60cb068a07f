// The half-size downscaler and converter: full-resolution 4:2:0 frames into
// the smaller images keypoint detection works on. Each operation encodes one
// kernel of the plug-in's library into one command buffer of the GPU
// context's queue. Used from one thread at a time; operations that do not
// wait return while the work runs, and later work on the same queue sees
// their results (the queue runs in commit order).
#pragma once

#include <cstdint>
#include <memory>

#include "KernelLibrary/DownscalerKernels.h"
#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"
#include "media/TavKovrelContext.h"

// Threadgroup shape of an exact grid: it divides the grid in both
// directions, holds at most maxTotalThreads threads and is at most
// executionWidth wide. A zero limit or grid side gives (1, 1).
kovrel::Size ComputeThreadgroupSize(uint32_t maxTotalThreads, uint32_t executionWidth, uint32_t gridWidth,
                                    uint32_t gridHeight);

// The magnified crop's parameter block: output (x, y) reads the input at
// (offsetX + scaleX * x, offsetY + scaleY * y).
using DupDownscaleAndCropParams = vintrel_kernels::DownscaleAndCropParams;

// scaleX = inputWidth / (outputWidth * magnification), offsetX =
// (1 - 1 / magnification) * 0.5 * inputWidth, and the same for y, in float32.
DupDownscaleAndCropParams DupDownscaleAndCropParamsFor(float magnification, uint32_t inputWidth, uint32_t inputHeight,
                                                       uint32_t outputWidth, uint32_t outputHeight);

class DupDownscaleHalfConvert {
 public:
  // nullptr when the context is missing or a kernel or pipeline cannot be made.
  static std::shared_ptr<DupDownscaleHalfConvert> initWithKovrelContext(
      std::shared_ptr<media::TavKovrelContext> kovrelContext);
  ~DupDownscaleHalfConvert();
  DupDownscaleHalfConvert(const DupDownscaleHalfConvert&) = delete;
  DupDownscaleHalfConvert& operator=(const DupDownscaleHalfConvert&) = delete;

  int32_t AllocateResources();
  int32_t ReleaseResources();

  // Colour image of the given size (0: the output buffer's) with the gain
  // applied, plus its luma when outY is given.
  int32_t GenerateImageYUVA(const media::PixelBufferRef& outYuva, uint32_t outYuvaWidth, uint32_t outYuvaHeight,
                            const media::PixelBufferRef& outY, const media::PixelBufferRef& inYuv420,
                            float gainToApplyToOutputs, bool waitForCompletion);
  int32_t GenerateImageYUVA(const media::PixelBufferRef& outYuva, const media::PixelBufferRef& outY,
                            const media::PixelBufferRef& inYuv420, bool waitForCompletion);
  // Half-size luma of a luma texture twice the output's size.
  int32_t GenerateImageY(const std::shared_ptr<kovrel::Texture>& outY, const std::shared_ptr<kovrel::Texture>& inY,
                         bool waitForCompletion);
  // The input's centre, unscaled, in colour and luma.
  int32_t DownscaleConvertAndCenterCrop(const media::PixelBufferRef& outYuva,
                                        const media::PixelBufferRef& outCroppedLuma,
                                        const media::PixelBufferRef& inYuv420);
  // The centre 1/magnification of the input's luma, scaled to the output.
  int32_t DownscaleAndCrop(float magnification, const media::PixelBufferRef& outY,
                           const media::PixelBufferRef& inYuv420);

  bool contextAvailable() const { return _ContextAvailable; }
  bool resourcesAvailable() const { return _ResourcesAvailable; }

 private:
  DupDownscaleHalfConvert() = default;
  struct Work;
  int32_t run(const Work& work);
  void addTraceMarker(const std::shared_ptr<kovrel::CommandBuffer>& work, uint64_t stage);

  std::shared_ptr<media::TavKovrelContext> _KovrelContext;
  std::shared_ptr<kovrel::ComputePipelineState> _KernelYUVA;
  std::shared_ptr<kovrel::ComputePipelineState> _KernelY;
  std::shared_ptr<kovrel::ComputePipelineState> _KernelDownscaleConvertAndCenterCrop;
  std::shared_ptr<kovrel::ComputePipelineState> _KernelDownscaleAndCrop;
  bool _ContextAvailable = false;
  bool _ResourcesAvailable = false;
};
