/*
 * Checks a plane-induced homography, and a search for the vertical optical centre of an auxiliary
 * camera, against synthetic rigs whose true geometry is known. The homography is compared with an
 * independent matrix product, with direct projection of points on the plane, and with its limit at
 * infinite distance. For the search, a helper projects random scene points through the true model,
 * a test displaces the centre by a known number of pixels, and the result must undo that
 * displacement as far as the range allows. The random generators have fixed seeds, so a failure
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/OpticalCenterSearch.h"
#include "SyntheticRig.h"

namespace velmo::vintrel {
namespace {

using test::MakeRig;
using test::PointPairs;
using test::ProjectAuxiliary;
using test::ReferenceRay;
using test::Vec3;

// Normalised-frame rig: the auxiliary centre lies on the reference y axis.
CalModel NormalisedRig() {
  return MakeRig(2850.0, 1620.0, 1512.0, 2016.0, 1490.0, 2030.0, 0.004, -0.006, 0.002, {0.0, 12.0, 0.0});
}

// The focal terms are negative, so a ray with positive x / z lands left of cx: with f 1000, cx 640
// and x / z 0.1 the pixel is 640 - 100 = 540.
Eigen::Matrix3d K(double f, double cx, double cy) {
  Eigen::Matrix3d k;
  k << -f, 0, cx, 0, -f, cy, 0, 0, 1;
  return k;
}

// For a point X on the plane z = d, the normal times X over d is 1, so the middle factor yields R
// X + t. Rotation and translation come from a row-major 3 x 4 array, with the translation at 3, 7
// and 11. The leading reference focal length cancels the 1 / f inside the inverse of K; it must
// stay, because the entries are compared one by one and not up to scale.
Eigen::Matrix3d EigenHomography(const CalModel& m, double d) {
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = m.extrinRotRefefenceToAuxiliary[4 * r + c];
  const Eigen::Vector3d t(m.extrinRotRefefenceToAuxiliary[3], m.extrinRotRefefenceToAuxiliary[7],
                          m.extrinRotRefefenceToAuxiliary[11]);
  return m.focalLengthPix[0] * K(m.focalLengthPix[1], m.opticalCenterX[1], m.opticalCenterY[1]) *
         (R + t * Eigen::Vector3d::UnitZ().transpose() / d) *
         K(m.focalLengthPix[0], m.opticalCenterX[0], m.opticalCenterY[0]).inverse();
}

TEST(PlaneInducedHomography, EqualsTheMatrixProduct) {
  const CalModel rigs[] = {NormalisedRig(), MakeRig(1000, 1200, 640, 480, 600, 500, 0.1, 0.05, -0.2, {-3, -9, 2})};
  for (const CalModel& m : rigs) {
    for (double d : {300.0, 400.0, 1234.5, 1e9}) {
      double H[9];
      ComputePlaneInducedHomography(m, H, d);
      const Eigen::Matrix3d expected = EigenHomography(m, d);
      // The tolerance follows the largest entry, because rounding error grows with the size of the
      // terms that are summed.
      const double scale = expected.cwiseAbs().maxCoeff();
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], expected(i / 3, i % 3), 1e-12 * scale) << "d=" << d << " i=" << i;
    }
  }
}

TEST(PlaneInducedHomography, MapsPointsOnThePlaneExactly) {
  const CalModel rigs[] = {NormalisedRig(), MakeRig(1000, 1200, 640, 480, 600, 500, 0.1, 0.05, -0.2, {-3, -9, 2})};
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> pix(0.0, 3000.0);
  for (const CalModel& m : rigs) {
    for (double d : {300.0, 400.0, 2500.0, 1e6}) {
      double H[9];
      ComputePlaneInducedHomography(m, H, d);
      for (int i = 0; i < 50; ++i) {
        const double u = pix(rng), v = pix(rng);
        const Vec3 ray = ReferenceRay(m, u, v);
        double ua, va;
        // The ray gives x / z and y / z, so multiplying by d puts the point on the plane. Dividing
        // by w below removes the homography's scale before pixels are compared.
        ProjectAuxiliary(m, {ray.x * d, ray.y * d, d}, &ua, &va);
        const double w = H[6] * u + H[7] * v + H[8];
        EXPECT_NEAR((H[0] * u + H[1] * v + H[2]) / w, ua, 1e-8) << "d=" << d;
        EXPECT_NEAR((H[3] * u + H[4] * v + H[5]) / w, va, 1e-8) << "d=" << d;
      }
    }
  }
}

TEST(PlaneInducedHomography, LargestDoubleGivesTheHomographyAtInfinity) {
  const CalModel m = NormalisedRig();
  CalModel noTranslation = m;
  noTranslation.extrinRotRefefenceToAuxiliary[3] = 0;
  noTranslation.extrinRotRefefenceToAuxiliary[7] = 0;
  noTranslation.extrinRotRefefenceToAuxiliary[11] = 0;
  double Hinf[9], Hrot[9];
  // At DBL_MAX the term t / d is about 12 / 1.8e308 and is lost in rounding, so the entries must
  // equal exactly those of a rig without translation. The second call can use distance 1 because
  // its t is zero.
  ComputePlaneInducedHomography(m, Hinf, DBL_MAX);
  ComputePlaneInducedHomography(noTranslation, Hrot, 1.0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Hinf[i], Hrot[i]) << i;
}

AdaptiveCorrectionConfig SearchConfig(double range) {
  AdaptiveCorrectionConfig c{};
  c.rangeOCyW = range;
  c.intermediateMacroDistMM = 400.0;
  c.extremeMacroDistMM = 300.0;
  c.errorVal_GreaterThanInf = 1.0;
  c.errorVal_LessThanExtremeMacro = 0.4;
  c.errorVal_BetweenIntermediate_ExtremeMacro = 0.1;
  return c;
}

// Scene points between just beyond the intermediate plane and nearly
// infinity. With the true centre every pair keeps the depth order, and any
// integer shift pushes the nearest pair past the intermediate plane or the
// farthest past infinity.
PointPairs SceneBetweenIntermediateAndInfinity(const CalModel& truth, int count) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> pu(200.0, 2800.0), pv(300.0, 3700.0);
  std::uniform_real_distribution<double> logZ(std::log(420.0), std::log(1e6));
  PointPairs pairs;
  for (int i = 0; i < count; ++i) {
    const double u = pu(rng), v = pv(rng);
    // The first two pairs pin the ends of the depth range, so count must be at least 2. With a 12
    // mm baseline and a focal length of 1620, disparity is 48.60 pixels at 400 mm and 48.48 at 401
    // mm, leaving rotation aside. That 0.12 pixel margin, and the far smaller one at 1e8, are what
    // a shift of one pixel oversteps.
    const double z = i == 0 ? 401.0 : (i == 1 ? 1e8 : std::exp(logZ(rng)));
    const Vec3 ray = ReferenceRay(truth, u, v);
    double ua, va;
    ProjectAuxiliary(truth, {ray.x * z, ray.y * z, z}, &ua, &va);
    pairs.add(u, v, ua, va);
  }
  return pairs;
}

TEST(SearchAuxiliaryOpticalCenterY, RecoversAKnownVerticalOffset) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = SceneBetweenIntermediateAndInfinity(truth, 200);
  // Offsets of 50 and -50 lie exactly on the range, so both of its ends must be tried, and 0
  // checks that a correct start stays put.
  for (int offset : {7, -12, 0, 1, -1, 50, -50}) {
    SCOPED_TRACE(offset);
    CalModel start = truth;
    start.opticalCenterY[1] = truth.opticalCenterY[1] + offset;
    const CalModel found = SearchAuxiliaryOpticalCenterY(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                         start, SearchConfig(50.0));
    EXPECT_DOUBLE_EQ(found.opticalCenterY[1], truth.opticalCenterY[1]);
    // Restoring the start's centre in a copy lets memcmp cover all the other bytes of the model.
    CalModel rest = found;
    rest.opticalCenterY[1] = start.opticalCenterY[1];
    EXPECT_EQ(std::memcmp(&rest, &start, sizeof start), 0) << "only cy_aux may change";
  }
}

TEST(SearchAuxiliaryOpticalCenterY, OffsetBeyondTheRangeStopsAtTheNearestEdge) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = SceneBetweenIntermediateAndInfinity(truth, 200);
  CalModel start = truth;
  start.opticalCenterY[1] += 9;
  const CalModel found = SearchAuxiliaryOpticalCenterY(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                       start, SearchConfig(4.0));
  // The true centre is 9 pixels away and shifts end at 4, so the result stops 5 pixels short
  // instead of giving up and returning the start.
  EXPECT_DOUBLE_EQ(found.opticalCenterY[1], start.opticalCenterY[1] - 4);
}

TEST(SearchAuxiliaryOpticalCenterY, DegenerateRangesAndInputsLeaveTheModelUnchanged) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = SceneBetweenIntermediateAndInfinity(truth, 60);
  // The start is 7 pixels off, well inside a range of 50, so an ordinary search would move it.
  // Only then does an unchanged model prove that the case was caught.
  CalModel start = truth;
  start.opticalCenterY[1] += 7;
  struct Case {
    const char* name;
    double range;
    int count;
    bool nullArrays;
    bool zeroWeights;
  };
  const Case cases[] = {
      {"range 0.9 truncates to 0", 0.9, 60, false, false},
      {"negative range", -3.0, 60, false, false},
      {"NaN range", std::numeric_limits<double>::quiet_NaN(), 60, false, false},
      {"-infinity range", -std::numeric_limits<double>::infinity(), 60, false, false},
      {"no pairs", 50.0, 0, false, false},
      {"null arrays", 50.0, 60, true, false},
      {"all weights zero tie at shift 0", 50.0, 60, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AdaptiveCorrectionConfig config = SearchConfig(tc.range);
    if (tc.zeroWeights) {
      config.errorVal_GreaterThanInf = 0;
      config.errorVal_LessThanExtremeMacro = 0;
      config.errorVal_BetweenIntermediate_ExtremeMacro = 0;
    }
    const CalModel found =
        SearchAuxiliaryOpticalCenterY(tc.nullArrays ? nullptr : pairs.reference.data(),
                                      tc.nullArrays ? nullptr : pairs.auxiliary.data(), tc.count, start, config);
    EXPECT_EQ(std::memcmp(&found, &start, sizeof start), 0);
  }
}

TEST(SearchAuxiliaryOpticalCenterY, NaNWeightsNeverReplaceTheStart) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = SceneBetweenIntermediateAndInfinity(truth, 60);
  CalModel start = truth;
  start.opticalCenterY[1] += 7;
  AdaptiveCorrectionConfig config = SearchConfig(20.0);
  // Comparisons with NaN are false, so a cost that takes in this weight can't count as lower than
  // another. The true centre is within reach here, yet the start must be kept.
  config.errorVal_GreaterThanInf = std::numeric_limits<double>::quiet_NaN();
  const CalModel found =
      SearchAuxiliaryOpticalCenterY(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), start, config);
  EXPECT_EQ(found.opticalCenterY[1], start.opticalCenterY[1]);
}

TEST(SearchAuxiliaryOpticalCenterY, HugeRangeIsClampedAndStillFindsTheCentre) {
  const CalModel truth = NormalisedRig();
  const PointPairs pairs = SceneBetweenIntermediateAndInfinity(truth, 20);
  CalModel start = truth;
  start.opticalCenterY[1] -= 23;
  // These ranges exceed the largest 32-bit int, 2147483647, and converting such a double directly
  // to int is undefined behaviour.
  for (double range : {1e300, std::numeric_limits<double>::infinity(), 3.5e9}) {
    SCOPED_TRACE(range);
    const CalModel found = SearchAuxiliaryOpticalCenterY(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                         start, SearchConfig(range));
    EXPECT_DOUBLE_EQ(found.opticalCenterY[1], truth.opticalCenterY[1]);
  }
}

}  // namespace
}  // namespace velmo::vintrel
