// Tuning dictionaries of the tuning and calibration tests.
#pragma once

#include "../foundation/TestSupport.h"
#include "foundation/Value.h"

namespace velmo::vintrel::test {

// A complete configuration dictionary whose values differ from the defaults.
inline Value::Dictionary CalibrationSection() {
  return {{"defaultFocalLengthTeleMicrometers", 6500.0},
          {"defaultFocalLengthWideMicrometers", 4100.0},
          {"defaultFocalLengthTeleMaxDeviationMicrometers", 400.0},
          {"defaultFocalLengthWideMaxDeviationMicrometers", 300.0},
          {"keypointsDetectionThreshold", 0.75}};
}

inline Value::Dictionary AdcSection() {
  return {{"epErrorLimitWidePix_FirstPass", 40.0},
          {"epErrorLimitWidePix_SecondPass", 3.0},
          {"rangePFL_T", Value::Array{70.0, 80.0}},
          {"rangePFL_W", 45.0},
          {"rangeOCxT", 25.0},
          {"rangeOCxW", 35.0},
          {"rangeOCyW", 20.0},
          {"intermediateMacroDistMM", 450.0},
          {"extremeMacroDistMM", 250.0},
          {"minPointsForAdjustment", 40.7},
          {"errorVal_GreaterThanInf", 2.0},
          {"errorVal_LessThanExtremeMacro", 0.5},
          {"errorVal_BetweenIntermediate_ExtremeMacro", 0.2},
          {"runAnalyticalPreconditioning", 0},
          {"spgEpsilon", 0.001}};
}

inline Value::Dictionary Configuration(Value::Dictionary calibration = CalibrationSection(),
                                       Value::Dictionary adc = AdcSection()) {
  return {{"Calibration", calibration}, {"ADC", adc}};
}

inline Value CameraInfo() {
  return Value::Dictionary{{"PortTypeBack", Value::Dictionary{{"PixelSize", 1.4}}},
                           {"PortTypeBackTelephoto", Value::Dictionary{{"PixelSize", 1.0}}}};
}

}  // namespace velmo::vintrel::test
