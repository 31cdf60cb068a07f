// Epipolar model of a CalModel: the fundamental matrix with its derivatives,
// the per-pair errors, the costs of the intrinsic and distortion passes, and
// the two optimiser drivers.
//
// Point arrays are `count` interleaved (x, y) pairs of doubles. Reference
// points enter on the right of the epipolar product, auxiliary points on the
// left: r = p_aux^T * F * p_ref with p = (x, y, 1).
#pragma once

#include <cstdint>

#include "CalibrationRecords.h"
#include "SpgMinimize.h"

namespace velmo::vintrel {

// Smoothing term of the geometric epipolar error.
inline constexpr double kEpipolarErrorEpsilon = 0.001553469920704;
// Smoothing term of the algebraic residual of the distortion pass.
inline constexpr double kAlgebraicResidualEpsilon = 3.373206356e-06;
// The distortion polynomial gives a distortion in percent.
inline constexpr double kDistortionPercentScale = 100.0;

inline constexpr int32_t kIntrinsicParameterCount = 4;
inline constexpr int32_t kDistortionParameterCount = 10;
inline constexpr int32_t kIntrinsicMaxIterations = 50;
inline constexpr int32_t kDistortionMaxIterations = 100;

// 33 doubles. F = A(f1, cx1, cy1)^T * [t]x * R * A(f0, cx0, cy0), with
// A(f, cx, cy) = [[-1/f, 0, cx/f], [0, -1/f, cy/f], [0, 0, 1]].
struct FundamentalMatrixRecord {
  double F[9];          // row-major
  double dF_dcxRef[3];  // column 2 (F02, F12, F22); the rest does not depend on cx0
  double dF_dcxAux[3];  // row 2 (F20, F21, F22); the rest does not depend on cx1
  double dF_dfRef[9];   // row-major
  double dF_dfAux[9];   // row-major
};
static_assert(sizeof(FundamentalMatrixRecord) == 33 * sizeof(double));

// Groups other than F are zero unless withDerivatives is non-zero.
FundamentalMatrixRecord ComputeFundamentalMatrix(const CalModel& model, int withDerivatives);

// errors[i] = sqrt(r^2 / (l0^2 + l1^2) + eps1) with l = F * p_ref: the
// smoothed distance of the auxiliary point to the reference point's epipolar
// line. Writes nothing for a null array or count < 1.
void ComputeEpipolarErrors(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                           const CalModel& model, double* errors);

// Mean epipolar error. Null arrays or count < 1: nothing is written.
void AdaptiveCorrectionIntrinsicCost(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                     const CalModel& model, double* cost);

// Mean epipolar error and its exact gradient in (opticalCenterX[0],
// opticalCenterX[1], focalLengthPix[0], focalLengthPix[1]).
// Null arrays or count < 1: nothing is written.
void AdaptiveCorrectionIntrinsicCostGradient(const double* referencePoints, const double* auxiliaryPoints,
                                             int32_t count, const CalModel& model, double* cost,
                                             double gradient[kIntrinsicParameterCount]);

// Mean of sqrt(r^2 + eps2) over the pairs after undistorting each point by its
// camera's model. Null arrays or count < 1: nothing is written.
void AdaptiveCorrectionDistortionCost(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                      const DistortionModel& referenceModel, const DistortionModel& auxiliaryModel,
                                      const CalModel& model, double* cost);

// The same cost and its exact gradient in (focalLengthPix[0],
// opticalCenterX[0], focalLengthPix[1], opticalCenterX[1], reference model
// focalLengthPix, opticalCenterX, opticalCenterY, auxiliary model
// focalLengthPix, opticalCenterX, opticalCenterY).
void AdaptiveCorrectionDistortionCostGradient(const double* referencePoints, const double* auxiliaryPoints,
                                              int32_t count, const DistortionModel& referenceModel,
                                              const DistortionModel& auxiliaryModel, const CalModel& model,
                                              double* cost, double gradient[kDistortionParameterCount]);

// Refines the optical-centre x values and focal lengths over the box of the
// configuration's half-widths. Returns the model with the optimiser's best
// point in place. With no pairs (count < 1 or a null array) the optimiser is
// not run: the model comes back unchanged and the outcome is all zero.
// Otherwise the outcome's `converged` flag is set, meaning "optimised".
CalModel AdaptiveCorrectionOptimizeIntrinsics(const double* referencePoints, const double* auxiliaryPoints,
                                              int32_t count, const CalModel& model,
                                              const AdaptiveCorrectionConfig& config, SpgInfo* outcome);

// Refines, in place, the model's focal lengths and optical-centre x values and
// each distortion model's focal length and distortion centre. Returns 0, or
// kTavBaseObjectError_ParamErr when a model pointer is null. With no pairs the
// optimiser is not run, nothing changes and the outcome is all zero.
int32_t AdaptiveCorrectionOptimizeWithDistortion(const double* referencePoints, const double* auxiliaryPoints,
                                                 int32_t count, DistortionModel* referenceModel,
                                                 DistortionModel* auxiliaryModel, CalModel* model,
                                                 const AdaptiveCorrectionConfig& config, SpgInfo* outcome);

}  // namespace velmo::vintrel
