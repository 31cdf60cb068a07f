#include "StereoRectification.h"

#include <cmath>

#include "TavStatus.h"

namespace velmo::vintrel {
namespace {

// Row-major single-precision 3x3 work matrices.
struct M3 {
  float m[9];
};

M3 Mul(const M3& a, const M3& b) {
  M3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[3 * i + j] = a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
  return r;
}

M3 Transpose(const M3& a) { return {{a.m[0], a.m[3], a.m[6], a.m[1], a.m[4], a.m[7], a.m[2], a.m[5], a.m[8]}}; }

Float3x3 ToColumns(const M3& a) {
  Float3x3 out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.columns[c][r] = a.m[3 * r + c];
  return out;
}

// The sign used to orient an axis: a zero of either sign counts as positive, so
// a baseline exactly along x or y gives one orientation however its zeros arose.
float AxisSign(float v) { return v < 0.0f ? -1.0f : 1.0f; }

// v / |v| in place; false when the length is zero or not finite.
bool Normalise(float v[3]) {
  const float n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(n2 > 0.0f) || !std::isfinite(n2)) return false;
  const float inv = 1.0f / std::sqrt(n2);
  for (int i = 0; i < 3; ++i) v[i] *= inv;
  return true;
}

M3 CameraMatrix(float f, float cx, float cy) { return {{f, 0, cx, 0, f, cy, 0, 0, 1}}; }

}  // namespace

int32_t ComputeStereoRectification(const CalModel* model, Float3x3* rectReferenceToReference,
                                   Float3x3* rectReferenceToAuxiliary, Float3x3* referenceToRectReference) {
  if (!model || !rectReferenceToReference || !rectReferenceToAuxiliary || !referenceToRectReference)
    return kTavBaseObjectError_ParamErr;

  // The extrinsic in the usual frame: R_s = Fl R Fl, t_s = Fl t with Fl = diag(-1, -1, 1).
  const double* e = model->extrinRotRefefenceToAuxiliary;
  const float fl[3] = {-1.0f, -1.0f, 1.0f};
  M3 Rs;
  float ts[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) Rs.m[3 * r + c] = fl[r] * static_cast<float>(e[4 * r + c]) * fl[c];
    ts[r] = fl[r] * static_cast<float>(e[4 * r + 3]);
  }

  const float fRef = static_cast<float>(model->focalLengthPix[0]);
  if (!(fRef > 0.0f) || !std::isfinite(fRef)) return kTavBaseObjectError_ParamErr;

  // e1: towards the auxiliary camera centre, -R_s^T t_s, seen from the reference camera.
  float e1[3];
  for (int c = 0; c < 3; ++c) e1[c] = -(Rs.m[c] * ts[0] + Rs.m[3 + c] * ts[1] + Rs.m[6 + c] * ts[2]);
  if (!Normalise(e1)) return kTavBaseObjectError_ParamErr;
  float e2[3] = {-e1[1], e1[0], 0.0f};
  if (!Normalise(e2)) return kTavBaseObjectError_ParamErr;
  float e3[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  if (!Normalise(e3)) return kTavBaseObjectError_ParamErr;

  const float s1 = AxisSign(e1[0]), s2 = AxisSign(e2[1]), s3 = AxisSign(e3[2]);
  for (int i = 0; i < 3; ++i) {
    e1[i] *= s1;
    e2[i] *= s2;
    e3[i] *= s3;
  }
  // The baseline lies along the optical axis.
  if (!(e3[2] > 0.0f)) return kTavBaseObjectError_ParamErr;

  const M3 Rr = {{e1[0], e1[1], e1[2], e2[0], e2[1], e2[2], e3[0], e3[1], e3[2]}};
  // The shear that brings the reference principal point back to itself acts in
  // the rectified frame, where it keeps the epipole at infinity along x; a
  // shear in the reference frame would tilt the epipolar lines of a rig whose
  // cameras are offset in depth.
  const float ex = e1[2] / e3[2], ey = e2[2] / e3[2];
  const M3 G = {{1, 0, -ex, 0, 1, -ey, 0, 0, 1}};
  const M3 Ginv = {{1, 0, ex, 0, 1, ey, 0, 0, 1}};
  const float cxRef = static_cast<float>(model->opticalCenterX[0]);
  const float cyRef = static_cast<float>(model->opticalCenterY[0]);
  const M3 Kref = CameraMatrix(fRef, cxRef, cyRef);
  const M3 Kaux =
      CameraMatrix(static_cast<float>(model->focalLengthPix[1]), static_cast<float>(model->opticalCenterX[1]),
                   static_cast<float>(model->opticalCenterY[1]));
  const float invF = 1.0f / fRef;
  const M3 KrefInv = {{invF, 0, -cxRef / fRef, 0, invF, -cyRef / fRef, 0, 0, 1}};

  const M3 toRefNormalised = Mul(Transpose(Rr), Mul(Ginv, KrefInv));
  const M3 rectToRef = Mul(Kref, toRefNormalised);
  const M3 rectToAux = Mul(Kaux, Mul(Rs, toRefNormalised));
  const M3 refToRect = Mul(Kref, Mul(G, Mul(Rr, KrefInv)));

  *rectReferenceToReference = ToColumns(rectToRef);
  *rectReferenceToAuxiliary = ToColumns(rectToAux);
  *referenceToRectReference = ToColumns(refToRect);
  return kTavStatus_OK;
}

void ExtrinsicFloat3x4ToDouble(const float in[3][4], double out[12], bool invert) {
  if (!invert) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) out[4 * r + c] = static_cast<double>(in[r][c]);
    return;
  }
  double R[3][3], t[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[r][c] = static_cast<double>(in[r][c]);
    t[r] = static_cast<double>(in[r][3]);
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[4 * r + c] = R[c][r];
    out[4 * r + 3] = -(R[0][r] * t[0] + R[1][r] * t[1] + R[2][r] * t[2]);
  }
}

}  // namespace velmo::vintrel
