#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/TavStatus.h"
#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "CalibrationTestSupport.h"
#include "SyntheticRig.h"
#include "foundation/Log.h"
#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MotionCompute.h"

namespace velmo::vintrel {
namespace {

using namespace test;
using Dict = Value::Dictionary;
namespace m = media;

class CalibrationModelTest : public ::testing::Test {
 protected:
  // Options, metadata and buffer sizes of one pair of frames: the telephoto
  // buffer at the sensor's size, the wide one at half of it.
  int32_t Prepare(const Value& options, const Dict& reference, const Dict& auxiliary, bool useReferenceFrame = true) {
    int32_t status = calibration_.extractParametersFromOptions(options, AdaptiveCorrectionConfigDefaults());
    if (status != kTavStatus_OK) return status;
    status = calibration_.extractParametersFromReferenceMetadata(Value(reference), Value(auxiliary), useReferenceFrame);
    if (status != kTavStatus_OK) return status;
    calibration_.setBufferDimensions({4032, 3024}, 0);
    calibration_.setBufferDimensions({2016, 1512}, 1);
    return kTavStatus_OK;
  }
  int32_t Initial(const Value& options, const Dict& reference, const Dict& auxiliary) {
    const int32_t status = Prepare(options, reference, auxiliary);
    return status != kTavStatus_OK ? status : calibration_.computeInitialCalibration();
  }

