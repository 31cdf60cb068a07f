/*
 * Calibrates a camera pair from one reference and one auxiliary frame. process checks the frames
 * and their metadata, picks the tuning for the two ports, computes a first calibration, makes
 * half-size images, matches keypoints between them and gives the matched pairs to the solver,
 * whose corrected model fills the metadata object. An init method, setOptions and a successful
 * allocateResources must come first, as process relies on the sizes and buffers they leave and
 * accepts only frames of the configured size. releaseResources drops buffers and result together
 * and also cleans up after a failed allocation.
 */
#include "CalibrationBundle/V1/TavCalibration.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "ui/Bundle.h"
#include "media/CaptureConstants.h"
#include "media/CaptureHost.h"
#include "media/MediaError.h"
#include "media/MediaTrace.h"
#include "media/MediaValues.h"

namespace velmo::vintrel {

VELMO_RT_DEFINE_CLASS(TavCalibration, "TavCalibration", velmo::rt::Object)
VELMO_RT_DEFINE_CLASS(TavCalibrationMetadataObject, "TavCalibrationMetadata", velmo::rt::Object)

namespace {

// Runs during static initialisation: it first adds the description method to the metadata class
// and then registers this class as an image buffer processor. The constant exists for that side
// effect and is not read.
[[maybe_unused]] const bool kProcessorRegistered = [] {
  velmo::rt::addMethod(TavCalibrationMetadataObject::classObject(), media::kSelDescription,
                       {velmo::rt::type::Object, {}}, [](const velmo::rt::Id& self, const velmo::rt::Args&) {
                         // An object of another class or one without metadata yields an empty
                         // value instead of a crash.
                         auto box = std::dynamic_pointer_cast<TavCalibrationMetadataObject>(self);
                         return box && box->metadata() ? velmo::rt::Any(box->metadata()->description())
                                                       : velmo::rt::Any();
                       });
  return media::registerImageBufferProcessor<TavCalibration>();
}();

constexpr const char* kTraceKey = "tavcalibration_trace";
constexpr const char* kPrewarmMethod = "-[TavCalibration prewarmWithTuningParameters:]";
constexpr const char* kOptionsMethod = "-[TavCalibration setOptions:]";
constexpr const char* kProcessMethod = "-[TavCalibration process]";

constexpr media::OSType kBGRA = media::kPixelFormat_32BGRA;
constexpr media::OSType kL008 = media::kPixelFormat_OneComponent8;
constexpr media::OSType k420f = media::kPixelFormat_420YpCbCr8BiPlanarFullRange;

// The largest input the toolbox takes at half size, per axis.
constexpr uint64_t kMaxInputSize = 2 * 65536;
// Bounds the keypoint arrays: at most 32 * 32 = 1024 cells, two coordinates each.
constexpr uint32_t kMinGrid = 2, kMaxGrid = 32;
// Together with the input limit this keeps the padded size small enough for uint32_t: 65536 * 16
// is 1048576.
constexpr float kMaxPaddingFactor = 16.0f;

constexpr uint32_t kTraceCalibrationStart = 0x31010269;
constexpr uint32_t kTraceCalibrationEnd = 0x3101026a;

}  // namespace

// Reads the member _traceLevel, so it works only inside member functions. The arguments are
// evaluated only at level 4 or above, so an expensive one such as options.description() costs
// nothing otherwise.
#define TAVCAL_LOG(method, fmt, ...)                                                                            \
  do {                                                                                                          \
    if (_traceLevel >= 4) ::media::TavLogEmit("<<<< TavCalibration (V1) >>>> %s: " fmt, method, ##__VA_ARGS__); \
  } while (0)

// Goes through releaseResources because queued GPU work may still use the buffers.
TavCalibration::~TavCalibration() { releaseResources(); }

// Builds the context from the bundle this class lives in, then the downscaler and the toolbox on
// that same context. Both are made before the context is moved into initWithComponents.
bool TavCalibration::initWithCommandQueue(std::shared_ptr<kovrel::CommandQueue> commandQueue) {
  auto bundle = velmo::ui::Bundle::bundleForClass(classObject());
  if (!bundle) return false;
  auto context =
      media::TavKovrelContext::initWithbundleAndOptionalCommandQueue(bundle->bundlePath(), std::move(commandQueue));
  if (!context) return false;
  auto downscaler = MakeTavCalibrationDownscaler(context);
  auto toolbox = RegToolboxGPU::initWithKovrelContext(context);
  return initWithComponents(std::move(context), std::move(downscaler), std::move(toolbox));
}

// Takes ready-made parts, which allows substitutes for the GPU ones. It stores them before it
// checks them, so after a false return the object holds whatever was given; no buffers are
// allocated yet.
bool TavCalibration::initWithComponents(std::shared_ptr<media::TavKovrelContext> context,
                                        std::shared_ptr<TavCalibrationDownscaler> downscaler,
                                        std::shared_ptr<RegToolboxGPU> toolbox) {
  // Read once here, so a changed preference takes effect only for an object initialised later.
  _traceLevel = media::TavPreferenceGetInt32WithDefault(kTraceKey, kTavrinPreferenceDomain, 0);
  _kovrelContext = std::move(context);
  _downscaler = std::move(downscaler);
  _keypointDetRtb = std::move(toolbox);
  _tuningParameters.clear();
  _calibration = std::make_unique<Calibration>();
  return _kovrelContext && _downscaler && _keypointDetRtb;
}

// Allocates for an assumed frame size ahead of the first capture, so that a later allocation with
// the same sizes can keep the pixel buffers.
int32_t TavCalibration::prewarmWithTuningParameters(const velmo::Value& tuningParameters) {
  if (tuningParameters.isNull())
    return TAV_SIGNAL_ERROR(kTavBaseObjectError_ParamErr, "tuningParameters is nil.", kPrewarmMethod);
  // Replaces all earlier options by a dictionary holding the tuning alone. Without camera
  // information, a tuning that lacks the kTuningSectionADC section leaves no usable parameters, so
  // the full options must be set again before process.
  setOptions(
      velmo::Value::Dictionary{{media::kTavCaptureSampleBufferProcessorOption_TuningParameters, tuningParameters}});
  // A 1024 x 1024 input with 32 * 24 = 768 keypoint cells. process rejects frames of any other
  // size until allocateResources is called with the real configuration.
  _calibrationConfig = {1024, 1024, 1.2f, 32, 24};
  return prepareToProcess(0) == 0 ? kTavStatus_OK : kTavBaseObjectError_AllocationFailed;
}

// Rebuilds the tuning map from scratch in one of three ways: one set for all ports, an empty map
// when a dictionary is missing, or one set per named port configuration. Nothing is reported to
// the caller; a tuning that could not be read shows up later as process returning 4.
void TavCalibration::setOptions(const velmo::Value& options) {
  _options = options;
  const velmo::Value& tuning = options[media::kTavCaptureSampleBufferProcessorOption_TuningParameters];
  const velmo::Value& cameras = options[media::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType];
  // A tuning with this section describes a single set, kept under the key "config", which
  // selectTuningParametersForCapture then returns for whatever ports the frames come from.
  if (!tuning[kTuningSectionADC].isNull()) {
    _tuningParameters.clear();
    if (auto p = CalibrationTuningParameters::initWithTuningDictionary(tuning, cameras))
      _tuningParameters["config"] = p;
  } else if (!tuning.isDictionary() || !cameras.isDictionary()) {
    _tuningParameters.clear();
    TAVCAL_LOG(kOptionsMethod, "vintrel: Did not get tuning parameters in options.");
  } else {
    _tuningParameters.clear();
    // Kept beyond this call, because the match of port names to a Config name happens only when
    // frames arrive.
    _portsToConfig = tuning["portsToConfig"];
    if (const velmo::Value::Array* entries = _portsToConfig.array()) {
      for (const velmo::Value& entry : *entries) {
        int32_t version = 0;
        // Entries without a readable version, or with one other than 4, are skipped and get no
        // parameters.
        if (!media::TavNumberGetInt32(entry["DisparityVersion"], &version) || version != 4) continue;
        const std::string* name = entry["Config"].string();
        if (!name) continue;
        TAVCAL_LOG(kOptionsMethod, "Retrieving parameters for config %s", name->c_str());
        // The base is read anew for each entry, so that the values one configuration overrides do
        // not leak into the next.
        auto p = CalibrationTuningParameters::initWithTuningDictionary(tuning["BaseConfiguration"], cameras);
        if (!p) {
          // Two entries may share a Config name; a failure must not leave the set stored by the
          // earlier one.
          _tuningParameters.erase(*name);
          continue;
        }
        (void)p->updateTuningParametersWith(tuning[*name]);
        _tuningParameters[*name] = p;
        TAVCAL_LOG(kOptionsMethod, "Updated tuning parameters for %s", name->c_str());
      }
    }
  }
  TAVCAL_LOG(kOptionsMethod, "vintrel: Tuning parameters after intialization is %p.",
             static_cast<const void*>(&_tuningParameters));
  TAVCAL_LOG(kOptionsMethod, "vintrel set with options %s", options.description().c_str());
}

// Finds the tuning for the current pair of ports and returns null when there is none. It reads the
// metadata members, so _extractAndRunSanityChecks has to run before it.
CalibrationTuningParametersRef TavCalibration::selectTuningParametersForCapture() const {
  // The single-set case, decided without looking at the port names.
  if (_tuningParameters.size() == 1 && _tuningParameters.count("config")) return _tuningParameters.at("config");
  const std::string* reference = _referenceMeta[media::kTavCaptureStreamMetadata_PortType].string();
  const std::string* auxiliary = _auxiliaryMeta[media::kTavCaptureStreamMetadata_PortType].string();
  const velmo::Value::Array* entries = _portsToConfig.array();
  if (!entries || !reference || !auxiliary) return nullptr;
  for (const velmo::Value& entry : *entries) {
    const std::string* r = entry["Reference"].string();
    const std::string* a = entry["Auxiliary"].string();
    // Both names must match in their roles: an entry for reference A and auxiliary B does not
    // serve a capture with A and B swapped.
    if (!r || !a || *r != *reference || *a != *auxiliary) continue;
    const std::string* name = entry["Config"].string();
    if (!name) return nullptr;
    // The first entry with matching ports decides. If setOptions skipped it, there is no set under
    // its name and the search ends with null.
    auto it = _tuningParameters.find(*name);
    return it == _tuningParameters.end() ? nullptr : it->second;
  }
  return nullptr;
}

// Ignores its argument and allocates for the configuration already stored. The 4 is the same code
// process uses for unusable input or setup.
int32_t TavCalibration::prepareToProcess(uint32_t) { return allocateResources() ? 0 : 4; }

bool TavCalibration::allocateResources(const TavCalibrationConfig* config) {
  // The new configuration is stored before it is checked and stays in place on failure, so a later
  // prepareToProcess tries the same values again.
  if (config) _calibrationConfig = *config;
  return allocateResources();
}

// Every size below is derived from these values, so each is checked first.
bool TavCalibration::validateConfig() const {
  // Sizes must be multiples of 4 so that the half sizes are even and the quarter offsets in
  // convertKeypointPairs are whole: 1024 gives 512 and 256.
  const TavCalibrationConfig& c = _calibrationConfig;
  if (c.inputImageWidth == 0 || c.inputImageHeight == 0 || c.inputImageWidth % 4 != 0 || c.inputImageHeight % 4 != 0 ||
      c.inputImageWidth > kMaxInputSize || c.inputImageHeight > kMaxInputSize)
    return false;
  // The half-size reference fills the top-left of the padded buffer.
  if (!(c.maxPaddingFactor >= 1.0f && c.maxPaddingFactor <= kMaxPaddingFactor)) return false;
  return c.keypointGridWidth >= kMinGrid && c.keypointGridWidth <= kMaxGrid && c.keypointGridHeight >= kMinGrid &&
         c.keypointGridHeight <= kMaxGrid;
}

bool TavCalibration::allocateResources() {
  // Any failure goes through here, so the object ends up with no buffers rather than some of them.
  const auto fail = [this] {
    releaseResources();
    return false;
  };
  // A rejected configuration also drops the buffers of an earlier, successful allocation.
  if (!validateConfig() || !_downscaler || !_keypointDetRtb || !_calibration) return fail();
  _inputImageWidth = uint32_t(_calibrationConfig.inputImageWidth);
  _inputImageHeight = uint32_t(_calibrationConfig.inputImageHeight);
  _scalerOutputWidth = _inputImageWidth / 2;
  _scalerOutputHeight = _inputImageHeight / 2;
  // Scales a half size by the padding factor, rounds to the nearest integer and then up to an even
  // number. With factor 1.2, 512 gives 614.4 and so 614, while 504 gives 604.8, rounds to 605 and
  // becomes 606.
  const auto padded = [this](uint32_t half) {
    uint32_t p = uint32_t(_calibrationConfig.maxPaddingFactor * float(half) + 0.5f);
    return p % 2 ? p + 1 : p;
  };
  _auxiliaryPaddedWidthMax = padded(_scalerOutputWidth);
  _auxiliaryPaddedHeightMax = padded(_scalerOutputHeight);

  _keypointGridWidth = _calibrationConfig.keypointGridWidth;
  _keypointGridHeight = _calibrationConfig.keypointGridHeight;
  // Cannot overflow, as validateConfig limits both factors to 32.
  const uint32_t cells = _keypointGridWidth * _keypointGridHeight;
  (void)_calibration->allocateResourcesForMaxNumPoints(cells);
  if (_downscaler->AllocateResources() != 0) return fail();

  // One entry per cell, because the toolbox receives a bare pointer to this storage and no vector
  // that could grow.
  _keypointListRtb.assign(cells, RegToolboxKeypointPair{});
  // Two doubles per cell, x then y: 768 cells need 1536 values, enough even if every cell finds a
  // match.
  _adaptiveCorrectionKeypointsReferenceDistorted.assign(size_t(cells) * 2, 0.0);
  _adaptiveCorrectionKeypointsAuxiliaryDistorted.assign(size_t(cells) * 2, 0.0);

  // The toolbox is set up for the half size, the size of the two images _detectKeypoints binds.
  if (_keypointDetRtb->AllocateResources(4, _inputImageWidth / 2, _inputImageHeight / 2, _keypointGridWidth,
                                         _keypointGridHeight, 7, 3, 0.8f) != 0)
    return fail();

  // Keeps a buffer that already has the right size and format, so repeated preparation does not
  // allocate it again.
  const auto ensure = [](media::PixelBufferRef& buffer, uint32_t w, uint32_t h, media::OSType format) {
    if (buffer && buffer->width() == w && buffer->height() == h && buffer->pixelFormat() == format) return true;
    buffer = CreatePixelBuffer(int32_t(w), int32_t(h), format);
    return buffer != nullptr;
  };
  // Only the low-resolution reference has the padded size. The other three have the plain half
  // size, and the luma image has one byte per pixel.
  if (!ensure(_auxiliaryImageLow, _scalerOutputWidth, _scalerOutputHeight, kBGRA) ||
      !ensure(_referenceImageLow, _auxiliaryPaddedWidthMax, _auxiliaryPaddedHeightMax, kBGRA) ||
      !ensure(_referenceImageLowLumaOnly, _scalerOutputWidth, _scalerOutputHeight, kL008) ||
      !ensure(_auxiliaryImageCropped, _scalerOutputWidth, _scalerOutputHeight, kBGRA))
    return fail();
  return true;
}

void TavCalibration::releaseResources() {
  // GPU work still queued may read or write these buffers.
  if (_kovrelContext) _kovrelContext->waitForIdle();
  // The result goes too, so fetch calibrationMetadata before releasing or purging.
  _calibrationMetadata.reset();
  _auxiliaryImageLow.reset();
  _referenceImageLow.reset();
  _referenceImageLowLumaOnly.reset();
  _auxiliaryImageCropped.reset();
  // The downscaler and the toolbox give up their resources but the objects stay, so
  // allocateResources can be called again without a new init.
  if (_downscaler) _downscaler->ReleaseResources();
  if (_keypointDetRtb) _keypointDetRtb->ReleaseResources();
  _adaptiveCorrectionKeypointsReferenceDistorted.clear();
  _adaptiveCorrectionKeypointsAuxiliaryDistorted.clear();
  _keypointListRtb.clear();
}

// Afterwards process returns 4 until resources are allocated again, because its checks find no
// low-resolution images.
int32_t TavCalibration::purgeResources() {
  releaseResources();
  return 0;
}

// Waits for the GPU but keeps buffers and result, unlike purgeResources.
int32_t TavCalibration::finishProcessing() {
  if (_kovrelContext) _kovrelContext->waitForIdle();
  return 0;
}

bool TavCalibration::isImageFullResolution(const media::PixelBufferRef& image) const {
  return image && image->width() == _inputImageWidth && image->height() == _inputImageHeight;
}

bool TavCalibration::isImageScalerOutputResolution(const media::PixelBufferRef& image) const {
  return image && image->width() == _scalerOutputWidth && image->height() == _scalerOutputHeight;
}

// Verifies everything the later steps take for granted and, on the way, stores the metadata and
// full-size images in members that tuning selection and calibration read. A false return can leave
// some of these members already replaced.
bool TavCalibration::_extractAndRunSanityChecks() {
  if (!_referenceSampleBuffer || !_auxiliarySampleBuffer || _options.isNull()) return false;
  const auto metadata = [](const media::SampleBufferRef& b) {
    return b->attachment(media::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary);
  };
  auto reference = metadata(_referenceSampleBuffer);
  if (!reference || !reference->isDictionary()) return false;
  _referenceMeta = *reference;
  auto auxiliary = metadata(_auxiliarySampleBuffer);
  if (!auxiliary || !auxiliary->isDictionary()) return false;
  _auxiliaryMeta = *auxiliary;
  _auxiliaryImageFull = _auxiliarySampleBuffer->imageBuffer();
  _referenceImageFull = _referenceSampleBuffer->imageBuffer();
  if (!_auxiliaryImageFull || !_referenceImageFull) return false;
  if (!isImageFullResolution(_referenceImageFull) || !isImageFullResolution(_auxiliaryImageFull)) return false;
  // Fails when the buffers were released or never allocated, and when they do not fit the current
  // padded and half sizes.
  if (!_referenceImageLow || _referenceImageLow->width() != _auxiliaryPaddedWidthMax ||
      _referenceImageLow->height() != _auxiliaryPaddedHeightMax || !isImageScalerOutputResolution(_auxiliaryImageLow))
    return false;
  // Both frames must be full-range bi-planar 4:2:0; another format is refused here rather than
  // converted.
  return _referenceImageFull->pixelFormat() == k420f && _auxiliaryImageFull->pixelFormat() == k420f &&
         _referenceImageLow->pixelFormat() == kBGRA && _auxiliaryImageLow->pixelFormat() == kBGRA;
}

// Converts the distortion models of one camera into the single-precision parameter block and
// reports a parameter error if a pointer is null, before anything is written.
int32_t FillGDCParameters(const DistortionModel* distortion, const DistortionModel* undistortion, GDCParameters* out,
                          float width, float height) {
  if (!distortion || !undistortion || !out) return kTavBaseObjectError_ParamErr;
  out->centerX = float(distortion->opticalCenterX);
  out->centerY = float(distortion->opticalCenterY);
  out->originalImageWidth = width;
  out->originalImageHeight = height;
  out->pixelSize = float(distortion->pixelSizeMM);
  // Goes with the two matrices below, which are zeroed and not set to an identity.
  out->forceIdentityHomography = true;
  std::memset(out->homography, 0, sizeof(out->homography));
  std::memset(out->inverseHomography, 0, sizeof(out->inverseHomography));
  double u[kDistortionPolyOrder], d[kDistortionPolyOrder];
  DistortionModelEffectiveCoefficients(*undistortion, u);
  DistortionModelEffectiveCoefficients(*distortion, d);
  for (int i = 0; i < kDistortionPolyOrder; ++i) {
    // The coefficients are crossed over on purpose of this struct's layout: the distort polynomial
    // takes those of the undistortion model and the undistort polynomial those of the distortion
    // model. FillCalibrationMetadata relies on this when it names them, so the two places must
    // change together.
    out->distortPolynomCoefficients[i] = float(u[i]);
    out->undistortPolynomCoefficients[i] = float(d[i]);
  }
  return kTavStatus_OK;
}

// Translates the solved model into the published metadata, with the reference camera as the origin
// and the auxiliary camera posed relative to it.
void FillCalibrationMetadata(TavCalibrationMetadata* out, const CalModel& model, const GDCParameters& reference,
                             const GDCParameters& auxiliary) {
  // Three rows of four values, rotation first and translation last: row 1 has its rotation in e[4]
  // to e[6] and its translation in e[7].
  const double* e = model.extrinRotRefefenceToAuxiliary;
  float R[3][3], t[3];
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) R[row][c] = float(e[4 * row + c]);
    t[row] = float(e[4 * row + 3]);
  }
  // M = F R F and u = F t with F = diag(-1, -1, 1): a half turn about the axis.
  const float f[3] = {-1.0f, -1.0f, 1.0f};
  float M[3][3], u[3];
  for (int row = 0; row < 3; ++row) {
    // The sign changes only where exactly one of the two indices is 2: M[0][2] is -R[0][2], while
    // M[0][1] and M[2][2] keep their values.
    for (int c = 0; c < 3; ++c) M[row][c] = f[row] * R[row][c] * f[c];
    u[row] = f[row] * t[row];
  }
  // The length of the translation, so (3, 4, 0) gives 5. The half turn does not alter it, hence t
  // serves as well as u.
  out->setBaseline(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  Float3x4 identity{};
  for (int i = 0; i < 3; ++i) identity.columns[i][i] = 1.0f;
  out->setReferenceExtrinsicMatrix(identity);
  // Index 0 is the reference and 1 the auxiliary camera, as in the calls process makes. One focal
  // length serves both axes, and the optical centre lies in the third column because the matrix is
  // stored by columns.
  const auto intrinsic = [&model](int i) {
    Float3x3 k{};
    k.columns[0][0] = float(model.focalLengthPix[i]);
    k.columns[1][1] = float(model.focalLengthPix[i]);
    k.columns[2][0] = float(model.opticalCenterX[i]);
    k.columns[2][1] = float(model.opticalCenterY[i]);
    k.columns[2][2] = 1.0f;
    return k;
  };
  out->setReferenceIntrinsicMatrix(intrinsic(0));
  out->setAuxiliaryIntrinsicMatrix(intrinsic(1));
  // [M^T | -M^T u], by columns: column c of M^T is row c of M.
  Float3x4 auxiliaryPose{};
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) auxiliaryPose.columns[c][row] = M[c][row];
  // Transposing a rotation inverts it, so this pose is the inverse of [M | u]. With no rotation
  // and t = (10, 0, 0), u is (-10, 0, 0) and the last column becomes (10, 0, 0).
  for (int row = 0; row < 3; ++row)
    auxiliaryPose.columns[3][row] = -(M[0][row] * u[0] + M[1][row] * u[1] + M[2][row] * u[2]);
  out->setAuxiliaryExtrinsicMatrix(auxiliaryPose);

