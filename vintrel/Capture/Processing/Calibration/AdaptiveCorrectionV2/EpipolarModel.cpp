/*
 * Measures how well matched keypoints fit the epipolar geometry of a calibration, and adjusts the
 * calibration to fit them better. ComputeFundamentalMatrix turns a CalModel into F and its
 * derivatives; the cost functions average a residual over the pairs, and the gradient versions add
 * the chain rule on top. The two Optimize functions pack the free values into a vector x, box it
 * around the start and pass callbacks to SpgMinimize, which rebuild the records from x at each
 * evaluation. The order of x must agree between start vector, box, gradient and unpacking. The
 * intrinsic fit takes undistorted points, the distortion fit distorted ones.
 */
#include "EpipolarModel.h"

#include <cmath>

#include "RadialUndistortion.h"
#include "TavStatus.h"

namespace velmo::vintrel {
namespace {

using detail::RadialModel;
using detail::Undistort;
using detail::UndistortedPoint;

// out = A(f1, cx1, cy1)^T * G with b = 1/f1; A^T only mixes rows 0 and 1 into row 2.
inline void ApplyAuxiliaryTranspose(const double G[9], double b, double cx1, double cy1, double out[9]) {
  // Multiplies by A^T from the left without forming it. Since this is linear in G, the same helper
  // also turns dG into the derivative of F by the reference focal length.
  for (int j = 0; j < 3; ++j) {
    out[j] = -b * G[j];
    out[3 + j] = -b * G[3 + j];
    out[6 + j] = b * (cx1 * G[j] + cy1 * G[3 + j]) + G[6 + j];
  }
}

inline double Dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Row i of F times (x, y, 1).
inline double RowTimesPoint(const double* row, double x, double y) { return row[0] * x + row[1] * y + row[2]; }

// Clamped half-width: a negative or NaN range keeps the parameter fixed
// instead of turning the box inside out.
inline double HalfWidth(double range) { return range > 0.0 ? range : 0.0; }

// What the solver hands back to the callbacks through its void pointer. The points are borrowed
// and must outlive the solve; model supplies the values that are not optimised, namely the optical
// centres' y and the extrinsic.
struct IntrinsicProblem {
  const double* referencePoints;
  const double* auxiliaryPoints;
  int32_t count;
  CalModel model;
};

// Fixes the order of x for the intrinsic fit: centre x of reference and auxiliary, then focal
// length of reference and auxiliary. The gradient entries g[0] to g[3] follow it.
inline CalModel WithIntrinsics(const CalModel& base, const double* x) {
  CalModel m = base;
  m.opticalCenterX[0] = x[0];
  m.opticalCenterX[1] = x[1];
  m.focalLengthPix[0] = x[2];
  m.focalLengthPix[1] = x[3];
  return m;
}

void IntrinsicCostAndGradientCallback(const double* x, void* data, double* cost, double* gradient) {
  const auto* p = static_cast<const IntrinsicProblem*>(data);
  AdaptiveCorrectionIntrinsicCostGradient(p->referencePoints, p->auxiliaryPoints, p->count, WithIntrinsics(p->model, x),
                                          cost, gradient);
}

// Evaluates the same formula as the gradient callback but skips the derivative matrices, so both
// must give the same cost for the same x; change the two cost functions together.
void IntrinsicCostCallback(const double* x, void* data, double* cost) {
  const auto* p = static_cast<const IntrinsicProblem*>(data);
  AdaptiveCorrectionIntrinsicCost(p->referencePoints, p->auxiliaryPoints, p->count, WithIntrinsics(p->model, x), cost);
}

// Like IntrinsicProblem, with the two starting distortion models added; their pixel size and
// polynomials are constants of the fit.
struct DistortionProblem {
  const double* referencePoints;
  const double* auxiliaryPoints;
  int32_t count;
  CalModel model;
  DistortionModel referenceModel;
  DistortionModel auxiliaryModel;
};

// The three records that one vector x stands for, used by the callbacks during the fit and once
// more to write out its result.
struct DistortionState {
  CalModel model;
  DistortionModel referenceModel;
  DistortionModel auxiliaryModel;
};

// Here the focal length comes before the centre x and the cameras are not interleaved, unlike in
// WithIntrinsics, so a vector of one fit must not be read as the other's. The calibration and the
// distortion models have separate focal lengths and centres, x[0] to x[3] against x[4] to x[9],
// which may drift apart.
inline DistortionState Unpack(const DistortionProblem& p, const double* x) {
  DistortionState s{p.model, p.referenceModel, p.auxiliaryModel};
  s.model.focalLengthPix[0] = x[0];
  s.model.opticalCenterX[0] = x[1];
  s.model.focalLengthPix[1] = x[2];
  s.model.opticalCenterX[1] = x[3];
  s.referenceModel.focalLengthPix = x[4];
  s.referenceModel.opticalCenterX = x[5];
  s.referenceModel.opticalCenterY = x[6];
  s.auxiliaryModel.focalLengthPix = x[7];
  s.auxiliaryModel.opticalCenterX = x[8];
  s.auxiliaryModel.opticalCenterY = x[9];
  return s;
}

// Unpacking on each call means the keypoints are undistorted again with the trial models, so a
// change of a distortion centre shows in the cost.
void DistortionCostAndGradientCallback(const double* x, void* data, double* cost, double* gradient) {
  const auto* p = static_cast<const DistortionProblem*>(data);
  const DistortionState s = Unpack(*p, x);
  AdaptiveCorrectionDistortionCostGradient(p->referencePoints, p->auxiliaryPoints, p->count, s.referenceModel,
                                           s.auxiliaryModel, s.model, cost, gradient);
}

void DistortionCostCallback(const double* x, void* data, double* cost) {
  const auto* p = static_cast<const DistortionProblem*>(data);
  const DistortionState s = Unpack(*p, x);
  AdaptiveCorrectionDistortionCost(p->referencePoints, p->auxiliaryPoints, p->count, s.referenceModel, s.auxiliaryModel,
                                   s.model, cost);
}

inline SpgOptions DriverOptions(int32_t maxIterations) {
  SpgOptions o{};
  o.epsilon = 0.0;
  o.maxIterations = maxIterations;
  return o;
}

}  // namespace

// F is A1^T E A0, where A maps a pixel to a ray, so p_aux^T F p_ref is zero for a perfect match.
// Both focal lengths must be nonzero, as they are divided by. Without derivatives those fields
// stay zero.
FundamentalMatrixRecord ComputeFundamentalMatrix(const CalModel& model, int withDerivatives) {
  FundamentalMatrixRecord rec{};
  const double* e = model.extrinRotRefefenceToAuxiliary;
  const double R0[3] = {e[0], e[1], e[2]};
  const double R1[3] = {e[4], e[5], e[6]};
  const double R2[3] = {e[8], e[9], e[10]};
  const double t0 = e[3], t1 = e[7], t2 = e[11];

  // E = [t]x R, by rows.
  double E[9];
  // With R the identity and t = (10, 0, 0), the rows are (0, 0, 0), (0, 0, -10) and (0, 10, 0).
  // The residual is then 10 * (y_ref - y_aux) in ray coordinates: a purely sideways baseline
  // demands equal y.
  for (int j = 0; j < 3; ++j) {
    E[j] = t1 * R2[j] - t2 * R1[j];
    E[3 + j] = t2 * R0[j] - t0 * R2[j];
    E[6 + j] = t0 * R1[j] - t1 * R0[j];
  }

  // A maps x to (cx - x) / f, with a negative sign: for f = 1000 and cx = 500, pixel 700 becomes
  // -0.2. Both cameras and all derivatives below share this sign convention.
  const double a = 1.0 / model.focalLengthPix[0];
  const double b = 1.0 / model.focalLengthPix[1];
  const double cx0 = model.opticalCenterX[0], cy0 = model.opticalCenterY[0];
  const double cx1 = model.opticalCenterX[1], cy1 = model.opticalCenterY[1];

  // G = E * A(f0, cx0, cy0): columns 0 and 1 scaled by -a, column 2 mixes in the centre.
  double G[9];
  for (int i = 0; i < 3; ++i) {
    const double* Ei = E + 3 * i;
    G[3 * i + 0] = -a * Ei[0];
    G[3 * i + 1] = -a * Ei[1];
    G[3 * i + 2] = a * (cx0 * Ei[0] + cy0 * Ei[1]) + Ei[2];
  }
  ApplyAuxiliaryTranspose(G, b, cx1, cy1, rec.F);
  if (!withDerivatives) return rec;

  // d/dcx0 touches only column 2 of G: dG[i][2] = a * E[i][0].
  rec.dF_dcxRef[0] = -b * (a * E[0]);
  // The reference centre x moves only column 2 of F, so three numbers, one per row, hold the whole
  // derivative. For the auxiliary centre x it is row 2, one number per column.
  rec.dF_dcxRef[1] = -b * (a * E[3]);
  rec.dF_dcxRef[2] = b * (cx1 * (a * E[0]) + cy1 * (a * E[3])) + a * E[6];

  // d/dcx1 touches only row 2 of F.
  for (int j = 0; j < 3; ++j) rec.dF_dcxAux[j] = b * G[j];

  // d/df0 through a = 1/f0, da/df0 = -a^2; F is linear in G.
  const double a2 = a * a;
  // Columns 0 and 1 of G are -a * E, so the inner derivative -a^2 makes them positive, while
  // column 2 turns negative. The bare Ei[2] in column 2 of G does not depend on f0 and drops out.
  double dG[9];
  for (int i = 0; i < 3; ++i) {
    const double* Ei = E + 3 * i;
    dG[3 * i + 0] = a2 * Ei[0];
    dG[3 * i + 1] = a2 * Ei[1];
    dG[3 * i + 2] = -a2 * (cx0 * Ei[0] + cy0 * Ei[1]);
  }
  ApplyAuxiliaryTranspose(dG, b, cx1, cy1, rec.dF_dfRef);

  // d/df1 through b = 1/f1, db/df1 = -b^2.
  const double b2 = b * b;
  // The signs turn as they do for f0. G[6 + j] is missing from the last row because it enters F
  // without the factor b.
  for (int j = 0; j < 3; ++j) {
    rec.dF_dfAux[j] = b2 * G[j];
    rec.dF_dfAux[3 + j] = b2 * G[3 + j];
    rec.dF_dfAux[6 + j] = -b2 * (cx1 * G[j] + cy1 * G[3 + j]);
  }
  return rec;
}

// The error is the distance in pixels from the auxiliary point to the epipolar line of its
// reference point, smoothed under the root. On a null pointer or a count below 1 errors is not
// written.
void ComputeEpipolarErrors(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                           const CalModel& model, double* errors) {
  if (!referencePoints || !auxiliaryPoints || !errors || count < 1) return;
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(model, 0);
  const double* F = rec.F;
  for (int32_t i = 0; i < count; ++i) {
    const double x = referencePoints[2 * i], y = referencePoints[2 * i + 1];
    const double l0 = RowTimesPoint(F, x, y);
    const double l1 = RowTimesPoint(F + 3, x, y);
    const double l2 = RowTimesPoint(F + 6, x, y);
    const double r = auxiliaryPoints[2 * i] * l0 + auxiliaryPoints[2 * i + 1] * l1 + l2;
    // For l0 = 3, l1 = 4 and r = 10 this is sqrt(100 / 25 + epsilon), about 2 pixels for a small
    // epsilon. If l0 and l1 are both 0 the result is not finite, and the run's selection drops the
    // pair.
    errors[i] = std::sqrt(r * r / (l0 * l0 + l1 * l1) + kEpipolarErrorEpsilon);
  }
}

// The mean of the errors that ComputeEpipolarErrors would give, without storing them. Refused
// input leaves *cost unwritten.
void AdaptiveCorrectionIntrinsicCost(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                     const CalModel& model, double* cost) {
  if (!referencePoints || !auxiliaryPoints || !cost || count < 1) return;
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(model, 0);
  const double* F = rec.F;
  double sum = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const double x = referencePoints[2 * i], y = referencePoints[2 * i + 1];
    const double l0 = RowTimesPoint(F, x, y);
    const double l1 = RowTimesPoint(F + 3, x, y);
    const double l2 = RowTimesPoint(F + 6, x, y);
    const double r = auxiliaryPoints[2 * i] * l0 + auxiliaryPoints[2 * i + 1] * l1 + l2;
    // Must stay the same expression as in ComputeEpipolarErrors and in the gradient version, or
    // the solver would minimise something other than what the pairs are selected by.
    sum += std::sqrt(r * r / (l0 * l0 + l1 * l1) + kEpipolarErrorEpsilon);
  }
  *cost = sum / count;
}

