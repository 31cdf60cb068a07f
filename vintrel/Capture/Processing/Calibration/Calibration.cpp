/*
 * Turns capture options and per-frame metadata of a camera pair into a corrected stereo
 * calibration and its rectification homographies. Options fill a table by port type; metadata,
 * buffer sizes and keypoints fill arrays in which index 0 is the reference camera and 1 the
 * auxiliary. The steps build on each other through member fields: computeInitialCalibration reads
 * that input, computeCalibration refines its result with the adaptive correction core, and
 * computeStereoRectificationHomographies works from the refined model. Core resources must be
 * allocated before the refinement runs.
 */
#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/KeypointNormalization.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MotionCompute.h"

// Signalled where the input is refused, so the line names the check.
#define REFUSE(message, method) TAV_SIGNAL_ERROR(kTavBaseObjectError_ParamErr, (message), (method))
// The first variable argument must be the method name, because it fills the %s of the prefix; a
// call with no arguments after the format does not compile.
#define CALIBRATION_LOG(fmt, ...) ::media::TavLogEmit("<<<< Calibration >>>> %s: " fmt, __VA_ARGS__)

namespace velmo::vintrel {

namespace {

constexpr const char* kOptionsMethod = "-[Calibration extractParametersFromOptions:adaptiveCorrectionConfig:]";
constexpr const char* kMetadataMethod =
    "-[Calibration extractParametersFromReferenceMetadata:auxiliaryMetadata:useReferenceFrame:]";
constexpr const char* kInitialCalibrationMethod = "-[Calibration computeInitialCalibration]";
constexpr const char* kMagnificationMethod = "-[Calibration referenceMagnification]";

constexpr size_t kViewMatrixFloats = 12;

// A NaN fails v > 0, so it is refused together with zero, negative and infinite values.
bool isPositiveFinite(double v) { return v > 0 && std::isfinite(v); }

constexpr size_t kPolynomialFloats = 16;

// Row-major single-precision 3x3 work matrices; the fields keep columns.
struct M3 {
  float m[9];
};

M3 Mul(const M3& a, const M3& b) {
  M3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[3 * i + j] = a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
  return r;
}

// The homography fields store columns while Mul and Apply expect rows, so a field has to pass
// through here before any product and through ToColumns afterwards. Copying the nine floats
// straight across would transpose the matrix.
M3 FromColumns(const Float3x3& a) {
  M3 r;
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) r.m[3 * row + c] = a.columns[c][row];
  return r;
}

Float3x3 ToColumns(const M3& a) {
  Float3x3 out;
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) out.columns[c][row] = a.m[3 * row + c];
  return out;
}

M3 CameraMatrix(float f, float cx, float cy) { return {{f, 0, cx, 0, f, cy, 0, 0, 1}}; }
// Closed-form inverse of CameraMatrix for a non-zero f: it maps u to (u - cx) / f. With f = 3000
// and cx = 2000, u = 3500 becomes 0.5.
M3 InverseCameraMatrix(float f, float cx, float cy) { return {{1.0f / f, 0, -cx / f, 0, 1.0f / f, -cy / f, 0, 0, 1}}; }

// H p for a homogeneous point (x, y, 1).
void Apply(const M3& h, float x, float y, float out[3]) {
  // The third component is left undivided so that callers can check its sign before they divide by
  // it.
  for (int r = 0; r < 3; ++r) out[r] = h.m[3 * r] * x + h.m[3 * r + 1] * y + h.m[3 * r + 2];
}

}  // namespace

// Succeeds only when the byte count matches exactly, for example 48 bytes for 12 floats, and
// leaves out untouched otherwise. The memcpy puts no alignment demand on the source bytes.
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
  // The old core is destroyed only once the new one exists, so a failed allocation leaves the
  // previous core in place and usable.
  AdaptiveCorrectionDestroy(adc_);
  adc_ = created;
  return kTavStatus_OK;
}

void Calibration::releaseResources() {
  AdaptiveCorrectionDestroy(adc_);
  // Clearing the pointer keeps the destructor from destroying the same core again after an
  // explicit release.
  adc_ = nullptr;
}