  const auto coefficients = [](const float* c) { return std::vector<float>(c, c + kDistortionPolyOrder); };
  // Undoes the crossing made in FillGDCParameters: the undistort polynomial holds the distortion
  // model's coefficients, so it is the one published as lens distortion, and the other as its
  // inverse.
  out->setReferenceLensDistortionCoefficients(coefficients(reference.undistortPolynomCoefficients));
  out->setReferenceInverseLensDistortionCoefficients(coefficients(reference.distortPolynomCoefficients));
  out->setReferenceLensDistortionOpticalCenter({double(reference.centerX), double(reference.centerY)});
  out->setReferencePixelSizeInMillimeters(reference.pixelSize);
  out->setAuxiliaryLensDistortionCoefficients(coefficients(auxiliary.undistortPolynomCoefficients));
  out->setAuxiliaryInverseLensDistortionCoefficients(coefficients(auxiliary.distortPolynomCoefficients));
  out->setAuxiliaryLensDistortionOpticalCenter({double(auxiliary.centerX), double(auxiliary.centerY)});
  out->setAuxiliaryPixelSizeInMillimeters(auxiliary.pixelSize);
  out->setVersion(1);
}

// Null before the first run and after a release. A run that fails after tuning selection leaves
// metadata that was never filled in, so go by the status of process and not by a non-null result.
velmo::rt::Id TavCalibration::calibrationMetadata() const {
  if (!_calibrationMetadata) return nullptr;
  return std::make_shared<TavCalibrationMetadataObject>(_calibrationMetadata);
}

