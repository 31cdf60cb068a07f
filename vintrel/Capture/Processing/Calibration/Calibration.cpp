#include "Calibration.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MotionCompute.h"

// Signalled where the input is refused, so the line names the check.
#define REFUSE(message, method) TAV_SIGNAL_ERROR(kTavBaseObjectError_ParamErr, (message), (method))
#define CALIBRATION_LOG(fmt, ...) ::media::TavLogEmit("<<<< Calibration >>>> %s: " fmt, __VA_ARGS__)

namespace velmo::vintrel {

namespace {

constexpr const char* kOptionsMethod = "-[Calibration extractParametersFromOptions:adaptiveCorrectionConfig:]";
constexpr const char* kMetadataMethod =
    "-[Calibration extractParametersFromReferenceMetadata:auxiliaryMetadata:useReferenceFrame:]";
constexpr const char* kInitialCalibrationMethod = "-[Calibration computeInitialCalibration]";
constexpr const char* kMagnificationMethod = "-[Calibration referenceMagnification]";

constexpr size_t kViewMatrixFloats = 12;

bool isPositiveFinite(double v) { return v > 0 && std::isfinite(v); }

}  // namespace

bool CopyFloatsOfData(const velmo::Value& data, float* out, size_t count) {
  const velmo::Value::Bytes* bytes = data.data();
  if (!out || !bytes || bytes->size() != count * sizeof(float)) return false;
  std::memcpy(out, bytes->data(), bytes->size());
  return true;
}

Calibration::~Calibration() { releaseResources(); }

int32_t Calibration::allocateResourcesForMaxNumPoints(uint32_t maxPoints) {
  if (maxPoints > uint32_t(std::numeric_limits<int32_t>::max())) return kTavBaseObjectError_ParamErr;
  AdaptiveCorrection* created = nullptr;
  const int32_t status = AdaptiveCorrectionCreateDefault(int32_t(maxPoints), &created);
  if (status != kTavStatus_OK) return status;
  AdaptiveCorrectionDestroy(adc_);
  adc_ = created;
  return kTavStatus_OK;
}

void Calibration::releaseResources() {
  AdaptiveCorrectionDestroy(adc_);
  adc_ = nullptr;
}

int32_t Calibration::extractParametersFromOptions(const velmo::Value& options, const AdaptiveCorrectionConfig& config) {
  if (!options.isDictionary()) return REFUSE("options is nil.", kOptionsMethod);
  const velmo::Value::Dictionary* cameras =
      options[media::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType].dictionary();
  if (!cameras) return REFUSE("camInfoByPort is nil.", kOptionsMethod);

  velmo::Value::Dictionary parameters;
  for (const auto& [portType, info] : *cameras) {
    velmo::Value::Dictionary entry;
    // The wide camera's entry carries the telephoto camera's view matrix.
    if (portType == media::kTavCapturePortType_BackFacingCamera) {
      const velmo::Value& view = options[media::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType]
                                        [media::kTavCapturePortType_BackFacingTelephotoCamera]
                                        [media::kTavCaptureCameraInfoKey_CameraViewMatrix];
      if (!view.isNull()) entry[kStaticParameterAuxiliaryToReference] = view;
    }
    const velmo::Value& size = info[media::kTavCaptureCameraInfoKey_PixelSize];
    if (!size.isNull()) entry[kStaticParameterPixelSizeMicrometers] = size;
    const velmo::Value& gdc = info[media::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients];
    if (!gdc.isNull()) entry[kStaticParameterGDCCoefficients] = gdc;
    parameters[portType] = entry;
  }
  staticParametersByPortType_ = std::move(parameters);
  adaptiveCorrectionConfig_ = config;
  return kTavStatus_OK;
}

int32_t Calibration::extractParametersFromReferenceMetadata(const velmo::Value& referenceMetadata,
                                                            const velmo::Value& auxiliaryMetadata,
                                                            bool useReferenceFrame) {
  if (!referenceMetadata.isDictionary()) return REFUSE("referenceMetadata is nil.", kMetadataMethod);
  if (!auxiliaryMetadata.isDictionary()) return REFUSE("auxiliaryMetadata is nil.", kMetadataMethod);

  const velmo::Value* outer[2] = {&referenceMetadata, &auxiliaryMetadata};
  for (int i = 0; i < 2; ++i) {
    const std::string* portType = (*outer[i])[media::kTavCaptureStreamMetadata_PortType].string();
    portTypeName_[i] = portType ? std::optional<std::string>(*portType) : std::nullopt;
    metadata_[i] = *outer[i];
    if (useReferenceFrame) {
      const velmo::Value& nested = (*outer[i])[media::kTavCaptureStreamMetadata_ReferenceFrameMetadata];
      if (nested.isDictionary()) metadata_[i] = nested;
    }
  }

  for (int i = 0; i < 2; ++i) {
    const velmo::Value& m = metadata_[i];
    const velmo::Value& focal = m[media::kTavCaptureStreamMetadata_PinholeCameraFocalLength];
    float f;
    if (focal.isNull() || !media::TavNumberGetFloat32(focal, &f))
      return REFUSE("PinholeCameraFocalLength is nil.", kMetadataMethod);
    // A zero or infinite focal length would make every later step meaningless.
    if (!isPositiveFinite(f)) return REFUSE("PinholeCameraFocalLength is not a positive number.", kMetadataMethod);
    focalLength_[i] = f;

    media::TavPoint centre;
    if (!media::TavPointMakeWithDictionaryRepresentation(m[media::kTavCaptureStreamMetadata_OpticalCenter], &centre) ||
        !std::isfinite(centre.x) || !std::isfinite(centre.y))
      return REFUSE("optical center could not be retrieved.", kMetadataMethod);
    opticalCenter_[i] = centre;

    // The optical centre is re-anchored on the sensor's centre: without the
    // sensor's size it would be shifted by half a sensor.
    float rawWidth = 0, rawHeight = 0;
    if (!media::TavNumberGetFloat32(m[media::kTavCaptureStreamMetadata_RawSensorWidth], &rawWidth) ||
        !media::TavNumberGetFloat32(m[media::kTavCaptureStreamMetadata_RawSensorHeight], &rawHeight) ||
        !isPositiveFinite(rawWidth) || !isPositiveFinite(rawHeight))
      return REFUSE("raw sensor size is missing or not a positive number.", kMetadataMethod);
    rawSensorSize_[i][0] = double(rawWidth);
    rawSensorSize_[i][1] = double(rawHeight);

    float ddf = 0;
    if (!media::TavNumberGetFloat32(m[media::kTavCaptureStreamMetadata_DynamicDistortionFactor], &ddf)) ddf = 0;
    ddf_[i] = ddf;

    // Absent or malformed: zero, which the distortion models take as "none"
    // (never the previous frame's centre).
    media::TavPoint distortionCentre;
    if (!media::TavPointMakeWithDictionaryRepresentation(m[media::kTavCaptureStreamMetadata_DistortionOpticalCenter],
                                                         &distortionCentre))
      distortionCentre = {};
    distortionOpticalCenter_[i] = distortionCentre;
  }
  return kTavStatus_OK;
}

void Calibration::setBufferDimensions(TavDimensions dimensions, int32_t type) {
  if (type == 0 || type == 1) pixelBufferDimensions_[type] = dimensions;
}

const velmo::Value& Calibration::staticParameters(const std::optional<std::string>& portType) const {
  if (!portType) return velmo::nullValue();
  auto it = staticParametersByPortType_.find(*portType);
  return it == staticParametersByPortType_.end() ? velmo::nullValue() : it->second;
}

int32_t Calibration::computeInitialCalibration() {
  const velmo::Value& view = staticParameters(portTypeName_[1])[kStaticParameterAuxiliaryToReference];
  const velmo::Value::Bytes* viewBytes = view.data();
  if (!viewBytes || viewBytes->empty()) return REFUSE("a_3x4 is NULL", kInitialCalibrationMethod);
  float a_3x4[3][4];
  if (!CopyFloatsOfData(view, &a_3x4[0][0], kViewMatrixFloats))
    return REFUSE("a_3x4 is not 12 floats", kInitialCalibrationMethod);

  const bool invert = portTypeName_[0] == media::kTavCapturePortType_BackFacingTelephotoCamera &&
                      portTypeName_[1] == media::kTavCapturePortType_BackFacingCamera;
  ExtrinsicFloat3x4ToDouble(a_3x4, initialCalibration_.extrinRotRefefenceToAuxiliary, invert);

  for (int i = 0; i < 2; ++i) {
    const TavDimensions& buffer = pixelBufferDimensions_[i];
    initialCalibration_.opticalCenterX[i] =
        opticalCenter_[i].x - (rawSensorSize_[i][0] - 1.0) / 2.0 + (double(buffer.width) - 1.0) / 2.0;
    initialCalibration_.opticalCenterY[i] =
        opticalCenter_[i].y - (rawSensorSize_[i][1] - 1.0) / 2.0 + (double(buffer.height) - 1.0) / 2.0;

    // A missing or zero pixel size would give an infinite focal length.
    float p = 0;
    if (!media::TavNumberGetFloat32(staticParameters(portTypeName_[i])[kStaticParameterPixelSizeMicrometers], &p) ||
        !isPositiveFinite(p))
      return REFUSE("pixelSizeMicrometers is missing or not a positive number.", kInitialCalibrationMethod);
    const float focalPix = focalLength_[i] / p;
    if (!std::isfinite(focalPix)) return REFUSE("focal length in pixels is not finite.", kInitialCalibrationMethod);
    initialCalibration_.focalLengthPix[i] = double(focalPix);

    if (!metadata_[i][media::kTavCaptureStreamMetadata_ISPHallData].isNull()) {
      const int32_t status = correctForLensShift(i, p);
      if (status != kTavStatus_OK) return status;
    }
  }
  return kTavStatus_OK;
}

int32_t Calibration::correctForLensShift(int i, float pixelSizeMicrometers) {
  const velmo::Value& m = metadata_[i];
  const media::TavTime time =
      media::TavTimeMakeFromDictionary(m[media::kTavCaptureSampleBufferAttachmentKey_OriginalPresentationTimeStamp]);
  if (!media::TavTimeIsValid(time)) return REFUSE("Timestamp is invalid", kInitialCalibrationMethod);

  const TavDimensions& buffer = pixelBufferDimensions_[i];
  float s = 1.0f;
  if (media::TavMotionComputeLensPositionScalingFactor(m, buffer.width, buffer.height, 1, 1, &s) != 0) {
    CALIBRATION_LOG("Failed computing scaling factor from ISP crop - assuming default value of 1.0",
                    kInitialCalibrationMethod);
    s = 1.0f;
  }
  media::TavMotionSpherePosition position{0.0f, 0.0f};
  const int32_t status = media::TavMotionComputeAverageSpherePosition(m, &position, media::TavTimeGetSeconds(time));
  if (status != 0) return status;

  // The position is in micrometres: k turns it into buffer pixels.
  const float k = s / pixelSizeMicrometers;
  initialCalibration_.opticalCenterX[i] += double(k * position.x);
  initialCalibration_.opticalCenterY[i] += double(k * position.y);
  return kTavStatus_OK;
}

float Calibration::referenceMagnification() const {
  if (initialCalibration_.focalLengthPix[1] == 0.0) {
    CALIBRATION_LOG("focalLengthPix of Auxiliary is 0, it should not happen", kMagnificationMethod);
    return 0.0f;
  }
  return float(initialCalibration_.focalLengthPix[0] / initialCalibration_.focalLengthPix[1]);
}

void Calibration::setKeypointsForReference(const double* reference, const double* auxiliary, uint32_t keypointCount) {
  adaptiveCorrectionKeypointsDistorted_[0] = reference;
  adaptiveCorrectionKeypointsDistorted_[1] = auxiliary;
  keypointsCount_ = keypointCount;
}

}  // namespace velmo::vintrel
