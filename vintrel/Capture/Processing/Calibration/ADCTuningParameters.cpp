/*
 * Turns a tuning dictionary into an ADCTuningParameters object or nothing. initWithDictionary
 * starts from the defaults of init, sets the trace level that the readers log by, overwrites the
 * calibration floats and then lets readAdaptiveCorrectionConfig overwrite the rest. A failure at
 * any step gives null, so its caller does not see a mix of defaults and dictionary values. The
 * focal length checks later compare a measurement with the calibration floats held here.
 */
#include "ADCTuningParameters.h"

#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "Capture/Processing/Calibration/TuningDictionaryKeys.h"
#include "media/MediaError.h"
#include "media/MediaValues.h"

// fmt is joined to the prefix by literal concatenation, so it must be a string literal, and the
// first argument must be the function name that fills the leading %s.
#define ADC_LOG(fmt, ...) ::media::TavLogEmit("<<<< ADC >>>> %s: " fmt, __VA_ARGS__)

namespace velmo::vintrel {

namespace {

constexpr const char* kTraceKey = "sf_trace";
constexpr int32_t kTraceLevelValues = 4;

// An outlier is replaced by the default, not clamped to the nearer bound: with default 4000 and
// deviation 200, 4200 stays 4200 but 4201 becomes 4000. Both comparisons are false for NaN, which
// is why it comes back as it is.
float correctFocalLength(float value, float defaultValue, float deviation) {
  return (value > defaultValue + deviation || value < defaultValue - deviation) ? defaultValue : value;
}

}  // namespace

int maybeValueFloat(const velmo::Value& dictionary, const char* key, float* out, int32_t traceLevel) {
  if (!dictionary.isDictionary() || !key || !out) return 0;
  float v;
  if (!media::TavDictionaryGetFloat32IfPresent(dictionary, key, &v)) {
    if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s is not present", "maybeValueFloat", key);
    return 0;
  }
  *out = v;
  if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s = %f", "maybeValueFloat", key, double(v));
  return 1;
}

// Widening keeps the float32 rounding: 0.001 in the dictionary arrives as about 0.00100000005, not
// as the double 0.001 that the defaults hold.
int maybeValueFloat_t(const velmo::Value& dictionary, const char* key, double* out, int32_t traceLevel) {
  if (!dictionary.isDictionary() || !key || !out) return 0;
  float v;
  if (!media::TavDictionaryGetFloat32IfPresent(dictionary, key, &v)) {
    if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s is not present", "maybeValueFloat_t", key);
    return 0;
  }
  *out = static_cast<double>(v);
  if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s = %f", "maybeValueFloat_t", key, double(v));
  return 1;
}

int maybeValueInt(const velmo::Value& dictionary, int32_t* out, int32_t traceLevel) {
  const char* key = kTuningKeyMinPointsForAdjustment;
  if (!dictionary.isDictionary() || !out) return 0;
  int32_t v;
  if (!media::TavDictionaryGetInt32IfPresent(dictionary, key, &v)) {
    if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s is not present", "maybeValueInt", key);
    return 0;
  }
  *out = v;
  if (traceLevel >= kTraceLevelValues) ADC_LOG("ADC tuning: %s = %d", "maybeValueInt", key, v);
  return 1;
}

std::shared_ptr<ADCTuningParameters> ADCTuningParameters::init() {
  std::shared_ptr<ADCTuningParameters> p(new ADCTuningParameters);
  p->calibration_ = kCalibrationSectionDefaults;
  p->adaptiveCorrectionConfig_ = AdaptiveCorrectionConfigDefaults();
  return p;
}

std::shared_ptr<ADCTuningParameters> ADCTuningParameters::initWithDictionary(const velmo::Value& dictionary) {
  std::shared_ptr<ADCTuningParameters> p = init();
  // Set before the first read, because the readers below and readAdaptiveCorrectionConfig take
  // their log level from it.
  p->traceLevel_ = media::TavPreferenceGetInt32WithDefault(kTraceKey, kTavrinPreferenceDomain, 0);
  const velmo::Value& calibration = dictionary[kTuningSectionCalibration];
  if (!calibration.isDictionary()) return nullptr;
  // The table pairs a key name with a pointer to member, so a new float needs a table entry and no
  // code here.
  for (const auto& k : kCalibrationSectionKeys)
    if (!maybeValueFloat(calibration, k.name, &(p->calibration_.*k.field), p->traceLevel_)) return nullptr;
  if (!p->readAdaptiveCorrectionConfig(dictionary[kTuningSectionADC])) return nullptr;
  return p;
}

bool ADCTuningParameters::readAdaptiveCorrectionConfig(const velmo::Value& section) {
  if (!section.isDictionary()) return false;
  AdaptiveCorrectionConfig& c = adaptiveCorrectionConfig_;
  auto readDouble = [&](const AdaptiveCorrectionDoubleKey& k) {
    double v;
    if (!maybeValueFloat_t(section, k.name, &v, traceLevel_)) return false;
    // The range is checked before it is stored, so a refused value leaves the field as it was. The
    // other doubles are stored without a range check.
    if (k.field == &AdaptiveCorrectionConfig::rangeOCyW && !IsSaneRangeOCyW(v)) {
      ADC_LOG("ADC tuning: %s = %f cannot be a search range of at most %d pixels", "readAdaptiveCorrectionConfig",
              k.name, v, kMaxOpticalCenterYShift);
      return false;
    }
    c.*k.field = v;
    return true;
  };
  for (const auto& k : kAdaptiveCorrectionLeadingKeys)
    if (!readDouble(k)) return false;
  if (!maybeValueInt(section, &c.minPointsForAdjustment, traceLevel_)) return false;
  for (const auto& k : kAdaptiveCorrectionTrailingKeys)
    if (!readDouble(k)) return false;
  int32_t precondition;
  if (!media::TavDictionaryGetInt32IfPresent(section, kTuningKeyRunAnalyticalPreconditioning, &precondition))
    return false;
  // Any nonzero integer, such as 2 or -1, turns preconditioning on.
  c.runAnalyticalPreconditioning = precondition != 0;
  return true;
}

float ADCTuningParameters::checkAndCorrectFocalLengthTele(float value) const {
  return correctFocalLength(value, calibration_.defaultFocalLengthTeleMicrometers,
                            calibration_.defaultFocalLengthTeleMaxDeviationMicrometers);
}

float ADCTuningParameters::checkAndCorrectFocalLengthWide(float value) const {
  return correctFocalLength(value, calibration_.defaultFocalLengthWideMicrometers,
                            calibration_.defaultFocalLengthWideMaxDeviationMicrometers);
}

}  // namespace velmo::vintrel