  Calibration calibration_;
  m::ErrorSignalRecorder signals_;
  LogCapture logs_;
};

TEST_F(CalibrationModelTest, StaticParametersPerPortFromTheOptions) {
  ASSERT_EQ(calibration_.extractParametersFromOptions(Options(), AdaptiveCorrectionConfigDefaults()), kTavStatus_OK);
  const auto& params = calibration_.staticParametersByPortType();
  ASSERT_EQ(params.size(), 2u);
  const Value& wide = params.at(kWide);
  const Value& tele = params.at(kTele);
  EXPECT_EQ(wide[kStaticParameterAuxiliaryToReference], FloatsData(ViewMatrix()));
  EXPECT_TRUE(tele[kStaticParameterAuxiliaryToReference].isNull());
  EXPECT_EQ(*wide[kStaticParameterPixelSizeMicrometers].doubleValue(), 1.4);
  EXPECT_TRUE(wide[kStaticParameterGDCCoefficients].isDictionary());
  EXPECT_EQ(calibration_.adaptiveCorrectionConfig().rangeOCyW, 50.0);

  // A port without anything known still gets its (empty) entry.
  const Value sparse = Options([](Dict& tele, Dict& wide) {
    tele.erase(m::kTavCaptureCameraInfoKey_CameraViewMatrix);
    wide = Dict{{"Other", 1}};
  });
  ASSERT_EQ(calibration_.extractParametersFromOptions(sparse, AdaptiveCorrectionConfigDefaults()), kTavStatus_OK);
  EXPECT_EQ(calibration_.staticParametersByPortType().at(kWide), Value(Dict{}));

  EXPECT_EQ(calibration_.extractParametersFromOptions(Value(), AdaptiveCorrectionConfigDefaults()),
            kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.extractParametersFromOptions(Value(Dict{}), AdaptiveCorrectionConfigDefaults()),
            kTavBaseObjectError_ParamErr);
  const auto errors = signals_.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "options is nil.");
  EXPECT_EQ(errors[1].message, "camInfoByPort is nil.");
  EXPECT_EQ(errors[1].method, "-[Calibration extractParametersFromOptions:adaptiveCorrectionConfig:]");
  EXPECT_NE(errors[1].file.find("Capture/Processing/Calibration/Calibration"), std::string::npos);
  EXPECT_NE(errors[0].line, errors[1].line);  // each check names its own line
  EXPECT_NE(errors[1].text.find("signalled err=-12780 (kTavBaseObjectError_ParamErr) (camInfoByPort is nil.)"),
            std::string::npos);
}

// A telephoto reference and a wide auxiliary frame of a known rig.
TEST_F(CalibrationModelTest, InitialCalibrationOfAKnownRig) {
  ASSERT_EQ(Initial(Options(), TeleMetadata(), WideMetadata()), kTavStatus_OK);
  const CalModel& c = calibration_.initialCalibration();
  EXPECT_EQ(c.focalLengthPix[0], 6600.0);
  EXPECT_EQ(c.focalLengthPix[1], double(4200.0f / 1.4f));
  EXPECT_NEAR(c.focalLengthPix[1], 3000.0, 1e-3);
  // Same size as the sensor: unchanged; half the sensor: re-anchored, not scaled.
  EXPECT_EQ(c.opticalCenterX[0], 2010.25);
  EXPECT_EQ(c.opticalCenterY[0], 1500.5);
  EXPECT_EQ(c.opticalCenterX[1], 2020.0 - 1008.0);
  EXPECT_EQ(c.opticalCenterY[1], 1515.0 - 756.0);
  EXPECT_FLOAT_EQ(calibration_.referenceMagnification(), float(6600.0 / double(4200.0f / 1.4f)));

  // The extrinsic is the inverse of the telephoto view matrix.
  const std::vector<float> v = ViewMatrix();
  for (int r = 0; r < 3; ++r) {
    double t = 0;
    for (int c2 = 0; c2 < 3; ++c2) {
      EXPECT_EQ(c.extrinRotRefefenceToAuxiliary[4 * r + c2], double(v[4 * c2 + r]));
      t -= double(v[4 * c2 + r]) * double(v[4 * c2 + 3]);
    }
    EXPECT_DOUBLE_EQ(c.extrinRotRefefenceToAuxiliary[4 * r + 3], t);
  }
  EXPECT_TRUE(signals_.errors().empty());
}

TEST_F(CalibrationModelTest, OtherPortPairsKeepTheViewMatrixAsItIs) {
  Dict reference = TeleMetadata();
  reference[m::kTavCaptureStreamMetadata_PortType] = kWide;
  ASSERT_EQ(Initial(Options(), reference, WideMetadata()), kTavStatus_OK);
  const std::vector<float> v = ViewMatrix();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(calibration_.initialCalibration().extrinRotRefefenceToAuxiliary[i], double(v[i]));
}

TEST_F(CalibrationModelTest, BracketedCaptureTakesIntrinsicsFromTheNestedFrame) {
  Dict reference = TeleMetadata();
  Dict nested = FrameMetadata("PortTypeSomethingElse", 6000.0, 2000.0, 1490.0);
  reference[m::kTavCaptureStreamMetadata_ReferenceFrameMetadata] = nested;
  ASSERT_EQ(Initial(Options(), reference, WideMetadata()), kTavStatus_OK);
  EXPECT_EQ(calibration_.portTypeName(0), std::optional<std::string>(kTele));
  EXPECT_EQ(calibration_.initialCalibration().focalLengthPix[0], 6000.0);
  EXPECT_EQ(calibration_.initialCalibration().opticalCenterX[0], 2000.0);

  // Without useReferenceFrame the outer dictionary serves.
  ASSERT_EQ(Prepare(Options(), reference, WideMetadata(), false), kTavStatus_OK);
  ASSERT_EQ(calibration_.computeInitialCalibration(), kTavStatus_OK);
  EXPECT_EQ(calibration_.initialCalibration().focalLengthPix[0], 6600.0);
}

// The lens-shift correction, through the motion hook.
TEST_F(CalibrationModelTest, LensShiftMovesTheOpticalCentre) {
  m::MotionComputeTestHook hook;
  hook.scalingFactor = [](const Value&, int32_t, int32_t, int32_t, int32_t, float* s) {
    *s = 0.5f;
    return 0;
  };
  hook.averageSpherePosition = [](const Value&, m::TavMotionSpherePosition* p, double) {
    p->x = 2.8f;
    p->y = -1.4f;
    return 0;
  };
  Dict wide = WideMetadata();
  WithLensData(wide);
  ASSERT_EQ(Initial(Options(), TeleMetadata(), wide), kTavStatus_OK);
  const float k = 0.5f / 1.4f;
  const CalModel& c = calibration_.initialCalibration();
  EXPECT_EQ(c.opticalCenterX[1], 1012.0 + double(k * 2.8f));
  EXPECT_EQ(c.opticalCenterY[1], 759.0 + double(k * -1.4f));
  EXPECT_NEAR(c.opticalCenterX[1], 1013.0, 1e-5);
  EXPECT_EQ(c.opticalCenterX[0], 2010.25);  // no lens data, no shift, no time stamp needed
  const auto calls = hook.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "TavMotionComputeLensPositionScalingFactor");
  EXPECT_EQ(calls[0].outputWidth, 2016);
  EXPECT_EQ(calls[0].outputHeight, 1512);
  EXPECT_EQ(calls[0].binningX, 1);
  EXPECT_EQ(calls[0].binningY, 1);
  EXPECT_EQ(calls[1].function, "TavMotionComputeAverageSpherePosition");
  EXPECT_DOUBLE_EQ(calls[1].timeSeconds, 3.003);
  EXPECT_FALSE(logs_.contains("Failed computing scaling factor"));
}

