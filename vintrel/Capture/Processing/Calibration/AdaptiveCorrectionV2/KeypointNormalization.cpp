/*
 * Prepares matched keypoints and a calibration for the epipolar optimiser, then runs the first two
 * intrinsic passes. ComputeNormalizingTransforms finds the image transforms that bring the x-y
 * part of the baseline onto the y axis, and TransformCalModel carries a calibration into that
 * frame. AdaptiveCorrectionIntrinsicPasses expects pairs that are already undistorted and in the
 * same frame as its model. It hands one evolving model from selection to preconditioning,
 * optimisation and the y search, so each step depends on the result of the one before. No state
 * outlives a call.
 */
#include "KeypointNormalization.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "EpipolarModel.h"
#include "OpticalCenterSearch.h"
#include "RadialUndistortion.h"
#include "SpgMinimize.h"
#include "TavStatus.h"

namespace velmo::vintrel {
namespace {

// Selection buffers of n pairs; null when memory runs out.
std::unique_ptr<double[]> AllocatePairs(int32_t n) {
  // Widening n before doubling avoids the int32_t overflow that 2 * n would hit from n =
  // 1073741824 on.
  return std::unique_ptr<double[]>(new (std::nothrow) double[2 * static_cast<size_t>(n)]);
}

inline bool PairIsFinite(const double* reference, const double* auxiliary, int32_t i) {
  return std::isfinite(reference[2 * i]) && std::isfinite(reference[2 * i + 1]) && std::isfinite(auxiliary[2 * i]) &&
         std::isfinite(auxiliary[2 * i + 1]);
}

// Takes the record by value so that numInliers, preconditioned and start, filled in before the
// optimiser ran, survive beside the figures added here.
inline AdaptiveCorrectionPassRecord Outcome(AdaptiveCorrectionPassRecord pass, const SpgInfo& info,
                                            const CalModel& end) {
  pass.initialCost = info.initialCost;
  pass.iterations = info.iterations;
  pass.optimised = info.converged;
  pass.finalCost = info.bestCost;
  pass.end = end;
  pass.ran = true;
  return pass;
}

}  // namespace

// Works on local copies and writes the outputs only after the last check, so normalizedExtrinsic
// may be the same array as extrinsic.
int32_t ComputeNormalizingTransforms(const float extrinsic[12], float normalizedExtrinsic[12], float M[4], float Q[4]) {
  if (!extrinsic || !normalizedExtrinsic || !M || !Q) return kTavBaseObjectError_ParamErr;

  double R[9], t[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[3 * r + c] = extrinsic[4 * r + c];
    t[r] = extrinsic[4 * r + 3];
  }

  // C = -R^-1 t by the adjugate, so that a matrix that is not quite a
  // rotation still gives the true camera centre.
  const double adj[9] = {R[4] * R[8] - R[5] * R[7], R[2] * R[7] - R[1] * R[8], R[1] * R[5] - R[2] * R[4],
                         R[5] * R[6] - R[3] * R[8], R[0] * R[8] - R[2] * R[6], R[2] * R[3] - R[0] * R[5],
                         R[3] * R[7] - R[4] * R[6], R[1] * R[6] - R[0] * R[7], R[0] * R[4] - R[1] * R[3]};
  const double det = R[0] * adj[0] + R[1] * adj[3] + R[2] * adj[6];
  const double Cx = -(adj[0] * t[0] + adj[1] * t[1] + adj[2] * t[2]) / det;
  const double Cy = -(adj[3] * t[0] + adj[4] * t[1] + adj[5] * t[2]) / det;
  const double n = std::sqrt(Cx * Cx + Cy * Cy);
  // The negated comparison also catches NaN. n is zero when the auxiliary camera sits on the
  // reference z axis, which leaves no image direction to align.
  if (!(n > 0.0)) return kTavBaseObjectError_ParamErr;

  const double u = Cx / n, v = Cy / n;
  double m[4];
  // The larger component of (Cx, Cy) picks the case, and its sign picks the end of the y axis. C =
  // (3, 4) gives M = [0.8, -0.6, 0.6, 0.8] and M C = (0, 5). C = (5, 0) gives M = [0, 1, 1, 0], an
  // axis swap, and again (0, 5).
  if (Cy >= 0.0 && std::fabs(Cy) >= std::fabs(Cx)) {
    m[0] = v, m[1] = -u, m[2] = u, m[3] = v;  // rotation onto (0, 1)
  } else if (Cy < 0.0 && std::fabs(Cy) >= std::fabs(Cx)) {
    m[0] = -v, m[1] = u, m[2] = -u, m[3] = -v;  // rotation onto (0, -1)
  } else if (Cx >= 0.0 && std::fabs(Cx) > std::fabs(Cy)) {
    m[0] = -v, m[1] = u, m[2] = u, m[3] = v;  // reflection onto (0, 1)
  } else if (Cx < 0.0 && std::fabs(Cx) > std::fabs(Cy)) {
    m[0] = v, m[1] = -u, m[2] = -u, m[3] = -v;  // reflection onto (0, -1)
  } else {
    return kTavBaseObjectError_ParamErr;
  }
  float Mf[4];
  for (int i = 0; i < 4; ++i) Mf[i] = static_cast<float>(m[i]);

  // E' = R * diag(M^-1, 1), with the inverse of the M that the points will see.
  const double mDet = static_cast<double>(Mf[0]) * Mf[3] - static_cast<double>(Mf[1]) * Mf[2];
  const double Mi[4] = {Mf[3] / mDet, -Mf[1] / mDet, -Mf[2] / mDet, Mf[0] / mDet};
  double E[9];
  for (int r = 0; r < 3; ++r) {
    E[3 * r + 0] = R[3 * r] * Mi[0] + R[3 * r + 1] * Mi[2];
    E[3 * r + 1] = R[3 * r] * Mi[1] + R[3 * r + 1] * Mi[3];
    E[3 * r + 2] = R[3 * r + 2];
  }

  const double mNorm = std::sqrt(E[0] * E[0] + E[3] * E[3]);
  // An infinite camera centre passes the test on n, but then turns u or v into NaN and, through M,
  // E as well; this check stops it.
  if (!(mNorm > 0.0)) return kTavBaseObjectError_ParamErr;
  const double a = E[0] / mNorm, b = E[3] / mNorm;
  double q[4];
  // Both forms of Q send the unit vector (a, b) to (1, 0). For R = identity and the axis swap M =
  // [0, 1, 1, 0], (a, b) is (0, 1) and the reflection is that same swap, so R' is the identity
  // again. The rotation would give diag(1, -1, 1) instead, a mirrored y axis.
  if (Mf[1] > 0.0f && std::fabs(b) > std::fabs(a)) {
    q[0] = a, q[1] = b, q[2] = b, q[3] = -a;  // reflection
  } else {
    q[0] = a, q[1] = b, q[2] = -b, q[3] = a;  // rotation
  }
  float Qf[4];
  for (int i = 0; i < 4; ++i) Qf[i] = static_cast<float>(q[i]);

  // [R' | t'] = diag(Q, 1) [E' | t].
  const double Et[12] = {E[0], E[1], E[2], t[0], E[3], E[4], E[5], t[1], E[6], E[7], E[8], t[2]};
  float out[12];
  for (int c = 0; c < 4; ++c) {
    // Q acts on the translation but M does not, because M only changes the reference coordinates
    // that R multiplies. The third row passes through since neither transform touches depth.
    out[c] = detail::ToSingle(Qf[0] * Et[c] + Qf[1] * Et[4 + c]);
    out[4 + c] = detail::ToSingle(Qf[2] * Et[c] + Qf[3] * Et[4 + c]);
    out[8 + c] = detail::ToSingle(Et[8 + c]);
  }

  for (int i = 0; i < 12; ++i) normalizedExtrinsic[i] = out[i];
  for (int i = 0; i < 4; ++i) {
    M[i] = Mf[i];
    Q[i] = Qf[i];
  }
  return kTavStatus_OK;
}

namespace detail {

float ToSingle(double value) {
  if (value > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (value < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and arrives here, where it stays NaN.
  return static_cast<float>(value);
}

void MapPointSingle(const float A[4], double x, double y, double* outX, double* outY) {
  const float fx = ToSingle(x), fy = ToSingle(y);
  // Results are held in float and then widened, so a mapped optical centre has single precision
  // although CalModel stores a double.
  const float ox = A[0] * fx + A[1] * fy;
  const float oy = A[2] * fx + A[3] * fy;
  *outX = ox;
  *outY = oy;
}

}  // namespace detail

int32_t TransformCalModel(const CalModel* in, CalModel* out, const float extrinsic[12], const float A[4],
                          const float B[4]) {
  if (!in || !out || !extrinsic || !A || !B) return kTavBaseObjectError_ParamErr;
  // Filling a local copy first lets in and out be the same record. Focal lengths carry over
  // unchanged, which holds only while A and B preserve lengths, as rotations and reflections do.
  CalModel m = *in;
  detail::MapPointSingle(A, in->opticalCenterX[0], in->opticalCenterY[0], &m.opticalCenterX[0], &m.opticalCenterY[0]);
  detail::MapPointSingle(B, in->opticalCenterX[1], in->opticalCenterY[1], &m.opticalCenterX[1], &m.opticalCenterY[1]);
  for (int i = 0; i < 12; ++i) m.extrinRotRefefenceToAuxiliary[i] = extrinsic[i];
  *out = m;
  return kTavStatus_OK;
}

int32_t UndistortKeypoints(const double* pointsIn, int32_t count, const DistortionModel* model, double* pointsOut) {
  if (!pointsIn || !model || !pointsOut || count < 1) return kTavBaseObjectError_ParamErr;
  const detail::RadialModel radial(*model);
  for (int32_t i = 0; i < count; ++i) {
    // Both coordinates are computed before either is stored, which is what makes in-place use
    // work.
    const detail::UndistortedPoint p = detail::Undistort<false>(radial, pointsIn[2 * i], pointsIn[2 * i + 1]);
    pointsOut[2 * i] = p.x;
    pointsOut[2 * i + 1] = p.y;
  }
  return kTavStatus_OK;
}

void SelectEpipolarInliers(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                           const CalModel& model, double* referenceSelection, double* auxiliarySelection,
                           int32_t* selectedCount, double limit) {
  if (!selectedCount) return;
  if (!referencePoints || !auxiliaryPoints || !referenceSelection || !auxiliarySelection || count < 1) {
    *selectedCount = 0;
    return;
  }
  const std::unique_ptr<double[]> errors(new (std::nothrow) double[static_cast<size_t>(count)]);
  if (!errors) {
    *selectedCount = 0;
    return;
  }
  // The smoothing term gives even a perfect pair an error of sqrt(0.001553469920704), about
  // 0.0394, so a limit at or below that selects nothing.
  ComputeEpipolarErrors(referencePoints, auxiliaryPoints, count, model, errors.get());
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    // A pair with a coordinate that is not finite would turn every cost
    // it enters into NaN, so it never reaches the optimiser.
    if (!(errors[i] < limit) || !PairIsFinite(referencePoints, auxiliaryPoints, i)) continue;
    // kept never runs ahead of i, so room for count pairs is enough; entries past the final kept
    // are not written.
    referenceSelection[2 * kept] = referencePoints[2 * i];
    referenceSelection[2 * kept + 1] = referencePoints[2 * i + 1];
    auxiliarySelection[2 * kept] = auxiliaryPoints[2 * i];
    auxiliarySelection[2 * kept + 1] = auxiliaryPoints[2 * i + 1];
    ++kept;
  }
  *selectedCount = kept;
}

// Plain least squares on the x coordinates. For x_aux = 0, 1, 2 and x_ref = 10, 12, 14 the sums
// give den = 6, slope = 2 and intercept = 10, so the auxiliary focal length becomes half the
// reference one.
CalModel AnalyticalPreconditioning(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                   const CalModel& model) {
  CalModel result = model;
  if (!referencePoints || !auxiliaryPoints || count < 1) return result;
  double Sa = 0.0, Sr = 0.0, Saa = 0.0, Sra = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const double xr = referencePoints[2 * i], xa = auxiliaryPoints[2 * i];
    Sa += xa;
    Sr += xr;
    Saa += xa * xa;
    Sra += xr * xa;
  }
  const double N = count;
  const double den = N * Saa - Sa * Sa;
  // den is zero when there is one pair or every x_aux is equal, as no line can then be fitted; NaN
  // also leaves here.
  if (!(den > 0.0)) return result;
  const double slope = (N * Sra - Sa * Sr) / den;
  if (!(slope > 0.0)) return result;