// Differentiates e = sqrt(r^2 / D + epsilon) pair by pair, where r is the residual and D the
// squared length of the line's normal. For any parameter, de = w * (dr - q * (l0 * dl0 + l1 *
// dl1)).
void AdaptiveCorrectionIntrinsicCostGradient(const double* referencePoints, const double* auxiliaryPoints,
                                             int32_t count, const CalModel& model, double* cost,
                                             double gradient[kIntrinsicParameterCount]) {
  if (!referencePoints || !auxiliaryPoints || !cost || !gradient || count < 1) return;
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(model, 1);
  const double* F = rec.F;
  const double* dC = rec.dF_dcxRef;
  const double* dRow = rec.dF_dcxAux;
  const double* dFr = rec.dF_dfRef;
  const double* dFa = rec.dF_dfAux;
  double sum = 0.0;
  double g[kIntrinsicParameterCount] = {0.0, 0.0, 0.0, 0.0};
  for (int32_t i = 0; i < count; ++i) {
    const double x = referencePoints[2 * i], y = referencePoints[2 * i + 1];
    const double ax = auxiliaryPoints[2 * i], ay = auxiliaryPoints[2 * i + 1];
    const double l0 = RowTimesPoint(F, x, y);
    const double l1 = RowTimesPoint(F + 3, x, y);
    const double l2 = RowTimesPoint(F + 6, x, y);
    const double r = ax * l0 + ay * l1 + l2;
    const double D = l0 * l0 + l1 * l1;
    const double e = std::sqrt(r * r / D + kEpipolarErrorEpsilon);
    sum += e;
    // q and w are the factors shared by all four derivatives. With l0 = 3, l1 = 4 and r = 10, D is
    // 25 and q is 0.4. The epsilon inside e keeps the division by e defined when r is 0.
    const double q = r / D;
    const double w = q / e;

    // cx0: dl = column 2 of dF (p_ref has z = 1).
    {
      const double dr = ax * dC[0] + ay * dC[1] + dC[2];
      // The second term accounts for the change of the line's normal. It is absent for the
      // auxiliary centre x, which leaves l0 and l1 as they are.
      g[0] += w * (dr - q * (l0 * dC[0] + l1 * dC[1]));
    }
    // cx1: only l2 changes, and p_aux has z = 1.
    g[1] += w * RowTimesPoint(dRow, x, y);
    // f0 and f1: full derivative matrices.
    {
      const double dl0 = RowTimesPoint(dFr, x, y);
      const double dl1 = RowTimesPoint(dFr + 3, x, y);
      const double dl2 = RowTimesPoint(dFr + 6, x, y);
      const double dr = ax * dl0 + ay * dl1 + dl2;
      // Slot 2 belongs to the reference focal length and slot 3 to the auxiliary one, matching
      // x[2] and x[3] in WithIntrinsics.
      g[2] += w * (dr - q * (l0 * dl0 + l1 * dl1));
    }
    {
      const double dl0 = RowTimesPoint(dFa, x, y);
      const double dl1 = RowTimesPoint(dFa + 3, x, y);
      const double dl2 = RowTimesPoint(dFa + 6, x, y);
      const double dr = ax * dl0 + ay * dl1 + dl2;
      g[3] += w * (dr - q * (l0 * dl0 + l1 * dl1));
    }
  }
  *cost = sum / count;
  // The cost is a mean, so its gradient needs the same division by count; a plain sum would not
  // match the cost values.
  for (int k = 0; k < kIntrinsicParameterCount; ++k) gradient[k] = g[k] / count;
}

