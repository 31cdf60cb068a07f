/*
 * Derives two results from capture metadata: a lens-shift scaling factor from the crop rectangle
 * and output size, and a mean lens position from timed samples. Each function first packs its
 * arguments into a Call for the newest installed hook, whose function, when set, answers instead.
 * Otherwise it checks its input, computes in double and writes the float output only on success.
 * The hook list and the calls of each hook have separate mutexes.
 */
#include "media/MotionCompute.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/CaptureConstants.h"
#include "foundation/NeverDestroyed.h"
#include "media/MediaError.h"
#include "media/MediaValues.h"

namespace media {

namespace {

struct Hooks {
  std::mutex m;
  std::vector<MotionComputeTestHook*> list;
};

Hooks& hooks() {
  static velmo::NeverDestroyed<Hooks> h;
  return *h;
}

// The hook in force, recording the call; its function (copied, so it can run
// outside the lock) answers when set.
template <class Fn>
Fn hookFor(MotionComputeTestHook::Call call, Fn MotionComputeTestHook::*member) {
  auto& h = hooks();
  std::lock_guard<std::mutex> g(h.m);
  // An empty std::function tests false, which sends the caller on to the real computation.
  if (h.list.empty()) return {};
  // Only the newest hook records the call. When its function is unset, older hooks are not asked
  // and the real computation runs.
  MotionComputeTestHook* hook = h.list.back();
  hook->record(std::move(call));
  return hook->*member;
}

constexpr float kMaxAnisotropy = 0.01f;

}  // namespace

MotionComputeTestHook::MotionComputeTestHook() {
  auto& h = hooks();
  std::lock_guard<std::mutex> g(h.m);
  h.list.push_back(this);
}

MotionComputeTestHook::~MotionComputeTestHook() {
  auto& h = hooks();
  std::lock_guard<std::mutex> g(h.m);
  // Removal goes by pointer instead of popping the last entry, so hooks may be destroyed in any
  // order.
  h.list.erase(std::remove(h.list.begin(), h.list.end(), this), h.list.end());
}

std::vector<MotionComputeTestHook::Call> MotionComputeTestHook::calls() const {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}

void MotionComputeTestHook::record(Call call) {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back(std::move(call));
}

int32_t TavMotionComputeLensPositionScalingFactor(const velmo::Value& metadata, int32_t outputWidth,
                                                  int32_t outputHeight, int32_t binningX, int32_t binningY,
                                                  float* scalingFactor) {
  MotionComputeTestHook::Call call;
  call.function = "TavMotionComputeLensPositionScalingFactor";
  call.metadata = metadata;
  call.outputWidth = outputWidth;
  call.outputHeight = outputHeight;
  call.binningX = binningX;
  call.binningY = binningY;
  // The hook comes before the argument checks, so calls with bad arguments are recorded too and
  // reach its function unfiltered.
  if (auto fn = hookFor(std::move(call), &MotionComputeTestHook::scalingFactor))
    return fn(metadata, outputWidth, outputHeight, binningX, binningY, scalingFactor);

  if (!scalingFactor || outputWidth <= 0 || outputHeight <= 0 || binningX <= 0 || binningY <= 0)
    return kTavBaseObjectError_ParamErr;
  const velmo::Value& crop = metadata[kTavCaptureStreamMetadata_ISPCropRect];
  double cropWidth, cropHeight;
  if (!TavNumberGetFloat64(crop["Width"], &cropWidth) || !TavNumberGetFloat64(crop["Height"], &cropHeight))
    return kTavBaseObjectError_ParamErr;
  // The negated comparison also refuses NaN, which fails every ordering test; isfinite then
  // catches infinity.
  if (!(cropWidth > 0 && cropHeight > 0) || !std::isfinite(cropWidth) || !std::isfinite(cropHeight))
    return kTavBaseObjectError_ParamErr;
  // Multiplying the crop by the binning turns it into unbinned pixels: a 960-wide crop at binning
  // 2 spans 1920 of them, so a 1920-wide output gives a factor of 1.
  const double sx = double(outputWidth) / (cropWidth * binningX);
  const double sy = double(outputHeight) / (cropHeight * binningY);
  // The tolerance is relative to sx: with sx = 2, sy may differ by about 0.02. Within it, sx alone
  // is returned and sy is dropped.
  if (!(std::abs(sx - sy) <= kMaxAnisotropy * sx)) return kTavBaseObjectError_ParamErr;
  *scalingFactor = static_cast<float>(sx);
  return 0;
}

int32_t TavMotionComputeAverageSpherePosition(const velmo::Value& metadata, TavMotionSpherePosition* position,
                                              double timeSeconds) {
  MotionComputeTestHook::Call call;
  call.function = "TavMotionComputeAverageSpherePosition";
  call.metadata = metadata;
  call.timeSeconds = timeSeconds;
  if (auto fn = hookFor(std::move(call), &MotionComputeTestHook::averageSpherePosition))
    return fn(metadata, position, timeSeconds);

  if (!position || !std::isfinite(timeSeconds)) return kTavBaseObjectError_ParamErr;
  const velmo::Value::Array* samples = metadata[kTavCaptureStreamMetadata_ISPHallData].array();
  if (!samples) return kTavBaseObjectError_ParamErr;
  double exposure = 0;
  // An unusable exposure time is not an error; it shrinks the window to a single instant, where
  // usually the nearest sample answers.
  if (!TavNumberGetFloat64(metadata[kTavCaptureStreamMetadata_ExposureTime], &exposure) || !std::isfinite(exposure) ||
      exposure < 0)
    exposure = 0;
  // For time 10 and exposure 0.02 the window runs from 9.99 to 10.01, with both ends counted as
  // inside.
  const double from = timeSeconds - exposure / 2, to = timeSeconds + exposure / 2;

  double sumX = 0, sumY = 0;
  size_t inside = 0;
  double nearestGap = std::numeric_limits<double>::infinity();
  double nearestX = 0, nearestY = 0;
  for (const velmo::Value& s : *samples) {
    double t, x, y;
    if (!TavNumberGetFloat64(s[kTavCaptureISPHallSampleKey_Time], &t) ||
        !TavNumberGetFloat64(s[kTavCaptureISPHallSampleKey_X], &x) ||
        !TavNumberGetFloat64(s[kTavCaptureISPHallSampleKey_Y], &y))
      continue;
    // A single NaN or infinity would spoil the whole sum, so such a sample is skipped and the rest
    // still count.
    if (!std::isfinite(t) || !std::isfinite(x) || !std::isfinite(y)) continue;
    if (t >= from && t <= to) {
      sumX += x;
      sumY += y;
      ++inside;
    }
    // The nearest sample is tracked even for those inside the window, since only the end of the
    // loop shows whether the fallback is needed.
    const double gap = std::abs(t - timeSeconds);
    // The strict comparison keeps the earlier array entry when two samples are equally near.
    if (gap < nearestGap) {
      nearestGap = gap;
      nearestX = x;
      nearestY = y;
    }
  }
  if (inside > 0) {
    position->x = static_cast<float>(sumX / double(inside));
    position->y = static_cast<float>(sumY / double(inside));
    return 0;
  }
  // The gap still has its starting infinity when no sample was usable, an empty array included.
  if (!std::isfinite(nearestGap)) return kTavBaseObjectError_ParamErr;
  position->x = static_cast<float>(nearestX);
  position->y = static_cast<float>(nearestY);
  return 0;
}

}  // namespace media