TEST_F(CalibrationModelTest, FailedScalingFactorFallsBackToOne) {
  m::MotionComputeTestHook hook;
  hook.scalingFactor = [](const Value&, int32_t, int32_t, int32_t, int32_t, float* s) {
    *s = 123.0f;  // a failing call's output is not used
    return -1;
  };
  hook.averageSpherePosition = [](const Value&, m::TavMotionSpherePosition* p, double) {
    p->x = 1.4f;
    return 0;
  };
  Dict wide = WideMetadata();
  WithLensData(wide);
  ASSERT_EQ(Initial(Options(), TeleMetadata(), wide), kTavStatus_OK);
  EXPECT_EQ(calibration_.initialCalibration().opticalCenterX[1], 1012.0 + double((1.0f / 1.4f) * 1.4f));
  EXPECT_EQ(logs_.count("<<<< Calibration >>>> -[Calibration computeInitialCalibration]: Failed computing scaling "
                        "factor from ISP crop - assuming default value of 1.0"),
            1u);
}

TEST_F(CalibrationModelTest, SpherePositionFailureIsReturnedAsItIs) {
  m::MotionComputeTestHook hook;
  hook.averageSpherePosition = [](const Value&, m::TavMotionSpherePosition*, double) { return -12345; };
  Dict wide = WideMetadata();
  WithLensData(wide);
  EXPECT_EQ(Initial(Options(), TeleMetadata(), wide), -12345);
  EXPECT_TRUE(signals_.errors().empty());
}

// Without a hook function the platform's computations run on the metadata.
TEST_F(CalibrationModelTest, LensShiftFromRecordedHallSamples) {
  Dict wide = WideMetadata();
  WithLensData(wide);
  wide[m::kTavCaptureStreamMetadata_ISPCropRect] = Dict{{"X", 0}, {"Y", 0}, {"Width", 4032}, {"Height", 3024}};
  wide[m::kTavCaptureStreamMetadata_ISPHallData] =
      Value::Array{Dict{{"Time", 3.003}, {"X", 5.6}, {"Y", 2.8}}, Dict{{"Time", 9.0}, {"X", 100.0}, {"Y", 100.0}}};
  ASSERT_EQ(Initial(Options(), TeleMetadata(), wide), kTavStatus_OK);
  // 2016 buffer pixels over 4032 sensor pixels: 0.5; 5.6 um over 1.4 um pixels: 4.
  EXPECT_NEAR(calibration_.initialCalibration().opticalCenterX[1], 1012.0 + 2.0, 1e-5);
  EXPECT_NEAR(calibration_.initialCalibration().opticalCenterY[1], 759.0 + 1.0, 1e-5);
}

TEST_F(CalibrationModelTest, InvalidTimeStampStopsBeforeTheAuxiliaryCamera) {
  Dict tele = TeleMetadata();
  WithLensData(tele, false);
  EXPECT_EQ(Initial(Options(), tele, WideMetadata()), kTavBaseObjectError_ParamErr);
  EXPECT_TRUE(signals_.containsMessage("Timestamp is invalid"));
  EXPECT_EQ(calibration_.initialCalibration().focalLengthPix[0], 6600.0);
  EXPECT_EQ(calibration_.initialCalibration().focalLengthPix[1], 0.0);
}

struct Refusal {
  const char* name;
  std::function<void(Dict& teleInfo, Dict& wideInfo, Dict& teleMeta, Dict& wideMeta)> edit;
  const char* message;
};

class CalibrationModelRefusal : public CalibrationModelTest, public ::testing::WithParamInterface<Refusal> {};

