// The calibration model on rendered scenes of known rigs: keypoints where the
// processor's grid and crops would put them (reference corners on the
// half-size grid, matches on the crop's pixels), corrected from metadata
// whose focal lengths are 1% off, then rectified and turned into the result
// values. Magnification 2 takes the centre-crop path, 1.5 the magnified crop.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CalibrationBundle/V1/TavCalibration.h"
#include "CalibrationScene.h"
#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "SyntheticRig.h"
#include "media/CaptureConstants.h"

namespace velmo::vintrel {
namespace {

namespace m = media;

struct SceneCase {
  const char* name;
  double magnification;
};

class RenderedRig : public ::testing::TestWithParam<SceneCase> {};

TEST_P(RenderedRig, IsRecoveredFromGridMatches) {
  const double magnification = GetParam().magnification;
  const size_t n = 1024;
  const tools::CalibrationScene scene = tools::MakeCalibrationScene(n, magnification);
  std::string error;
  const auto value = [&](const char* key) {
    auto v = tools::ValueFromCaptureJson(scene.capture[key], &error);
    EXPECT_TRUE(v) << error;
    return v.value_or(Value());
  };
  const Value cameras = value("CameraInfoByPortType");
  auto tuning = CalibrationTuningParameters::initWithTuningDictionary(value("TuningParameters"), cameras);
  ASSERT_TRUE(tuning);

  Calibration calibration;
  ASSERT_EQ(calibration.allocateResourcesForMaxNumPoints(32 * 24), 0);
  ASSERT_EQ(calibration.extractParametersFromOptions(
                Value::Dictionary{{m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, cameras}},
                tuning->adaptiveCorrectionConfig()),
            0);
  ASSERT_EQ(calibration.extractParametersFromReferenceMetadata(value("ReferenceMetadata"), value("AuxiliaryMetadata"),
                                                               true),
            0);
  calibration.setBufferDimensions({int32_t(n), int32_t(n)}, 0);
  calibration.setBufferDimensions({int32_t(n), int32_t(n)}, 1);
  ASSERT_EQ(calibration.computeInitialCalibration(), 0);
  const float mag = calibration.referenceMagnification();
  EXPECT_EQ(mag >= kTavCalibrationCentreCropMagnification, magnification >= 2.0);

  // The crop mapping of the processor: auxiliary = offset + scale * crop pixel.
  const double half = double(n / 2);
  double scale = 1, offset = double(n / 4);
  if (mag < kTavCalibrationCentreCropMagnification) {
    scale = double(float(n) / (float(half) * mag));
    offset = double(float(n) * ((1.0f - 1.0f / mag) * 0.5f));
  }
  test::PointPairs pairs, truth;
  for (int gy = 0; gy < 24; ++gy)
    for (int gx = 0; gx < 32; ++gx) {
      const double hx = std::round(8 + (half - 16) * (gx + 0.5) / 32), hy = std::round(8 + (half - 16) * (gy + 0.5) / 24);
      double ua, va;
      scene.auxiliaryPixelOf(2 * hx, 2 * hy, &ua, &va);
      truth.add(2 * hx, 2 * hy, ua, va);
      pairs.add(2 * hx, 2 * hy, offset + scale * std::round((ua - offset) / scale),
                offset + scale * std::round((va - offset) / scale));
    }
  calibration.setKeypointsForReference(pairs.reference.data(), pairs.auxiliary.data(), uint32_t(pairs.count()));
  ASSERT_EQ(calibration.computeCalibration(), 0);
  const float limits[2] = {tuning->nearLimitDistanceMM(), tuning->midLimitDistanceMM()};
  ASSERT_EQ(calibration.computeStereoRectificationHomographies(limits), 0);

  const CalModel& c = calibration.correctedCalibration();
  // The extrinsic is not optimised: the metadata's, rounded to single precision.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(c.extrinRotRefefenceToAuxiliary[i], double(float(calibration.initialCalibration().extrinRotRefefenceToAuxiliary[i])));
  // The focal lengths' ratio: a common scale of both leaves the epipolar
  // lines of a rig with a small rotation almost unchanged, so the pairs
  // pin down their ratio (the magnification), not their scale.
  const double ratio = (c.focalLengthPix[0] / c.focalLengthPix[1]) / (scene.reference.f / scene.auxiliary.f);
  EXPECT_NEAR(ratio, 1.0, 0.005);
  const double startRatio = (calibration.initialCalibration().focalLengthPix[0] /
                             calibration.initialCalibration().focalLengthPix[1]) /
                            (scene.reference.f / scene.auxiliary.f);
  EXPECT_GT(std::fabs(startRatio - 1.0), 0.015);  // the metadata's ratio was 2% off
  EXPECT_GT(test::MeanEpipolarDistance(calibration.initialCalibration(), truth), 1.0);
  EXPECT_LT(test::MeanEpipolarDistance(c, truth), 1.0);

  GDCParameters gdc[2]{};
  for (int i = 0; i < 2; ++i) {
    const DistortionModel d = calibration.distModelFor(i), u = calibration.undistModelFor(i);
    ASSERT_EQ(FillGDCParameters(&d, &u, &gdc[i], float(n), float(n)), 0);
  }
  TavCalibrationMetadata r;
  FillCalibrationMetadata(&r, c, gdc[0], gdc[1]);
  EXPECT_EQ(r.version(), 1);
  const float t[3] = {float(c.extrinRotRefefenceToAuxiliary[3]), float(c.extrinRotRefefenceToAuxiliary[7]),
                      float(c.extrinRotRefefenceToAuxiliary[11])};
  EXPECT_EQ(r.baseline(), std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  EXPECT_NEAR(r.baseline(), std::hypot(scene.t[0], scene.t[1], scene.t[2]), 1e-4);
  EXPECT_EQ(r.referenceLensDistortionCoefficients(), std::vector<float>(8, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Paths, RenderedRig,
                         ::testing::Values(SceneCase{"centre_crop", 2.0}, SceneCase{"magnified_crop", 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::vintrel
