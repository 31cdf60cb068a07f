// The correction of a calibration (distortion models and the core's run) and
// the centred, padded rectification of the corrected calibration.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "CalibrationTestSupport.h"
#include "SyntheticRig.h"
#include "media/CaptureConstants.h"

namespace velmo::vintrel {
namespace {

using namespace test;
using Dict = Value::Dictionary;
namespace m = media;

Eigen::Matrix3d FromColumns(const Float3x3& a) {
  Eigen::Matrix3d r;
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) r(row, c) = a.columns[c][row];
  return r;
}

Eigen::Vector2d Apply(const Eigen::Matrix3d& h, double u, double v) {
  const Eigen::Vector3d p = h * Eigen::Vector3d(u, v, 1.0);
  return {p.x() / p.z(), p.y() / p.z()};
}

Value Polynomials(const std::vector<float>& base, const std::vector<float>& dynamic) {
  Dict gdc;
  if (!base.empty()) gdc[m::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial] = FloatsData(base);
  if (!dynamic.empty()) gdc[m::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial] = FloatsData(dynamic);
  return gdc;
}

// Floats k + 1 (base) and -(k + 1) / 1000 (dynamic), k = 0..15.
std::vector<float> Ramp(float scale) {
  std::vector<float> v;
  for (int k = 0; k < 16; ++k) v.push_back(scale * float(k + 1));
  return v;
}

// A telephoto camera of focal length 3000 px (pixel size 1 um) on a 1000 x
// 750 buffer with its optical centre at the buffer's centre, and a wide
// camera whose view matrix is [R(angles) | t].
Value RigOptions(const Vec3& t, double ax = 0, double ay = 0, double az = 0) {
  double R[9];
  RotationFromAngles(ax, ay, az, R);
  std::vector<float> view;
  const double tv[3] = {t.x, t.y, t.z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) view.push_back(float(R[3 * r + c]));
    view.push_back(float(tv[r]));
  }
  return Options([&](Dict& tele, Dict&) { tele[m::kTavCaptureCameraInfoKey_CameraViewMatrix] = FloatsData(view); });
}

class CalibrationCorrectionTest : public ::testing::Test {
 protected:
  int32_t Initial(const Value& options, Dict reference = TeleMetadata(), Dict auxiliary = WideMetadata(),
                  TavDimensions referenceSize = {4032, 3024}, TavDimensions auxiliarySize = {2016, 1512}) {
    int32_t status = calibration_.extractParametersFromOptions(options, AdaptiveCorrectionConfigDefaults());
    if (status == kTavStatus_OK)
      status = calibration_.extractParametersFromReferenceMetadata(Value(reference), Value(auxiliary), true);
    if (status != kTavStatus_OK) return status;
    calibration_.setBufferDimensions(referenceSize, 0);
    calibration_.setBufferDimensions(auxiliarySize, 1);
    return calibration_.computeInitialCalibration();
  }

  // The small rig of RigOptions: the telephoto frame is the reference
  // (optical centre on the buffer's centre), the wide frame the auxiliary.
  int32_t SmallRig(const Vec3& t, double ax = 0, double ay = 0, double az = 0) {
    Dict tele = FrameMetadata(kTele, 3000.0, 2015.5, 1511.5);
    tele.erase(m::kTavCaptureStreamMetadata_DistortionOpticalCenter);
    return Initial(RigOptions(t, ax, ay, az), tele, WideMetadata(), {1000, 750}, {1000, 750});
  }

  // Corrects without keypoints: the run refuses, and the corrected
  // calibration is the initial one, exactly.
  void CorrectWithoutKeypoints() {
    ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(32 * 24), kTavStatus_OK);
    calibration_.setKeypointsForReference(nullptr, nullptr, 0);
    ASSERT_EQ(calibration_.computeCalibration(), 3);
    ASSERT_EQ(std::memcmp(&calibration_.correctedCalibration(), &calibration_.initialCalibration(), sizeof(CalModel)),
              0);
  }

  int32_t Rectify(float nearMM = 300.0f, float midMM = 1000.0f) {
    const float limits[2] = {nearMM, midMM};
    return calibration_.computeStereoRectificationHomographies(limits);
  }

  Calibration calibration_;
};

// --- distortion models ---

struct CentreCase {
  const char* name;
  std::function<void(Dict& wideMeta)> edit;
  bool fromMetadata;  // else the initial calibration's optical centre
};

