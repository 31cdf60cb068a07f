/*
 * Checks the steps that prepare two-camera keypoints for calibration and the intrinsic passes that
 * consume them, using synthetic rigs whose true parameters are known. Normalising transforms turn
 * both images so that the baseline lies along y; the calibration and the points then have to be
 * mapped by the same matrices to stay consistent. After that come undistortion, the choice of
 * pairs by epipolar error, a closed-form line fit for the auxiliary focal length and centre x, and
 * the passes built on them. Tests of the later steps start from a rig that is already normalised.
 * Failure cases also check what the outputs hold afterwards, not just the status.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/EpipolarModel.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/KeypointNormalization.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "SyntheticRig.h"

namespace velmo::vintrel {
namespace {

using test::DefaultConfig;
using test::MakePerfectPairs;
using test::MakeRig;
using test::MakeScenePairs;
using test::MeanEpipolarDistance;
using test::PointPairs;
using test::RandomRig;
using test::Vec3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares raw bytes, so it is stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same
// bits match. Any padding inside T is compared as well.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ComputeNormalizingTransforms takes the extrinsic in floats, so the twelve row-major values are
// narrowed here first. Checks that follow derive their expected centre from this narrowed copy,
// which keeps the narrowing itself out of the tolerances.
void ToSingle(const CalModel& m, float e[12]) {
  for (int i = 0; i < 12; ++i) e[i] = static_cast<float>(m.extrinRotRefefenceToAuxiliary[i]);
}

// -R^T t of a row-major [R | t] given in floats, in double.
Vec3 CameraCentre(const float e[12]) {
  return {-(e[0] * double(e[3]) + e[4] * double(e[7]) + e[8] * double(e[11])),
          -(e[1] * double(e[3]) + e[5] * double(e[7]) + e[9] * double(e[11])),
          -(e[2] * double(e[3]) + e[6] * double(e[7]) + e[10] * double(e[11]))};
}

// A is a row-major 2x2 matrix: both rows must have unit length and be perpendicular to each other.
void ExpectOrthonormal(const float A[4]) {
  EXPECT_NEAR(A[0] * A[0] + A[1] * A[1], 1.0, 1e-6);
  EXPECT_NEAR(A[2] * A[2] + A[3] * A[3], 1.0, 1e-6);
  EXPECT_NEAR(A[0] * A[2] + A[1] * A[3], 0.0, 1e-6);
  // The determinant is taken without its sign because the reflection {0, 1, 1, 0} is a valid
  // result with determinant -1.
  EXPECT_NEAR(std::fabs(A[0] * A[3] - A[1] * A[2]), 1.0, 1e-6);
}

// M belongs to the reference image and Q to the auxiliary one; swapping them would break the match
// with a model transformed by the same pair. Points are stored as x, y, x, y, so pair i sits at 2
// * i and 2 * i + 1.
PointPairs Mapped(const PointPairs& pairs, const float M[4], const float Q[4]) {
  PointPairs out = pairs;
  for (int i = 0; i < pairs.count(); ++i) {
    detail::MapPointSingle(M, pairs.reference[2 * i], pairs.reference[2 * i + 1], &out.reference[2 * i],
                           &out.reference[2 * i + 1]);
    detail::MapPointSingle(Q, pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1], &out.auxiliary[2 * i],
                           &out.auxiliary[2 * i + 1]);
  }
  return out;
}

// Random rigs with small rotations and baselines anywhere around the y axis
// and, past 45 degrees, closer to the x axis (the reflection cases).
TEST(NormalizingTransforms, PutTheBaselineOnTheYAxisOfRandomRigs) {
  std::mt19937 rng(11);
  for (int k = 0; k < 60; ++k) {
    SCOPED_TRACE(k);
    // Read as radians, 0.7 is about 40 degrees and 1.5 about 86, so the first 30 rigs stay below
    // the 45 degree switch and the later ones can cross it.
    const CalModel rig = RandomRig(rng, 0.03, k < 30 ? 0.7 : 1.5);
    float e[12], en[12], M[4], Q[4];
    ToSingle(rig, e);
    ASSERT_EQ(ComputeNormalizingTransforms(e, en, M, Q), kTavStatus_OK);
    ExpectOrthonormal(M);
    ExpectOrthonormal(Q);

    const Vec3 C = CameraCentre(e);
    const Vec3 Cn = CameraCentre(en);
    // An in-plane turn or reflection keeps the length of the xy part of the centre and leaves z
    // alone. A centre of (3, 4, 5) must therefore end at (0, 5, 5) or (0, -5, 5); the tolerances
    // scale with that length.
    const double n = std::hypot(C.x, C.y);
    EXPECT_NEAR(Cn.x, 0.0, 1e-5 * n);
    // Either sign of y is accepted, since a baseline pointing down is left pointing down.
    EXPECT_NEAR(std::fabs(Cn.y), n, 1e-5 * n);
    EXPECT_NEAR(Cn.z, C.z, 1e-5 * n);
    // Both images' x axes agree: R' maps the reference x axis onto +x.
    EXPECT_NEAR(en[4], 0.0, 1e-6);
    // A zero en[4] alone would also accept an x axis that is flipped to -x; the sign check rules
    // that out.
    EXPECT_GT(en[0], 0.0);

    // Perfect pairs stay perfect in the normalised frame.
    const PointPairs pairs = MakePerfectPairs(rig, 200, 4032, 3024, 400, 1e6, k);
    CalModel normalised{};
    ASSERT_EQ(TransformCalModel(&rig, &normalised, en, M, Q), kTavStatus_OK);
    // The mean distance cannot be expected to reach zero, because points and centres are mapped in
    // single precision: between 2048 and 4096 neighbouring floats are about 0.00024 apart.
    EXPECT_LT(MeanEpipolarDistance(normalised, Mapped(pairs, M, Q)), 2e-3);
  }
}

// One baseline direction and the row-major M expected for it. The name becomes part of the test
// name, so it must be unique and made of letters, digits or underscores.
struct BaselineCase {
  std::string name;
  Vec3 centre;
  float M[4];
};

class NormalizingTransformsOfBaseline : public ::testing::TestWithParam<BaselineCase> {};

// The rigs have no rotation, so the camera centre alone decides which matrix is chosen.
TEST_P(NormalizingTransformsOfBaseline, ChoosesTheMatrixOfItsDominantComponent) {
  const CalModel rig = MakeRig(2850, 1620, 2016, 1512, 2016, 1512, 0, 0, 0, GetParam().centre);
  float e[12], en[12], M[4], Q[4];
  ToSingle(rig, e);
  ASSERT_EQ(ComputeNormalizingTransforms(e, en, M, Q), kTavStatus_OK);
  // Compared within a few float steps, as the diagonal entries come from a division or root that
  // may round differently. The streamed index tells which entry failed.
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(M[i], GetParam().M[i]) << i;
  // With R = I, Q undoes M so that the x axes agree.
  EXPECT_NEAR(en[0], 1.0, 1e-6);
  EXPECT_NEAR(en[4], 0.0, 1e-6);
}

// About 0.7071, the sine and cosine of 45 degrees.
const float kS = static_cast<float>(std::sqrt(0.5));

// Each M sends the xy part of its centre onto the y axis. PlusX swaps the axes, taking (1, 0) to
// (0, 1). Diagonal takes (1, 1) to (kS - kS, kS + kS), about (0, 1.414), and DiagonalDown takes
// (1, -1) to about (0, -1.414), so the sign of y is kept.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizingTransformsOfBaseline,
                         ::testing::Values(BaselineCase{"PlusY", {0, 1, 0}, {1, 0, 0, 1}},
                                           BaselineCase{"MinusY", {0, -1, 0}, {1, 0, 0, 1}},
                                           BaselineCase{"PlusX", {1, 0, 0}, {0, 1, 1, 0}},
                                           BaselineCase{"MinusX", {-1, 0, 0}, {0, 1, 1, 0}},
                                           // 45 degrees takes the rotation rows, not the reflection rows.
                                           BaselineCase{"Diagonal", {1, 1, 0.3}, {kS, -kS, kS, kS}},
                                           BaselineCase{"DiagonalDown", {1, -1, 0}, {kS, kS, -kS, kS}}),
                         [](const ::testing::TestParamInfo<BaselineCase>& info) { return info.param.name; });

TEST(NormalizingTransforms, DegenerateGeometryAndNullOutputsWriteNothing) {
  // The centre lies on the optical axis, so its x and y are both zero and there is no direction to
  // turn onto y.
  const CalModel onAxis = MakeRig(2850, 1620, 2016, 1512, 2016, 1512, 0, 0, 0, {0, 0, 5});
  CalModel nanRig = MakeRig(2850, 1620, 2016, 1512, 2016, 1512, 0, 0, 0, {0, 12, 0});
  // Index 7 is the y translation of the row-major [R | t]; the NaN survives the narrowing to
  // float.
  nanRig.extrinRotRefefenceToAuxiliary[7] = kNaN;
  // All of R is zero here, so -R^T t is the zero vector although the translation itself is not.
  CalModel singular{};
  singular.extrinRotRefefenceToAuxiliary[7] = 12;
  for (const CalModel& rig : {onAxis, nanRig, singular}) {
    float e[12], en[12], M[4], Q[4];
    ToSingle(rig, e);
    // A known byte pattern fills the outputs so that even a partial write before the rejection
    // shows up in the byte comparison with the copies.
    std::memset(en, 0x5a, sizeof en);
    std::memset(M, 0x5a, sizeof M);
    std::memset(Q, 0x5a, sizeof Q);
    float en0[12], M0[4], Q0[4];
    std::memcpy(en0, en, sizeof en);
    std::memcpy(M0, M, sizeof M);
    std::memcpy(Q0, Q, sizeof Q);
    EXPECT_EQ(ComputeNormalizingTransforms(e, en, M, Q), kTavBaseObjectError_ParamErr);
    EXPECT_EQ(std::memcmp(en, en0, sizeof en), 0);
    EXPECT_EQ(std::memcmp(M, M0, sizeof M), 0);
    EXPECT_EQ(std::memcmp(Q, Q0, sizeof Q), 0);
  }
  // A valid extrinsic, with identity rotation and centre (0, 12, 0), so that the null pointer is
  // the sole reason for each rejection.
  float e[12] = {1, 0, 0, 0, 0, 1, 0, -12, 0, 0, 1, 0}, en[12], M[4], Q[4];
  EXPECT_EQ(ComputeNormalizingTransforms(nullptr, en, M, Q), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(ComputeNormalizingTransforms(e, nullptr, M, Q), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(ComputeNormalizingTransforms(e, en, nullptr, Q), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(ComputeNormalizingTransforms(e, en, M, nullptr), kTavBaseObjectError_ParamErr);
}

TEST(TransformCalModel, MapsTheCentresInSinglePrecisionAndReplacesTheExtrinsic) {
  // The reference centre has more digits than a float can hold, so mapping it in double would give
  // a different result and fail the exact comparisons below. The auxiliary centre, 1990.25 and
  // 1530.75, is exact in float.
  const CalModel in =
      MakeRig(2850.123456789, 1620.5, 2016.123456789, 1512.987654321, 1990.25, 1530.75, 0.01, 0.02, 0.03, {1, 12, 0});
  // A is a rotation with rows of unit length; B swaps x and y.
  const float A[4] = {0.6f, -0.8f, 0.8f, 0.6f}, B[4] = {0, 1, 1, 0};
  float e[12];
  // The values 0.1 to 1.2 do not form a rotation. They show that the given extrinsic is stored as
  // it stands, neither checked nor combined with the one in the input model.
  for (int i = 0; i < 12; ++i) e[i] = 0.1f * static_cast<float>(i + 1);
  CalModel out{};
  ASSERT_EQ(TransformCalModel(&in, &out, e, A, B), kTavStatus_OK);
  const float x0 = static_cast<float>(in.opticalCenterX[0]);
  const float y0 = static_cast<float>(in.opticalCenterY[0]);
  EXPECT_EQ(out.opticalCenterX[0], static_cast<double>(0.6f * x0 - 0.8f * y0));
  EXPECT_EQ(out.opticalCenterY[0], static_cast<double>(0.8f * x0 + 0.6f * y0));
  // The swap involves no rounding and these centres fit a float, so the results can be compared
  // with the double inputs directly.
  EXPECT_EQ(out.opticalCenterX[1], in.opticalCenterY[1]);
  EXPECT_EQ(out.opticalCenterY[1], in.opticalCenterX[1]);
  EXPECT_EQ(out.focalLengthPix[0], in.focalLengthPix[0]);
  EXPECT_EQ(out.focalLengthPix[1], in.focalLengthPix[1]);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out.extrinRotRefefenceToAuxiliary[i], double(e[i]));

  // Copied before the failing calls, so that a write made ahead of the null check would be
  // noticed.
  CalModel untouched = out;
  EXPECT_EQ(TransformCalModel(nullptr, &untouched, e, A, B), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(TransformCalModel(&in, nullptr, e, A, B), kTavBaseObjectError_ParamErr);
  EXPECT_TRUE(SameBits(untouched, out));
}

// Both coefficient sets are partly non-zero, so the base and the focal-dependent terms each
// contribute. The latter are scaled by 0.0014 * 2850 = 3.99, the focal length in mm.
DistortionModel Lens() {
  DistortionModel d{};
  d.pixelSizeMM = 0.0014;
  d.focalLengthPix = 2850;
  d.opticalCenterX = 2000;
  d.opticalCenterY = 1500;
  d.polyBase[0] = 0.05;
  d.polyBase[1] = 0.4;
  d.polyBase[2] = -0.03;
  d.polyDynamic[1] = 0.02;
  d.polyDynamic[3] = 0.001;
  return d;
}

// An independent evaluation of the percent model, power by power.
void ReferenceUndistort(const DistortionModel& d, double x, double y, double* ox, double* oy) {
  const double dx = x - d.opticalCenterX, dy = y - d.opticalCenterY;
  // The polynomial takes the radius in mm, not pixels: a point 1000 px from the centre has r =
  // 1.4.
  const double r = d.pixelSizeMM * std::sqrt(dx * dx + dy * dy);
  double P = 0;
  // Powers are even, and pow(0, 0) is 1, so the centre itself needs no special case. For Lens() at
  // r = 1.4 the sum P is about 0.905.
  for (int k = 0; k < 8; ++k)
    P += (d.polyBase[k] + d.pixelSizeMM * d.focalLengthPix * d.polyDynamic[k]) * std::pow(r, 2 * k);
  // P is a percentage. With P = 0.905, D is 1.00905 and the offset shrinks by a factor of 0.991,
  // so a point 1000 px out moves inward by about 9 px. A D that is not positive keeps the point
  // where it is.
  const double D = P / 100 + 1;
  const double s = D > 0 ? 1 / D : 1;
  *ox = d.opticalCenterX + dx * s;
  *oy = d.opticalCenterY + dy * s;
}

TEST(UndistortKeypoints, FollowsThePercentModelAndLeavesNonPositiveDenominatorsAlone) {
  // Points whose offsets from the centre do not round back exactly.
  const std::vector<double> in = {0, 0, 2000, 1500, 4032.3, 3024.7, 3.3, 1e-17, 3100.5001, 250.2501, 1999.1, 1501.9};
  const int n = static_cast<int>(in.size() / 2);
  std::vector<double> out(in.size());

  const DistortionModel lens = Lens();
  ASSERT_EQ(UndistortKeypoints(in.data(), n, &lens, out.data()), kTavStatus_OK);
  for (int i = 0; i < n; ++i) {
    double x, y;
    ReferenceUndistort(lens, in[2 * i], in[2 * i + 1], &x, &y);
    // A small tolerance is used because the two evaluations may round differently; the unchanged
    // cases below need exact equality.
    EXPECT_NEAR(out[2 * i], x, 1e-9);
    EXPECT_NEAR(out[2 * i + 1], y, 1e-9);
  }

  DistortionModel flat = lens;
  for (int k = 0; k < 8; ++k) flat.polyBase[k] = flat.polyDynamic[k] = 0;
  ASSERT_EQ(UndistortKeypoints(in.data(), n, &flat, out.data()), kTavStatus_OK);
  // Equality must be exact, so recomputing centre plus offset is not enough: for y = 1e-17 and a
  // centre of 1500 the offset rounds to -1500 and the sum gives 0 instead of 1e-17.
  EXPECT_EQ(out, in);

  DistortionModel folding = flat;
  // The other coefficients are zero, so P is -100 at any radius and the denominator is exactly 0,
  // the edge of the non-positive case.
  folding.polyBase[0] = -100;  // D = 0 everywhere
  ASSERT_EQ(UndistortKeypoints(in.data(), n, &folding, out.data()), kTavStatus_OK);
  EXPECT_EQ(out, in);

  // Input and output may be the same array. The radius needs both coordinates, so x must not be
  // overwritten before y has been read.
  std::vector<double> inPlace = in;
  ASSERT_EQ(UndistortKeypoints(inPlace.data(), n, &lens, inPlace.data()), kTavStatus_OK);
  ASSERT_EQ(UndistortKeypoints(in.data(), n, &lens, out.data()), kTavStatus_OK);
  EXPECT_EQ(inPlace, out);

  const std::vector<double> before = out;
  EXPECT_EQ(UndistortKeypoints(nullptr, n, &lens, out.data()), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(UndistortKeypoints(in.data(), n, nullptr, out.data()), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(UndistortKeypoints(in.data(), n, &lens, nullptr), kTavBaseObjectError_ParamErr);
  // A count of zero is an error here, whereas SelectEpipolarInliers accepts it and reports zero
  // kept pairs.
  EXPECT_EQ(UndistortKeypoints(in.data(), 0, &lens, out.data()), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(out, before);
}

// No rotation and a centre on the y axis: the form that the normalising transforms produce, so
// tests can use it without calling them. Epipolar lines run along y here, which makes an error in
// x an epipolar error.
CalModel NormalisedRig() { return MakeRig(2850, 1620, 2016, 1512, 2040, 1490, 0.0, 0.0, 0.0, {0, -12, 0}); }

TEST(SelectEpipolarInliers, KeepsPairsStrictlyBelowTheLimitInOrder) {
  const CalModel rig = NormalisedRig();
  PointPairs pairs = MakePerfectPairs(rig, 6, 4032, 3024, 400, 1e5, 3);
  // Pair 0 stays perfect and pair i is shifted across its epipolar line by i pixels.
  for (int i = 0; i < pairs.count(); ++i) pairs.auxiliary[2 * i] += i;  // error grows with i
  std::vector<double> errors(pairs.count());
  // The limit is taken from these errors, so the selection has to compute the very same values for
  // the boundary pair to count as equal.
  ComputeEpipolarErrors(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), rig, errors.data());

  // Filled with -1 so that a write beyond the kept pairs can be detected.
  std::vector<double> ref(pairs.reference.size(), -1), aux(pairs.auxiliary.size(), -1);
  int32_t kept = -1;
  SelectEpipolarInliers(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), rig, ref.data(), aux.data(),
                        &kept, errors[3]);
  ASSERT_EQ(kept, 3);  // the pair whose error equals the limit is dropped
  for (int i = 0; i < 2 * kept; ++i) {
    EXPECT_EQ(ref[i], pairs.reference[i]);
    EXPECT_EQ(aux[i], pairs.auxiliary[i]);
  }
  EXPECT_EQ(ref[2 * kept], -1);  // nothing written past the selection
}

TEST(SelectEpipolarInliers, DropsPairsWithACoordinateThatIsNotFinite) {
  const CalModel rig = NormalisedRig();
  const PointPairs good = MakePerfectPairs(rig, 8, 4032, 3024, 400, 1e5, 4);
  for (double bad : {kNaN, kInf, -kInf}) {
    // Slots 0 and 1 are the reference x and y, slots 2 and 3 the auxiliary x and y, all of pair 5.
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE(std::to_string(bad) + " in coordinate " + std::to_string(slot));
      PointPairs pairs = good;
      (slot < 2 ? pairs.reference : pairs.auxiliary)[2 * 5 + slot % 2] = bad;
      std::vector<double> ref(pairs.reference.size()), aux(pairs.auxiliary.size());
      int32_t kept = -1;
      // With an infinite limit any finite error passes, so a missing pair can be put down to its
      // bad coordinate alone.
      SelectEpipolarInliers(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), rig, ref.data(), aux.data(),
                            &kept, kInf);
      ASSERT_EQ(kept, pairs.count() - 1);
      // The kept pairs are packed without a gap, so pair 6 moves into the place of pair 5.
      EXPECT_EQ(ref[2 * 5], good.reference[2 * 6]);
    }
  }
}

TEST(SelectEpipolarInliers, NoPairsOrNullArraysSelectNothing) {
  const CalModel rig = NormalisedRig();
  const PointPairs pairs = MakePerfectPairs(rig, 4, 4032, 3024, 400, 1e5, 5);
  std::vector<double> ref(8), aux(8);
  int32_t kept = -1;
  SelectEpipolarInliers(pairs.reference.data(), pairs.auxiliary.data(), 0, rig, ref.data(), aux.data(), &kept, 4.0);
  EXPECT_EQ(kept, 0);
  // Reset so that the zero checked next must come from the call with the null array.
  kept = -1;
  SelectEpipolarInliers(nullptr, pairs.auxiliary.data(), 4, rig, ref.data(), aux.data(), &kept, 4.0);
  EXPECT_EQ(kept, 0);
  SelectEpipolarInliers(pairs.reference.data(), pairs.auxiliary.data(), 4, rig, ref.data(), aux.data(), nullptr,
                        4.0);  // no count to write: no crash
}

// A normalised rig with no rotation: x_ref - cx_ref = (f_ref / f_aux)(x_aux - cx_aux)
// holds exactly, so the fit recovers the auxiliary focal length and centre.
TEST(AnalyticalPreconditioning, RecoversTheAuxiliaryFocalLengthAndCentreFromPerfectPairs) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = MakePerfectPairs(truth, 300, 4032, 3024, 400, 1e9, 6);
  CalModel start = truth;
  // Both fitted values start wrong, at 1665 and 2010. The slope of reference x over auxiliary x is
  // 2850 / 1620, about 1.759, and dividing the reference focal length by it returns 1620.
  start.focalLengthPix[1] += 45;
  start.opticalCenterX[1] -= 30;
  const CalModel found =
      AnalyticalPreconditioning(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), start);
  EXPECT_NEAR(found.focalLengthPix[1], truth.focalLengthPix[1], 1e-6);
  EXPECT_NEAR(found.opticalCenterX[1], truth.opticalCenterX[1], 1e-6);
  // The two fitted fields are put back, so any other field that changed would break the byte
  // comparison.
  CalModel rest = found;
  rest.focalLengthPix[1] = start.focalLengthPix[1];
  rest.opticalCenterX[1] = start.opticalCenterX[1];
  EXPECT_TRUE(SameBits(rest, start)) << "only the auxiliary focal length and centre x change";
}

// A small tilt about the y axis adds the f_aux R02 / R22 term; the line fit is
// then exact only to first order over the field of view (about 0.9 px off in
// the centre for this tilt), which the optimisation that follows takes up.
TEST(AnalyticalPreconditioning, AccountsForATiltAboutTheBaseline) {
  const CalModel truth = MakeRig(2850, 1620, 2016, 1512, 2040, 1490, 0.0, 0.004, 0.0, {0, -12, 0});
  const PointPairs pairs = MakePerfectPairs(truth, 300, 4032, 3024, 400, 1e9, 7);
  CalModel start = truth;
  start.opticalCenterX[1] -= 30;
  const CalModel found =
      AnalyticalPreconditioning(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), start);
  EXPECT_NEAR(found.focalLengthPix[1], truth.focalLengthPix[1], 0.5);
  // The tilt term is 1620 * 0.004 = 6.48 px, well above this tolerance, so leaving it out could
  // not go unnoticed.
  EXPECT_NEAR(found.opticalCenterX[1], truth.opticalCenterX[1], 1.5);
  // Without the tilt term the centre would be off by about f_aux * 0.004.
  EXPECT_GT(std::fabs(found.opticalCenterX[1] - truth.focalLengthPix[1] * 0.004 - truth.opticalCenterX[1]), 4.0);
}

TEST(AnalyticalPreconditioning, DegenerateSumsKeepTheModel) {
  const CalModel truth = NormalisedRig();
  // Reference x values 100, 200, 300 against various auxiliary x values.
  const double reference[6] = {100, 5, 200, 6, 300, 7};
  // These arrays are x, y pairs. slopeOne matches the reference x values, falling reverses them
  // for a slope of -1, and constantX has no spread in x, so no slope can be fitted.
  const double slopeOne[6] = {100, 1, 200, 2, 300, 3};
  const double falling[6] = {300, 1, 200, 2, 100, 3};
  const double constantX[6] = {50, 1, 50, 2, 50, 3};
  // The control case: a slope of 1 sets the auxiliary focal length to the reference value, 2850
  // instead of 1620. It shows that the unchanged results below are due to their inputs.
  EXPECT_FALSE(SameBits(AnalyticalPreconditioning(reference, slopeOne, 3, truth), truth));
  EXPECT_TRUE(SameBits(AnalyticalPreconditioning(reference, constantX, 3, truth), truth));
  // A negative slope would give a negative focal length, so the model is kept.
  EXPECT_TRUE(SameBits(AnalyticalPreconditioning(reference, falling, 3, truth), truth));
  EXPECT_TRUE(SameBits(AnalyticalPreconditioning(reference, slopeOne, 0, truth), truth));
  EXPECT_TRUE(SameBits(AnalyticalPreconditioning(nullptr, slopeOne, 3, truth), truth));

  CalModel flipped = truth;
  flipped.extrinRotRefefenceToAuxiliary[10] = -1;  // R22 <= 0: the focal length only
  const CalModel found = AnalyticalPreconditioning(reference, slopeOne, 3, flipped);
  // With slope 1 the focal length is the reference one, while the centre stays because its tilt
  // term divides by R22.
  EXPECT_DOUBLE_EQ(found.focalLengthPix[1], flipped.focalLengthPix[0]);
  EXPECT_EQ(found.opticalCenterX[1], flipped.opticalCenterX[1]);
}

// Fixes the two scene settings so that callers vary just the rig, the number of pairs and the
// seed.
PointPairs NoisyNormalisedPairs(const CalModel& rig, int count, unsigned seed) {
  return MakeScenePairs(rig, count, 0.3, 0.03, seed);
}

TEST(IntrinsicPasses, TooSmallAFirstSelectionLeavesTheModelAndTheSecondPassAlone) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = NoisyNormalisedPairs(truth, 120, 8);
  AdaptiveCorrectionConfig config = DefaultConfig();
  config.epErrorLimitWidePix_FirstPass = 0.05;  // a handful of the pairs, fewer than 50
  AdaptiveCorrectionResults results{};
  // A marker value: the passes must leave this field to the caller.
  results.numKeypoints = 77;
  const CalModel P = AdaptiveCorrectionIntrinsicPasses(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                       truth, config, &results);
  EXPECT_TRUE(SameBits(P, truth));
  EXPECT_TRUE(results.ran);
  EXPECT_EQ(results.numKeypoints, 77) << "the run's own field";
  AdaptiveCorrectionPassRecord zero{};
  // Some pairs must survive, otherwise the test would not tell a small selection from an empty
  // one.
  EXPECT_GT(results.firstPass.numInliers, 0);
  EXPECT_LT(results.firstPass.numInliers, config.minPointsForAdjustment);
  // The inlier count is copied into a zeroed record, so the byte comparison proves that the rest
  // of the first pass record is still zero.
  zero.numInliers = results.firstPass.numInliers;  // the only field of the pass set
  EXPECT_TRUE(SameBits(results.firstPass, zero));
  zero.numInliers = 0;
  EXPECT_TRUE(SameBits(results.secondPass, zero));
  EXPECT_TRUE(SameBits(results.initialCalibration, truth));

  config = DefaultConfig();
  // The check on the number of pairs comes ahead of any pass. The same results object is reused
  // with ran still true from the first call, so the false expected below also shows that the flag
  // is cleared.
  config.minPointsForAdjustment = 121;  // more than the pairs given
  const CalModel Q = AdaptiveCorrectionIntrinsicPasses(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                       truth, config, &results);
  EXPECT_TRUE(SameBits(Q, truth));
  EXPECT_FALSE(results.ran);
}

TEST(IntrinsicPasses, ANonFinitePairNeverFreezesAPass) {
  const CalModel truth = NormalisedRig();
  CalModel start = truth;
  start.focalLengthPix[1] += 20;
  start.opticalCenterX[0] += 6;
  PointPairs pairs = NoisyNormalisedPairs(truth, 400, 9);
  // One bad reference x and one bad auxiliary y, in different pairs, leave at most 398 usable
  // pairs out of 400.
  pairs.reference[2 * 17] = kNaN;
  pairs.auxiliary[2 * 200 + 1] = kInf;
  AdaptiveCorrectionResults results{};
  const CalModel P = AdaptiveCorrectionIntrinsicPasses(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                       start, DefaultConfig(), &results);
  ASSERT_TRUE(results.firstPass.ran && results.secondPass.ran);
  EXPECT_LE(results.firstPass.numInliers, 398);
  // A single NaN error would make the summed cost NaN, and comparisons with NaN are false, so the
  // optimiser could never see an improvement.
  EXPECT_TRUE(std::isfinite(results.firstPass.initialCost));
  EXPECT_LT(results.firstPass.finalCost, results.firstPass.initialCost);
  EXPECT_GT(results.firstPass.iterations, 0);
  // Equality is allowed for the second pass, which may start where no further gain is possible;
  // the first must improve on its deliberately wrong start.
  EXPECT_LE(results.secondPass.finalCost, results.secondPass.initialCost);

  // The results record is optional and changes nothing of the outcome.
  const CalModel same = AdaptiveCorrectionIntrinsicPasses(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                          start, DefaultConfig(), nullptr);
  EXPECT_TRUE(SameBits(P, same));
}

TEST(IntrinsicPasses, RecordTheirStartsAndEnds) {
  const CalModel truth = NormalisedRig();
  CalModel start = truth;
  // The offsets cover what different stages correct: preconditioning handles the auxiliary focal
  // length and centre x, and the search between the passes handles centre y.
  start.focalLengthPix[1] -= 25;
  start.opticalCenterX[1] += 10;
  start.opticalCenterY[1] += 6;
  const PointPairs pairs = NoisyNormalisedPairs(truth, 600, 10);
  AdaptiveCorrectionResults r{};
  const CalModel P = AdaptiveCorrectionIntrinsicPasses(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                       start, DefaultConfig(), &r);
  ASSERT_TRUE(r.firstPass.ran && r.secondPass.ran);
  EXPECT_TRUE(r.firstPass.preconditioned);
  // Without preconditioning here, the search is the sole step between the end of the first pass
  // and the start of the second, which the comparison of the two models below relies on.
  EXPECT_FALSE(r.secondPass.preconditioned);
  // With a tolerance of 0 a pass stops at its cap, or earlier only where the
  // gradient no longer moves the point at all.
  for (const AdaptiveCorrectionPassRecord& pass : {r.firstPass, r.secondPass}) {
    EXPECT_GT(pass.iterations, 0);
    EXPECT_LE(pass.iterations, kIntrinsicMaxIterations);
    EXPECT_TRUE(pass.optimised);
    EXPECT_LE(pass.finalCost, pass.initialCost);
  }
  // Preconditioning moves only the auxiliary focal length and centre x.
  CalModel pre = r.firstPass.start;
  // Undoing the two permitted changes must give back the caller's model byte for byte.
  pre.focalLengthPix[1] = start.focalLengthPix[1];
  pre.opticalCenterX[1] = start.opticalCenterX[1];
  EXPECT_TRUE(SameBits(pre, start));
  // The search moves only the auxiliary centre y of the first pass's end.
  CalModel searched = r.secondPass.start;
  searched.opticalCenterY[1] = r.firstPass.end.opticalCenterY[1];
  EXPECT_TRUE(SameBits(searched, r.firstPass.end));
  // The model returned is the end of the second pass, with nothing applied after it.
  EXPECT_TRUE(SameBits(r.secondPass.end, P));
  // The start was 6 px off in centre y, so ending within 2 px needs a real correction, while the
  // noise in the pairs rules out an exact match.
  EXPECT_NEAR(P.opticalCenterY[1], truth.opticalCenterY[1], 2.0);
}

}  // namespace
}  // namespace velmo::vintrel