void TavCalibration::fillShiftMapMetadataWithCalModel(const CalModel* model, const GDCParameters* reference,
                                                      const GDCParameters* auxiliary) {
  if (!model || !reference || !auxiliary || !_calibrationMetadata) return;
  FillCalibrationMetadata(_calibrationMetadata.get(), *model, *reference, *auxiliary);
}

// Makes the images for keypoint matching: the reference at half size, with a luma copy, and a crop
// of the auxiliary that shows about the same part of the scene. Stops at the first step that fails
// and returns its status.
int32_t TavCalibration::_downscaleReference(const media::PixelBufferRef& reference,
                                            const media::PixelBufferRef& auxiliary, float referenceMagnification,
                                            float gainToApplyToReference) {
  if (!_downscaler) return kTavBaseObjectError_ParamErr;
  const int32_t status =
      _downscaler->GenerateImageYUVA(_referenceImageLow, _scalerOutputWidth, _scalerOutputHeight,
                                     _referenceImageLowLumaOnly, reference, gainToApplyToReference, false);
  // From this magnification on, the middle of the auxiliary is taken at full resolution instead of
  // being rescaled, and one call produces both the low image and the crop.
  if (referenceMagnification >= kTavCalibrationCentreCropMagnification) {
    if (status != 0) return status;
    return _downscaler->DownscaleConvertAndCenterCrop(_auxiliaryImageLow, _auxiliaryImageCropped, auxiliary);
  }
  if (status != 0) return status;
  // Here the low image needs a call of its own; no luma output is requested for it.
  const int32_t low = _downscaler->GenerateImageYUVA(_auxiliaryImageLow, 0, 0, nullptr, auxiliary, 1.0f, false);
  if (low != 0) return low;
  // The crop depends on the magnification, and convertKeypointPairs inverts exactly this geometry,
  // so the two must agree.
  return _downscaler->DownscaleAndCrop(referenceMagnification, _auxiliaryImageCropped, auxiliary);
}

