// The calibration processor, the bundle's principal class: prewarmed with a
// tuning dictionary, handed a reference (telephoto) and an auxiliary (wide)
// sample buffer, it finds and matches keypoints on the GPU, corrects the
// calibration and fills the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "Capture/Processing/CalibrationMetadata/TavCalibrationMetadata.h"
#include "CalibrationBundle/V1/TavCalibrationDownscaler.h"
#include "RegToolbox/RegToolboxGPU.h"
#include "foundation/Runtime.h"
#include "foundation/Value.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "media/TavKovrelContext.h"

namespace velmo::vintrel {

struct TavCalibrationConfig {
  uint64_t inputImageWidth = 0;
  uint64_t inputImageHeight = 0;
  float maxPaddingFactor = 0;
  uint32_t keypointGridWidth = 0;
  uint32_t keypointGridHeight = 0;
};

// One camera's distortion-correction parameters.
struct GDCParameters {
  float distortPolynomCoefficients[8];
  float undistortPolynomCoefficients[8];
  float centerX, centerY;
  float originalImageWidth, originalImageHeight;
  float pixelSize;
  float homography[9];
  float inverseHomography[9];
  bool forceIdentityHomography;
};

// 0, or kTavBaseObjectError_ParamErr when a pointer is missing.
int32_t FillGDCParameters(const DistortionModel* distortion, const DistortionModel* undistortion, GDCParameters* out,
                          float width, float height);

// Fills a result from a corrected calibration and the two cameras'
// distortion-correction parameters.
void FillCalibrationMetadata(TavCalibrationMetadata* out, const CalModel& model, const GDCParameters& reference,
                             const GDCParameters& auxiliary);

// A result as the capture host receives it through the runtime; it answers
// "description".
class TavCalibrationMetadataObject : public velmo::rt::Object {
  VELMO_RT_CLASS
  TavCalibrationMetadataObject() = default;
  explicit TavCalibrationMetadataObject(std::shared_ptr<TavCalibrationMetadata> m) : metadata_(std::move(m)) {}
  const std::shared_ptr<TavCalibrationMetadata>& metadata() const { return metadata_; }

 private:
  std::shared_ptr<TavCalibrationMetadata> metadata_;
};

inline constexpr float kTavCalibrationCentreCropMagnification = 1.95f;

class TavCalibration : public velmo::rt::Object {
  VELMO_RT_CLASS
 public:
  TavCalibration() = default;
  ~TavCalibration() override;
  TavCalibration(const TavCalibration&) = delete;
  TavCalibration& operator=(const TavCalibration&) = delete;

  // The GPU context from the bundle that holds this class, the downscaler and
  // the toolbox over it; false (nil) when any of them cannot be made.
  bool initWithCommandQueue(std::shared_ptr<kovrel::CommandQueue> commandQueue);
  // The same over given parts (tests).
  bool initWithComponents(std::shared_ptr<media::TavKovrelContext> context,
                          std::shared_ptr<TavCalibrationDownscaler> downscaler, std::shared_ptr<RegToolboxGPU> toolbox);

  // The processor protocol.
  int32_t prewarmWithTuningParameters(const velmo::Value& tuningParameters);
  int32_t prepareToProcess(uint32_t flags);
  int32_t process();
  int32_t purgeResources();
  int32_t finishProcessing();
  int32_t resetState() { return 0; }

  void setOptions(const velmo::Value& options);
  const velmo::Value& options() const { return _options; }
  // The processor holds the buffers while it may use them.
  void setReferenceSampleBuffer(media::SampleBufferRef buffer) { _referenceSampleBuffer = std::move(buffer); }
  void setAuxiliarySampleBuffer(media::SampleBufferRef buffer) { _auxiliarySampleBuffer = std::move(buffer); }
  const media::SampleBufferRef& referenceSampleBuffer() const { return _referenceSampleBuffer; }
  const media::SampleBufferRef& auxiliarySampleBuffer() const { return _auxiliarySampleBuffer; }
  const TavCalibrationConfig& calibrationConfig() const { return _calibrationConfig; }
  void setCalibrationConfig(const TavCalibrationConfig& config) { _calibrationConfig = config; }
  const std::shared_ptr<media::TavKovrelContext>& kovrelContext() const { return _kovrelContext; }
  // The result of the last run (empty until it succeeds), or nil.
  velmo::rt::Id calibrationMetadata() const;
  const std::shared_ptr<TavCalibrationMetadata>& calibrationMetadataValue() const { return _calibrationMetadata; }