class DistortionCentre : public CalibrationCorrectionTest, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(DistortionCentre, IsReanchoredOnTheBufferOrFallsBack) {
  Dict wide = WideMetadata();
  GetParam().edit(wide);
  ASSERT_EQ(Initial(Options(), TeleMetadata(), wide), kTavStatus_OK);
  // No core: the models are built, then the run is refused.
  EXPECT_EQ(calibration_.computeCalibration(), kTavBaseObjectError_AllocationFailed);
  const DistortionModel d = calibration_.distModelFor(1), u = calibration_.undistModelFor(1);
  if (GetParam().fromMetadata) {
    // (2021, 1514) on the 4032 x 3024 sensor, re-anchored on a 2016 x 1512 buffer.
    EXPECT_EQ(d.opticalCenterX, 2021.0 - 1008.0);
    EXPECT_EQ(d.opticalCenterY, 1514.0 - 756.0);
  } else {
    EXPECT_EQ(d.opticalCenterX, calibration_.initialCalibration().opticalCenterX[1]);
    EXPECT_EQ(d.opticalCenterY, calibration_.initialCalibration().opticalCenterY[1]);
  }
  EXPECT_EQ(u.opticalCenterX, d.opticalCenterX);
  EXPECT_EQ(u.opticalCenterY, d.opticalCenterY);
  // The reference keeps its own centre: (2011.25, 1499.5) on a buffer of the sensor's size.
  EXPECT_EQ(calibration_.distModelFor(0).opticalCenterX, 2011.25);
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, DistortionCentre,
    ::testing::Values(CentreCase{"present", [](Dict&) {}, true},
                      CentreCase{"absent",
                                 [](Dict& w) { w.erase(m::kTavCaptureStreamMetadata_DistortionOpticalCenter); }, false},
                      CentreCase{"both_zero",
                                 [](Dict& w) {
                                   w[m::kTavCaptureStreamMetadata_DistortionOpticalCenter] =
                                       m::TavPointCreateDictionaryRepresentation({0, 0});
                                 },
                                 false},
                      CentreCase{"one_coordinate_zero",
                                 [](Dict& w) {
                                   w[m::kTavCaptureStreamMetadata_DistortionOpticalCenter] =
                                       m::TavPointCreateDictionaryRepresentation({2021, 0});
                                 },
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationCorrectionTest, ModelsSplitThePolynomialsAndScaleTheDynamicFactor) {
  const Value options = Options([](Dict&, Dict& wide) {
    wide[m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients] = Polynomials(Ramp(1.0f), Ramp(-0.001f));
  });
  ASSERT_EQ(Initial(options), kTavStatus_OK);
  EXPECT_EQ(calibration_.computeCalibration(), kTavBaseObjectError_AllocationFailed);
  const DistortionModel d = calibration_.distModelFor(1), u = calibration_.undistModelFor(1);
  // Pixel size 1.4 um and a dynamic distortion factor of 4.2, both in float.
  EXPECT_EQ(d.pixelSizeMM, double(1.4f / 1000.0f));
  EXPECT_EQ(d.focalLengthPix, 3000.0);
  EXPECT_EQ(u.pixelSizeMM, d.pixelSizeMM);
  EXPECT_EQ(u.focalLengthPix, 3000.0);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(u.polyBase[k], double(float(k + 1)));
    EXPECT_EQ(d.polyBase[k], double(float(k + 9)));
    EXPECT_EQ(u.polyDynamic[k], double(-0.001f * float(k + 1)));
    EXPECT_EQ(d.polyDynamic[k], double(-0.001f * float(k + 9)));
  }
  // The reference camera: pixel size 1 um.
  EXPECT_EQ(calibration_.undistModelFor(0).focalLengthPix, double(4.2f / 0.001f));
}

struct PolynomialCase {
  const char* name;
  std::vector<float> base, dynamic;
  bool withFactor;  // the frame's dynamic distortion factor is 4.2, else absent
  bool accepted;
};

class PolynomialRule : public CalibrationCorrectionTest, public ::testing::WithParamInterface<PolynomialCase> {};

// A camera without usable coefficients is a failure: the core does not run
// and the corrected calibration stays zero.
TEST_P(PolynomialRule, DecidesWhetherTheCoreRuns) {
  const PolynomialCase& c = GetParam();
  const Value options = Options([&](Dict&, Dict& wide) {
    wide[m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients] = Polynomials(c.base, c.dynamic);
  });
  Dict wideMeta = WideMetadata();
  if (!c.withFactor) wideMeta.erase(m::kTavCaptureStreamMetadata_DynamicDistortionFactor);
  ASSERT_EQ(Initial(options, TeleMetadata(), wideMeta), kTavStatus_OK);
  ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(10), kTavStatus_OK);
  const int32_t status = calibration_.computeCalibration();
  if (c.accepted) {
    EXPECT_EQ(status, 3);  // the models were built; the run refused no keypoints
    EXPECT_EQ(calibration_.correctedCalibration().focalLengthPix[1],
              calibration_.initialCalibration().focalLengthPix[1]);
  } else {
    EXPECT_EQ(status, kTavBaseObjectError_ParamErr);
    EXPECT_EQ(calibration_.correctedCalibration().focalLengthPix[0], 0.0);
  }
}