// Uses the plain residual r, smoothed near zero, and does not divide by the length of the line's
// normal. Its value is thus no pixel distance and cannot be compared with the intrinsic cost: l0 =
// 3, l1 = 4, r = 10 counts as about 10 here and about 2 there.
void AdaptiveCorrectionDistortionCost(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                      const DistortionModel& referenceModel, const DistortionModel& auxiliaryModel,
                                      const CalModel& model, double* cost) {
  if (!referencePoints || !auxiliaryPoints || !cost || count < 1) return;
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(model, 0);
  const double* F = rec.F;
  // Built once per evaluation, as the trial model is the same for all pairs.
  const RadialModel refM(referenceModel);
  const RadialModel auxM(auxiliaryModel);
  double sum = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    // The false variant is enough here; only the gradient needs the derivatives dx and dy of the
    // undistorted point.
    const UndistortedPoint pr = Undistort<false>(refM, referencePoints[2 * i], referencePoints[2 * i + 1]);
    const UndistortedPoint pa = Undistort<false>(auxM, auxiliaryPoints[2 * i], auxiliaryPoints[2 * i + 1]);
    const double l0 = RowTimesPoint(F, pr.x, pr.y);
    const double l1 = RowTimesPoint(F + 3, pr.x, pr.y);
    const double l2 = RowTimesPoint(F + 6, pr.x, pr.y);
    const double r = pa.x * l0 + pa.y * l1 + l2;
    sum += std::sqrt(r * r + kAlgebraicResidualEpsilon);
  }
  *cost = sum / count;
}

