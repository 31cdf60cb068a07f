/*
 * Refines a two-camera calibration by moving it into a normalised frame, optimising there and
 * mapping the result back. A run maps keypoints, calibration and distortion centres with the same
 * 2x2 transforms, undistorts the points, lets the intrinsic passes refine the calibration, and
 * then re-selects pairs for a last pass that also refines the distortion models. The context owns
 * the work arrays, the configuration and the results, and a run overwrites the arrays and the
 * results, so one context must not serve two runs at once. The caller's records are written at the
 * very end, from local copies.
 */
#include "AdaptiveCorrection.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "EpipolarModel.h"
#include "KeypointNormalization.h"
#include "SpgMinimize.h"

namespace velmo::vintrel {

// Allocated with calloc and released with free, so no constructor or destructor runs; members must
// stay plain data for which zero bytes are a valid start.
struct AdaptiveCorrection {
  int32_t maxNumPoints;
  AdaptiveCorrectionConfig config;
  AdaptiveCorrectionResults results;
  // Pairs of doubles, maxNumPoints each, except the errors (one double per pair).
  double* normalizedReference;
  // The normalised arrays hold points that are still distorted; the undistorted arrays hold the
  // same pairs at the same indices after UndistortKeypoints.
  double* normalizedAuxiliary;
  double* undistortedReference;
  double* undistortedAuxiliary;
  // Filled from the front with the normalised, still distorted points of the pairs that pass the
  // last selection.
  double* selectedReference;
  double* selectedAuxiliary;
  double* epipolarErrors;
};

namespace {

// free ignores null, so this also serves a context whose arrays were only partly allocated.
void FreeArrays(AdaptiveCorrection* c) {
  std::free(c->normalizedReference);
  std::free(c->normalizedAuxiliary);
  std::free(c->undistortedReference);
  std::free(c->undistortedAuxiliary);
  std::free(c->selectedReference);
  std::free(c->selectedAuxiliary);
  std::free(c->epipolarErrors);
}

// Each point p becomes A p, formed in single precision.
void MapPoints(const float A[4], const double* in, int32_t count, double* out) {
  for (int32_t i = 0; i < count; ++i) detail::MapPointSingle(A, in[2 * i], in[2 * i + 1], &out[2 * i], &out[2 * i + 1]);
}

// Only the centre is mapped; the model's focal length, pixel size and polynomials keep their
// values.
void MapDistortionCentre(const float A[4], DistortionModel* model) {
  detail::MapPointSingle(A, model->opticalCenterX, model->opticalCenterY, &model->opticalCenterX,
                         &model->opticalCenterY);
}

// Closed-form inverse of a 2x2 matrix in single precision.
void Inverse2x2(const float A[4], float out[4]) {
  // A must not be singular, as det is a divisor. For A = {2, 0, 0, 4}, det is 8 and the diagonal
  // of the inverse is 0.5 and 0.25.
  const float det = A[0] * A[3] - A[1] * A[2];
  out[0] = A[3] / det;
  out[1] = -A[1] / det;
  out[2] = -A[2] / det;
  out[3] = A[0] / det;
}

}  // namespace

int32_t AdaptiveCorrectionCreate(int32_t maxNumPoints, const AdaptiveCorrectionConfig* config,
                                 AdaptiveCorrection** context) {
  if (maxNumPoints < 1 || !config || !context) return kTavBaseObjectError_ParamErr;
  auto* c = static_cast<AdaptiveCorrection*>(std::calloc(1, sizeof(AdaptiveCorrection)));
  if (!c) return kTavBaseObjectError_AllocationFailed;
  const size_t pairs = static_cast<size_t>(maxNumPoints);
  // All arrays are requested before the single check below; a failed request leaves null, which
  // FreeArrays accepts.
  for (double** array : {&c->normalizedReference, &c->normalizedAuxiliary, &c->undistortedReference,
                         &c->undistortedAuxiliary, &c->selectedReference, &c->selectedAuxiliary})
    *array = static_cast<double*>(std::calloc(pairs, 2 * sizeof(double)));
  c->epipolarErrors = static_cast<double*>(std::calloc(pairs, sizeof(double)));
  if (!c->normalizedReference || !c->normalizedAuxiliary || !c->undistortedReference || !c->undistortedAuxiliary ||
      !c->selectedReference || !c->selectedAuxiliary || !c->epipolarErrors) {
    FreeArrays(c);
    std::free(c);
    return kTavBaseObjectError_AllocationFailed;
  }
  c->maxNumPoints = maxNumPoints;
  c->config = *config;
  *context = c;
  return kTavStatus_OK;
}

int32_t AdaptiveCorrectionCreateDefault(int32_t maxNumPoints, AdaptiveCorrection** context) {
  // The error limits are then 0, and the strict comparison in the run's last selection would keep
  // no pair.
  const AdaptiveCorrectionConfig zero{};
  return AdaptiveCorrectionCreate(maxNumPoints, &zero, context);
}

void AdaptiveCorrectionDestroy(AdaptiveCorrection* context) {
  if (!context) return;
  FreeArrays(context);
  std::free(context);
}

int32_t AdaptiveCorrectionSetConfig(AdaptiveCorrection* context, const AdaptiveCorrectionConfig* config) {
  if (!context || !config) return kTavBaseObjectError_ParamErr;
  // Takes effect at the next run; the results of the last one stay readable.
  context->config = *config;
  return kTavStatus_OK;
}

AdaptiveCorrectionResults AdaptiveCorrectionGetResults(const AdaptiveCorrection* context) {
  if (!context) return AdaptiveCorrectionResults{};
  return context->results;
}

int32_t AdaptiveCorrectionRun(AdaptiveCorrection* context, const double* referenceKeypoints,
                              const double* auxiliaryKeypoints, int32_t count, DistortionModel* referenceUndistortion,
                              DistortionModel* auxiliaryUndistortion, CalModel* calibration) {
  if (!context || !referenceKeypoints || !auxiliaryKeypoints || !referenceUndistortion || !auxiliaryUndistortion ||
      !calibration || count < 1 || count > context->maxNumPoints)
    return kTavBaseObjectError_ParamErr;

  float extrinsic[12];
  // This rounded copy is used twice: to derive the normalising transforms, and at the end as the
  // extrinsic handed back.
  for (int i = 0; i < 12; ++i) extrinsic[i] = detail::ToSingle(calibration->extrinRotRefefenceToAuxiliary[i]);
  float normalizedExtrinsic[12], M[4], Q[4];
  // This is the last failure exit. Nothing in the context or the caller's records may be written
  // above it, since a refused run has to leave both untouched.
  if (ComputeNormalizingTransforms(extrinsic, normalizedExtrinsic, M, Q) != kTavStatus_OK)
    return kTavBaseObjectError_ParamErr;

  CalModel normalized{};
  TransformCalModel(calibration, &normalized, normalizedExtrinsic, M, Q);
  // The models are refined in these copies, so the caller's records keep their pixel-frame values
  // until the results are mapped back.
  DistortionModel referenceModel = *referenceUndistortion;
  DistortionModel auxiliaryModel = *auxiliaryUndistortion;
  // Each centre takes the same transform as its camera's keypoints, M for the reference and Q for
  // the auxiliary; otherwise the radii measured from it would be wrong.
  MapDistortionCentre(M, &referenceModel);
  MapDistortionCentre(Q, &auxiliaryModel);
  MapPoints(M, referenceKeypoints, count, context->normalizedReference);
  MapPoints(Q, auxiliaryKeypoints, count, context->normalizedAuxiliary);

  AdaptiveCorrectionResults& results = context->results;
  const AdaptiveCorrectionConfig& config = context->config;
  // Clears the previous run's records, so a pass that is skipped this time reads as zero instead
  // of showing old values.
  results = AdaptiveCorrectionResults{};
  results.numKeypoints = count;

  UndistortKeypoints(context->normalizedReference, count, &referenceModel, context->undistortedReference);
  UndistortKeypoints(context->normalizedAuxiliary, count, &auxiliaryModel, context->undistortedAuxiliary);

  CalModel P = AdaptiveCorrectionIntrinsicPasses(context->undistortedReference, context->undistortedAuxiliary, count,
                                                 normalized, config, &results);

  // Re-select under the refined model, but hand the distortion pass the
  // distorted points: it undistorts them itself with the models it refines.
  ComputeEpipolarErrors(context->undistortedReference, context->undistortedAuxiliary, count, P,
                        context->epipolarErrors);
  // kept never exceeds i, so the selected arrays, sized for maxNumPoints pairs, cannot overflow.
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double* nr = context->normalizedReference + 2 * i;
    const double* na = context->normalizedAuxiliary + 2 * i;
    const double* ur = context->undistortedReference + 2 * i;
    const double* ua = context->undistortedAuxiliary + 2 * i;
    // Written as a negated less-than so that a NaN error is dropped too. With a limit of 4.0, an
    // error of 3.9 stays and 4.0 goes.
    if (!(context->epipolarErrors[i] < config.epErrorLimitWidePix_SecondPass)) continue;
    // The cost is a mean over the pairs, so a single non-finite coordinate would turn the whole
    // cost and its gradient into NaN.
    if (!std::isfinite(nr[0]) || !std::isfinite(nr[1]) || !std::isfinite(na[0]) || !std::isfinite(na[1]) ||
        !std::isfinite(ur[0]) || !std::isfinite(ur[1]) || !std::isfinite(ua[0]) || !std::isfinite(ua[1]))
      continue;
    context->selectedReference[2 * kept] = nr[0];
    context->selectedReference[2 * kept + 1] = nr[1];
    context->selectedAuxiliary[2 * kept] = na[0];
    context->selectedAuxiliary[2 * kept + 1] = na[1];
    ++kept;
  }
  AdaptiveCorrectionDistortionPassRecord& pass = results.distortionPass;
  pass.numInliers = kept;
  // With a minimum of 50, 49 kept pairs skip the pass: P stays as the intrinsic passes left it and
  // the distortion models keep their starting values.
  if (kept >= config.minPointsForAdjustment) {
    pass.ran = true;
    // Both snapshots must come before the optimiser, which overwrites the two models and P in
    // place.
    pass.referenceStart = referenceModel;
    pass.auxiliaryStart = auxiliaryModel;
    SpgInfo info{};
    AdaptiveCorrectionOptimizeWithDistortion(context->selectedReference, context->selectedAuxiliary, kept,
                                             &referenceModel, &auxiliaryModel, &P, config, &info);
    pass.initialCost = info.initialCost;
    pass.iterations = info.iterations;
    // The flag tells that the optimiser ran, not that it converged. It stays false for zero pairs,
    // which get here only if the minimum is 0 or less.
    pass.optimised = info.converged;
    pass.finalCost = info.bestCost;
    pass.end = P;
    pass.referenceEnd = referenceModel;
    pass.auxiliaryEnd = auxiliaryModel;
  }

  // Back to the cameras' own frames; the extrinsic keeps its input value,
  // rounded to single precision.
  float Mi[4], Qi[4];
  Inverse2x2(M, Mi);
  Inverse2x2(Q, Qi);
  // A run whose passes were all skipped makes this round trip as well, so the calibration can come
  // back slightly changed by single-precision rounding.
  TransformCalModel(&P, calibration, extrinsic, Mi, Qi);
  MapDistortionCentre(Mi, &referenceModel);
  MapDistortionCentre(Qi, &auxiliaryModel);
  *referenceUndistortion = referenceModel;
  *auxiliaryUndistortion = auxiliaryModel;
  return kTavStatus_OK;
}

}  // namespace velmo::vintrel