std::vector<float> DynamicAt(int index) {
  std::vector<float> v(16, 0.0f);
  v[size_t(index)] = 0.5f;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Coefficients, PolynomialRule,
    ::testing::Values(PolynomialCase{"complete", Ramp(1), Ramp(0.01f), true, true},
                      PolynomialCase{"no_base", {}, Ramp(0.01f), true, false},
                      PolynomialCase{"no_dynamic", Ramp(1), {}, true, false},
                      PolynomialCase{"empty_base", std::vector<float>{}, Ramp(0.01f), true, false},
                      PolynomialCase{"fifteen_floats", std::vector<float>(15, 1.0f), Ramp(0.01f), true, false},
                      PolynomialCase{"seventeen_floats", Ramp(1), std::vector<float>(17, 0.0f), true, false},
                      PolynomialCase{"zero_dynamic_without_factor", Ramp(1), std::vector<float>(16, 0.0f), false, true},
                      PolynomialCase{"dynamic_in_use_without_factor", Ramp(1), DynamicAt(3), false, false},
                      PolynomialCase{"only_distortion_half_dynamic_without_factor", Ramp(1), DynamicAt(8), false,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty data object is not a polynomial either.
TEST_F(CalibrationCorrectionTest, PolynomialWithoutBytesIsRefused) {
  const Value options = Options([](Dict&, Dict& wide) {
    Dict gdc{{m::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial, Value::data(nullptr, 0)},
             {m::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial, FloatsData(Ramp(0.01f))}};
    wide[m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients] = gdc;
  });
  ASSERT_EQ(Initial(options), kTavStatus_OK);
  ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(10), kTavStatus_OK);
  EXPECT_EQ(calibration_.computeCalibration(), kTavBaseObjectError_ParamErr);
}

// --- the core's run ---

class CorrectionRun : public CalibrationCorrectionTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Initial(Options()), kTavStatus_OK);
    ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(1000), kTavStatus_OK);
    // The true rig: the initial calibration with its intrinsics a few pixels off.
    truth_ = calibration_.initialCalibration();
    truth_.focalLengthPix[1] += 12.0;
    truth_.opticalCenterX[1] -= 6.0;
  }
  void Hand(const PointPairs& pairs) {
    calibration_.setKeypointsForReference(pairs.reference.data(), pairs.auxiliary.data(), uint32_t(pairs.count()));
  }
  CalModel truth_{};
};

TEST_F(CorrectionRun, CorrectsTowardsTheTruthAndKeepsTheDistortionCentres) {
  const PointPairs pairs = MakePerfectPairs(truth_, 400, 4032, 3024, 500.0, 1e5, 7);
  Hand(pairs);
  ASSERT_EQ(calibration_.computeCalibration(), kTavStatus_OK);
  const CalModel& corrected = calibration_.correctedCalibration();
  EXPECT_LT(MeanEpipolarDistance(corrected, pairs), 0.1);
  EXPECT_GT(MeanEpipolarDistance(calibration_.initialCalibration(), pairs), 1.0);
  for (int i = 0; i < 2; ++i) {
    const DistortionModel d = calibration_.distModelFor(i), u = calibration_.undistModelFor(i);
    EXPECT_EQ(d.focalLengthPix, u.focalLengthPix) << i;
    EXPECT_EQ(d.pixelSizeMM, u.pixelSizeMM) << i;
  }
  // The distortion model's centre stays that of the metadata.
  EXPECT_EQ(calibration_.distModelFor(1).opticalCenterX, 2021.0 - 1008.0);
}

