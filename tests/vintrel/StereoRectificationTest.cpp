/*
 * Checks stereo rectification of a reference and an auxiliary camera, plus the helper that widens
 * or inverts a 3x4 extrinsic. A test builds a calibration model, passes it through Rectify to get
 * three homographies, and copies those into Eigen double matrices before checking them. Ideal rigs
 * have answers known in closed form, while rotated rigs are judged by projecting synthetic scene
 * points and comparing their rectified rows. Degenerate models must return a parameter error and
 * leave the outputs untouched.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/StereoRectification.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "SyntheticRig.h"

namespace velmo::vintrel {
namespace {

using test::MakeRig;
using test::SetExtrinsic;
using test::Vec3;

// Float3x3 is indexed column first, so the indices swap here: the x translation of a homography is
// columns[2][0] and becomes r(0, 2). Dropping the swap would transpose the matrix.
Eigen::Matrix3d FromColumns(const Float3x3& m) {
  Eigen::Matrix3d r;
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) r(row, c) = m.columns[c][row];
  return r;
}

// Maps a pixel through a homography, including the divide by the third coordinate. The caller must
// avoid points that map to infinity, where that coordinate is zero.
Eigen::Vector2d Apply(const Eigen::Matrix3d& H, double u, double v) {
  const Eigen::Vector3d p = H * Eigen::Vector3d(u, v, 1.0);
  return {p.x() / p.z(), p.y() / p.z()};
}

struct Homographies {
  Float3x3 rectToRef, rectToAux, refToRect;
};

// The three outputs share one type, so the compiler cannot catch a swapped order; it must stay
// rectToRef, rectToAux, refToRect.
int32_t Rectify(const CalModel& m, Homographies* h) {
  return ComputeStereoRectification(&m, &h->rectToRef, &h->rectToAux, &h->refToRect);
}

// With an identity rotation, the auxiliary centre lies at minus the translation. The different
// focal lengths and principal points keep the auxiliary homography from collapsing to the
// identity.
CalModel IdealRig(double tx, double ty) {
  CalModel m{};
  m.focalLengthPix[0] = 3000;
  m.focalLengthPix[1] = 1800;
  m.opticalCenterX[0] = 2015.5;
  m.opticalCenterY[0] = 1511.5;
  m.opticalCenterX[1] = 2000.25;
  m.opticalCenterY[1] = 1520.75;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  SetExtrinsic(m, I, {tx, ty, 0.0});
  return m;
}

// The model's rays use (cx - u)/f, which negates x and y against this matrix. The signs cancel in
// the product of one camera matrix with another's inverse, the only way it is used here.
Eigen::Matrix3d CameraMatrix(const CalModel& m, int i) {
  Eigen::Matrix3d k;
  k << m.focalLengthPix[i], 0, m.opticalCenterX[i], 0, m.focalLengthPix[i], m.opticalCenterY[i], 0, 0, 1;
  return k;
}

class IdealRigRectification : public ::testing::TestWithParam<double> {};

// A rig whose only offset is along x: no rotation, no shear, and the auxiliary
// map is the ratio of the two camera matrices.
TEST_P(IdealRigRectification, GivesIdentityAndTheCameraRatio) {
  const CalModel m = IdealRig(GetParam(), 0.0);
  Homographies h;
  ASSERT_EQ(Rectify(m, &h), kTavStatus_OK);
  // The focal ratio is 1800 / 3000 = 0.6, so the x offset is 2000.25 - 0.6 * 2015.5 = 790.95 and
  // the y offset is 1520.75 - 0.6 * 1511.5 = 613.85.
  const Eigen::Matrix3d expectedAux = CameraMatrix(m, 1) * CameraMatrix(m, 0).inverse();
  const Eigen::Matrix3d toRef = FromColumns(h.rectToRef), toRect = FromColumns(h.refToRect);
  const Eigen::Matrix3d toAux = FromColumns(h.rectToAux);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double id = r == c ? 1.0 : 0.0;
      // Entries in pixels carry the float rounding of the principal point.
      const double tol = c == 2 ? 1e-3 : 1e-6;
      EXPECT_NEAR(toRef(r, c), id, tol) << r << "," << c;
      EXPECT_NEAR(toRect(r, c), id, tol) << r << "," << c;
      EXPECT_NEAR(toAux(r, c), expectedAux(r, c), c == 2 ? 1e-2 : 1e-6) << r << "," << c;
    }
}

// The parameter is tx. It needs a name generator because test names cannot hold the minus sign or
// the decimal point.
INSTANTIATE_TEST_SUITE_P(BaselineSign, IdealRigRectification, ::testing::Values(-12.5, 9.0),
                         [](const auto& info) { return info.param < 0 ? std::string("negative") : "positive"; });

// Zeros of either sign in an exactly horizontal or vertical baseline give the
// same axes.
TEST(StereoRectification, SignedZerosDoNotChangeTheOrientation) {
  struct Case {
    double tx, ty;
  };
  // Zeros of either sign compare equal, yet atan2(0.0, -10.0) is +pi and atan2(-0.0, -10.0) is
  // -pi, so an angle taken from the baseline could flip by a full turn.
  const Case pairs[][2] = {{{10.0, 0.0}, {10.0, -0.0}},
                           {{-10.0, 0.0}, {-10.0, -0.0}},
                           {{0.0, 10.0}, {-0.0, 10.0}},
                           {{0.0, -10.0}, {-0.0, -10.0}}};
  for (const auto& p : pairs) {
    CalModel a = IdealRig(p[0].tx, p[0].ty), b = IdealRig(p[1].tx, p[1].ty);
    // Element 11 is the z translation, so the second rig has a negative zero there as well.
    b.extrinRotRefefenceToAuxiliary[11] = -0.0;
    Homographies ha, hb;
    ASSERT_EQ(Rectify(a, &ha), kTavStatus_OK);
    ASSERT_EQ(Rectify(b, &hb), kTavStatus_OK);
    // isApprox is relative to the norm of the matrices, not a limit per entry.
    EXPECT_TRUE(FromColumns(ha.refToRect).isApprox(FromColumns(hb.refToRect), 1e-7)) << p[0].tx << "," << p[0].ty;
    EXPECT_TRUE(FromColumns(ha.rectToAux).isApprox(FromColumns(hb.rectToAux), 1e-7)) << p[0].tx << "," << p[0].ty;
  }
  // A vertical rig turns the baseline onto the rectified x axis: the
  // auxiliary centre direction maps to infinity along x.
  Homographies h;
  ASSERT_EQ(Rectify(IdealRig(0.0, 10.0), &h), kTavStatus_OK);
  const Eigen::Matrix3d toRect = FromColumns(h.refToRect);
  // Entry (0, 1) is the weight of the reference y in the rectified x. A quarter turn either way is
  // accepted, hence the absolute value.
  EXPECT_NEAR(std::abs(toRect(0, 1)), 1.0, 1e-6);
  EXPECT_NEAR(toRect(1, 1), 0.0, 1e-6);
}

// Angles are in radians and the centre is in reference coordinates; MakeRig derives the
// translation as -R * centre. The name becomes a test suffix, so it may hold only letters, digits
// and underscores.
struct RotatedRig {
  const char* name;
  double ax, ay, az;
  Vec3 centre;
};

class RotatedRigRectification : public ::testing::TestWithParam<RotatedRig> {};

// Perfect pairs of a rotated rig land on equal rows once both sides are
// rectified, and the reference principal point stays where it is.
TEST_P(RotatedRigRectification, PerfectPairsShareRows) {
  const RotatedRig& c = GetParam();
  const CalModel m = MakeRig(3000, 1800, 2015.5, 1511.5, 1990.0, 1530.0, c.ax, c.ay, c.az, c.centre);
  Homographies h;
  ASSERT_EQ(Rectify(m, &h), kTavStatus_OK);
  const Eigen::Matrix3d toRect = FromColumns(h.refToRect), toRef = FromColumns(h.rectToRef);
  // Rectify returns only the rectified-to-auxiliary direction, so the inverse is taken here in
  // double precision.
  const Eigen::Matrix3d auxToRect = FromColumns(h.rectToAux).inverse();
  // The two reference maps undo each other, up to single-precision rounding.
  for (const auto& [u, v] : {std::pair{0.0, 0.0}, {4031.0, 0.0}, {0.0, 3023.0}, {4031.0, 3023.0}}) {
    const Eigen::Vector2d back = Apply(toRect * toRef, u, v);
    EXPECT_NEAR(back.x(), u, 1e-2);
    EXPECT_NEAR(back.y(), v, 1e-2);
  }
  const Eigen::Vector2d pp = Apply(toRect, m.opticalCenterX[0], m.opticalCenterY[0]);
  EXPECT_NEAR(pp.x(), m.opticalCenterX[0], 1e-3);
  EXPECT_NEAR(pp.y(), m.opticalCenterY[0], 1e-3);

  // The fixed seed makes the 200 pairs repeatable. Depths run from 300 to 1e5 mm, so both strong
  // and almost vanishing parallax are covered.
  const test::PointPairs pairs = test::MakePerfectPairs(m, 200, 4032, 3024, 300.0, 1e5, 7);
  double worst = 0.0;
  for (int i = 0; i < pairs.count(); ++i) {
    const Eigen::Vector2d r = Apply(toRect, pairs.reference[2 * i], pairs.reference[2 * i + 1]);
    const Eigen::Vector2d a = Apply(auxToRect, pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1]);
    // Only rows are compared, since the x difference is disparity and varies with depth.
    worst = std::max(worst, std::abs(r.y() - a.y()));
  }
  EXPECT_LT(worst, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rigs, RotatedRigRectification,
                         ::testing::Values(RotatedRig{"roll_pitch_yaw", 0.01, -0.02, 0.015, {-10.0, 0.0, 0.0}},
                                           RotatedRig{"offset_in_y", -0.004, 0.006, 0.03, {9.5, 1.2, 0.0}},
                                           RotatedRig{"offset_in_depth", 0.02, 0.01, -0.01, {-10.0, 0.5, 2.0}},
                                           RotatedRig{"vertical", 0.01, 0.01, 0.01, {0.3, 11.0, 0.0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StereoRectification, RefusesDegenerateInputWithoutWriting) {
  struct Case {
    const char* name;
    CalModel model;
  };
  // A baseline purely along z gives no direction within the image plane to turn onto the rectified
  // x axis.
  CalModel axial = IdealRig(0.0, 0.0);
  axial.extrinRotRefefenceToAuxiliary[11] = 5.0;
  CalModel noBaseline = IdealRig(0.0, 0.0);
  CalModel zeroFocal = IdealRig(10.0, 0.0);
  zeroFocal.focalLengthPix[0] = 0.0;
  CalModel negativeFocal = IdealRig(10.0, 0.0);
  negativeFocal.focalLengthPix[0] = -3000.0;
  CalModel nanFocal = IdealRig(10.0, 0.0);
  // NaN makes every ordered comparison false, so a check for f <= 0 alone would let it through;
  // infinity passes such a check too.
  nanFocal.focalLengthPix[0] = std::numeric_limits<double>::quiet_NaN();
  CalModel infFocal = IdealRig(10.0, 0.0);
  infFocal.focalLengthPix[0] = std::numeric_limits<double>::infinity();
  CalModel nanBaseline = IdealRig(10.0, 0.0);
  nanBaseline.extrinRotRefefenceToAuxiliary[3] = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"along the optical axis", axial}, {"no baseline", noBaseline},
                        {"zero focal length", zeroFocal},  {"negative focal length", negativeFocal},
                        {"NaN focal length", nanFocal},    {"infinite focal length", infFocal},
                        {"NaN baseline", nanBaseline}};
  for (const Case& c : cases) {
    Homographies h;
    // Fills the outputs with a marker that float holds exactly, so the equality checks below can
    // detect a write.
    for (Float3x3* m : {&h.rectToRef, &h.rectToAux, &h.refToRect})
      for (auto& col : m->columns)
        for (float& v : col) v = 42.0f;
    EXPECT_EQ(Rectify(c.model, &h), kTavBaseObjectError_ParamErr) << c.name;
    EXPECT_EQ(h.rectToRef.columns[1][2], 42.0f) << c.name;
    EXPECT_EQ(h.refToRect.columns[0][0], 42.0f) << c.name;
    EXPECT_EQ(h.rectToAux.columns[2][1], 42.0f) << c.name;
  }
  const CalModel m = IdealRig(10.0, 0.0);
  Float3x3 a, b;
  // The matrices are left unset because both calls must refuse before using them, which is also
  // why one can serve as two outputs.
  EXPECT_EQ(ComputeStereoRectification(nullptr, &a, &b, &a), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(ComputeStereoRectification(&m, &a, nullptr, &b), kTavBaseObjectError_ParamErr);
}

TEST(ExtrinsicFloat3x4ToDouble, WidensOrInvertsTheRigidTransform) {
  // These offsets are exact in binary, so the inverse can be compared with plain equality. With an
  // identity rotation it just negates them.
  const float identity[3][4] = {{1, 0, 0, 2.5f}, {0, 1, 0, -1.25f}, {0, 0, 1, 0.75f}};
  double out[12];
  ExtrinsicFloat3x4ToDouble(identity, out, true);
  const double expectedInverse[12] = {1, 0, 0, -2.5, 0, 1, 0, 1.25, 0, 0, 1, -0.75};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], expectedInverse[i]) << i;

  double R[9];
  test::RotationFromAngles(0.1, -0.2, 0.3, R);
  float in[3][4];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) in[r][c] = static_cast<float>(R[3 * r + c]);
    in[r][3] = static_cast<float>(r + 1) * 3.3f;
  }
  // Widening a float to double loses nothing, so exact equality is the right check.
  ExtrinsicFloat3x4ToDouble(in, out, false);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * r + c], static_cast<double>(in[r][c]));

  // The inverse composed with the widened forward transform is the identity.
  ExtrinsicFloat3x4ToDouble(in, out, true);
  // The implicit bottom row 0, 0, 0, 1 comes from the identity start. The tolerance is needed
  // because a rotation rounded to float is only nearly orthonormal, so its transpose is not its
  // exact inverse.
  Eigen::Matrix4d fwd = Eigen::Matrix4d::Identity(), inv = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      fwd(r, c) = in[r][c];
      inv(r, c) = out[4 * r + c];
    }
  EXPECT_TRUE((inv * fwd).isApprox(Eigen::Matrix4d::Identity(), 1e-6));
  // Exact equality pins the rotation part to a transpose; a general matrix inversion would differ
  // in the last digits.
  EXPECT_EQ(out[1], static_cast<double>(in[1][0]));
}

}  // namespace
}  // namespace velmo::vintrel