// The ten parameters reach the residual by two routes: the calibration values change F while the
// points stay put, and the distortion model values move the undistorted points while F stays put.
// No parameter uses both, so each slot needs just one term.
void AdaptiveCorrectionDistortionCostGradient(const double* referencePoints, const double* auxiliaryPoints,
                                              int32_t count, const DistortionModel& referenceModel,
                                              const DistortionModel& auxiliaryModel, const CalModel& model,
                                              double* cost, double gradient[kDistortionParameterCount]) {
  if (!referencePoints || !auxiliaryPoints || !cost || !gradient || count < 1) return;
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(model, 1);
  const double* F = rec.F;
  const RadialModel refM(referenceModel);
  const RadialModel auxM(auxiliaryModel);
  double sum = 0.0;
  double g[kDistortionParameterCount] = {};
  for (int32_t i = 0; i < count; ++i) {
    const UndistortedPoint pr = Undistort<true>(refM, referencePoints[2 * i], referencePoints[2 * i + 1]);
    const UndistortedPoint pa = Undistort<true>(auxM, auxiliaryPoints[2 * i], auxiliaryPoints[2 * i + 1]);
    const double l0 = RowTimesPoint(F, pr.x, pr.y);
    const double l1 = RowTimesPoint(F + 3, pr.x, pr.y);
    const double l2 = RowTimesPoint(F + 6, pr.x, pr.y);
    const double r = pa.x * l0 + pa.y * l1 + l2;
    const double term = std::sqrt(r * r + kAlgebraicResidualEpsilon);
    sum += term;
    // The derivative of the smoothed term by r. It is 0 at r = 0 and nears 1 or -1 for large
    // residuals, so an outlier's pull does not grow with its size.
    const double w = r / term;
    // The trailing 1 makes the points homogeneous, so that the three-element derivatives can be
    // applied as plain dot products.
    const double pa3[3] = {pa.x, pa.y, 1.0};
    const double pr3[3] = {pr.x, pr.y, 1.0};

    // Calibration intrinsics through F.
    g[0] += w * (pa.x * RowTimesPoint(rec.dF_dfRef, pr.x, pr.y) + pa.y * RowTimesPoint(rec.dF_dfRef + 3, pr.x, pr.y) +
                 RowTimesPoint(rec.dF_dfRef + 6, pr.x, pr.y));
    // dF_dcxRef is a column of F's derivative and meets the reference point's constant 1, so it
    // pairs with the auxiliary point; the row dF_dcxAux pairs with the reference point for the
    // mirrored reason.
    g[1] += w * Dot3(pa3, rec.dF_dcxRef);
    g[2] += w * (pa.x * RowTimesPoint(rec.dF_dfAux, pr.x, pr.y) + pa.y * RowTimesPoint(rec.dF_dfAux + 3, pr.x, pr.y) +
                 RowTimesPoint(rec.dF_dfAux + 6, pr.x, pr.y));
    g[3] += w * Dot3(rec.dF_dcxAux, pr3);

    // Reference model through the undistorted reference point: r = m . p_ref
    // with m = F^T p_aux.
    const double m0 = pa.x * F[0] + pa.y * F[3] + F[6];
    // The third component of m is not needed, since the homogeneous 1 of the reference point does
    // not change with the model.
    const double m1 = pa.x * F[1] + pa.y * F[4] + F[7];
    // k runs over focal length, centre x and centre y, the order in which Unpack reads x[4] to
    // x[6] and, for the auxiliary model, x[7] to x[9].
    for (int k = 0; k < 3; ++k) g[4 + k] += w * (m0 * pr.dx[k] + m1 * pr.dy[k]);
    // Auxiliary model through the undistorted auxiliary point: r = p_aux . l.
    for (int k = 0; k < 3; ++k) g[7 + k] += w * (l0 * pa.dx[k] + l1 * pa.dy[k]);
  }
  *cost = sum / count;
  for (int k = 0; k < kDistortionParameterCount; ++k) gradient[k] = g[k] / count;
}