TEST_F(CorrectionRun, OutcomesOfTheCore) {
  // Too few pairs for the passes.
  PointPairs pairs = MakePerfectPairs(truth_, 20, 4032, 3024, 500.0, 1e5, 3);
  Hand(pairs);
  EXPECT_EQ(calibration_.computeCalibration(), 1);

  // A second pass whose selection keeps too few: noisy pairs, a tight limit.
  AdaptiveCorrectionConfig config = AdaptiveCorrectionConfigDefaults();
  config.epErrorLimitWidePix_SecondPass = 1e-6;
  ASSERT_EQ(calibration_.extractParametersFromOptions(Options(), config), kTavStatus_OK);
  pairs = MakeScenePairs(truth_, 400, 0.5, 0.0, 5);
  Hand(pairs);
  EXPECT_EQ(calibration_.computeCalibration(), 2);

  // More pairs than the core was made for: its run fails.
  ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(100), kTavStatus_OK);
  EXPECT_EQ(calibration_.computeCalibration(), 3);
}

// --- rectification ---

// The identity rig: no rotation, baseline along x, no distortion.
TEST_F(CalibrationCorrectionTest, IdentityRigIsLeftUnchangedAndPaddedByTheNearDisparity) {
  ASSERT_EQ(SmallRig({10, 0, 0}), kTavStatus_OK);
  CorrectWithoutKeypoints();
  ASSERT_EQ(Rectify(), kTavStatus_OK);
  EXPECT_EQ(calibration_.orientationVector()[0], 1.0f);
  EXPECT_EQ(calibration_.orientationVector()[1], 0.0f);
  EXPECT_FLOAT_EQ(calibration_.nearLimitDisparity(), 100.0f);
  EXPECT_FLOAT_EQ(calibration_.midLimitDisparity(), 30.0f);
  const Eigen::Matrix3d padInv = FromColumns(calibration_.auxiliaryPaddingHInv());
  EXPECT_NEAR(padInv(0, 0), 1.0 / 1.1, 1e-6);
  EXPECT_EQ(padInv(1, 1), 1.0);
  EXPECT_EQ(padInv(2, 2), 1.0);

  // The initial translation is (-10, 0, 0): x is kept, y is flipped about the
  // buffer (oy = H - 1).
  Eigen::Matrix3d F;
  F << 1, 0, 0, 0, -1, 749, 0, 0, 1;
  EXPECT_LT((FromColumns(calibration_.referenceToRectReference()) - F).norm(), 1e-3);
  EXPECT_LT((FromColumns(calibration_.rectReferenceToReference()) - F).norm(), 1e-3);
}

// After the centring the reference image stands upright, so disparities run
// along the orientation vector (the baseline's direction in the rectified
// frame), not necessarily along rows; the padding scales the auxiliary side
// only.
TEST_F(CalibrationCorrectionTest, DisparitiesRunAlongTheOrientationVector) {
  ASSERT_EQ(SmallRig({10, 0.5, 0.3}, 0.01, -0.02, 0.015), kTavStatus_OK);
  CorrectWithoutKeypoints();
  ASSERT_EQ(Rectify(), kTavStatus_OK);
  const CalModel& c = calibration_.correctedCalibration();
  const Eigen::Matrix3d refToRect = FromColumns(calibration_.referenceToRectReference());
  const Eigen::Matrix3d rectToAux = FromColumns(calibration_.rectReferenceToAuxiliary());
  const Eigen::Matrix3d padInv = FromColumns(calibration_.auxiliaryPaddingHInv());
  const Eigen::Matrix3d auxToRect = padInv.inverse() * rectToAux.inverse();
  const Eigen::Vector2d o(calibration_.orientationVector()[0], calibration_.orientationVector()[1]);
  EXPECT_NEAR(o.norm(), 1.0, 1e-6);
  EXPECT_GT(o.y(), 0.01);  // the baseline is not along x: a real roll was removed
  const PointPairs pairs = MakePerfectPairs(c, 50, 1000, 750, 400.0, 5000.0, 11);
  for (int i = 0; i < pairs.count(); ++i) {
    const Eigen::Vector2d r = Apply(refToRect, pairs.reference[2 * i], pairs.reference[2 * i + 1]);
    const Eigen::Vector2d a = Apply(auxToRect, pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1]);
    const Eigen::Vector2d d = (a - r).cwiseAbs();
    EXPECT_GT(d.norm(), 1.0) << i;
    EXPECT_NEAR(d.x() * o.y() - d.y() * o.x(), 0.0, 0.05) << i;
  }
  // Points at infinity have no disparity.
  const Eigen::Matrix3d refToAuxInfinity = rectToAux * padInv * refToRect;
  Eigen::Vector2d far;
  {
    double u, v;
    const Vec3 ray = ReferenceRay(c, 300.0, 200.0);
    ProjectAuxiliary(c, {ray.x * 1e9, ray.y * 1e9, 1e9}, &u, &v);
    far = {u, v};
  }
  EXPECT_LT((Apply(refToAuxInfinity, 300.0, 200.0) - far).norm(), 0.05);
  // The whole reference frame fits the buffer.
  for (const auto& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(1000, 750)}) {
    const Eigen::Vector2d q = Apply(refToRect, corner.x(), corner.y());
    EXPECT_GT(q.x(), -1.5);
    EXPECT_LT(q.x(), 1001.5);
    EXPECT_GT(q.y(), -1.5);
    EXPECT_LT(q.y(), 751.5);
  }
}