  bool allocateResources(const TavCalibrationConfig* config);
  bool allocateResources();
  void releaseResources();
  CalibrationTuningParametersRef selectTuningParametersForCapture() const;
  bool _extractAndRunSanityChecks();
  bool isImageFullResolution(const media::PixelBufferRef& image) const;
  bool isImageScalerOutputResolution(const media::PixelBufferRef& image) const;

  int32_t _downscaleReference(const media::PixelBufferRef& reference, const media::PixelBufferRef& auxiliary,
                              float referenceMagnification, float gainToApplyToReference);
  int32_t _detectKeypoints(float referenceMagnification);
  // The pairs of the toolbox's records (score above 0) in full-resolution
  // pixels, into the two keypoint arrays.
  void convertKeypointPairs(float referenceMagnification);
  void fillShiftMapMetadataWithCalModel(const CalModel* model, const GDCParameters* reference,
                                        const GDCParameters* auxiliary);
  // The images of the current run, into the directory of the options'
  // debug-dump entry: both input lumas, the half-size images, the crop, and,
  // when the keypoint records are this run's, the matched shifts. Waits for
  // the GPU first.
  void writeDebugDumps(const std::string& directory, bool keypointsOfThisRun);

  // Read access for tests.
  const std::map<std::string, CalibrationTuningParametersRef>& tuningParameters() const { return _tuningParameters; }
  const Calibration& calibration() const { return *_calibration; }
  uint32_t keypointsCount() const { return _keypointsCount; }
  const std::vector<RegToolboxKeypointPair>& keypointList() { return _keypointListRtb; }
  std::vector<RegToolboxKeypointPair>& mutableKeypointList() { return _keypointListRtb; }
  const std::vector<double>& keypoints(int index) const {
    return index == 0 ? _adaptiveCorrectionKeypointsReferenceDistorted : _adaptiveCorrectionKeypointsAuxiliaryDistorted;
  }
  uint32_t paddedWidth() const { return _auxiliaryPaddedWidthMax; }
  uint32_t paddedHeight() const { return _auxiliaryPaddedHeightMax; }
  const media::PixelBufferRef& referenceImageLow() const { return _referenceImageLow; }
  const media::PixelBufferRef& referenceImageLowLumaOnly() const { return _referenceImageLowLumaOnly; }
  const media::PixelBufferRef& auxiliaryImageLow() const { return _auxiliaryImageLow; }
  const media::PixelBufferRef& auxiliaryImageCropped() const { return _auxiliaryImageCropped; }

 private:
  bool validateConfig() const;

  std::shared_ptr<TavCalibrationDownscaler> _downscaler;
  std::unique_ptr<Calibration> _calibration;
  media::PixelBufferRef _auxiliaryImageFull, _referenceImageFull;
  std::shared_ptr<RegToolboxGPU> _keypointDetRtb;
  std::vector<RegToolboxKeypointPair> _keypointListRtb;
  uint32_t _keypointGridWidth = 0, _keypointGridHeight = 0;
  uint32_t _keypointsCount = 0;
  uint32_t _inputImageWidth = 0, _inputImageHeight = 0;
  uint32_t _scalerOutputWidth = 0, _scalerOutputHeight = 0;
  uint32_t _auxiliaryPaddedWidthMax = 0, _auxiliaryPaddedHeightMax = 0;
  media::PixelBufferRef _referenceImageLow, _referenceImageLowLumaOnly, _auxiliaryImageLow, _auxiliaryImageCropped;
  std::shared_ptr<media::TavKovrelContext> _kovrelContext;
  velmo::Value _auxiliaryMeta, _referenceMeta;
  std::vector<double> _adaptiveCorrectionKeypointsReferenceDistorted, _adaptiveCorrectionKeypointsAuxiliaryDistorted;
  velmo::Value _portsToConfig;
  std::map<std::string, CalibrationTuningParametersRef> _tuningParameters;
  CalModel _correctedCalibration{};
  TavCalibrationConfig _calibrationConfig{};
  GDCParameters _gdcParametersReference{}, _gdcParametersAuxiliary{};
  std::shared_ptr<TavCalibrationMetadata> _calibrationMetadata;
  velmo::Value _options;
  media::SampleBufferRef _referenceSampleBuffer, _auxiliarySampleBuffer;
  int32_t _traceLevel = 0;
};

}  // namespace velmo::vintrel
