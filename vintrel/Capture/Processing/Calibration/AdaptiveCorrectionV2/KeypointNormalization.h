// The steps of an adaptive-correction run that prepare the keypoints and
// refine the intrinsics: the normalising transforms that put the baseline on
// the image y axis, a calibration mapped into that frame, keypoint
// undistortion, selection by epipolar error, the closed-form preconditioning,
// and the first and second intrinsic passes.
//
// 2x2 matrices are row-major float[4]; an extrinsic [R | t] in single
// precision is a row-major float[12] laid out like extrinRotRefefenceToAuxiliary.
// Point arrays are `count` interleaved (x, y) pairs of doubles.
#pragma once

#include <cstdint>

#include "AdaptiveCorrection.h"
#include "CalibrationRecords.h"

namespace velmo::vintrel {

// M (reference) and Q (auxiliary) are rotations or reflections with
// p'_ref = M p_ref, p'_aux = Q p_aux and X'_aux = R' X'_ref + t'. M puts the
// auxiliary camera centre on the +-y axis; Q makes both images' x axes agree.
// Returns -12780, writing nothing, when a pointer is null or the baseline or
// the normalised extrinsic is degenerate (not a number included); else 0.
int32_t ComputeNormalizingTransforms(const float extrinsic[12], float normalizedExtrinsic[12], float M[4], float Q[4]);

// *out = *in with the reference optical centre mapped by A, the auxiliary one
// by B (single-precision products) and the extrinsic replaced by `extrinsic`
// widened to double. -12780 when a pointer is null (nothing written), else 0.
int32_t TransformCalModel(const CalModel* in, CalModel* out, const float extrinsic[12], const float A[4],
                          const float B[4]);

// Maps distorted points to ideal ones: centre + (p - centre) / D with
// D = P(r) / 100 + 1, r the radius in millimetres; a point where D <= 0 stays
// as it is. -12780 when a pointer is null or count < 1 (nothing written), else 0.
// pointsIn and pointsOut may be the same array.
int32_t UndistortKeypoints(const double* pointsIn, int32_t count, const DistortionModel* model, double* pointsOut);

// Appends, in index order, every pair whose epipolar error under `model` is
// strictly below `limit` and whose four coordinates are finite, to the two
// selections (each able to hold count pairs); *selectedCount receives the
// number kept. A failed allocation, a null array or count < 1 selects nothing.
void SelectEpipolarInliers(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                           const CalModel& model, double* referenceSelection, double* auxiliarySelection,
                           int32_t* selectedCount, double limit);

// Fits x_ref ~ a * x_aux + b over the pairs and sets the auxiliary focal length
// to f_ref / a and, when R22 > 0, the auxiliary optical-centre x to
// f_aux * R02 / R22 + (cx_ref - b) / a (f_aux as it was). Degenerate sums or a
// non-positive slope return the model unchanged.
CalModel AnalyticalPreconditioning(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                   const CalModel& model);

// The first pass (selection, optional preconditioning, optimisation of the
// optical-centre x values and focal lengths) and the second pass (re-selection
// over all pairs, optical-centre y search, optimisation) on undistorted
// normalised pairs. Returns the refined model. When results is non-null its
// ran, initialCalibration, firstPass and secondPass are rewritten; its
// numKeypoints and distortionPass are left alone.
CalModel AdaptiveCorrectionIntrinsicPasses(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                           const CalModel& model, const AdaptiveCorrectionConfig& config,
                                           AdaptiveCorrectionResults* results);

namespace detail {
// Rounds to single precision; a finite value beyond the float range becomes
// an infinity of its sign (a plain conversion would be undefined).
float ToSingle(double value);

// A * (x, y) with both operands rounded to single precision, widened back.
void MapPointSingle(const float A[4], double x, double y, double* outX, double* outY);
}  // namespace detail

}  // namespace velmo::vintrel
