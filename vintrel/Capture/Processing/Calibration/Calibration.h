// The calibration state of the dual-camera plug-in for one pair of frames:
// static camera parameters from the capture options, per-frame intrinsics from
// the two frames' metadata, the initial calibration built from them, and the
// keypoints handed to the adaptive-correction core. Index 0 of every
// two-element field is the reference (telephoto) camera, index 1 the
// auxiliary (wide) camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/AdaptiveCorrection.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/CalibrationRecords.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/StereoRectification.h"
#include "foundation/Value.h"
#include "media/MediaValues.h"

namespace velmo::vintrel {

struct TavDimensions {
  int32_t width;
  int32_t height;
};

// Keys of a port's static parameters.
inline constexpr const char* kStaticParameterAuxiliaryToReference = "auxiliaryToReference";
inline constexpr const char* kStaticParameterPixelSizeMicrometers = "pixelSizeMicrometers";
inline constexpr const char* kStaticParameterGDCCoefficients = "gdcCoefficients";

// The floats of a data object of exactly count floats, or false (nothing
// written) when it is no data object of that length.
bool CopyFloatsOfData(const velmo::Value& data, float* out, size_t count);

class Calibration {
 public:
  // Every field starts at zero or null.
  Calibration() = default;
  ~Calibration();
  Calibration(const Calibration&) = delete;
  Calibration& operator=(const Calibration&) = delete;

  // A core context for maxPoints keypoint pairs, replacing the one held; the
  // core's status (kTavBaseObjectError_ParamErr below 1 pair,
  // kTavBaseObjectError_AllocationFailed), and the held context kept, on failure.
  int32_t allocateResourcesForMaxNumPoints(uint32_t maxPoints);
  void releaseResources();

  // Static parameters per port type of the options' camera information, and
  // the configuration for the core.
  int32_t extractParametersFromOptions(const velmo::Value& options, const AdaptiveCorrectionConfig& config);
  // Port types and intrinsics of the two frames; with useReferenceFrame, a
  // bracketed capture's nested reference-frame metadata supplies the
  // intrinsics. A focal length or raw sensor size that is missing, zero or
  // not finite is refused.
  int32_t extractParametersFromReferenceMetadata(const velmo::Value& referenceMetadata,
                                                 const velmo::Value& auxiliaryMetadata, bool useReferenceFrame);
  // type 0 is the reference buffer, 1 the auxiliary one; others are ignored.
  void setBufferDimensions(TavDimensions dimensions, int32_t type);
  // The extrinsic, focal lengths in pixels and optical centres in buffer
  // pixels (corrected for the lens shift when the frame recorded one). A
  // pixel size that is missing, zero or not finite is refused.
  int32_t computeInitialCalibration();
  // focalLengthPix[0] / focalLengthPix[1] of the initial calibration; 0 (logged)
  // when the auxiliary focal length is 0.
  float referenceMagnification() const;
  // Copies keypointCount (x, y) pairs of each array: the correction never
  // reads memory the caller may have freed or reused since.
  void setKeypointsForReference(const double* reference, const double* auxiliary, uint32_t keypointCount);

  // Builds both cameras' distortion and undistortion models, configures and
  // runs the core on the keypoints: 0 success; 1 the core did not attempt its
  // passes; 2 its second pass did not optimise; 3 its run failed;
  // kTavBaseObjectError_ParamErr when the models cannot be built and
  // kTavBaseObjectError_AllocationFailed when there is no core context (the
  // corrected calibration is then not usable).
  int32_t computeCalibration();
  const CalModel& correctedCalibration() const { return correctedCalibration_; }
  // index 0 reference, 1 auxiliary.
  DistortionModel distModelFor(int32_t index) const { return distModels_[index & 1]; }
  DistortionModel undistModelFor(int32_t index) const { return undistModels_[index & 1]; }

  // The rectification of the corrected calibration fitted to the reference
  // buffer, with the auxiliary side padded by the near limit's disparity;
  // limits are (near, mid) in millimetres. 0, the status of
  // ComputeStereoRectification, or kTavBaseObjectError_ParamErr for a
  // degenerate geometry.
  int32_t computeStereoRectificationHomographies(const float limits[2]);
  const Float3x3& referenceToRectReference() const { return referenceToRectReference_; }
  const Float3x3& rectReferenceToReference() const { return rectReferenceToReference_; }
  const Float3x3& rectReferenceToAuxiliary() const { return rectReferenceToAuxiliary_; }
  const Float3x3& auxiliaryPaddingHInv() const { return auxiliaryPaddingHInv_; }
  float nearLimitDisparity() const { return nearLimitDisparity_; }
  float midLimitDisparity() const { return midLimitDisparity_; }
  const float* orientationVector() const { return orientationVector_; }
  void setOrientationVector(const float orientation[2]) {
    orientationVector_[0] = orientation[0];
    orientationVector_[1] = orientation[1];
  }

  const CalModel& initialCalibration() const { return initialCalibration_; }
  const velmo::Value::Dictionary& staticParametersByPortType() const { return staticParametersByPortType_; }
  const AdaptiveCorrectionConfig& adaptiveCorrectionConfig() const { return adaptiveCorrectionConfig_; }
  const std::optional<std::string>& portTypeName(int index) const { return portTypeName_[index & 1]; }
  const velmo::Value& metadata(int index) const { return metadata_[index & 1]; }
  // The frame's dynamic distortion factor (0 when absent) and distortion
  // optical centre in raw-sensor pixels ((0, 0) when absent or malformed).
  float dynamicDistortionFactor(int index) const { return ddf_[index & 1]; }
  media::TavPoint distortionOpticalCenter(int index) const { return distortionOpticalCenter_[index & 1]; }
  AdaptiveCorrection* adaptiveCorrection() const { return adc_; }
  uint32_t keypointsCount() const { return keypointsCount_; }
  const double* keypointsDistorted(int index) const { return adaptiveCorrectionKeypointsDistorted_[index & 1].data(); }

 private:
  // The static parameters of a port, or null.
  const velmo::Value& staticParameters(const std::optional<std::string>& portType) const;
  int32_t correctForLensShift(int i, float pixelSizeMicrometers);
  bool _computeAdcDistortionModels();
  int32_t _computeCenteredRectificationHomographies();
  int32_t _computePaddedAuxiliaryRectificationHomography();

  AdaptiveCorrection* adc_ = nullptr;
  CalModel initialCalibration_{};
  TavDimensions pixelBufferDimensions_[2]{};
  velmo::Value metadata_[2];
  // Written by the correction and the rectification steps.
  DistortionModel distModels_[2]{};
  DistortionModel undistModels_[2]{};
  float orientationVector_[2]{};
  uint32_t keypointsCount_ = 0;
  std::vector<double> adaptiveCorrectionKeypointsDistorted_[2];
  velmo::Value::Dictionary staticParametersByPortType_;
  AdaptiveCorrectionConfig adaptiveCorrectionConfig_{};
  float focalLength_[2]{};
  media::TavPoint opticalCenter_[2]{};
  double rawSensorSize_[2][2]{};  // width, height
  float ddf_[2]{};
  media::TavPoint distortionOpticalCenter_[2]{};
  std::optional<std::string> portTypeName_[2];
  float limitDistances_mm_[2]{};
  float nearLimitDisparity_ = 0;
  float midLimitDisparity_ = 0;
  Float3x3 auxiliaryPaddingHInv_{};
  Float3x3 rectReferenceToReference_{};
  Float3x3 rectReferenceToAuxiliary_{};
  Float3x3 referenceToRectReference_{};
  CalModel correctedCalibration_{};
};

}  // namespace velmo::vintrel
