// Tuning values of one calibration configuration, read from a configuration
// dictionary of the capture host's tuning:
//   "Calibration": default focal lengths and their deviations, keypoint threshold;
//   "ADC": the fields of AdaptiveCorrectionConfig, spelled as the field names.
// A value is a number, or an array of per-level values of which level 0 is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/CalibrationRecords.h"
#include "Capture/Processing/Calibration/TuningDictionaryKeys.h"
#include "foundation/Value.h"

namespace velmo::vintrel {

inline constexpr const char* kTavrinPreferenceDomain = "com.velmo.tavrin";

inline constexpr float kNearLimitDistanceMMDefault = 300.0f;
inline constexpr float kMidLimitDistanceMMDefault = 1000.0f;

// Key readers. `dictionary` is a tuning section; outside updating mode a
// missing key is logged. The typed readers return 0 and write *out, or
// kTavBaseObjectError_ParamErr (the key is missing, or its value is not a
// number of the type) and leave *out alone. "Level" lines are logged when
// traceLevel is 4 or more.
velmo::Value _readKeyValue(const velmo::Value& dictionary, const std::string& key, bool isUpdating);
int32_t _readKeyFloat(const velmo::Value& dictionary, const std::string& key, bool isUpdating, float* out,
                      int32_t traceLevel = 0);
int32_t _readKeyFloat_t(const velmo::Value& dictionary, const std::string& key, bool isUpdating, double* out,
                        int32_t traceLevel = 0);
// Integers truncate toward zero; a value outside int32 is refused.
int32_t _readKeyInteger(const velmo::Value& dictionary, const std::string& key, bool isUpdating, int32_t* out,
                        int32_t traceLevel = 0);

class CalibrationTuningParameters {
 public:
  // Every default, limit distances 300 and 1000 mm.
  static std::shared_ptr<CalibrationTuningParameters> init();
  // From a complete configuration dictionary and the camera information by
  // port type (the pixel sizes come from there). Null when a key is missing
  // or unusable, or when no camera has a pixel size. No key sets the limit
  // distances: they are the defaults.
  static std::shared_ptr<CalibrationTuningParameters> initWithTuningDictionary(
      const velmo::Value& tuningDictionary, const velmo::Value& cameraInfoByPortType);

  // Applies an override dictionary that holds only the keys that differ;
  // missing keys keep their values. Returns 0.
  int32_t updateTuningParametersWith(const velmo::Value& overrides);
  // Read a "Calibration" or an "ADC" section: 0, or (outside updating mode
  // only) kTavBaseObjectError_ParamErr at the first missing or unusable key;
  // the keys read before it keep their new values.
  int32_t readCalibrationConfig(const velmo::Value& section, bool isUpdating);
  int32_t readAdaptiveCorrectionConfig(const velmo::Value& section, bool isUpdating);

  // 0 for a port without a pixel size.
  float pixelSizeInMicronsForPortType(const std::string& portType) const;
  AdaptiveCorrectionConfig adaptiveCorrectionConfig() const { return adaptiveCorrectionConfig_; }
  const AdaptiveCorrectionConfig* getAdaptiveCorrectionConfigPtr() const { return &adaptiveCorrectionConfig_; }

  float nearLimitDistanceMM() const { return nearLimitDistanceMM_; }
  float midLimitDistanceMM() const { return midLimitDistanceMM_; }
  float keypointsDetectionThreshold() const { return calibration_.keypointsDetectionThreshold; }
  float defaultFocalLengthTeleMicrometers() const { return calibration_.defaultFocalLengthTeleMicrometers; }
  float defaultFocalLengthTeleMaxDeviationMicrometers() const {
    return calibration_.defaultFocalLengthTeleMaxDeviationMicrometers;
  }
  float defaultFocalLengthWideMicrometers() const { return calibration_.defaultFocalLengthWideMicrometers; }
  float defaultFocalLengthWideMaxDeviationMicrometers() const {
    return calibration_.defaultFocalLengthWideMaxDeviationMicrometers;
  }

  std::string description() const;

 private:
  CalibrationTuningParameters();

  std::map<std::string, float> pixelSizeInMicronsByPortType_;
  float nearLimitDistanceMM_ = 0;
  float midLimitDistanceMM_ = 0;
  CalibrationSectionValues calibration_{};
  AdaptiveCorrectionConfig adaptiveCorrectionConfig_{};
  int32_t traceLevel_ = 0;
};

using CalibrationTuningParametersRef = std::shared_ptr<CalibrationTuningParameters>;

}  // namespace velmo::vintrel
