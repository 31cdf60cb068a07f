// Motion computations over capture metadata: the factor that turns lens
// (sphere) shifts in sensor pixels into output-buffer pixels, and the average
// lens position over a frame's exposure.
//
// Tests replace either computation, and see every call, through a
// MotionComputeTestHook.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace media {

struct TavMotionSpherePosition {
  float x = 0;  // micrometres
  float y = 0;
};

// The image signal processor scaled the crop rectangle of the metadata
// (kTavCaptureStreamMetadata_ISPCropRect, binned sensor pixels) into an
// outputWidth x outputHeight buffer from a sensor binned binningX x binningY.
// *scalingFactor = output pixels per unbinned sensor pixel. 0, or
// kTavBaseObjectError_ParamErr for a non-positive size or binning, a missing
// or malformed crop, or a crop scaled differently along the two axes (more
// than 1 %); then *scalingFactor is untouched.
int32_t TavMotionComputeLensPositionScalingFactor(const velmo::Value& metadata, int32_t outputWidth,
                                                  int32_t outputHeight, int32_t binningX, int32_t binningY,
                                                  float* scalingFactor);

// The mean of the recorded lens positions (kTavCaptureStreamMetadata_ISPHallData)
// over the exposure centred on timeSeconds (kTavCaptureStreamMetadata_ExposureTime,
// 0 when absent); the nearest sample when none falls inside. 0, or
// kTavBaseObjectError_ParamErr for a null output, a time that is not finite,
// or no usable sample; then *position is untouched.
int32_t TavMotionComputeAverageSpherePosition(const velmo::Value& metadata, TavMotionSpherePosition* position,
                                              double timeSeconds);

// While one lives, every call is recorded, and a set function answers in
// place of the computation. Hooks nest: the newest one is in force.
class MotionComputeTestHook {
 public:
  using ScalingFactorFn = std::function<int32_t(const velmo::Value& metadata, int32_t outputWidth, int32_t outputHeight,
                                                int32_t binningX, int32_t binningY, float* scalingFactor)>;
  using SpherePositionFn =
      std::function<int32_t(const velmo::Value& metadata, TavMotionSpherePosition* position, double timeSeconds)>;

  struct Call {
    std::string function;  // the C function's name
    velmo::Value metadata;
    int32_t outputWidth = 0, outputHeight = 0, binningX = 0, binningY = 0;
    double timeSeconds = 0;
  };

  MotionComputeTestHook();
  ~MotionComputeTestHook();
  MotionComputeTestHook(const MotionComputeTestHook&) = delete;
  MotionComputeTestHook& operator=(const MotionComputeTestHook&) = delete;

  // Set before the calls they answer.
  ScalingFactorFn scalingFactor;
  SpherePositionFn averageSpherePosition;

  std::vector<Call> calls() const;
  void record(Call call);

 private:
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

}  // namespace media