// Collects the static parameters of each port in a local dictionary and stores them, with the
// config, only at the end. A refusal therefore leaves the earlier parameters in force, while a
// success replaces the whole table, including ports that the new options no longer name. Values
// that are absent are simply left out here; the methods that need them report the failure.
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

// Reads both cameras' per-frame values into the member arrays that computeInitialCalibration and
// the distortion models use. Focal length, optical centre and raw sensor size are required and
// refuse the input when absent; the distortion factor and distortion centre fall back to zero.
int32_t Calibration::extractParametersFromReferenceMetadata(const velmo::Value& referenceMetadata,
                                                            const velmo::Value& auxiliaryMetadata,
                                                            bool useReferenceFrame) {
  if (!referenceMetadata.isDictionary()) return REFUSE("referenceMetadata is nil.", kMetadataMethod);
  if (!auxiliaryMetadata.isDictionary()) return REFUSE("auxiliaryMetadata is nil.", kMetadataMethod);

  const velmo::Value* outer[2] = {&referenceMetadata, &auxiliaryMetadata};
  for (int i = 0; i < 2; ++i) {
    // The port type comes from the outer dictionary even when the nested reference-frame metadata
    // supplies the other values. Without one, staticParameters finds nothing for that camera.
    const std::string* portType = (*outer[i])[media::kTavCaptureStreamMetadata_PortType].string();
    portTypeName_[i] = portType ? std::optional<std::string>(*portType) : std::nullopt;
    metadata_[i] = *outer[i];
    if (useReferenceFrame) {
      const velmo::Value& nested = (*outer[i])[media::kTavCaptureStreamMetadata_ReferenceFrameMetadata];
      // When the nested dictionary is absent, the outer metadata chosen above stays in use.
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
    // Zero is accepted here, but _computeAdcDistortionModels later rejects it if the dynamic
    // polynomial has a non-zero coefficient among those it checks.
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
  // Types other than 0 (reference) and 1 (auxiliary) are ignored, which also keeps the array index
  // in range.
  if (type == 0 || type == 1) pixelBufferDimensions_[type] = dimensions;
}

// Gives a null value for an unknown or absent port type, so callers can index the result at once
// and meet the failure where they read the number or data. A found entry is returned by reference
// into the table and does not outlive the next successful extractParametersFromOptions.
const velmo::Value& Calibration::staticParameters(const std::optional<std::string>& portType) const {
  if (!portType) return velmo::nullValue();
  auto it = staticParametersByPortType_.find(*portType);
  return it == staticParametersByPortType_.end() ? velmo::nullValue() : it->second;
}

// Builds the uncorrected pair model: extrinsic, principal points in buffer pixels and focal
// lengths in pixels. It needs the options, the metadata and the buffer dimensions to be set
// beforehand, and stops at the first value it cannot use.
int32_t Calibration::computeInitialCalibration() {
  const velmo::Value& view = staticParameters(portTypeName_[1])[kStaticParameterAuxiliaryToReference];
  const velmo::Value::Bytes* viewBytes = view.data();
  if (!viewBytes || viewBytes->empty()) return REFUSE("a_3x4 is NULL", kInitialCalibrationMethod);
  float a_3x4[3][4];
  if (!CopyFloatsOfData(view, &a_3x4[0][0], kViewMatrixFloats))
    return REFUSE("a_3x4 is not 12 floats", kInitialCalibrationMethod);

  // The wide camera's entry holds the telephoto camera's matrix, so with telephoto as reference
  // and wide as auxiliary the stored transform runs the opposite way and must be inverted.
  const bool invert = portTypeName_[0] == media::kTavCapturePortType_BackFacingTelephotoCamera &&
                      portTypeName_[1] == media::kTavCapturePortType_BackFacingCamera;
  ExtrinsicFloat3x4ToDouble(a_3x4, initialCalibration_.extrinRotRefefenceToAuxiliary, invert);

  for (int i = 0; i < 2; ++i) {
    const TavDimensions& buffer = pixelBufferDimensions_[i];
    // Keeps the offset from the sensor's centre and applies it to the buffer's centre, without any
    // scaling. For a raw width of 4032, a buffer width of 2016 and a centre at 2020: 2020 - 2015.5
    // + 1007.5 = 1012, still 4.5 pixels right of the middle. The -1 terms place the centre between
    // the first and last pixel indices.
    initialCalibration_.opticalCenterX[i] =
        opticalCenter_[i].x - (rawSensorSize_[i][0] - 1.0) / 2.0 + (double(buffer.width) - 1.0) / 2.0;
    initialCalibration_.opticalCenterY[i] =
        opticalCenter_[i].y - (rawSensorSize_[i][1] - 1.0) / 2.0 + (double(buffer.height) - 1.0) / 2.0;

    // A missing or zero pixel size would give an infinite focal length.
    float p = 0;
    if (!media::TavNumberGetFloat32(staticParameters(portTypeName_[i])[kStaticParameterPixelSizeMicrometers], &p) ||
        !isPositiveFinite(p))
      return REFUSE("pixelSizeMicrometers is missing or not a positive number.", kInitialCalibrationMethod);
    // Both values must be in the same unit for the quotient to be pixels: 4000 over 1.25 gives
    // 3200. A tiny pixel size can still overflow the float, hence the check that follows.
    const float focalPix = focalLength_[i] / p;
    if (!std::isfinite(focalPix)) return REFUSE("focal length in pixels is not finite.", kInitialCalibrationMethod);
    initialCalibration_.focalLengthPix[i] = double(focalPix);

    // Must follow the centre computation above, since the lens shift is added to those values.
    // Frames without this metadata keep the unshifted centre.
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
    // Set again so that the result does not depend on what a failed call left in s.
    s = 1.0f;
  }
  media::TavMotionSpherePosition position{0.0f, 0.0f};
  const int32_t status = media::TavMotionComputeAverageSpherePosition(m, &position, media::TavTimeGetSeconds(time));
  // Unlike the scaling factor, the lens position has no default: its status goes straight back to
  // the caller and ends the initial calibration.
  if (status != 0) return status;

  // The position is in micrometres: k turns it into buffer pixels.
  const float k = s / pixelSizeMicrometers;
  // With s = 1 and a pixel size of 2 micrometres, k is 0.5, so a lens position of 10 micrometres
  // moves the centre by 5 pixels.
  initialCalibration_.opticalCenterX[i] += double(k * position.x);
  initialCalibration_.opticalCenterY[i] += double(k * position.y);
  return kTavStatus_OK;
}

// Ratio of the initial focal lengths in pixels, for example 6000 / 3000 = 2. It is meaningful only
// after computeInitialCalibration; an auxiliary focal length of zero yields 0 instead of a
// division by zero.
float Calibration::referenceMagnification() const {
  if (initialCalibration_.focalLengthPix[1] == 0.0) {
    CALIBRATION_LOG("focalLengthPix of Auxiliary is 0, it should not happen", kMagnificationMethod);
    return 0.0f;
  }
  return float(initialCalibration_.focalLengthPix[0] / initialCalibration_.focalLengthPix[1]);
}

void Calibration::setKeypointsForReference(const double* reference, const double* auxiliary, uint32_t keypointCount) {
  // Without both arrays there are no pairs; the run then refuses the count.
  const bool present = reference && auxiliary;
  keypointsCount_ = present ? keypointCount : 0;
  // Each keypoint is an (x, y) pair, so every array must hold twice keypointCount doubles. The
  // values are copied, and the caller's arrays are not needed after this call.
  const size_t n = size_t(keypointsCount_) * 2;
  adaptiveCorrectionKeypointsDistorted_[0].assign(present ? reference : nullptr, present ? reference + n : nullptr);
  adaptiveCorrectionKeypointsDistorted_[1].assign(present ? auxiliary : nullptr, present ? auxiliary + n : nullptr);
}

// Returns 0 when the second pass was optimised, 1 when the core reports that it did not run, 2
// when it ran without optimising the second pass, 3 when the run itself failed, and a negative
// status when the models or the config cannot be set up. It needs computeInitialCalibration and an
// allocated core first.
int32_t Calibration::computeCalibration() {
  // Cleared up front so that an early return cannot leave the previous run's model in the fields.
  correctedCalibration_ = CalModel{};
  distModels_[0] = distModels_[1] = DistortionModel{};
  undistModels_[0] = undistModels_[1] = DistortionModel{};

  // Without models (or, below, without a core) there is no corrected
  // calibration: a failure, never a success with an unusable result.
  if (!_computeAdcDistortionModels()) return kTavBaseObjectError_ParamErr;
  // The run receives this model through a pointer, so it has to hold the initial calibration
  // before the call.
  correctedCalibration_ = initialCalibration_;
  if (AdaptiveCorrectionSetConfig(adc_, &adaptiveCorrectionConfig_) != kTavStatus_OK)
    return kTavBaseObjectError_AllocationFailed;

  const int32_t status = AdaptiveCorrectionRun(
      adc_, adaptiveCorrectionKeypointsDistorted_[0].data(), adaptiveCorrectionKeypointsDistorted_[1].data(),
      int32_t(std::min<uint32_t>(keypointsCount_, uint32_t(std::numeric_limits<int32_t>::max()))), &undistModels_[0],
      &undistModels_[1], &correctedCalibration_);
  if (status != kTavStatus_OK) return 3;

  for (int i = 0; i < 2; ++i) {
    // The distortion models take their pixel size and focal length from the undistortion models
    // after the run, so each camera's two directions share them. Centres and polynomials are not
    // copied.
    distModels_[i].pixelSizeMM = undistModels_[i].pixelSizeMM;
    distModels_[i].focalLengthPix = undistModels_[i].focalLengthPix;
  }
  const AdaptiveCorrectionResults results = AdaptiveCorrectionGetResults(adc_);
  if (!results.ran) return 1;
  if (!results.secondPass.optimised) return 2;
  return kTavStatus_OK;
}

// Prepares two radial models per camera, one to undistort and one to distort, that share centre,
// pixel size and focal length but have different polynomials. It returns false when a polynomial
// is missing or has the wrong length, or when the dynamic part cannot be scaled.
bool Calibration::_computeAdcDistortionModels() {
  for (int i = 0; i < 2; ++i) {
    const TavDimensions& buffer = pixelBufferDimensions_[i];
    const media::TavPoint d = distortionOpticalCenter_[i];
    const double rw = rawSensorSize_[i][0], rh = rawSensorSize_[i][1];
    DistortionModel& dist = distModels_[i];
    // A zero in either component counts as no distortion centre, and the principal point of the
    // initial calibration stands in for it.
    if (d.x != 0 && d.y != 0 && rw > 0 && rh > 0) {
      dist.opticalCenterX = d.x - (rw - 1.0) / 2.0 + (double(buffer.width) - 1.0) / 2.0;
      dist.opticalCenterY = d.y - (rh - 1.0) / 2.0 + (double(buffer.height) - 1.0) / 2.0;
    } else {
      dist.opticalCenterX = initialCalibration_.opticalCenterX[i];
      dist.opticalCenterY = initialCalibration_.opticalCenterY[i];
    }

    const velmo::Value& parameters = staticParameters(portTypeName_[i]);
    float p = 0;
    if (!media::TavNumberGetFloat32(parameters[kStaticParameterPixelSizeMicrometers], &p)) p = 0;
    const float pixelSizeMM = p / 1000.0f;
    dist.pixelSizeMM = double(pixelSizeMM);
    // Expresses the factor in pixels: a pixel size of 1.25 micrometres is 0.00125 mm, so a factor
    // of 4 gives 3200. Multiplying by pixelSizeMM gives the factor back.
    dist.focalLengthPix = double(ddf_[i] / pixelSizeMM);
    // dist refers to distModels_[i], so this copies the shared values to the undistortion model
    // before each model gets its own polynomials.
    undistModels_[i] = dist;

    const velmo::Value& gdc = parameters[kStaticParameterGDCCoefficients];
    const velmo::Value& base = gdc[media::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial];
    const velmo::Value& dynamic = gdc[media::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial];
    float baseFloats[kPolynomialFloats], dynamicFloats[kPolynomialFloats];
    // A polynomial of any other length is as unusable as a missing one.
    if (!CopyFloatsOfData(base, baseFloats, kPolynomialFloats) ||
        !CopyFloatsOfData(dynamic, dynamicFloats, kPolynomialFloats))
      return false;
    bool dynamicInUse = false;
    // One data block serves both directions: the first kDistortionPolyOrder coefficients go to the
    // undistortion model and the next kDistortionPolyOrder to the distortion model.
    for (int k = 0; k < kDistortionPolyOrder; ++k) {
      undistModels_[i].polyBase[k] = double(baseFloats[k]);
      undistModels_[i].polyDynamic[k] = double(dynamicFloats[k]);
      dist.polyBase[k] = double(baseFloats[kDistortionPolyOrder + k]);
      dist.polyDynamic[k] = double(dynamicFloats[kDistortionPolyOrder + k]);
      if (dynamicFloats[k] != 0.0f) dynamicInUse = true;
    }
    // The focal length derived from the factor weights the dynamic polynomial, so non-zero dynamic
    // coefficients need a positive factor. The negated comparison also rejects NaN.
    if (dynamicInUse && !(ddf_[i] > 0.0f)) return false;
  }
  return true;
}

// Works in four steps on the same three matrices: rectify, level and fit to the buffer, mirror by
// the baseline's direction, then pad the auxiliary map. It needs the result of computeCalibration.
// limits[0] is the near distance and limits[1] the mid distance, both used by the padding step.
int32_t Calibration::computeStereoRectificationHomographies(const float limits[2]) {
  limitDistances_mm_[0] = limits[0];
  limitDistances_mm_[1] = limits[1];
  // ComputeStereoRectification writes nothing when it fails, so without this the matrices of an
  // earlier call would remain.
  rectReferenceToReference_ = Float3x3{};
  rectReferenceToAuxiliary_ = Float3x3{};
  referenceToRectReference_ = Float3x3{};

  int32_t status = ComputeStereoRectification(&correctedCalibration_, &rectReferenceToReference_,
                                              &rectReferenceToAuxiliary_, &referenceToRectReference_);
  if (status != kTavStatus_OK) return status;
  status = _computeCenteredRectificationHomographies();
  if (status != kTavStatus_OK) return status;

  const float ox0 = orientationVector_[0], oy0 = orientationVector_[1];
  // The negated comparison refuses a NaN direction as well as a zero one.
  if (!(std::sqrt(ox0 * ox0 + oy0 * oy0) > 0.0f)) return kTavBaseObjectError_ParamErr;
  const float tx = float(initialCalibration_.extrinRotRefefenceToAuxiliary[3]);
  const float ty = float(initialCalibration_.extrinRotRefefenceToAuxiliary[7]);
  if (!(std::sqrt(tx * tx + ty * ty) > 0.0f)) return kTavBaseObjectError_ParamErr;

  // A zero of either sign counts as positive, as in the rectification itself,
  // so a baseline exactly along one axis flips alike however its zero arose.
  const float sx = tx < 0.0f ? 1.0f : -1.0f;
  const float sy = ty < 0.0f ? 1.0f : -1.0f;
  const TavDimensions& buffer = pixelBufferDimensions_[0];
  const float W = float(buffer.width), H = float(buffer.height);
  // Mirrors each axis whose translation component is zero or positive. For W = 4000 the x mirror
  // sends pixel 0 to 3999 and 3999 to 0; the W - 1 offset keeps the image within its own indices.
  const M3 F = {{sx, 0, sx < 0 ? W - 1.0f : 0.0f, 0, sy, sy < 0 ? H - 1.0f : 0.0f, 0, 0, 1}};

  orientationVector_[0] = std::fabs(ox0);
  orientationVector_[1] = std::fabs(oy0);
  // F is its own inverse. It goes on the left of the map into the rectified frame and on the right
  // of the maps out of it, so the first two matrices remain inverses of each other.
  referenceToRectReference_ = ToColumns(Mul(F, FromColumns(referenceToRectReference_)));
  rectReferenceToReference_ = ToColumns(Mul(FromColumns(rectReferenceToReference_), F));
  rectReferenceToAuxiliary_ = ToColumns(Mul(FromColumns(rectReferenceToAuxiliary_), F));
  return _computePaddedAuxiliaryRectificationHomography();
}

// First rolls the rectified frame to the measured direction, then scales and shifts it according
// to the extent of the undistorted reference frame. Each change multiplies the map into the
// rectified frame from the left and, inverted, the two maps out of it from the right.
int32_t Calibration::_computeCenteredRectificationHomographies() {
  const TavDimensions& buffer = pixelBufferDimensions_[0];
  const double Wd = double(buffer.width), Hd = double(buffer.height);
  const double ocx = undistModels_[0].opticalCenterX, ocy = undistModels_[0].opticalCenterY;
  // The four corners come first, in the order top left, top right, bottom left, bottom right,
  // which the roll step relies on. The other four lie on the edges in line with the distortion
  // centre, where a curved outline can reach beyond the corners.
  double probes[16] = {0, 0, Wd, 0, 0, Hd, Wd, Hd, ocx, 0, ocx, Hd, 0, ocy, Wd, ocy};
  const DistortionModel model = undistModels_[0];
  UndistortKeypoints(probes, 8, &model, probes);

  // Roll: the direction of the line through the midpoints of the left and
  // right edges, seen through rectified-to-reference.
  M3 rectToRef = FromColumns(rectReferenceToReference_);
  float mapped[4][2];
  for (int i = 0; i < 4; ++i) {
    float q[3];
    Apply(rectToRef, float(probes[2 * i]), float(probes[2 * i + 1]), q);
    // A third component of zero or less puts the point at or beyond the horizon, where the
    // division would give an infinite or mirrored position. NaN is refused too.
    if (!(q[2] > 0.0f)) return kTavBaseObjectError_ParamErr;
    mapped[i][0] = q[0] / q[2];
    mapped[i][1] = q[1] / q[2];
  }
  const float lx = (mapped[0][0] + mapped[2][0]) / 2.0f, ly = (mapped[0][1] + mapped[2][1]) / 2.0f;
  const float rx = (mapped[1][0] + mapped[3][0]) / 2.0f, ry = (mapped[1][1] + mapped[3][1]) / 2.0f;
  const float length = std::sqrt((rx - lx) * (rx - lx) + (ry - ly) * (ry - ly));
  // Unit direction, used as cosine and sine of the roll: a difference of (4000, 40) gives about
  // (0.99995, 0.01).
  const float ux = (rx - lx) / length, uy = (ry - ly) / length;
  orientationVector_[0] = ux;
  orientationVector_[1] = uy;

  const float f = float(correctedCalibration_.focalLengthPix[0]);
  const float cx = float(correctedCalibration_.opticalCenterX[0]);
  const float cy = float(correctedCalibration_.opticalCenterY[0]);
  const M3 K = CameraMatrix(f, cx, cy), Kinv = InverseCameraMatrix(f, cx, cy);
  const M3 rot = {{ux, -uy, 0, uy, ux, 0, 0, 0, 1}};
  const M3 rotT = {{ux, uy, 0, -uy, ux, 0, 0, 0, 1}};
  // Going through K and its inverse makes the rotation turn about the principal point rather than
  // pixel (0, 0). The transpose of a rotation is its inverse, so Ginv undoes G.
  const M3 G = Mul(K, Mul(rot, Kinv)), Ginv = Mul(K, Mul(rotT, Kinv));
  M3 refToRect = Mul(G, FromColumns(referenceToRectReference_));
  rectToRef = Mul(rectToRef, Ginv);
  M3 rectToAux = Mul(FromColumns(rectReferenceToAuxiliary_), Ginv);
  referenceToRectReference_ = ToColumns(refToRect);
  rectReferenceToReference_ = ToColumns(rectToRef);
  rectReferenceToAuxiliary_ = ToColumns(rectToAux);

  // Extent of the rectified reference frame; min and max skip a NaN.
  float minX = std::numeric_limits<float>::max(), minY = minX;
  // The most negative float is -max(); numeric_limits<float>::min() is the smallest positive
  // normal value and would hide negative coordinates.
  float maxX = -std::numeric_limits<float>::max(), maxY = maxX;
  for (int i = 0; i < 8; ++i) {
    float q[3];
    Apply(refToRect, float(probes[2 * i]), float(probes[2 * i + 1]), q);
    if (!(q[2] > 0.0f)) return kTavBaseObjectError_ParamErr;
    const float x = q[0] / q[2], y = q[1] / q[2];
    minX = std::fmin(minX, x);
    maxX = std::fmax(maxX, x);
    minY = std::fmin(minY, y);
    maxY = std::fmax(maxY, y);
  }

  const float W = float(buffer.width), H = float(buffer.height);
  // Distance from the middle of the extent to the middle of the buffer: an extent from -100 to
  // 4300 with W = 4000 has its middle at 2100, so shiftX is -100.
  const float shiftX = W / 2.0f - (minX + maxX) / 2.0f;
  const float shiftY = H / 2.0f - (minY + maxY) / 2.0f;
  const float scaleX = W / (maxX - minX), scaleY = H / (maxY - minY);
  // One scale for both axes keeps the aspect ratio, and the smaller one makes neither side of the
  // extent longer than the buffer. Extents of 4200 by 3300 in a 4000 by 3000 buffer give 0.952 and
  // 0.909, so 0.909 is used.
  const float s = scaleX < scaleY ? scaleX : scaleY;
  const float f2 = s * f, cx2 = cx + shiftX, cy2 = cy + shiftY;
  const M3 K2 = CameraMatrix(f2, cx2, cy2), K2inv = InverseCameraMatrix(f2, cx2, cy2);
  // K2 times Kinv maps x to s * (x - cx) + cx2, so the scaling acts about the principal point. The
  // two maps below take the inverse, K times K2inv, on their right.
  referenceToRectReference_ = ToColumns(Mul(K2, Mul(Kinv, refToRect)));
  rectReferenceToReference_ = ToColumns(Mul(rectToRef, Mul(K, K2inv)));
  rectReferenceToAuxiliary_ = ToColumns(Mul(rectToAux, Mul(K, K2inv)));
  return kTavStatus_OK;
}

// Widens the auxiliary map by the disparity expected at the near limit. It runs last because it
// uses the final orientation vector and the already mirrored matrix.
int32_t Calibration::_computePaddedAuxiliaryRectificationHomography() {
  const double* e = correctedCalibration_.extrinRotRefefenceToAuxiliary;
  const float t0 = float(e[3]), t1 = float(e[7]), t2 = float(e[11]);
  const float B = std::sqrt(t0 * t0 + t1 * t1 + t2 * t2);
  const float fB = B * float(correctedCalibration_.focalLengthPix[0]);
  // Disparity is baseline times focal length over distance, and is in pixels only if the baseline
  // has the same unit as the limits. A baseline of 10, a focal length of 3000 and a limit of 500
  // give 30000 / 500 = 60 pixels.
  const float dNear = fB / limitDistances_mm_[0];
  const float dMid = fB / limitDistances_mm_[1];
  const TavDimensions& buffer = pixelBufferDimensions_[0];
  const float W = float(buffer.width), H = float(buffer.height);
  // The disparity is split over the axes by the baseline's direction in the image. With a
  // horizontal direction, 60 pixels and W = 4000, px is 4060 / 4000 = 1.015 and py stays 1.
  const float px = (std::fabs(orientationVector_[0]) * dNear + W) / W;
  const float py = (std::fabs(orientationVector_[1]) * dNear + H) / H;
  // Inverse of the padding scale applied to the auxiliary map on the next line; the two must
  // change together for consumers to undo the padding.
  auxiliaryPaddingHInv_ = ToColumns(M3{{1.0f / px, 0, 0, 0, 1.0f / py, 0, 0, 0, 1}});
  rectReferenceToAuxiliary_ = ToColumns(Mul(FromColumns(rectReferenceToAuxiliary_), M3{{px, 0, 0, 0, py, 0, 0, 0, 1}}));
  nearLimitDisparity_ = dNear;
  midLimitDisparity_ = dMid;
  return kTavStatus_OK;
}

}  // namespace velmo::vintrel
