// A strict reader of a tuning configuration dictionary (the layout of
// CalibrationTuningParameters): every key must be present. It also pulls a
// measured focal length that strays too far back to its default.
#pragma once

#include <cstdint>
#include <memory>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/CalibrationRecords.h"
#include "Capture/Processing/Calibration/TuningDictionaryKeys.h"
#include "foundation/Value.h"

namespace velmo::vintrel {

// Value readers: 1 and *out written when the dictionary holds a number under
// key that fits, else 0 and *out untouched. A dictionary that is not one, a
// null key or a null output gives 0 with no log line; otherwise, at trace
// level 4 or more, the value or its absence is logged.
int maybeValueFloat(const velmo::Value& dictionary, const char* key, float* out, int32_t traceLevel = 0);
// Read as float32, then widened.
int maybeValueFloat_t(const velmo::Value& dictionary, const char* key, double* out, int32_t traceLevel = 0);
// Reads "minPointsForAdjustment".
int maybeValueInt(const velmo::Value& dictionary, int32_t* out, int32_t traceLevel = 0);

class ADCTuningParameters {
 public:
  // The defaults of the calibration values and of the configuration.
  static std::shared_ptr<ADCTuningParameters> init();
  // Null when "Calibration" or "ADC", or any key of them, is missing, or when
  // a value cannot be used.
  static std::shared_ptr<ADCTuningParameters> initWithDictionary(const velmo::Value& dictionary);

  // Reads an "ADC" section; false at the first missing or unusable key (the
  // fields read before it keep their new values).
  bool readAdaptiveCorrectionConfig(const velmo::Value& section);

  // The default when value lies outside default +- deviation (the bounds are
  // accepted), else value; NaN passes through.
  float checkAndCorrectFocalLengthTele(float value) const;
  float checkAndCorrectFocalLengthWide(float value) const;

  const AdaptiveCorrectionConfig* getAdaptiveCorrectionConfigPtr() const { return &adaptiveCorrectionConfig_; }
  AdaptiveCorrectionConfig adaptiveCorrectionConfig() const { return adaptiveCorrectionConfig_; }

  float keypointsDetectionThreshold() const { return calibration_.keypointsDetectionThreshold; }
  float defaultFocalLengthTeleMicrometers() const { return calibration_.defaultFocalLengthTeleMicrometers; }
  float defaultFocalLengthTeleMaxDeviationMicrometers() const {
    return calibration_.defaultFocalLengthTeleMaxDeviationMicrometers;
  }
  float defaultFocalLengthWideMicrometers() const { return calibration_.defaultFocalLengthWideMicrometers; }
  float defaultFocalLengthWideMaxDeviationMicrometers() const {
    return calibration_.defaultFocalLengthWideMaxDeviationMicrometers;
  }

 private:
  ADCTuningParameters() = default;

  CalibrationSectionValues calibration_{};
  AdaptiveCorrectionConfig adaptiveCorrectionConfig_{};
  int32_t traceLevel_ = 0;
};

}  // namespace velmo::vintrel