// Binds both half-size images as textures, matches them and converts the matches. Any status other
// than 0 becomes a failed detection in process.
int32_t TavCalibration::_detectKeypoints(float referenceMagnification) {
  constexpr uint64_t usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;
  auto reference =
      _kovrelContext->bindPixelBufferToKRV2DTexture(_referenceImageLowLumaOnly, kovrel::PixelFormat::R8Unorm, usage, 0);
  auto auxiliary =
      _kovrelContext->bindPixelBufferToKRV2DTexture(_auxiliaryImageCropped, kovrel::PixelFormat::R8Unorm, usage, 0);
  if (!reference || !auxiliary) return -12782;
  // The reference has to be processed first, since computeTransform is given only the auxiliary
  // image to match against it.
  int32_t status = _keypointDetRtb->ProcessReferenceImage(reference, nullptr, false);
  if (status != 0) return status;
  status = _keypointDetRtb->computeTransform(auxiliary, nullptr, _keypointListRtb.data(), 1, nullptr, nullptr);
  if (status != 0) return status;
  // Reached only after success, so a failure leaves _keypointsCount at the 0 process set.
  convertKeypointPairs(referenceMagnification);
  return 0;
}

// Turns matches from half-size image coordinates into full-size pixel coordinates of each frame
// and packs them without gaps.
void TavCalibration::convertKeypointPairs(float referenceMagnification) {
  float scaleX, scaleY, offsetX, offsetY;
  if (referenceMagnification >= kTavCalibrationCentreCropMagnification) {
    scaleX = scaleY = 1.0f;
    // The crop is the unscaled middle half, so only its corner has to be added: at width 1024, a
    // target x of 100 becomes 256 + 100 = 356.
    offsetX = float(_inputImageWidth / 4);
    offsetY = float(_inputImageHeight / 4);
  } else {
    // The margin cut off on each side, as a fraction of the image. If magnification 1.25 comes
    // here with width 1024, s is 0.1, the offset 102.4 and the scale 1.6, so the crop's middle,
    // 256, maps to 512, the middle of the frame. At magnification 2 the formulas give the same
    // result as the centre crop.
    const float s = (1.0f - 1.0f / referenceMagnification) * 0.5f;
    scaleX = float(_inputImageWidth) / (float(_scalerOutputWidth) * referenceMagnification);
    scaleY = float(_inputImageHeight) / (float(_scalerOutputHeight) * referenceMagnification);
    offsetX = float(_inputImageWidth) * s;
    offsetY = float(_inputImageHeight) * s;
  }
  const size_t cells = std::min(_keypointListRtb.size(), size_t(_keypointGridWidth) * _keypointGridHeight);
  _keypointsCount = 0;
  for (size_t i = 0; i < cells; ++i) {
    const RegToolboxKeypointPair& p = _keypointListRtb[i];
    // Cells without a match are dropped, so a pair's position no longer tells its grid cell:
    // matches in cells 0 and 3 land in values 0-1 and 2-3.
    if (!(p.matchScore > 0)) continue;
    const size_t k = 2 * size_t(_keypointsCount);
    if (k + 1 >= _adaptiveCorrectionKeypointsReferenceDistorted.size()) break;
    // The reference was halved without a crop, so doubling is enough.
    _adaptiveCorrectionKeypointsReferenceDistorted[k] = double(2.0f * p.referenceX);
    _adaptiveCorrectionKeypointsReferenceDistorted[k + 1] = double(2.0f * p.referenceY);
    _adaptiveCorrectionKeypointsAuxiliaryDistorted[k] = double(offsetX + scaleX * p.targetX);
    _adaptiveCorrectionKeypointsAuxiliaryDistorted[k + 1] = double(offsetY + scaleY * p.targetY);
    ++_keypointsCount;
  }
}

