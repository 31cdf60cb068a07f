/*
 * Puts DupDownscaleHalfConvert behind the TavCalibrationDownscaler interface, so that callers get
 * the abstract type from the factory at the end and the concrete one stays private to this source.
 */
#include "CalibrationBundle/V1/TavCalibrationDownscaler.h"

#include "Downscaler/DupDownscaleHalfConvert.h"

namespace velmo::vintrel {

namespace {

// Keeps no state besides the wrapped object; arguments go through unchanged and its status codes
// come back untranslated. No call checks d_, so it must not be null.
class HalfSizeDownscaler : public TavCalibrationDownscaler {
 public:
  explicit HalfSizeDownscaler(std::shared_ptr<DupDownscaleHalfConvert> d) : d_(std::move(d)) {}
  int32_t AllocateResources() override { return d_->AllocateResources(); }
  int32_t ReleaseResources() override { return d_->ReleaseResources(); }
  int32_t GenerateImageYUVA(const media::PixelBufferRef& out, uint32_t outWidth, uint32_t outHeight,
                            const media::PixelBufferRef& outY, const media::PixelBufferRef& inYuv420, float gain,
                            bool waitForCompletion) override {
    // With waitForCompletion false, the outputs may still be pending on return, so wait for the
    // context to go idle before reading them on the CPU.
    return d_->GenerateImageYUVA(out, outWidth, outHeight, outY, inYuv420, gain, waitForCompletion);
  }
  int32_t DownscaleConvertAndCenterCrop(const media::PixelBufferRef& out, const media::PixelBufferRef& outCroppedLuma,
                                        const media::PixelBufferRef& inYuv420) override {
    return d_->DownscaleConvertAndCenterCrop(out, outCroppedLuma, inYuv420);
  }
  int32_t DownscaleAndCrop(float magnification, const media::PixelBufferRef& outY,
                           const media::PixelBufferRef& inYuv420) override {
    return d_->DownscaleAndCrop(magnification, outY, inYuv420);
  }

 private:
  std::shared_ptr<DupDownscaleHalfConvert> d_;
};

}  // namespace

std::shared_ptr<TavCalibrationDownscaler> MakeTavCalibrationDownscaler(
    const std::shared_ptr<media::TavKovrelContext>& context) {
  auto downscaler = DupDownscaleHalfConvert::initWithKovrelContext(context);
  // Stopping here keeps a null out of the adapter, whose methods would dereference it.
  if (!downscaler) return nullptr;
  return std::make_shared<HalfSizeDownscaler>(std::move(downscaler));
}

}  // namespace velmo::vintrel
