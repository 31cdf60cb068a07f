// The layout of a tuning configuration dictionary, shared by its two readers:
// section names and the keys of each section in reading order.
#pragma once

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/CalibrationRecords.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/OpticalCenterSearch.h"

namespace velmo::vintrel {

inline constexpr const char* kTuningSectionCalibration = "Calibration";
inline constexpr const char* kTuningSectionADC = "ADC";

// The values of a "Calibration" section.
struct CalibrationSectionValues {
  float defaultFocalLengthTeleMicrometers;
  float defaultFocalLengthTeleMaxDeviationMicrometers;
  float defaultFocalLengthWideMicrometers;
  float defaultFocalLengthWideMaxDeviationMicrometers;
  float keypointsDetectionThreshold;
};

inline constexpr CalibrationSectionValues kCalibrationSectionDefaults = {6600.0f, 500.0f, 4000.0f, 500.0f, 0.9f};

struct CalibrationSectionKey {
  const char* name;
  float CalibrationSectionValues::*field;
};

// In reading order.
inline constexpr CalibrationSectionKey kCalibrationSectionKeys[] = {
    {"defaultFocalLengthTeleMicrometers", &CalibrationSectionValues::defaultFocalLengthTeleMicrometers},
    {"defaultFocalLengthWideMicrometers", &CalibrationSectionValues::defaultFocalLengthWideMicrometers},
    {"defaultFocalLengthTeleMaxDeviationMicrometers",
     &CalibrationSectionValues::defaultFocalLengthTeleMaxDeviationMicrometers},
    {"defaultFocalLengthWideMaxDeviationMicrometers",
     &CalibrationSectionValues::defaultFocalLengthWideMaxDeviationMicrometers},
    {"keypointsDetectionThreshold", &CalibrationSectionValues::keypointsDetectionThreshold},
};

struct AdaptiveCorrectionDoubleKey {
  const char* name;
  double AdaptiveCorrectionConfig::*field;
};

// "ADC": the first nine fields, then minPointsForAdjustment, then the four
// below, then runAnalyticalPreconditioning.
inline constexpr AdaptiveCorrectionDoubleKey kAdaptiveCorrectionLeadingKeys[] = {
    {"epErrorLimitWidePix_FirstPass", &AdaptiveCorrectionConfig::epErrorLimitWidePix_FirstPass},
    {"epErrorLimitWidePix_SecondPass", &AdaptiveCorrectionConfig::epErrorLimitWidePix_SecondPass},
    {"rangePFL_T", &AdaptiveCorrectionConfig::rangePFL_T},
    {"rangePFL_W", &AdaptiveCorrectionConfig::rangePFL_W},
    {"rangeOCxT", &AdaptiveCorrectionConfig::rangeOCxT},
    {"rangeOCxW", &AdaptiveCorrectionConfig::rangeOCxW},
    {"rangeOCyW", &AdaptiveCorrectionConfig::rangeOCyW},
    {"intermediateMacroDistMM", &AdaptiveCorrectionConfig::intermediateMacroDistMM},
    {"extremeMacroDistMM", &AdaptiveCorrectionConfig::extremeMacroDistMM},
};
inline constexpr const char* kTuningKeyMinPointsForAdjustment = "minPointsForAdjustment";
inline constexpr AdaptiveCorrectionDoubleKey kAdaptiveCorrectionTrailingKeys[] = {
    {"errorVal_GreaterThanInf", &AdaptiveCorrectionConfig::errorVal_GreaterThanInf},
    {"errorVal_LessThanExtremeMacro", &AdaptiveCorrectionConfig::errorVal_LessThanExtremeMacro},
    {"errorVal_BetweenIntermediate_ExtremeMacro", &AdaptiveCorrectionConfig::errorVal_BetweenIntermediate_ExtremeMacro},
    {"spgEpsilon", &AdaptiveCorrectionConfig::spgEpsilon},
};
inline constexpr const char* kTuningKeyRunAnalyticalPreconditioning = "runAnalyticalPreconditioning";

// rangeOCyW is the count of integer shifts the optical-centre search tries on
// either side: it must be a number whose magnitude is at most the search's
// largest shift (NaN and infinities are not).
inline bool IsSaneRangeOCyW(double v) {
  return v >= -double(kMaxOpticalCenterYShift) && v <= double(kMaxOpticalCenterYShift);
}

}  // namespace velmo::vintrel
