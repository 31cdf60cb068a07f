// Value records that carry a dual-camera calibration through the plug-in.
// Index 0 of every two-element field is the reference (telephoto) camera,
// index 1 the auxiliary (wide) camera. No pointers inside: copy by assignment.
#pragma once

#include <cstdint>
#include <type_traits>

namespace velmo::vintrel {

struct CalModel {
  double focalLengthPix[2];
  double opticalCenterX[2];
  double opticalCenterY[2];
  // [R | t] from reference to auxiliary camera coordinates, row-major 3x4:
  // element 4r + c is R[r][c] (c < 3), element 4r + 3 is t[r] in millimetres.
  double extrinRotRefefenceToAuxiliary[12];
};

struct DistortionModel {
  double pixelSizeMM;
  double focalLengthPix;
  double opticalCenterX;
  double opticalCenterY;
  double polyBase[8];
  double polyDynamic[8];
};

struct AdaptiveCorrectionConfig {
  double epErrorLimitWidePix_FirstPass;
  double epErrorLimitWidePix_SecondPass;
  double rangePFL_T;
  double rangePFL_W;
  double rangeOCxT;
  double rangeOCxW;
  double rangeOCyW;
  double intermediateMacroDistMM;
  double extremeMacroDistMM;
  int32_t minPointsForAdjustment;
  double errorVal_GreaterThanInf;
  double errorVal_LessThanExtremeMacro;
  double errorVal_BetweenIntermediate_ExtremeMacro;
  bool runAnalyticalPreconditioning;
  double spgEpsilon;
};

static_assert(std::is_trivially_copyable_v<CalModel> && std::is_standard_layout_v<CalModel>);
static_assert(std::is_trivially_copyable_v<DistortionModel> && std::is_standard_layout_v<DistortionModel>);
static_assert(std::is_trivially_copyable_v<AdaptiveCorrectionConfig> &&
              std::is_standard_layout_v<AdaptiveCorrectionConfig>);

inline constexpr int kDistortionPolyOrder = 8;

// Effective radial coefficients: base plus the dynamic part scaled by the
// frame's focal length in millimetres (pixelSizeMM * focalLengthPix).
inline void DistortionModelEffectiveCoefficients(const DistortionModel& model,
                                                 double coefficients[kDistortionPolyOrder]) {
  const double factor = model.pixelSizeMM * model.focalLengthPix;
  for (int k = 0; k < kDistortionPolyOrder; ++k) coefficients[k] = model.polyBase[k] + factor * model.polyDynamic[k];
}

// The defaults of the adaptive-correction configuration.
inline AdaptiveCorrectionConfig AdaptiveCorrectionConfigDefaults() {
  AdaptiveCorrectionConfig c{};
  c.epErrorLimitWidePix_FirstPass = 50.0;
  c.epErrorLimitWidePix_SecondPass = 4.0;
  c.rangePFL_T = 60.0;
  c.rangePFL_W = 50.0;
  c.rangeOCxT = 30.0;
  c.rangeOCxW = 50.0;
  c.rangeOCyW = 50.0;
  c.intermediateMacroDistMM = 400.0;
  c.extremeMacroDistMM = 300.0;
  c.minPointsForAdjustment = 50;
  c.errorVal_GreaterThanInf = 1.0;
  c.errorVal_LessThanExtremeMacro = 0.4;
  c.errorVal_BetweenIntermediate_ExtremeMacro = 0.1;
  c.runAnalyticalPreconditioning = true;
  c.spgEpsilon = 0.001;
  return c;
}

}  // namespace velmo::vintrel
