/*
 * Turns nested tuning dictionaries into typed calibration and adaptive-correction settings,
 * starting either from built-in defaults or from a complete dictionary plus per-port pixel sizes.
 * The section readers walk key tables that pair a key name with a member pointer, and each lookup
 * goes through one path that picks the value, converts it and logs problems. A single flag,
 * isUpdating, separates the two modes: a strict load stops at the first bad key, while an update
 * skips it and keeps the value already held. An instance must therefore be filled before overrides
 * are applied to it.
 */
#include "CalibrationTuningParameters.h"

#include <type_traits>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "Capture/Processing/Calibration/TuningDictionaryKeys.h"
#include "foundation/Format.h"
#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MediaValues.h"

// The first variadic argument fills the prefix's %s, so a call passes the reporting function's
// name before the arguments of its own format. fmt has to be a string literal because it is
// concatenated.
#define TUNING_LOG(fmt, ...) ::media::TavLogEmit("<<<< CalibrationTuningParameters (V1) >>>> %s: " fmt, __VA_ARGS__)

namespace velmo::vintrel {

namespace {

constexpr const char* kTraceKey = "vintrel_tuningparameters_trace";
constexpr int32_t kTraceLevelValues = 4;
// Used in log text only. The level actually read is fixed by levels->front() in _readKeyValue, so
// changing this number alone would not select another level.
constexpr int32_t kLevel = 0;

// Reads key through _readKeyValue and converts it. A value that is there but
// cannot be converted is logged in updating mode too, naming the key: unlike
// a missing key, it is a fault of the tuning.
template <class T>
int32_t readNumber(const char* reader, const velmo::Value& dictionary, const std::string& key, bool isUpdating, T* out,
                   int32_t traceLevel, bool (*convert)(const velmo::Value&, T*)) {
  velmo::Value v = _readKeyValue(dictionary, key, isUpdating);
  // Conversion goes into a local, so a failed one leaves the caller's variable, often a live
  // configuration field, untouched.
  T converted{};
  if (!v.isNull() && !convert(v, &converted)) {
    TUNING_LOG("Disparity tuning:The value of the key '%s' in the tuning dictionary is not a usable number.", reader,
               key.c_str());
    TUNING_LOG("%s failed", reader, reader);
    return kTavBaseObjectError_ParamErr;
  }
  if (v.isNull()) {
    if (!isUpdating) TUNING_LOG("%s failed", reader, reader);
    return kTavBaseObjectError_ParamErr;
  }
  // A null out is accepted: the key is still looked up and converted, and the status tells whether
  // it is usable.
  if (out) *out = converted;
  if (traceLevel >= kTraceLevelValues) {
    if constexpr (std::is_same_v<T, int32_t>)
      TUNING_LOG("Level %d:%s -> %d", reader, kLevel, key.c_str(), converted);
    else
      TUNING_LOG("Level %d:%s -> %f", reader, kLevel, key.c_str(), static_cast<double>(converted));
  }
  return kTavStatus_OK;
}

}  // namespace

velmo::Value _readKeyValue(const velmo::Value& dictionary, const std::string& key, bool isUpdating) {
  const velmo::Value& v = dictionary[key];
  if (v.isNull()) {
    if (!isUpdating)
      TUNING_LOG("%s", "_readKeyValue",
                 velmo::format("Disparity tuning:Cannot find the key '%@' in the tuning dictionary.", key).c_str());
    return velmo::Value();
  }
  // An array stands for per-level values and its first element is taken: [0.5, 0.7] yields 0.5. An
  // empty array is handled like a missing key, with its own message.
  if (const velmo::Value::Array* levels = v.array()) {
    if (!levels->empty()) return levels->front();
    if (!isUpdating)
      TUNING_LOG("%s", "_readKeyValue",
                 velmo::format("Disparity tuning:Cannot find the key '%@' for the level %d in the tuning dictionary.",
                               key, kLevel)
                     .c_str());
    return velmo::Value();
  }
  return v;
}

int32_t _readKeyFloat(const velmo::Value& dictionary, const std::string& key, bool isUpdating, float* out,
                      int32_t traceLevel) {
  return readNumber<float>("_readKeyFloat", dictionary, key, isUpdating, out, traceLevel, media::TavNumberGetFloat32);
}

int32_t _readKeyFloat_t(const velmo::Value& dictionary, const std::string& key, bool isUpdating, double* out,
                        int32_t traceLevel) {
  return readNumber<double>("_readKeyFloat_t", dictionary, key, isUpdating, out, traceLevel,
                            media::TavNumberGetFloat64);
}

int32_t _readKeyInteger(const velmo::Value& dictionary, const std::string& key, bool isUpdating, int32_t* out,
                        int32_t traceLevel) {
  return readNumber<int32_t>("_readKeyInteger", dictionary, key, isUpdating, out, traceLevel, media::TavNumberGetInt32);
}

// The trace level is read once per instance, so a changed preference affects only objects created
// afterwards.
CalibrationTuningParameters::CalibrationTuningParameters()
    : traceLevel_(media::TavPreferenceGetInt32WithDefault(kTraceKey, kTavrinPreferenceDomain, 0)) {}

std::shared_ptr<CalibrationTuningParameters> CalibrationTuningParameters::init() {
  // The constructor is private, so std::make_shared could not call it. No pixel sizes are filled
  // in here, and pixelSizeInMicronsForPortType gives 0 for every port of this object.
  std::shared_ptr<CalibrationTuningParameters> p(new CalibrationTuningParameters);
  p->calibration_ = kCalibrationSectionDefaults;
  p->nearLimitDistanceMM_ = kNearLimitDistanceMMDefault;
  p->midLimitDistanceMM_ = kMidLimitDistanceMMDefault;
  p->adaptiveCorrectionConfig_ = AdaptiveCorrectionConfigDefaults();
  return p;
}

std::shared_ptr<CalibrationTuningParameters> CalibrationTuningParameters::initWithTuningDictionary(
    const velmo::Value& tuningDictionary, const velmo::Value& cameraInfoByPortType) {
  std::shared_ptr<CalibrationTuningParameters> p(new CalibrationTuningParameters);
  // No tuning key sets the limit distances: left at 0 they would make the
  // limit disparities and the auxiliary padding infinite.
  p->nearLimitDistanceMM_ = kNearLimitDistanceMMDefault;
  p->midLimitDistanceMM_ = kMidLimitDistanceMMDefault;
  if (const velmo::Value::Dictionary* cameras = cameraInfoByPortType.dictionary()) {
    for (const auto& [portType, info] : *cameras) {
      float size;
      // A camera whose pixel size does not convert is skipped without failing the load; one usable
      // camera is enough to pass the empty check below.
      if (media::TavNumberGetFloat32(info[media::kTavCaptureCameraInfoKey_PixelSize], &size))
        p->pixelSizeInMicronsByPortType_[portType] = size;
    }
  }
  if (p->pixelSizeInMicronsByPortType_.empty()) return nullptr;
  // The section fields are still zero here, not at their defaults. Strict mode makes a missing
  // listed key discard the whole object instead of handing out a zero.
  if (p->readCalibrationConfig(tuningDictionary[kTuningSectionCalibration], false) != kTavStatus_OK) return nullptr;
  if (p->readAdaptiveCorrectionConfig(tuningDictionary[kTuningSectionADC], false) != kTavStatus_OK) return nullptr;
  return p;
}

// Updating mode reports success even for an absent section, so overrides holding only the ADC
// section still reach the second read and leave the calibration values alone.
int32_t CalibrationTuningParameters::updateTuningParametersWith(const velmo::Value& overrides) {
  int32_t status = readCalibrationConfig(overrides[kTuningSectionCalibration], true);
  if (status == kTavStatus_OK) status = readAdaptiveCorrectionConfig(overrides[kTuningSectionADC], true);
  return status;
}

int32_t CalibrationTuningParameters::readCalibrationConfig(const velmo::Value& section, bool isUpdating) {
  if (!section.isDictionary()) return isUpdating ? kTavStatus_OK : kTavBaseObjectError_ParamErr;
  // The read comes first in the condition, so it runs in both modes; isUpdating only decides
  // whether its failure ends the loop.
  for (const auto& k : kCalibrationSectionKeys)
    if (_readKeyFloat(section, k.name, isUpdating, &(calibration_.*k.field), traceLevel_) != kTavStatus_OK &&
        !isUpdating)
      return kTavBaseObjectError_ParamErr;
  return kTavStatus_OK;
}

int32_t CalibrationTuningParameters::readAdaptiveCorrectionConfig(const velmo::Value& section, bool isUpdating) {
  if (!section.isDictionary()) return isUpdating ? kTavStatus_OK : kTavBaseObjectError_ParamErr;
  AdaptiveCorrectionConfig& c = adaptiveCorrectionConfig_;
  // Returns false without touching the field when the key is missing, unusable or out of range.
  // The loops below turn that into an error only in strict mode.
  auto readDouble = [&](const AdaptiveCorrectionDoubleKey& k) {
    double v;
    if (_readKeyFloat_t(section, k.name, isUpdating, &v, traceLevel_) != kTavStatus_OK) return false;
    // This field has an extra range check after conversion. A refused value is logged in both
    // modes, and during an update the previous range stays in force.
    if (k.field == &AdaptiveCorrectionConfig::rangeOCyW && !IsSaneRangeOCyW(v)) {
      TUNING_LOG("Disparity tuning:The range '%s' = %f cannot be a search range of at most %d pixels.",
                 "readAdaptiveCorrectionConfig", k.name, v, kMaxOpticalCenterYShift);
      return false;
    }
    c.*k.field = v;
    return true;
  };
  for (const auto& k : kAdaptiveCorrectionLeadingKeys)
    if (!readDouble(k) && !isUpdating) return kTavBaseObjectError_ParamErr;
  if (_readKeyInteger(section, kTuningKeyMinPointsForAdjustment, isUpdating, &c.minPointsForAdjustment, traceLevel_) !=
          kTavStatus_OK &&
      !isUpdating)
    return kTavBaseObjectError_ParamErr;
  for (const auto& k : kAdaptiveCorrectionTrailingKeys)
    if (!readDouble(k) && !isUpdating) return kTavBaseObjectError_ParamErr;
  // Read as an integer, then reduced to a flag: 2 gives true, while 0.5 truncates to 0 and gives
  // false. The local keeps the flag unchanged when the key is absent from an update.
  int32_t precondition;
  if (_readKeyInteger(section, kTuningKeyRunAnalyticalPreconditioning, isUpdating, &precondition, traceLevel_) ==
      kTavStatus_OK)
    c.runAnalyticalPreconditioning = precondition != 0;
  else if (!isUpdating)
    return kTavBaseObjectError_ParamErr;
  return kTavStatus_OK;
}

float CalibrationTuningParameters::pixelSizeInMicronsForPortType(const std::string& portType) const {
  // find keeps the lookup const and adds no entry for an unknown port. Callers that divide by the
  // result must handle 0 first.
  auto it = pixelSizeInMicronsByPortType_.find(portType);
  return it == pixelSizeInMicronsByPortType_.end() ? 0.0f : it->second;
}

std::string CalibrationTuningParameters::description() const {
  return velmo::format("<CalibrationTuningParameters: %p near %f mid %f threshold %f>", static_cast<const void*>(this),
                       nearLimitDistanceMM_, midLimitDistanceMM_, calibration_.keypointsDetectionThreshold);
}

}  // namespace velmo::vintrel
