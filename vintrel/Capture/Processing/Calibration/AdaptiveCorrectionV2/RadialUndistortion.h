// The percent radial model of one camera, shared by the keypoint
// undistortion and the distortion-pass cost so that both undistort alike.
#pragma once

#include "CalibrationRecords.h"
#include "EpipolarModel.h"

namespace velmo::vintrel::detail {

// Percent radial model of one camera, prepared once per evaluation.
struct RadialModel {
  double cx, cy;
  double pixelSizeSquared;
  double c[kDistortionPolyOrder];     // effective coefficients
  double dcdf[kDistortionPolyOrder];  // d c_k / d focalLengthPix = pixelSizeMM * polyDynamic_k

  explicit RadialModel(const DistortionModel& m)
      : cx(m.opticalCenterX), cy(m.opticalCenterY), pixelSizeSquared(m.pixelSizeMM * m.pixelSizeMM) {
    DistortionModelEffectiveCoefficients(m, c);
    for (int k = 0; k < kDistortionPolyOrder; ++k) dcdf[k] = m.pixelSizeMM * m.polyDynamic[k];
  }
};

// An undistorted point and, when asked for, its derivatives in the model's
// (focalLengthPix, opticalCenterX, opticalCenterY).
struct UndistortedPoint {
  double x, y;
  double dx[3], dy[3];
};

// centre + (point - centre) / D with D = P(r^2) / 100 + 1, r in millimetres.
// Where D is not positive the point is left as it is, as the keypoint
// undistortion does, rather than being mirrored through the centre or sent to
// infinity.
template <bool kWithDerivatives>
inline UndistortedPoint Undistort(const RadialModel& m, double px, double py) {
  UndistortedPoint u;
  const double dx = px - m.cx;
  const double dy = py - m.cy;
  const double rho = m.pixelSizeSquared * (dx * dx + dy * dy);
  double P = m.c[kDistortionPolyOrder - 1];
  for (int k = kDistortionPolyOrder - 2; k >= 0; --k) P = P * rho + m.c[k];
  const double D = P / kDistortionPercentScale + 1.0;
  const bool scaled = D > 0.0;
  const double scale = scaled ? 1.0 / D : 1.0;
  // Unit scale gives the point itself, bit for bit: centre + (point - centre)
  // need not round back to the point.
  u.x = scale == 1.0 ? px : m.cx + dx * scale;
  u.y = scale == 1.0 ? py : m.cy + dy * scale;
  if constexpr (kWithDerivatives) {
    if (!scaled) {
      for (int i = 0; i < 3; ++i) u.dx[i] = u.dy[i] = 0.0;
      return u;
    }
    // dP/drho and dP/df by Horner.
    double Prho = (kDistortionPolyOrder - 1) * m.c[kDistortionPolyOrder - 1];
    for (int k = kDistortionPolyOrder - 2; k >= 1; --k) Prho = Prho * rho + k * m.c[k];
    double Pf = m.dcdf[kDistortionPolyOrder - 1];
    for (int k = kDistortionPolyOrder - 2; k >= 0; --k) Pf = Pf * rho + m.dcdf[k];
    // d scale = -scale^2 * dD, dD = dP / 100.
    const double q = -scale * scale / kDistortionPercentScale;
    const double dScale_df = q * Pf;
    const double dScale_dcx = q * Prho * (-2.0 * m.pixelSizeSquared * dx);
    const double dScale_dcy = q * Prho * (-2.0 * m.pixelSizeSquared * dy);
    u.dx[0] = dx * dScale_df;
    u.dy[0] = dy * dScale_df;
    u.dx[1] = 1.0 - scale + dx * dScale_dcx;
    u.dy[1] = dy * dScale_dcx;
    u.dx[2] = dx * dScale_dcy;
    u.dy[2] = 1.0 - scale + dy * dScale_dcy;
  }
  return u;
}

}  // namespace velmo::vintrel::detail
