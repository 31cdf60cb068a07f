/*
 * Checks the epipolar geometry, its two costs and the two optimisers built on them against
 * references worked out here by other means. Synthetic rigs supply camera models and matching
 * point pairs; the fundamental matrix is compared with an Eigen product and an eight-point
 * estimate, and the gradients with finite differences of the plain costs. The costs are then
 * reused to judge the optimisers, so a failure in an early test usually explains later ones. The
 * remaining tests pin the edge cases: exact zero residuals, the epipole, empty or null input,
 * unusable ranges and all-zero records.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/EpipolarModel.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "SyntheticRig.h"

namespace velmo::vintrel {
namespace {

using test::DefaultConfig;
using test::MakePerfectPairs;
using test::MakeRig;
using test::PointPairs;

// Rigs with the auxiliary camera beside the reference one, in various poses.
std::vector<CalModel> Rigs() {
  // Other tests pick rigs by index (0 and 1), so reordering this list changes what they run on.
  // The last argument is mainly along y in the first and third rig and along x in the second,
  // which exercises different entries of F.
  return {
      MakeRig(2850.0, 1620.0, 2016.0, 1512.0, 2010.5, 1498.0, 0.01, -0.02, 0.003, {0.4, 12.0, -0.3}),
      MakeRig(3100.0, 1580.0, 1990.0, 1530.0, 2040.0, 1520.0, -0.03, 0.015, 0.02, {10.0, 1.5, 0.8}),
      MakeRig(1000.0, 1200.0, 640.0, 480.0, 600.0, 500.0, 0.1, 0.05, -0.2, {-3.0, -9.0, 2.0}),
  };
}

Eigen::Matrix3d Rotation(const CalModel& m) {
  Eigen::Matrix3d R;
  // The extrinsic is a row-major 3x4 matrix [R|t]: the stride is 4, not 3. R(1, 2) is entry 6, and
  // entry 7 next to it is already the y translation.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = m.extrinRotRefefenceToAuxiliary[4 * r + c];
  return R;
}

Eigen::Vector3d Translation(const CalModel& m) {
  const double* e = m.extrinRotRefefenceToAuxiliary;
  return {e[3], e[7], e[11]};
}

Eigen::Matrix3d PixelToRay(double f, double cx, double cy) {
  Eigen::Matrix3d A;
  // Both axes are flipped: pixel u maps to (cx - u) / f. With f = 2048 and cx = 512, u = 0 gives
  // 0.25. The sign must match the code under test, because F is compared entry by entry and not
  // just up to scale.
  A << -1 / f, 0, cx / f, 0, -1 / f, cy / f, 0, 0, 1;
  return A;
}

Eigen::Matrix3d EigenFundamental(const CalModel& m) {
  const Eigen::Vector3d t = Translation(m);
  Eigen::Matrix3d tx;
  tx << 0, -t(2), t(1), t(2), 0, -t(0), -t(1), t(0), 0;
  // With X_aux = R * X_ref + t, the two rays and the baseline lie in one plane, so ray_aux . (t x
  // R * ray_ref) = 0. tx is the matrix form of the cross product with t; the outer factors turn
  // the pixels of each camera into rays.
  return PixelToRay(m.focalLengthPix[1], m.opticalCenterX[1], m.opticalCenterY[1]).transpose() * tx * Rotation(m) *
         PixelToRay(m.focalLengthPix[0], m.opticalCenterX[0], m.opticalCenterY[0]);
}

Eigen::Matrix3d FromRowMajor(const double* v) {
  Eigen::Matrix3d M;
  for (int i = 0; i < 9; ++i) M(i / 3, i % 3) = v[i];
  return M;
}

// Unit Frobenius norm, sign fixed by the largest entry.
Eigen::Matrix3d UpToScale(const Eigen::Matrix3d& M) {
  // F is only defined up to a non-zero factor, which may be negative, so two estimates can be
  // compared only after this step. The position comes from the absolute values but the sign from
  // the signed entry. An all-zero matrix would divide by zero.
  Eigen::Index r, c;
  M.cwiseAbs().maxCoeff(&r, &c);
  return M / M.norm() * (M(r, c) < 0 ? -1.0 : 1.0);
}

// Normalised eight-point estimate of F with p_aux^T F p_ref = 0.
Eigen::Matrix3d EightPoint(const PointPairs& pairs) {
  const int n = pairs.count();
  // Moves the centroid to the origin and scales the mean distance to sqrt(2); a mean distance of
  // 1000 px gives s = 0.001414. With raw pixels the columns of A would range from 1 to about 1e7
  // and the SVD would lose precision. The points must not all coincide, or dist is zero.
  auto normaliser = [n](const std::vector<double>& pts) {
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    for (int i = 0; i < n; ++i) mean += Eigen::Vector2d(pts[2 * i], pts[2 * i + 1]);
    mean /= n;
    double dist = 0;
    for (int i = 0; i < n; ++i) dist += (Eigen::Vector2d(pts[2 * i], pts[2 * i + 1]) - mean).norm();
    const double s = std::sqrt(2.0) / (dist / n);
    Eigen::Matrix3d T;
    T << s, 0, -s * mean(0), 0, s, -s * mean(1), 0, 0, 1;
    return T;
  };
  const Eigen::Matrix3d Tr = normaliser(pairs.reference), Ta = normaliser(pairs.auxiliary);
  Eigen::MatrixXd A(n, 9);
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d pr = Tr * Eigen::Vector3d(pairs.reference[2 * i], pairs.reference[2 * i + 1], 1);
    const Eigen::Vector3d pa = Ta * Eigen::Vector3d(pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1], 1);
    // Writes pa^T * F * pr = 0 as one linear equation in the nine entries of F. Column 3 * r + c
    // belongs to F(r, c), and the unpacking of f below relies on the same order.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) A(i, 3 * r + c) = pa(r) * pr(c);
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  // Eigen sorts singular values in decreasing order, so the last column of V is the unit vector
  // that minimises |A * f|.
  const Eigen::VectorXd f = svd.matrixV().col(8);
  Eigen::Matrix3d Fn;
  for (int i = 0; i < 9; ++i) Fn(i / 3, i % 3) = f(i);
  Eigen::JacobiSVD<Eigen::Matrix3d> s3(Fn, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d sv = s3.singularValues();
  // A fundamental matrix has rank 2, but the linear solution only comes close to that. Dropping
  // the smallest singular value gives the nearest rank-2 matrix in the Frobenius norm.
  sv(2) = 0;
  Fn = s3.matrixU() * sv.asDiagonal() * s3.matrixV().transpose();
  // Undoes the normalisation: (Ta * pa)^T * Fn * (Tr * pr) equals pa^T * (Ta^T * Fn * Tr) * pr, so
  // the result applies to raw pixels again.
  return Ta.transpose() * Fn * Tr;
}

TEST(FundamentalMatrix, EqualsAnIndependentComputation) {
  for (const CalModel& m : Rigs()) {
    const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(m, 0);
    const Eigen::Matrix3d expected = EigenFundamental(m);
    const double scale = expected.cwiseAbs().maxCoeff();
    // The tolerance follows the largest entry because the entries of F differ by orders of
    // magnitude: some carry a division by both focal lengths, others by none.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rec.F[i], expected(i / 3, i % 3), 1e-13 * scale) << "entry " << i;
    // Without derivatives the other groups stay zero.
    for (int i = 9; i < 33; ++i) EXPECT_EQ(reinterpret_cast<const double*>(&rec)[i], 0.0);
  }
}

TEST(FundamentalMatrix, EqualsTheEightPointEstimateUpToScale) {
  for (const CalModel& m : Rigs()) {
    const PointPairs pairs = MakePerfectPairs(m, 60, 4032, 3024, 300.0, 20000.0, 7);
    const Eigen::Matrix3d estimated = UpToScale(EightPoint(pairs));
    const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(m, 1);
    const Eigen::Matrix3d ours = UpToScale(FromRowMajor(rec.F));
    // Both matrices have unit norm, so an absolute bound is meaningful. It is far looser than in
    // the test above because the estimate is recovered from point coordinates through an SVD.
    EXPECT_LT((ours - estimated).cwiseAbs().maxCoeff(), 1e-7) << "ours\n" << ours << "\neight-point\n" << estimated;
  }
}

// Fourth-order central difference of cost(h) at 0; the smoothed errors bend
// sharply near a zero residual, so the plain stencil is not precise enough.
template <typename Cost>
double CentralDifference(Cost cost, double h) {
  // The weights cancel the cubic term: for x^3 the sum is -8 + 8 + 8 - 8 = 0, while for x it is
  // 12h / 12h = 1. The cost is evaluated four times and must depend on h alone.
  return (-cost(2 * h) + 8 * cost(h) - 8 * cost(-h) + cost(-2 * h)) / (12 * h);
}

CalModel Perturbed(const CalModel& m, int parameter, double h) {
  CalModel p = m;
  // The indices follow the order of the intrinsic gradient, centres first and then focal lengths.
  // The distortion pass uses another order, see ApplyDistortionParameter. An unknown index returns
  // an unchanged copy.
  switch (parameter) {
    case 0: p.opticalCenterX[0] += h; break;
    case 1: p.opticalCenterX[1] += h; break;
    case 2: p.focalLengthPix[0] += h; break;
    case 3: p.focalLengthPix[1] += h; break;
  }
  return p;
}

TEST(FundamentalMatrix, EveryDerivativeEntryMatchesCentralDifferences) {
  // parameter index: 0 cx_ref, 1 cx_aux, 2 f_ref, 3 f_aux; step in pixels.
  const double steps[4] = {0.01, 0.01, 0.01, 0.01};
  for (const CalModel& m : Rigs()) {
    const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(m, 1);
    for (int p = 0; p < 4; ++p) {
      const double h = steps[p];
      const FundamentalMatrixRecord plus = ComputeFundamentalMatrix(Perturbed(m, p, h), 0);
      const FundamentalMatrixRecord minus = ComputeFundamentalMatrix(Perturbed(m, p, -h), 0);
      double numeric[9];
      // The plain two-point difference is enough here. F is linear in each optical centre, and for
      // a focal length the relative truncation error is about (h / f)^2, at most 1e-10 for f =
      // 1000, well below the 1e-7 bound.
      for (int i = 0; i < 9; ++i) numeric[i] = (plus.F[i] - minus.F[i]) / (2 * h);
      double analytic[9] = {};
      switch (p) {
        case 0:
          // cx_ref occurs only in the last column of the reference pixel-to-ray matrix, so it
          // moves only column 2 of F: entries 2, 5 and 8.
          for (int r = 0; r < 3; ++r) analytic[3 * r + 2] = rec.dF_dcxRef[r];
          break;
        case 1:
          // The auxiliary matrix enters transposed, so cx_aux moves only the last row of F:
          // entries 6, 7 and 8.
          for (int c = 0; c < 3; ++c) analytic[6 + c] = rec.dF_dcxAux[c];
          break;
        case 2:
          for (int i = 0; i < 9; ++i) analytic[i] = rec.dF_dfRef[i];
          break;
        case 3:
          for (int i = 0; i < 9; ++i) analytic[i] = rec.dF_dfAux[i];
          break;
      }
      for (int i = 0; i < 9; ++i) {
        // Entries outside a one-row or one-column group do not move at all.
        EXPECT_NEAR(analytic[i], numeric[i], 1e-7 * std::fabs(analytic[i]) + 1e-22)
            << "parameter " << p << " entry " << i;
      }
    }
  }
}

TEST(EpipolarError, IsSqrtEpsilonOnPerfectPairs) {
  for (const CalModel& m : Rigs()) {
    const PointPairs pairs = MakePerfectPairs(m, 100, 4032, 3024, 250.0, 1e6, 11);
    std::vector<double> errors(pairs.count());
    ComputeEpipolarErrors(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), m, errors.data());
    for (double e : errors) EXPECT_NEAR(e, std::sqrt(kEpipolarErrorEpsilon), 1e-12);
  }
}

// A rig whose numbers are all dyadic, so every product is exact and the
// epipolar residual of a perfect pair is exactly zero.
CalModel DyadicRig() {
  CalModel m{};
  m.focalLengthPix[0] = 2048;
  m.focalLengthPix[1] = 1024;
  m.opticalCenterX[0] = 512;
  m.opticalCenterY[0] = 384;
  m.opticalCenterX[1] = 256;
  m.opticalCenterY[1] = 200;
  // Identity rotation and t = (0, -8, 0). The residual then reduces to 8 * (x_ref - x_aux) in ray
  // coordinates, so the y coordinates of a pair have no influence on it.
  const double Rt[12] = {1, 0, 0, 0, 0, 1, 0, -8, 0, 0, 1, 0};
  for (int i = 0; i < 12; ++i) m.extrinRotRefefenceToAuxiliary[i] = Rt[i];
  return m;
}

TEST(EpipolarError, IsExactlySqrtEpsilonWhenTheResidualIsExactlyZero) {
  const CalModel m = DyadicRig();
  // Baseline along y: a pair is perfect when (cx0 - u0)/f0 = (cx1 - u1)/f1.
  PointPairs pairs;
  // Both rays have x = 0.25: (512 - 0) / 2048 and (256 - 0) / 1024. The next pair gives -0.125 on
  // both sides and the last one 0. The y values are arbitrary.
  pairs.add(512 - 2048 * 0.25, 100, 256 - 1024 * 0.25, 37);
  pairs.add(512 + 2048 * 0.125, 700, 256 + 1024 * 0.125, 555);
  pairs.add(512, 384, 256, -12);
  std::vector<double> errors(3);
  ComputeEpipolarErrors(pairs.reference.data(), pairs.auxiliary.data(), 3, m, errors.data());
  for (double e : errors) EXPECT_EQ(e, std::sqrt(kEpipolarErrorEpsilon));
  EXPECT_NEAR(std::sqrt(kEpipolarErrorEpsilon), 0.0394, 1e-4);

  // A cost is never negative here, so -1 shows up if the call leaves the output unwritten.
  double cost = -1;
  AdaptiveCorrectionIntrinsicCost(pairs.reference.data(), pairs.auxiliary.data(), 3, m, &cost);
  EXPECT_EQ(cost, std::sqrt(kEpipolarErrorEpsilon));

  // All polynomial coefficients stay zero, so undistortion leaves the points where they are and
  // the residual remains exactly zero.
  DistortionModel none{};
  none.pixelSizeMM = 0.0014;
  none.focalLengthPix = 2048;
  AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), 3, none, none, m, &cost);
  EXPECT_EQ(cost, std::sqrt(kAlgebraicResidualEpsilon));
}

TEST(EpipolarError, EpipoleHasNoFiniteError) {
  // Auxiliary camera straight behind the reference one: the reference
  // optical centre is the epipole, where l = F * p vanishes (l0 = l1 = 0).
  const CalModel forward = MakeRig(1000, 1000, 500, 400, 500, 400, 0, 0, 0, {0, 0, -50});
  const double ref[2] = {500, 400}, aux[2] = {510, 420};
  double e = 0;
  ComputeEpipolarErrors(ref, aux, 1, forward, &e);
  EXPECT_FALSE(std::isfinite(e));
  // Holds for infinity as well as NaN, since a comparison with NaN is false. Rewriting such a
  // selection as a negated "e >= limit" would let NaN through.
  EXPECT_FALSE(e < 4.0);  // never passes a strict selection test
}

PointPairs Noisy(PointPairs pairs, double amount, unsigned seed) {
  // The pairs are taken by value, so the caller's set stays intact, and only the auxiliary points
  // move. The seed makes runs repeatable, but the standard does not fix the algorithm of
  // normal_distribution, so the noise can differ between standard libraries.
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, amount);
  for (double& v : pairs.auxiliary) v += n(rng);
  return pairs;
}

TEST(IntrinsicCost, GradientMatchesCentralDifferences) {
  for (const CalModel& m : Rigs()) {
    // Noise keeps the residuals away from zero, where the smoothed cost curves too sharply for
    // finite differences.
    const PointPairs pairs = Noisy(MakePerfectPairs(m, 80, 4032, 3024, 300, 1e5, 3), 1.5, 5);
    double cost = 0, g[4] = {};
    AdaptiveCorrectionIntrinsicCostGradient(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), m, &cost, g);
    double plain = 0;
    AdaptiveCorrectionIntrinsicCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), m, &plain);
    // Exact equality on purpose: the gradient variant must sum the cost with the same arithmetic
    // as the plain one.
    EXPECT_EQ(cost, plain);
    for (int p = 0; p < 4; ++p) {
      const double numeric = CentralDifference(
          [&](double h) {
            double c = 0;
            AdaptiveCorrectionIntrinsicCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                            Perturbed(m, p, h), &c);
            return c;
          },
          1e-3);
      EXPECT_NEAR(g[p], numeric, 1e-7 * std::fabs(numeric) + 1e-10) << "parameter " << p;
    }
  }
}

DistortionModel Lens(double pixelSizeMM, double f, double cx, double cy, double k1, double k2, double d1) {
  DistortionModel d{};
  d.pixelSizeMM = pixelSizeMM;
  d.focalLengthPix = f;
  d.opticalCenterX = cx;
  d.opticalCenterY = cy;
  d.polyBase[0] = 0.05;
  d.polyBase[1] = k1;
  d.polyBase[2] = k2;
  d.polyBase[3] = -0.002;
  // A dynamic coefficient is scaled by pixel size times focal length before it is added to its
  // base value. For 0.0014, 2850 and d1 = 0.0004 that is 3.99 * 0.0004 = 0.001596. This is the
  // only way the lens focal length affects the result.
  d.polyDynamic[1] = d1;
  d.polyDynamic[2] = -0.3 * d1;
  d.polyDynamic[4] = 0.0001;
  return d;
}

// Parameter vector of the distortion pass, applied to copies.
void ApplyDistortionParameter(int p, double h, CalModel& m, DistortionModel& r, DistortionModel& a) {
  // The index is the position in the ten-entry gradient: 0 to 3 camera model, 4 to 6 reference
  // lens, 7 to 9 auxiliary lens. Focal length comes before centre, unlike in Perturbed. The
  // arguments are changed in place, so callers pass copies.
  switch (p) {
    case 0: m.focalLengthPix[0] += h; break;
    case 1: m.opticalCenterX[0] += h; break;
    case 2: m.focalLengthPix[1] += h; break;
    case 3: m.opticalCenterX[1] += h; break;
    // The lens models hold their own focal length and centre. Shifting them leaves the camera
    // model alone, so parameters 0 and 4 are independent.
    case 4: r.focalLengthPix += h; break;
    case 5: r.opticalCenterX += h; break;
    case 6: r.opticalCenterY += h; break;
    case 7: a.focalLengthPix += h; break;
    case 8: a.opticalCenterX += h; break;
    case 9: a.opticalCenterY += h; break;
  }
}

TEST(DistortionCost, GradientMatchesCentralDifferences) {
  for (const CalModel& m : Rigs()) {
    const PointPairs pairs = Noisy(MakePerfectPairs(m, 80, 4032, 3024, 300, 1e5, 9), 2.0, 13);
    const DistortionModel ref = Lens(0.0014, 2850, 2000, 1500, 0.8, -0.05, 0.0004);
    const DistortionModel aux = Lens(0.0014, 1620, 2030, 1490, -1.1, 0.12, -0.0006);
    double cost = 0, g[10] = {};
    AdaptiveCorrectionDistortionCostGradient(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), ref, aux, m,
                                             &cost, g);
    double plain = 0;
    AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), ref, aux, m,
                                     &plain);
    EXPECT_EQ(cost, plain);
    // The models' focal lengths act only through the small dynamic
    // coefficients; a wider step keeps their difference above rounding.
    const double steps[10] = {1e-3, 1e-3, 1e-3, 1e-3, 1.0, 1e-3, 1e-3, 1.0, 1e-3, 1e-3};
    for (int p = 0; p < 10; ++p) {
      const double numeric = CentralDifference(
          [&](double h) {
            CalModel mm = m;
            DistortionModel rr = ref, aa = aux;
            ApplyDistortionParameter(p, h, mm, rr, aa);
            double c = 0;
            AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), rr, aa, mm,
                                             &c);
            return c;
          },
          steps[p]);
      EXPECT_NEAR(g[p], numeric, 1e-7 * std::fabs(numeric) + 1e-13) << "parameter " << p;
    }
  }
}

TEST(DistortionCost, ZeroCoefficientsGiveTheAlgebraicResidualOfTheRawPoints) {
  const CalModel m = Rigs()[0];
  const PointPairs pairs = Noisy(MakePerfectPairs(m, 50, 4032, 3024, 300, 1e5, 21), 1.0, 2);
  DistortionModel none{};
  none.pixelSizeMM = 0.0014;
  none.focalLengthPix = 2850;
  // The lens centre is deliberately far from the rig's own centre; with zero coefficients it must
  // have no effect.
  none.opticalCenterX = 1234;
  none.opticalCenterY = 987;
  const Eigen::Matrix3d F = EigenFundamental(m);
  double expected = 0;
  for (int i = 0; i < pairs.count(); ++i) {
    const Eigen::Vector3d pr(pairs.reference[2 * i], pairs.reference[2 * i + 1], 1);
    const Eigen::Vector3d pa(pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1], 1);
    // This residual is not divided by the length of the epipolar line, so it depends on the scale
    // of F. The comparison works only because EigenFundamental has the same scale as the code
    // under test.
    const double r = pa.dot(F * pr);
    expected += std::sqrt(r * r + kAlgebraicResidualEpsilon);
  }
  expected /= pairs.count();
  double cost = 0;
  AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), none, none, m, &cost);
  EXPECT_NEAR(cost, expected, 1e-12 * expected);
}

TEST(DistortionCost, NonPositiveDenominatorLeavesThePointAsItIs) {
  // P = -150 % everywhere: D = -0.5. Such points are left alone, as the
  // keypoint undistortion does, so the cost equals the raw-point cost and
  // the model parameters have no gradient.
  const CalModel m = Rigs()[0];
  const PointPairs pairs = Noisy(MakePerfectPairs(m, 30, 4032, 3024, 300, 1e5, 4), 1.0, 8);
  DistortionModel bad{};
  bad.pixelSizeMM = 0.0014;
  bad.focalLengthPix = 2850;
  bad.opticalCenterX = 2000;
  bad.opticalCenterY = 1500;
  // The polynomial is in percent, so D = 1 - 150 / 100 = -0.5. Using the constant term makes this
  // hold at every radius, hence for every point.
  bad.polyBase[0] = -150.0;
  // Copying everything else leaves the coefficient as the only difference between the two runs.
  DistortionModel none = bad;
  none.polyBase[0] = 0.0;
  double withBad = 0, raw = 0, g[10];
  AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), bad, bad, m,
                                   &withBad);
  AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), none, none, m, &raw);
  EXPECT_EQ(withBad, raw);
  AdaptiveCorrectionDistortionCostGradient(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), bad, bad, m,
                                           &withBad, g);
  // g was never initialised, so these checks also require the call to write all ten entries,
  // including the zero ones.
  for (int k = 4; k < 10; ++k) EXPECT_EQ(g[k], 0.0) << k;
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(g[k])) << k;
}

TEST(EpipolarCosts, NoPairsOrNullArraysWriteNothing) {
  const CalModel m = Rigs()[0];
  const double pts[2] = {1, 2};
  const DistortionModel d{};
  struct Case {
    const char* name;
    const double* ref;
    const double* aux;
    int count;
  };
  for (const Case& tc : {Case{"count 0", pts, pts, 0}, Case{"count -4", pts, pts, -4},
                         Case{"null reference", nullptr, pts, 1}, Case{"null auxiliary", pts, nullptr, 1}}) {
    SCOPED_TRACE(tc.name);
    // The initialiser sets only g[0] to 42 and the rest to 0, which is why only g[0] is checked
    // below. All five calls share these sentinels, so a write by any of them is noticed.
    double cost = 42, g[10] = {42};
    double errors[1] = {42};
    ComputeEpipolarErrors(tc.ref, tc.aux, tc.count, m, errors);
    AdaptiveCorrectionIntrinsicCost(tc.ref, tc.aux, tc.count, m, &cost);
    AdaptiveCorrectionIntrinsicCostGradient(tc.ref, tc.aux, tc.count, m, &cost, g);
    AdaptiveCorrectionDistortionCost(tc.ref, tc.aux, tc.count, d, d, m, &cost);
    AdaptiveCorrectionDistortionCostGradient(tc.ref, tc.aux, tc.count, d, d, m, &cost, g);
    EXPECT_EQ(cost, 42);
    EXPECT_EQ(g[0], 42);
    EXPECT_EQ(errors[0], 42);
  }
}

bool SameExtrinsic(const CalModel& a, const CalModel& b) {
  for (int i = 0; i < 12; ++i)
    if (a.extrinRotRefefenceToAuxiliary[i] != b.extrinRotRefefenceToAuxiliary[i]) return false;
  return true;
}

TEST(OptimizeIntrinsics, RefinesAPerturbedModelWithinItsBox) {
  const CalModel truth = Rigs()[0];
  const PointPairs pairs = MakePerfectPairs(truth, 300, 4032, 3024, 300, 1e5, 17);
  // Three parameters start away from the truth, while the reference focal length starts at its
  // true value. The box is centred on this start model, so the limits below are measured from
  // start and not from truth.
  CalModel start = truth;
  start.opticalCenterX[0] += 6.0;
  start.opticalCenterX[1] -= 9.0;
  start.focalLengthPix[1] += 15.0;
  const AdaptiveCorrectionConfig config = DefaultConfig();

  SpgInfo outcome{};
  const CalModel refined = AdaptiveCorrectionOptimizeIntrinsics(pairs.reference.data(), pairs.auxiliary.data(),
                                                                pairs.count(), start, config, &outcome);
  double startCost = 0, endCost = 0;
  AdaptiveCorrectionIntrinsicCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), start, &startCost);
  AdaptiveCorrectionIntrinsicCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), refined, &endCost);
  EXPECT_TRUE(outcome.converged);
  EXPECT_LE(outcome.iterations, kIntrinsicMaxIterations);
  // Exact equality ties the report to the returned model: bestCost must be the cost of precisely
  // the parameters handed back.
  EXPECT_EQ(outcome.initialCost, startCost);
  EXPECT_EQ(outcome.bestCost, endCost);
  EXPECT_LT(endCost, startCost);
  // The smoothed cost cannot fall below sqrt(epsilon), about 0.0394, so progress is measured above
  // that floor. A start cost of 1.0394 would require an end cost below 0.1394.
  EXPECT_LT(endCost - std::sqrt(kEpipolarErrorEpsilon), 0.1 * (startCost - std::sqrt(kEpipolarErrorEpsilon)));
  EXPECT_LE(std::fabs(refined.opticalCenterX[0] - start.opticalCenterX[0]), config.rangeOCxT);
  EXPECT_LE(std::fabs(refined.opticalCenterX[1] - start.opticalCenterX[1]), config.rangeOCxW);
  EXPECT_LE(std::fabs(refined.focalLengthPix[0] - start.focalLengthPix[0]), config.rangePFL_T);
  EXPECT_LE(std::fabs(refined.focalLengthPix[1] - start.focalLengthPix[1]), config.rangePFL_W);
  EXPECT_EQ(refined.opticalCenterY[0], start.opticalCenterY[0]);
  EXPECT_EQ(refined.opticalCenterY[1], start.opticalCenterY[1]);
  EXPECT_TRUE(SameExtrinsic(refined, start));
}

TEST(OptimizeIntrinsics, EmptySelectionDoesNotRunTheOptimiser) {
  const CalModel m = Rigs()[1];
  const double pts[2] = {100, 200};
  for (const AdaptiveCorrectionConfig& config : {DefaultConfig(), AdaptiveCorrectionConfig{}}) {
    // Filled with non-zero values so that the checks below prove the driver resets the report even
    // when it has nothing to do.
    SpgInfo outcome{7, true, 1.0, 1.0};
    const CalModel out = AdaptiveCorrectionOptimizeIntrinsics(pts, pts, 0, m, config, &outcome);
    EXPECT_EQ(std::memcmp(&out, &m, sizeof m), 0);
    EXPECT_EQ(outcome.iterations, 0);
    EXPECT_FALSE(outcome.converged);
    EXPECT_EQ(outcome.initialCost, 0.0);
    EXPECT_EQ(outcome.bestCost, 0.0);
  }
}

TEST(OptimizeIntrinsics, BadRangesKeepTheParametersFixed) {
  const CalModel m = Rigs()[0];
  const PointPairs pairs = Noisy(MakePerfectPairs(m, 60, 4032, 3024, 300, 1e5, 2), 1.0, 3);
  // Covers a negative, a NaN and a zero range. Each has to pin its parameter, which the byte
  // comparison of the whole model verifies.
  AdaptiveCorrectionConfig config{};
  config.rangeOCxT = -5.0;
  config.rangeOCxW = std::numeric_limits<double>::quiet_NaN();
  config.rangePFL_T = 0.0;
  config.rangePFL_W = -1.0;
  SpgInfo outcome{};
  const CalModel out = AdaptiveCorrectionOptimizeIntrinsics(pairs.reference.data(), pairs.auxiliary.data(),
                                                            pairs.count(), m, config, &outcome);
  EXPECT_EQ(std::memcmp(&out, &m, sizeof m), 0);
  // The NaN range must not leak into the reported cost either.
  EXPECT_TRUE(std::isfinite(outcome.bestCost));
}

TEST(OptimizeWithDistortion, RefinesInPlaceAndKeepsTheFixedFields) {
  const CalModel truth = Rigs()[0];
  const PointPairs pairs = MakePerfectPairs(truth, 300, 4032, 3024, 300, 1e5, 23);
  CalModel model = truth;
  model.opticalCenterX[0] += 4.0;
  model.focalLengthPix[1] -= 10.0;
  DistortionModel ref = Lens(0.0014, 2850, 2000, 1500, 0.0, 0.0, 0.0);
  DistortionModel aux = Lens(0.0014, 1620, 2030, 1490, 0.0, 0.0, 0.0);
  // Lens sets non-zero constant and cubic terms even when k1, k2 and d1 are zero, so they are
  // cleared here to keep the lenses close to neutral for pairs generated without distortion.
  ref.polyBase[0] = aux.polyBase[0] = 0.0;
  ref.polyBase[3] = aux.polyBase[3] = 0.0;
  // Reduces the reference lens's dynamic term to 0.0014 * 2850 * 1e-9, about 4e-12. The auxiliary
  // lens keeps the 0.0001 from Lens, an effective coefficient of about 2.3e-4.
  ref.polyDynamic[4] = 1e-9;
  const DistortionModel ref0 = ref, aux0 = aux;
  const CalModel model0 = model;
  const AdaptiveCorrectionConfig config = DefaultConfig();

  SpgInfo outcome{};
  ASSERT_EQ(AdaptiveCorrectionOptimizeWithDistortion(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                     &ref, &aux, &model, config, &outcome),
            kTavStatus_OK);
  EXPECT_TRUE(outcome.converged);
  EXPECT_LT(outcome.bestCost, outcome.initialCost);
  double endCost = 0;
  AdaptiveCorrectionDistortionCost(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), ref, aux, model,
                                   &endCost);
  EXPECT_EQ(endCost, outcome.bestCost);
  for (const auto* pair : {&ref, &aux}) {
    const DistortionModel& before = pair == &ref ? ref0 : aux0;
    EXPECT_EQ(pair->pixelSizeMM, before.pixelSizeMM);
    EXPECT_EQ(std::memcmp(pair->polyBase, before.polyBase, sizeof before.polyBase), 0);
    EXPECT_EQ(std::memcmp(pair->polyDynamic, before.polyDynamic, sizeof before.polyDynamic), 0);
  }
  // The lens centres may move in y and are limited by the same ranges as in x. The y centres of
  // the camera model are not optimised and must stay exactly equal.
  EXPECT_LE(std::fabs(ref.opticalCenterY - ref0.opticalCenterY), config.rangeOCxT);
  EXPECT_LE(std::fabs(aux.opticalCenterY - aux0.opticalCenterY), config.rangeOCxW);
  EXPECT_EQ(model.opticalCenterY[0], model0.opticalCenterY[0]);
  EXPECT_EQ(model.opticalCenterY[1], model0.opticalCenterY[1]);
  EXPECT_TRUE(SameExtrinsic(model, model0));
}

TEST(OptimizeWithDistortion, EmptySelectionAndNullModels) {
  CalModel model = Rigs()[0];
  DistortionModel ref = Lens(0.0014, 2850, 2000, 1500, 0.5, 0.0, 0.0);
  DistortionModel aux = ref;
  const CalModel model0 = model;
  const DistortionModel ref0 = ref;
  const double pts[2] = {1, 2};
  SpgInfo outcome{3, true, 1, 1};
  EXPECT_EQ(
      AdaptiveCorrectionOptimizeWithDistortion(pts, pts, 0, &ref, &aux, &model, AdaptiveCorrectionConfig{}, &outcome),
      kTavStatus_OK);
  EXPECT_EQ(std::memcmp(&model, &model0, sizeof model), 0);
  EXPECT_EQ(std::memcmp(&ref, &ref0, sizeof ref), 0);
  EXPECT_FALSE(outcome.converged);
  EXPECT_EQ(outcome.iterations, 0);
  // A count of 1 keeps this apart from the empty-selection case above, which returns OK. The
  // second call also passes a null report, which must be accepted on the error path.
  EXPECT_EQ(AdaptiveCorrectionOptimizeWithDistortion(pts, pts, 1, nullptr, &aux, &model, DefaultConfig(), &outcome),
            kTavBaseObjectError_ParamErr);
  EXPECT_EQ(AdaptiveCorrectionOptimizeWithDistortion(pts, pts, 1, &ref, &aux, nullptr, DefaultConfig(), nullptr),
            kTavBaseObjectError_ParamErr);
}

TEST(CalibrationRecords, AllZeroRecordsPassThroughTheDriversUnchanged) {
  // The core starts with an all-zero configuration; a zero model has no
  // finite cost, so nothing may move and nothing may turn into NaN.
  const PointPairs pairs = MakePerfectPairs(Rigs()[0], 20, 4032, 3024, 300, 1e5, 1);
  const CalModel zero{};
  const AdaptiveCorrectionConfig config{};
  SpgInfo outcome{};
  const CalModel out = AdaptiveCorrectionOptimizeIntrinsics(pairs.reference.data(), pairs.auxiliary.data(),
                                                            pairs.count(), zero, config, &outcome);
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof zero), 0);
  // With f = 0 the division by the focal length gives no finite start cost, so the optimiser must
  // stop before its first step.
  EXPECT_EQ(outcome.iterations, 0);

  CalModel model{};
  DistortionModel ref{}, aux{};
  EXPECT_EQ(AdaptiveCorrectionOptimizeWithDistortion(pairs.reference.data(), pairs.auxiliary.data(), pairs.count(),
                                                     &ref, &aux, &model, config, &outcome),
            kTavStatus_OK);
  EXPECT_EQ(std::memcmp(&model, &zero, sizeof zero), 0);
  const DistortionModel zeroLens{};
  EXPECT_EQ(std::memcmp(&ref, &zeroLens, sizeof ref), 0);
  EXPECT_EQ(std::memcmp(&aux, &zeroLens, sizeof aux), 0);
}

TEST(CalibrationRecords, ZeroDynamicCoefficientsGiveTheBaseCoefficients) {
  DistortionModel d{};
  d.pixelSizeMM = 0.0014;
  d.focalLengthPix = 2850;
  // Gives the distinct values -1.0, -0.5, 0.0 up to 2.5, so a coefficient copied to the wrong slot
  // is caught.
  for (int k = 0; k < 8; ++k) d.polyBase[k] = 0.5 * k - 1.0;
  double c[8];
  DistortionModelEffectiveCoefficients(d, c);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(c[k], d.polyBase[k]);
  d.polyDynamic[2] = 10.0;
  DistortionModelEffectiveCoefficients(d, c);
  // Traced: 0.0 + 0.0014 * 2850 * 10 = 39.9. The comparison allows a few units in the last place
  // because the factors may be multiplied in another order.
  EXPECT_DOUBLE_EQ(c[2], d.polyBase[2] + 0.0014 * 2850 * 10.0);
}

}  // namespace
}  // namespace velmo::vintrel