// Each refusal returns -12780 through the error signal with its message.
TEST_P(CalibrationModelRefusal, IsSignalledWithItsMessage) {
  const Refusal& r = GetParam();
  Dict teleMeta = TeleMetadata(), wideMeta = WideMetadata();
  const Value options = Options([&](Dict& tele, Dict& wide) { r.edit(tele, wide, teleMeta, wideMeta); });
  EXPECT_EQ(Initial(options, teleMeta, wideMeta), kTavBaseObjectError_ParamErr);
  ASSERT_EQ(signals_.errors().size(), 1u);
  EXPECT_EQ(signals_.errors()[0].message, r.message);
  EXPECT_EQ(signals_.errors()[0].code, kTavBaseObjectError_ParamErr);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Inputs, CalibrationModelRefusal,
    ::testing::Values(
        Refusal{"no_wide_port", [](Dict&, Dict& wi, Dict&, Dict&) { wi.clear(); }, "a_3x4 is NULL"},
        Refusal{"no_view_matrix",
                [](Dict& ti, Dict&, Dict&, Dict&) { ti.erase(m::kTavCaptureCameraInfoKey_CameraViewMatrix); },
                "a_3x4 is NULL"},
        Refusal{
            "empty_view_matrix",
            [](Dict& ti, Dict&, Dict&, Dict&) { ti[m::kTavCaptureCameraInfoKey_CameraViewMatrix] = FloatsData({}); },
            "a_3x4 is NULL"},
        Refusal{"short_view_matrix",
                [](Dict& ti, Dict&, Dict&, Dict&) {
                  ti[m::kTavCaptureCameraInfoKey_CameraViewMatrix] = FloatsData(std::vector<float>(11, 1.0f));
                },
                "a_3x4 is not 12 floats"},
        Refusal{"long_view_matrix",
                [](Dict& ti, Dict&, Dict&, Dict&) {
                  ti[m::kTavCaptureCameraInfoKey_CameraViewMatrix] = FloatsData(std::vector<float>(16, 1.0f));
                },
                "a_3x4 is not 12 floats"},
        Refusal{"no_pixel_size", [](Dict&, Dict& wi, Dict&, Dict&) { wi.erase(m::kTavCaptureCameraInfoKey_PixelSize); },
                "pixelSizeMicrometers is missing or not a positive number."},
        Refusal{"zero_pixel_size",
                [](Dict& ti, Dict&, Dict&, Dict&) { ti[m::kTavCaptureCameraInfoKey_PixelSize] = 0.0; },
                "pixelSizeMicrometers is missing or not a positive number."},
        Refusal{"nan_pixel_size",
                [](Dict&, Dict& wi, Dict&, Dict&) { wi[m::kTavCaptureCameraInfoKey_PixelSize] = kNaN; },
                "pixelSizeMicrometers is missing or not a positive number."},
        Refusal{"no_port_type", [](Dict&, Dict&, Dict&, Dict& wm) { wm.erase(m::kTavCaptureStreamMetadata_PortType); },
                "a_3x4 is NULL"},
        Refusal{"no_focal_length",
                [](Dict&, Dict&, Dict& tm, Dict&) { tm.erase(m::kTavCaptureStreamMetadata_PinholeCameraFocalLength); },
                "PinholeCameraFocalLength is nil."},
        Refusal{"zero_focal_length",
                [](Dict&, Dict&, Dict&, Dict& wm) { wm[m::kTavCaptureStreamMetadata_PinholeCameraFocalLength] = 0.0; },
                "PinholeCameraFocalLength is not a positive number."},
        Refusal{"infinite_focal_length",
                [](Dict&, Dict&, Dict& tm, Dict&) { tm[m::kTavCaptureStreamMetadata_PinholeCameraFocalLength] = kInf; },
                "PinholeCameraFocalLength is not a positive number."},
        Refusal{"no_optical_centre",
                [](Dict&, Dict&, Dict& tm, Dict&) { tm.erase(m::kTavCaptureStreamMetadata_OpticalCenter); },
                "optical center could not be retrieved."},
        Refusal{
            "malformed_optical_centre",
            [](Dict&, Dict&, Dict&, Dict& wm) { wm[m::kTavCaptureStreamMetadata_OpticalCenter] = Dict{{"X", 3.0}}; },
            "optical center could not be retrieved."},
        Refusal{"no_raw_width",
                [](Dict&, Dict&, Dict&, Dict& wm) { wm.erase(m::kTavCaptureStreamMetadata_RawSensorWidth); },
                "raw sensor size is missing or not a positive number."},
        Refusal{"zero_raw_height",
                [](Dict&, Dict&, Dict& tm, Dict&) { tm[m::kTavCaptureStreamMetadata_RawSensorHeight] = 0; },
                "raw sensor size is missing or not a positive number."},
        Refusal{"nan_raw_width",
                [](Dict&, Dict&, Dict& tm, Dict&) { tm[m::kTavCaptureStreamMetadata_RawSensorWidth] = kNaN; },
                "raw sensor size is missing or not a positive number."},
        Refusal{"lens_data_without_time", [](Dict&, Dict&, Dict&, Dict& wm) { WithLensData(wm, false); },
                "Timestamp is invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// Optional values read as zero, never as the previous frame's.
TEST_F(CalibrationModelTest, OptionalFrameValuesReadAsZeroWhenAbsent) {
  ASSERT_EQ(Prepare(Options(), TeleMetadata(), WideMetadata()), kTavStatus_OK);
  EXPECT_FLOAT_EQ(calibration_.dynamicDistortionFactor(1), 4.2f);
  EXPECT_EQ(calibration_.distortionOpticalCenter(1).x, 2021.0);
  Dict wide = WideMetadata();
  wide.erase(m::kTavCaptureStreamMetadata_DynamicDistortionFactor);
  wide[m::kTavCaptureStreamMetadata_DistortionOpticalCenter] = Dict{{"X", 1.0}};
  ASSERT_EQ(Prepare(Options(), TeleMetadata(), wide), kTavStatus_OK);
  EXPECT_EQ(calibration_.dynamicDistortionFactor(1), 0.0f);
  EXPECT_EQ(calibration_.distortionOpticalCenter(1).x, 0.0);
  EXPECT_EQ(calibration_.distortionOpticalCenter(1).y, 0.0);
  EXPECT_FLOAT_EQ(calibration_.dynamicDistortionFactor(0), 4.2f);
  EXPECT_TRUE(signals_.errors().empty());
}

TEST_F(CalibrationModelTest, MissingMetadataIsRefusedInOrder) {
  ASSERT_EQ(calibration_.extractParametersFromOptions(Options(), AdaptiveCorrectionConfigDefaults()), kTavStatus_OK);
  EXPECT_EQ(calibration_.extractParametersFromReferenceMetadata(Value(), Value(), true), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.extractParametersFromReferenceMetadata(Value(TeleMetadata()), Value(), true),
            kTavBaseObjectError_ParamErr);
  const auto errors = signals_.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "referenceMetadata is nil.");
  EXPECT_EQ(errors[1].message, "auxiliaryMetadata is nil.");
  EXPECT_EQ(errors[1].method,
            "-[Calibration extractParametersFromReferenceMetadata:auxiliaryMetadata:useReferenceFrame:]");
}

TEST_F(CalibrationModelTest, MagnificationOfAZeroAuxiliaryFocalLengthIsZero) {
  EXPECT_EQ(calibration_.referenceMagnification(), 0.0f);
  EXPECT_TRUE(
      logs_.contains("<<<< Calibration >>>> -[Calibration referenceMagnification]: focalLengthPix of "
                     "Auxiliary is 0, it should not happen"));
}

TEST_F(CalibrationModelTest, CoreContextIsReplacedOnlyBySuccess) {
  EXPECT_EQ(calibration_.adaptiveCorrection(), nullptr);
  EXPECT_EQ(calibration_.allocateResourcesForMaxNumPoints(0), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.adaptiveCorrection(), nullptr);
  ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(32 * 24), kTavStatus_OK);
  AdaptiveCorrection* first = calibration_.adaptiveCorrection();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(calibration_.allocateResourcesForMaxNumPoints(0), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.allocateResourcesForMaxNumPoints(0x80000000u), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(calibration_.adaptiveCorrection(), first);
  ASSERT_EQ(calibration_.allocateResourcesForMaxNumPoints(10), kTavStatus_OK);
  EXPECT_NE(calibration_.adaptiveCorrection(), nullptr);
  calibration_.releaseResources();
  EXPECT_EQ(calibration_.adaptiveCorrection(), nullptr);
  calibration_.releaseResources();  // twice is harmless
}

TEST_F(CalibrationModelTest, KeypointsAndBufferSizesAreHandedOver) {
  {
    // The model keeps its own copy: the caller's arrays may go away.
    std::vector<double> ref{1, 2, 3, 4}, aux{5, 6, 7, 8};
    calibration_.setKeypointsForReference(ref.data(), aux.data(), 2);
    ref.assign(4, -1.0);
    aux.clear();
    aux.shrink_to_fit();
  }
  EXPECT_EQ(std::vector<double>(calibration_.keypointsDistorted(0), calibration_.keypointsDistorted(0) + 4),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<double>(calibration_.keypointsDistorted(1), calibration_.keypointsDistorted(1) + 4),
            (std::vector<double>{5, 6, 7, 8}));
  EXPECT_EQ(calibration_.keypointsCount(), 2u);
  // Without both arrays there are no pairs.
  const double one[2] = {1, 2};
  calibration_.setKeypointsForReference(one, nullptr, 1);
  EXPECT_EQ(calibration_.keypointsCount(), 0u);

  // A buffer type other than 0 or 1 changes nothing.
  ASSERT_EQ(Prepare(Options(), TeleMetadata(), WideMetadata()), kTavStatus_OK);
  calibration_.setBufferDimensions({10, 10}, 2);
  calibration_.setBufferDimensions({10, 10}, -1);
  ASSERT_EQ(calibration_.computeInitialCalibration(), kTavStatus_OK);
  EXPECT_EQ(calibration_.initialCalibration().opticalCenterX[1], 1012.0);
}

}  // namespace
}  // namespace velmo::vintrel