// Runs one calibration. Returns 0 on success, 1 when no keypoints were found, 2 or 3 for solver
// results 1 and 2, and 4 for everything else, from unusable input to a failed rectification.
int32_t TavCalibration::process() {
  if (!_extractAndRunSanityChecks()) return 4;
  // Chosen before the old result is replaced, so a run rejected up to this point leaves the
  // previous metadata in place.
  const CalibrationTuningParametersRef tuning = selectTuningParametersForCapture();
  if (!tuning) return 4;
  // This run's result replaces the previous one; it stays empty unless the run succeeds.
  _calibrationMetadata = std::make_shared<TavCalibrationMetadata>();
  const media::PixelBufferRef auxiliary = _auxiliarySampleBuffer->imageBuffer();
  const media::PixelBufferRef reference = _referenceSampleBuffer->imageBuffer();

  if (_calibration->extractParametersFromOptions(_options, tuning->adaptiveCorrectionConfig()) != 0) return 4;
  if (_calibration->extractParametersFromReferenceMetadata(_referenceMeta, _auxiliaryMeta, true) != 0) return 4;
  // Index 0 stands for the reference and 1 for the auxiliary camera, here and in the model lookups
  // below. The dimensions are set before the initial calibration is computed.
  _calibration->setBufferDimensions({int32_t(reference->width()), int32_t(reference->height())}, 0);
  _calibration->setBufferDimensions({int32_t(auxiliary->width()), int32_t(auxiliary->height())}, 1);
  if (_calibration->computeInitialCalibration() != 0) return 4;
  const float magnification = _calibration->referenceMagnification();
  // Written as a negation so that NaN is rejected too; convertKeypointPairs divides by this value.
  if (!(magnification > 0)) return 4;
  if (_downscaleReference(reference, auxiliary, magnification, 1.0f) != 0) return 4;
  // Cleared before detection, since a failure there would otherwise leave the count of the
  // previous run.
  _keypointsCount = 0;
  const int32_t detected = _detectKeypoints(magnification);
  // Dumps come before the outcome, so a failed detection can be looked at too.
  const std::string* dumps = _options[media::kTavCaptureSampleBufferProcessorOption_DebugDumpDirectory].string();
  if (dumps && !dumps->empty()) writeDebugDumps(*dumps, detected == 0);
  if (detected != 0) return 1;
  // No matched pair (a frame without texture) is a failed detection, not a
  // calibration of nothing.
  if (_keypointsCount == 0) return 1;

  TAVCAL_LOG(kProcessMethod, "_keypointsCount = %d", int(_keypointsCount));
  // Read once, so that a start event gets its end event even if the switch changes during the run.
  const bool trace = media::TavKernelTraceSwitch() == 1;
  // Each return between the start event and the final end call has to call this first, or the
  // trace interval stays open.
  const auto end = [trace](uint64_t failed, uint64_t result, uint64_t detail) {
    if (trace) media::TavKernelTrace(kTraceCalibrationEnd, failed, result, detail, 0);
  };
  if (trace) media::TavKernelTrace(kTraceCalibrationStart, 0, 0, 0, 0);

  // The count is in pairs, not values: each array holds twice as many doubles.
  _calibration->setKeypointsForReference(_adaptiveCorrectionKeypointsReferenceDistorted.data(),
                                         _adaptiveCorrectionKeypointsAuxiliaryDistorted.data(), _keypointsCount);
  const int32_t model = _calibration->computeCalibration();
  if (model != 0) {
    // The caller gets the mapped code and the trace keeps the solver's own: a result of 5 is
    // returned as 4 and traced as 5.
    const int32_t result = model == 1 ? 2 : model == 2 ? 3 : 4;
    end(1, uint64_t(result), uint64_t(int64_t(model)));
    return result;
  }
  _correctedCalibration = _calibration->correctedCalibration();
  _gdcParametersReference = GDCParameters{};
  _gdcParametersAuxiliary = GDCParameters{};
  GDCParameters* gdc[2] = {&_gdcParametersReference, &_gdcParametersAuxiliary};
  // Fills both blocks in the same order as the camera indices, from local copies of the models
  // that need to live only for the call.
  for (int i = 0; i < 2; ++i) {
    const DistortionModel d = _calibration->distModelFor(i), u = _calibration->undistModelFor(i);
    if (FillGDCParameters(&d, &u, gdc[i], float(_inputImageWidth), float(_inputImageHeight)) != 0) {
      end(1, 4, 0);
      return 4;
    }
  }
  const float limits[2] = {tuning->nearLimitDistanceMM(), tuning->midLimitDistanceMM()};
  // Must succeed before the metadata is filled, so a calibration that cannot be rectified is not
  // published.
  if (_calibration->computeStereoRectificationHomographies(limits) != 0) {
    end(1, 4, 0);
    return 4;
  }
  end(0, 0, 0);
  // The last step, after every check has passed; this is where the metadata created at the start
  // of the run gets its values.
  fillShiftMapMetadataWithCalModel(&_correctedCalibration, &_gdcParametersReference, &_gdcParametersAuxiliary);
  return 0;
}

}  // namespace velmo::vintrel
