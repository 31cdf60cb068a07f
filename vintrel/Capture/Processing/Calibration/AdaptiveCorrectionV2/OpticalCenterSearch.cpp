/*
 * Finds a whole-pixel correction to the auxiliary optical centre's y by exhaustive search. For
 * every trial shift, plane-induced homographies predict where each reference point would appear in
 * the auxiliary image at infinite, intermediate and extreme macro distance. Pairs whose measured y
 * falls outside the expected span add weighted penalties, and the shift with the lowest total
 * wins. The test reads depth from y alone, so it relies on a baseline that lies along the image y
 * axis.
 */
#include "OpticalCenterSearch.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace velmo::vintrel {
namespace {

// -1 when a < b, else +1 (a comparison with NaN gives +1).
inline int Sgn(double a, double b) { return a < b ? -1 : 1; }

// Uses only the second and third rows of H, the ones that determine the image y.
inline double PredictedY(const double H[9], double x, double y) {
  return (H[3] * x + H[4] * y + H[5]) / (H[6] * x + H[7] * y + H[8]);
}

// rangeOCyW truncated toward zero, within [-1, kMaxOpticalCenterYShift]; -1
// stands for "no search" (negative or NaN range).
inline int32_t ShiftRange(double range) {
  if (!(range >= 0.0)) return -1;
  // Clamping comes before the cast because converting a double beyond the int32_t range is
  // undefined.
  if (range >= static_cast<double>(kMaxOpticalCenterYShift)) return kMaxOpticalCenterYShift;
  return static_cast<int32_t>(range);
}

}  // namespace

// Maps reference pixels to auxiliary pixels for the plane z = d in the reference frame, with d in
// the unit of the translation. With R = identity and t2 = 0, the reference centre lands at y = cy1
// - f1 * t1 / d: f1 = 1000, t1 = 10 and d = 100 move it by -100.
void ComputePlaneInducedHomography(const CalModel& model, double H[9], double d) {
  if (!H) return;
  const double f0 = model.focalLengthPix[0], f1 = model.focalLengthPix[1];
  const double cx0 = model.opticalCenterX[0], cy0 = model.opticalCenterY[0];
  const double cx1 = model.opticalCenterX[1], cy1 = model.opticalCenterY[1];
  const double* e = model.extrinRotRefefenceToAuxiliary;
  const double R00 = e[0], R01 = e[1], R02 = e[2], t0 = e[3];
  const double R10 = e[4], R11 = e[5], R12 = e[6], t1 = e[7];
  const double R20 = e[8], R21 = e[9], R22 = e[10], t2 = e[11];
  const double w = cx0 * R20 + cy0 * R21 + f0 * R22;

  H[0] = f1 * R00 - cx1 * R20;
  H[1] = f1 * R01 - cx1 * R21;
  H[2] = -f1 * (cx0 * R00 + cy0 * R01) - f0 * f1 * R02 + cx1 * w + f0 * (cx1 * t2 - f1 * t0) / d;
  H[3] = f1 * R10 - cy1 * R20;
  H[4] = f1 * R11 - cy1 * R21;
  H[5] = -f1 * (cx0 * R10 + cy0 * R11) - f0 * f1 * R12 + cy1 * w + f0 * (cy1 * t2 - f1 * t1) / d;
  H[6] = -R20;
  H[7] = -R21;
  H[8] = w + f0 * t2 / d;
}

CalModel SearchAuxiliaryOpticalCenterY(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                       const CalModel& model, const AdaptiveCorrectionConfig& config) {
  const int32_t S = ShiftRange(config.rangeOCyW);
  if (S < 0) return model;
  // With no pairs every shift scores the same, so the tie rule settles on shift 0 and the model
  // comes back unchanged.
  if (!referencePoints || !auxiliaryPoints) count = 0;

  const double cy = model.opticalCenterY[1];
  double bestScore = DBL_MAX;
  int32_t bestDistance = INT32_MAX;
  double bestValue = cy;

  for (int32_t s = -S; s <= S; ++s) {
    CalModel trial = model;
    trial.opticalCenterY[1] = cy + s;
    double Hinf[9], Hext[9], Hint[9];
    // Dividing by DBL_MAX makes the translation terms vanish, leaving the homography of points at
    // infinity.
    ComputePlaneInducedHomography(trial, Hinf, DBL_MAX);
    ComputePlaneInducedHomography(trial, Hext, config.extremeMacroDistMM);
    ComputePlaneInducedHomography(trial, Hint, config.intermediateMacroDistMM);

    int32_t beyondInfinity = 0, nearerThanExtreme = 0, nearerThanIntermediate = 0;
    for (int32_t i = 0; i < count; ++i) {
      const double x = referencePoints[2 * i], y = referencePoints[2 * i + 1];
      const double ya = auxiliaryPoints[2 * i + 1];
      const double yInf = PredictedY(Hinf, x, y);
      const double yExt = PredictedY(Hext, x, y);
      const double yInt = PredictedY(Hint, x, y);
      // dir tells which way y moves from near to far. With yInf = 100, yInt = 140 and yExt = 180
      // it is -1: a measured 95 counts as beyond infinity, 150 as nearer than intermediate, and
      // 190 as nearer than both macro distances.
      const int dir = Sgn(yInf, yExt);
      if (Sgn(ya, yInf) == dir) ++beyondInfinity;
      if (Sgn(ya, yExt) == -dir) ++nearerThanExtreme;
      if (Sgn(ya, yInt) == -dir) ++nearerThanIntermediate;
    }

    // Subtracting nearerThanExtreme keeps a pair in both macro counts from being charged twice,
    // provided the intermediate plane lies between infinity and the extreme one.
    const double score =
        config.errorVal_LessThanExtremeMacro * nearerThanExtreme +
        (config.errorVal_GreaterThanInf * beyondInfinity +
         config.errorVal_BetweenIntermediate_ExtremeMacro * (nearerThanIntermediate - nearerThanExtreme));
    // The shift magnitude is the distance: exact, unlike |cy - (cy + s)|
    // in floating point, so the tie rule holds for any cy.
    const int32_t distance = std::abs(s);
    // A NaN score fails this test and the next, so that shift is never chosen. Between -s and +s
    // with equal scores, the negative shift stays because it is tried first.
    if (score < bestScore) {
      bestScore = score;
      bestDistance = distance;
      bestValue = trial.opticalCenterY[1];
    } else if (score == bestScore && distance < bestDistance) {
      bestDistance = distance;
      bestValue = trial.opticalCenterY[1];
    }
  }

  CalModel result = model;
  result.opticalCenterY[1] = bestValue;
  return result;
}

}  // namespace velmo::vintrel
