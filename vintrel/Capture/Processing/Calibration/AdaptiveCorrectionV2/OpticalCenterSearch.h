// Plane-induced homography of a CalModel and the depth-ordering search for the
// auxiliary optical-centre y in the normalised frame.
#pragma once

#include <cstdint>

#include "CalibrationRecords.h"

namespace velmo::vintrel {

// Largest shift magnitude the search tries, in pixels. Wider ranges are
// clamped: a shift beyond it moves the centre off any sensor.
inline constexpr int32_t kMaxOpticalCenterYShift = 10000;

// H (row-major 3x3) maps a reference pixel (u, v, 1) to the auxiliary pixel,
// up to scale, of a scene point on the plane Z_ref = d. H is
// f0 * K_aux * (R + t e3^T / d) * K_ref^-1 with K = [[-f, 0, cx], [0, -f, cy], [0, 0, 1]].
// d = the largest finite double gives the homography of points at infinity.
void ComputePlaneInducedHomography(const CalModel& model, double H[9], double d);

// Returns the model with opticalCenterY[1] moved by the integer shift in
// [-S, S] (S = rangeOCyW truncated toward zero, clamped to
// kMaxOpticalCenterYShift) whose pairs break the depth ordering least; ties go
// to the smaller shift magnitude, then to the negative shift. A negative or
// NaN range, no pairs, or null arrays leave the model as it is.
CalModel SearchAuxiliaryOpticalCenterY(const double* referencePoints, const double* auxiliaryPoints, int32_t count,
                                       const CalModel& model, const AdaptiveCorrectionConfig& config);

}  // namespace velmo::vintrel