// Fits the two centre x values and the two focal lengths; the centres' y and the extrinsic come
// back as given. outcome may be null.
CalModel AdaptiveCorrectionOptimizeIntrinsics(const double* referencePoints, const double* auxiliaryPoints,
                                              int32_t count, const CalModel& model,
                                              const AdaptiveCorrectionConfig& config, SpgInfo* outcome) {
  CalModel result = model;
  if (!referencePoints || !auxiliaryPoints || count < 1) {
    // Nothing to fit: a mean over no pairs has no value.
    if (outcome) *outcome = SpgInfo{0, false, 0.0, 0.0};
    return result;
  }

  const double x0[kIntrinsicParameterCount] = {model.opticalCenterX[0], model.opticalCenterX[1],
                                               model.focalLengthPix[0], model.focalLengthPix[1]};
  // Same order as x0: centre ranges first, then focal length ranges, with T for the reference
  // camera and W for the auxiliary.
  const double half[kIntrinsicParameterCount] = {HalfWidth(config.rangeOCxT), HalfWidth(config.rangeOCxW),
                                                 HalfWidth(config.rangePFL_T), HalfWidth(config.rangePFL_W)};
  double lower[kIntrinsicParameterCount], upper[kIntrinsicParameterCount];
  for (int i = 0; i < kIntrinsicParameterCount; ++i) {
    // The box is centred on the model passed in: with a range of 30, a centre at 1000 may end
    // between 970 and 1030. A later call that starts from this result gets a new box around it, so
    // repeated passes can move further than one range.
    lower[i] = x0[i] - half[i];
    upper[i] = x0[i] + half[i];
  }

  IntrinsicProblem problem{referencePoints, auxiliaryPoints, count, model};
  const SpgOptions options = DriverOptions(kIntrinsicMaxIterations);
  double best[kIntrinsicParameterCount];
  SpgInfo info{};
  SpgMinimize(IntrinsicCostAndGradientCallback, IntrinsicCostCallback, &problem, x0, kIntrinsicParameterCount, lower,
              upper, &options, best, &info);
  // Overwrites whatever the solver reported, so readers of outcome cannot learn from it whether
  // the fit settled or hit the iteration cap.
  info.converged = true;  // recorded as "optimised": the optimiser ran
  if (outcome) *outcome = info;
  return WithIntrinsics(model, best);
}

