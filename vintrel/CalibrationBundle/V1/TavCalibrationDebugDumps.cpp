// The debug dumps of a run: what the processor looked at and what it matched,
// as files an image viewer opens.
#include <cmath>
#include <limits>
#include <string>

#include "CalibrationBundle/V1/TavCalibration.h"
#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "Disparity/disparityDebugUtils.h"
#include "media/MediaError.h"

namespace velmo::vintrel {

namespace {

// One float per pixel of a w x h image, each keypoint cell painted with one
// component of its shift (crop pixel minus reference pixel, half size), NaN
// where the cell has no match: a shift map the colour wheel draws.
media::PixelBufferRef ShiftImage(const std::vector<RegToolboxKeypointPair>& pairs, uint32_t gridWidth,
                                 uint32_t gridHeight, uint32_t width, uint32_t height, bool vertical, float* lo,
                                 float* hi) {
  media::PixelBufferRef image =
      CreatePixelBuffer(int32_t(width), int32_t(height), media::kPixelFormat_OneComponent32Float);
  if (!image || image->lockBaseAddress(0) != media::kPixelBufferSuccess) return nullptr;
  auto* base = static_cast<uint8_t*>(image->baseAddressOfPlane(0));
  const size_t stride = image->bytesPerRowOfPlane(0);
  for (uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<float*>(base + y * stride);
    const uint32_t gy = uint32_t(uint64_t(y) * gridHeight / height);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t gx = uint32_t(uint64_t(x) * gridWidth / width);
      const size_t cell = size_t(gy) * gridWidth + gx;
      float v = std::numeric_limits<float>::quiet_NaN();
      if (cell < pairs.size() && pairs[cell].matchScore > 0) {
        const RegToolboxKeypointPair& p = pairs[cell];
        v = vertical ? p.targetY - p.referenceY : p.targetX - p.referenceX;
        *lo = std::fmin(*lo, v);
        *hi = std::fmax(*hi, v);
      }
      row[x] = v;
    }
  }
  image->unlockBaseAddress(0);
  return image;
}

}  // namespace

void TavCalibration::writeDebugDumps(const std::string& directory, bool keypointsOfThisRun) {
  if (!_kovrelContext) return;
  // The downscaler's work was queued without waiting.
  _kovrelContext->waitForIdle();
  auto dumps = disparityDebugUtils::initWithKovrelContext(_kovrelContext);
  const auto path = [&directory](const char* name) { return directory + "/" + name; };
  constexpr uint64_t usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;
  // Luma as detection reads it: an 8-bit texture over plane 0. That is the
  // luma of the 4:2:0 frames, and the crop's bytes, which fill only the first
  // width bytes of its "BGRA" rows.
  const auto luma = [&](const media::PixelBufferRef& frame, const char* name) {
    if (auto texture = _kovrelContext->bindPixelBufferToKRV2DTexture(frame, kovrel::PixelFormat::R8Unorm, usage, 0))
      dumps->saveU8TextureAsPGMFile(texture, path(name).c_str());
  };
  luma(_referenceImageFull, "reference.pgm");
  luma(_auxiliaryImageFull, "auxiliary.pgm");
  dumps->save32BGRAPixelBufferAsPPMFile(_referenceImageLow, path("reference_low.ppm").c_str());
  luma(_referenceImageLowLumaOnly, "reference_low_luma.pgm");
  dumps->save32BGRAPixelBufferAsPPMFile(_auxiliaryImageLow, path("auxiliary_low.ppm").c_str());
  luma(_auxiliaryImageCropped, "auxiliary_cropped.pgm");
  constexpr const char* kPrefix = "<<<< TavCalibration (V1) >>>> -[TavCalibration process]: debug images written to";
  if (!keypointsOfThisRun) {
    media::TavLogEmit("%s %s; the detection failed, so no shifts\n", kPrefix, directory.c_str());
    return;
  }
  float range[2][2];
  for (int axis = 0; axis < 2; ++axis) {
    range[axis][0] = std::numeric_limits<float>::infinity();
    range[axis][1] = -std::numeric_limits<float>::infinity();
    auto shifts = ShiftImage(_keypointListRtb, _keypointGridWidth, _keypointGridHeight, _scalerOutputWidth,
                             _scalerOutputHeight, axis == 1, &range[axis][0], &range[axis][1]);
    dumps->saveF32DisparityBufferAsPPMFile(shifts, path(axis ? "disparity_y.ppm" : "disparity_x.ppm").c_str());
  }
  if (_keypointsCount == 0) {
    media::TavLogEmit("%s %s; no cell matched\n", kPrefix, directory.c_str());
    return;
  }
  media::TavLogEmit("%s %s; %u cells matched, shift x %.2f to %.2f, y %.2f to %.2f half-size pixels\n", kPrefix,
                    directory.c_str(), unsigned(_keypointsCount), double(range[0][0]), double(range[0][1]),
                    double(range[1][0]), double(range[1][1]));
}

}  // namespace velmo::vintrel