  const double focalAuxBefore = model.focalLengthPix[1];
  result.focalLengthPix[1] = model.focalLengthPix[0] / slope;
  const double R02 = model.extrinRotRefefenceToAuxiliary[2];
  const double R22 = model.extrinRotRefefenceToAuxiliary[10];
  // The new focal length is already in place, so a return here changes that value alone.
  if (!(R22 > 0.0)) return result;
  const double intercept = (Saa * Sr - Sra * Sa) / den;
  // The reference axis (0, 0, 1) turns into (R02, R12, R22) and, with this model's sign, images at
  // cx_aux - f_aux * R02 / R22. The fitted line puts the same point at (cx_ref - intercept) /
  // slope; solving for cx_aux gives this sum.
  result.opticalCenterX[1] = focalAuxBefore * R02 / R22 + (model.opticalCenterX[0] - intercept) / slope;
  return result;
}

CalModel AdaptiveCorrectionIntrinsicPasses(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                           const CalModel& model, const AdaptiveCorrectionConfig& config,
                                           AdaptiveCorrectionResults* results) {
  CalModel P = model;
  bool ran = false;
  AdaptiveCorrectionPassRecord first{}, second{};
  const int32_t n = (referencePoints && auxiliaryPoints && count > 0) ? count : 0;

  // The lambda lets any stage stop early while P and both records keep what was reached, and the
  // results are still written below.
  [&] {
    if (config.minPointsForAdjustment > n) return;
    ran = true;

    const std::unique_ptr<double[]> ref1 = AllocatePairs(n), aux1 = AllocatePairs(n);
    if (ref1 && aux1)
      SelectEpipolarInliers(referencePoints, auxiliaryPoints, n, P, ref1.get(), aux1.get(), &first.numInliers,
                            config.epErrorLimitWidePix_FirstPass);
    if (first.numInliers < config.minPointsForAdjustment) return;

    if (config.runAnalyticalPreconditioning) {
      P = AnalyticalPreconditioning(ref1.get(), aux1.get(), first.numInliers, P);
      first.preconditioned = true;
      first.start = P;
    }
    SpgInfo info{};
    P = AdaptiveCorrectionOptimizeIntrinsics(ref1.get(), aux1.get(), first.numInliers, P, config, &info);
    first = Outcome(first, info, P);

    // Selection starts again from all n pairs under the refined P, so pairs the first pass
    // rejected can return.
    const std::unique_ptr<double[]> ref2 = AllocatePairs(n), aux2 = AllocatePairs(n);
    if (ref2 && aux2)
      SelectEpipolarInliers(referencePoints, auxiliaryPoints, n, P, ref2.get(), aux2.get(), &second.numInliers,
                            config.epErrorLimitWidePix_SecondPass);
    // Stopping here keeps the first pass's model as the final one, with second.numInliers showing
    // how many pairs were left.
    if (second.numInliers < config.minPointsForAdjustment) return;

    // The y search comes before the optimiser because the optimiser moves only optical-centre x
    // values and focal lengths.
    P = SearchAuxiliaryOpticalCenterY(ref2.get(), aux2.get(), second.numInliers, P, config);
    second.start = P;
    P = AdaptiveCorrectionOptimizeIntrinsics(ref2.get(), aux2.get(), second.numInliers, P, config, &info);
    second = Outcome(second, info, P);
  }();

  if (results) {
    results->ran = ran;
    results->initialCalibration = model;
    results->firstPass = first;
    results->secondPass = second;
  }
  return P;
}

}  // namespace velmo::vintrel
