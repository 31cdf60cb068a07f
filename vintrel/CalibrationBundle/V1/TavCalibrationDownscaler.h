// What the processor asks of its half-size downscaler and converter: the
// calls of the run, as one narrow interface the downscaler class is adapted
// to. MakeTavCalibrationDownscaler is the one place that creates it.
#pragma once

#include <cstdint>
#include <memory>

#include "media/PixelBuffer.h"
#include "media/TavKovrelContext.h"

namespace velmo::vintrel {

class TavCalibrationDownscaler {
 public:
  virtual ~TavCalibrationDownscaler() = default;
  virtual int32_t AllocateResources() = 0;
  virtual int32_t ReleaseResources() = 0;
  // The colour image (with its luma when outY is given) at outWidth x
  // outHeight, 0 meaning the output buffer's size.
  virtual int32_t GenerateImageYUVA(const media::PixelBufferRef& out, uint32_t outWidth, uint32_t outHeight,
                                    const media::PixelBufferRef& outY, const media::PixelBufferRef& inYuv420,
                                    float gain, bool waitForCompletion) = 0;
  virtual int32_t DownscaleConvertAndCenterCrop(const media::PixelBufferRef& out,
                                                const media::PixelBufferRef& outCroppedLuma,
                                                const media::PixelBufferRef& inYuv420) = 0;
  virtual int32_t DownscaleAndCrop(float magnification, const media::PixelBufferRef& outY,
                                   const media::PixelBufferRef& inYuv420) = 0;
};

// The downscaler over the context, or null when it cannot be made.
std::shared_ptr<TavCalibrationDownscaler> MakeTavCalibrationDownscaler(
    const std::shared_ptr<media::TavKovrelContext>& context);

}  // namespace velmo::vintrel