struct FlipCase {
  const char* name;
  Vec3 viewTranslation;  // the initial translation is its negation
  float sx, sy;
  int zeroSign;  // for a zero initial x: +1 or -1, the zero's sign; else 0
};

class AxisFlips : public CalibrationCorrectionTest, public ::testing::WithParamInterface<FlipCase> {};

// A zero of either sign counts as positive.
TEST_P(AxisFlips, FollowTheInitialTranslation) {
  const FlipCase& c = GetParam();
  ASSERT_EQ(SmallRig(c.viewTranslation), kTavStatus_OK);
  const double tx = calibration_.initialCalibration().extrinRotRefefenceToAuxiliary[3];
  if (c.zeroSign != 0) {
    ASSERT_EQ(tx, 0.0);
    ASSERT_EQ(std::signbit(tx), c.zeroSign < 0);
  }
  CorrectWithoutKeypoints();
  ASSERT_EQ(Rectify(), kTavStatus_OK);
  Eigen::Matrix3d F;
  F << c.sx, 0, c.sx < 0 ? 999 : 0, 0, c.sy, c.sy < 0 ? 749 : 0, 0, 0, 1;
  EXPECT_LT((FromColumns(calibration_.referenceToRectReference()) - F).norm(), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Baselines, AxisFlips,
                         ::testing::Values(FlipCase{"tx_positive_ty_negative", {-10, 2, 0}, -1, 1, 0},
                                           FlipCase{"tx_negative_ty_positive", {10, -2, 0}, 1, -1, 0},
                                           FlipCase{"tx_plus_zero", {-0.0, -10, -0.0}, -1, -1, 1},
                                           FlipCase{"tx_minus_zero", {0.0, -10, 0.0}, -1, -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationCorrectionTest, VerticalBaselinePadsOnlyVertically) {
  ASSERT_EQ(SmallRig({0, 10, 0}), kTavStatus_OK);
  CorrectWithoutKeypoints();
  ASSERT_EQ(Rectify(), kTavStatus_OK);
  EXPECT_NEAR(calibration_.orientationVector()[0], 0.0f, 1e-6);
  EXPECT_NEAR(calibration_.orientationVector()[1], 1.0f, 1e-6);
  const Eigen::Matrix3d padInv = FromColumns(calibration_.auxiliaryPaddingHInv());
  EXPECT_NEAR(padInv(0, 0), 1.0, 1e-6);
  EXPECT_NEAR(padInv(1, 1), 750.0 / 850.0, 1e-6);
}

TEST_F(CalibrationCorrectionTest, DegenerateGeometriesAreRefused) {
  // A baseline along the optical axis.
  ASSERT_EQ(SmallRig({0, 0, 10}), kTavStatus_OK);
  CorrectWithoutKeypoints();
  const float before = calibration_.nearLimitDisparity();
  EXPECT_EQ(Rectify(), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.nearLimitDisparity(), before);

  // Nearly along it: the rectified camera turns so far that a corner of the
  // reference frame lies behind it.
  ASSERT_EQ(SmallRig({0.5, 0, 10}), kTavStatus_OK);
  CorrectWithoutKeypoints();
  EXPECT_EQ(Rectify(), kTavBaseObjectError_ParamErr);

  // A zero corrected calibration (its models could not be built) cannot be rectified.
  Calibration empty;
  const float limits[2] = {300, 1000};
  EXPECT_EQ(empty.computeStereoRectificationHomographies(limits), kTavBaseObjectError_ParamErr);
}

}  // namespace
}  // namespace velmo::vintrel