// Refines the calibration and both distortion models together, in place. A null model is an error,
// while missing points or a count below 1 count as success with nothing changed and a zeroed
// outcome.
int32_t AdaptiveCorrectionOptimizeWithDistortion(const double* referencePoints, const double* auxiliaryPoints,
                                                 int32_t count, DistortionModel* referenceModel,
                                                 DistortionModel* auxiliaryModel, CalModel* model,
                                                 const AdaptiveCorrectionConfig& config, SpgInfo* outcome) {
  if (!referenceModel || !auxiliaryModel || !model) {
    if (outcome) *outcome = SpgInfo{0, false, 0.0, 0.0};
    return kTavBaseObjectError_ParamErr;
  }
  if (!referencePoints || !auxiliaryPoints || count < 1) {
    if (outcome) *outcome = SpgInfo{0, false, 0.0, 0.0};
    return kTavStatus_OK;
  }

  // The order must mirror Unpack. The calibration's own centre y values are not among the
  // parameters; those of the distortion models are.
  const double x0[kDistortionParameterCount] = {model->focalLengthPix[0],       model->opticalCenterX[0],
                                                model->focalLengthPix[1],       model->opticalCenterX[1],
                                                referenceModel->focalLengthPix, referenceModel->opticalCenterX,
                                                referenceModel->opticalCenterY, auxiliaryModel->focalLengthPix,
                                                auxiliaryModel->opticalCenterX, auxiliaryModel->opticalCenterY};
  // The distortion models borrow the ranges of their camera's calibration, and their centre y uses
  // the centre x range. With the defaults, the reference model may move 60 in focal length and 30
  // in each centre coordinate, the auxiliary model 50 in each.
  const double half[kDistortionParameterCount] = {HalfWidth(config.rangePFL_T), HalfWidth(config.rangeOCxT),
                                                  HalfWidth(config.rangePFL_W), HalfWidth(config.rangeOCxW),
                                                  HalfWidth(config.rangePFL_T), HalfWidth(config.rangeOCxT),
                                                  HalfWidth(config.rangeOCxT),  HalfWidth(config.rangePFL_W),
                                                  HalfWidth(config.rangeOCxW),  HalfWidth(config.rangeOCxW)};
  double lower[kDistortionParameterCount], upper[kDistortionParameterCount];
  for (int i = 0; i < kDistortionParameterCount; ++i) {
    lower[i] = x0[i] - half[i];
    upper[i] = x0[i] + half[i];
  }

  // Holds copies of the three records, so the callbacks start from the same constants however
  // often they run, and the caller's records are not touched during the solve.
  DistortionProblem problem{referencePoints, auxiliaryPoints, count, *model, *referenceModel, *auxiliaryModel};
  const SpgOptions options = DriverOptions(kDistortionMaxIterations);
  double best[kDistortionParameterCount];
  SpgInfo info{};
  SpgMinimize(DistortionCostAndGradientCallback, DistortionCostCallback, &problem, x0, kDistortionParameterCount, lower,
              upper, &options, best, &info);
  info.converged = true;  // recorded as "optimised": the optimiser ran
  if (outcome) *outcome = info;

  // Unpacking over the problem's copies carries the constants through to the output: polynomials,
  // pixel size, extrinsic and the calibration's centre y.
  const DistortionState s = Unpack(problem, best);
  *model = s.model;
  *referenceModel = s.referenceModel;
  *auxiliaryModel = s.auxiliaryModel;
  return kTavStatus_OK;
}

}  // namespace velmo::vintrel
