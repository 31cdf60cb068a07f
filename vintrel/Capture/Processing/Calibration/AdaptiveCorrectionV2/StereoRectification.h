// Rectification homographies of a corrected calibration, and the widening of
// a single-precision 3x4 extrinsic from the capture metadata.
#pragma once

#include <cstdint>

#include "CalibrationRecords.h"

namespace velmo::vintrel {

// A single-precision 3x3 matrix stored as three columns: element (r, c) is
// columns[c][r]. It maps homogeneous pixel columns (u, v, 1).
struct Float3x3 {
  float columns[3][3];
};

// Fills the three rectification homographies of `model`, in single precision:
//   rectReferenceToReference  rectified reference pixel -> reference pixel,
//   rectReferenceToAuxiliary  rectified reference pixel -> auxiliary pixel of the
//                             same direction (points at infinity),
//   referenceToRectReference  the inverse of the first.
// The rectified x axis runs along the baseline (the auxiliary epipole lies at
// infinity along x, so epipolar lines are rows) and the reference principal
// point maps to itself. Returns 0, or kTavBaseObjectError_ParamErr for a null
// pointer, a reference focal length that is not a finite positive number, or
// a baseline that is zero or along the reference optical axis; then nothing is
// written. A baseline exactly along x or y always gives the same axes, whatever
// the sign of its zero components.
int32_t ComputeStereoRectification(const CalModel* model, Float3x3* rectReferenceToReference,
                                   Float3x3* rectReferenceToAuxiliary, Float3x3* referenceToRectReference);

// out = the 3x4 [R | t] of `in` (rows of four floats) widened to row-major
// doubles; with invert, the inverse rigid transform [R^T | -R^T t], computed
// in double from the widened values.
void ExtrinsicFloat3x4ToDouble(const float in[3][4], double out[12], bool invert);

}  // namespace velmo::vintrel
