/*
 * Checks the values that travel with captured frames and the motion computations that read them.
 * Times, points and numbers are converted to and from dictionaries, a sample buffer carries such a
 * dictionary as an attachment, and the motion functions take crop, Hall samples and exposure out
 * of one. Many tests fill the output with a marker value first, because a refused call must leave
 * it as it was. The last test replaces the motion functions through a scoped hook that also
 * records their calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MediaValues.h"
#include "media/MotionCompute.h"
#include "media/SampleBuffer.h"

using namespace media;
using velmo::Value;

namespace {

TEST(MediaValues, TimesAndPointsRoundTripThroughTheirDictionaryForms) {
  // 90090 / 30000 is 3.003 seconds exactly, and value and timescale must come back unreduced.
  const TavTime t = TavTimeMake(90090, 30000);
  const TavTime back = TavTimeMakeFromDictionary(TavTimeCopyAsDictionary(t));
  EXPECT_TRUE(TavTimeIsValid(back));
  EXPECT_EQ(back.value, 90090);
  EXPECT_EQ(back.timescale, 30000);
  EXPECT_DOUBLE_EQ(TavTimeGetSeconds(back), 3.003);

  // Missing parts, a wrong type or an unset valid flag give the invalid time.
  Value::Dictionary noScale{{kTavTimeValueKey, 5}, {kTavTimeFlagsKey, 1}};
  Value::Dictionary unflagged{{kTavTimeValueKey, 5}, {kTavTimeScaleKey, 1}, {kTavTimeFlagsKey, 0}};
  // A time's value must be stored as an integer: 5.5 is refused here, whereas the int32 reader
  // tested below truncates 40.7 to 40.
  Value::Dictionary doubleValue{{kTavTimeValueKey, 5.5}, {kTavTimeScaleKey, 1}, {kTavTimeFlagsKey, 1}};
  for (const Value& v : {Value(noScale), Value(unflagged), Value(doubleValue), Value("3"), Value()})
    EXPECT_FALSE(TavTimeIsValid(TavTimeMakeFromDictionary(v))) << v.description();
  EXPECT_TRUE(std::isnan(TavTimeGetSeconds(kTavTimeInvalid)));

  TavPoint p{};
  ASSERT_TRUE(TavPointMakeWithDictionaryRepresentation(TavPointCreateDictionaryRepresentation({12.5, -3}), &p));
  EXPECT_EQ(p.x, 12.5);
  EXPECT_EQ(p.y, -3);
  // In both dictionaries X is readable and Y is not. The point must keep its 7, so X may not be
  // stored before Y has been accepted.
  TavPoint untouched{7, 8};
  EXPECT_FALSE(TavPointMakeWithDictionaryRepresentation(Value(Value::Dictionary{{"X", 1.0}}), &untouched));
  EXPECT_FALSE(TavPointMakeWithDictionaryRepresentation(Value(Value::Dictionary{{"X", 1.0}, {"Y", "2"}}), &untouched));
  EXPECT_EQ(untouched.x, 7);
}

TEST(MediaValues, NumberReadersRefuseWhatDoesNotFit) {
  // When int32Ok is false the int32 column is ignored and the marker -99 is expected instead.
  struct Case {
    const char* name;
    Value value;
    bool int32Ok;
    int32_t int32;
    bool floatOk;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two readers differ in range. 1 << 32 is 4294967296, one power of two past what int32_t can
  // hold in magnitude, yet a float takes it; 1e20, NaN and infinity are likewise refused as int32
  // and accepted as float. A string is refused by both, even when it spells a number.
  const Case cases[] = {
      {"integer", Value(40), true, 40, true},
      {"fraction truncates", Value(40.7), true, 40, true},
      {"negative fraction truncates toward zero", Value(-40.7), true, -40, true},
      {"bool", Value(true), true, 1, true},
      {"int32 max", Value(int64_t(2147483647)), true, 2147483647, true},
      {"beyond int32", Value(int64_t(1) << 32), false, 0, true},
      {"huge double", Value(1e20), false, 0, true},
      {"NaN", Value(nan), false, 0, true},
      {"infinity", Value(std::numeric_limits<double>::infinity()), false, 0, true},
      {"string", Value("12"), false, 0, false},
      {"missing", Value(), false, 0, false},
  };
  for (const Case& c : cases) {
    Value::Dictionary d;
    // A null value stands for a missing key, so the key is left out altogether.
    if (!c.value.isNull()) d["k"] = c.value;
    int32_t i = -99;
    float f = -99;
    EXPECT_EQ(TavDictionaryGetInt32IfPresent(Value(d), "k", &i), c.int32Ok) << c.name;
    EXPECT_EQ(i, c.int32Ok ? c.int32 : -99) << c.name;
    EXPECT_EQ(TavDictionaryGetFloat32IfPresent(Value(d), "k", &f), c.floatOk) << c.name;
    // An accepted float is not compared with a number here; only a refused one is checked, for
    // leaving f alone.
    if (!c.floatOk) {
      EXPECT_EQ(f, -99) << c.name;
    }
  }
  float f;
  // The container is a number, not a dictionary, and that must be a plain refusal too.
  EXPECT_FALSE(TavDictionaryGetFloat32IfPresent(Value(3), "k", &f));
}

TEST(SampleBuffer, CarriesItsImageTimeAndAttachments) {
  PixelBufferRef pb;
  ASSERT_EQ(PixelBufferCreate(8, 8, kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &pb), kPixelBufferSuccess);
  auto sb = SampleBuffer::create(pb, TavTimeMake(1, 30));
  EXPECT_EQ(sb->imageBuffer(), pb);
  EXPECT_EQ(sb->presentationTimeStamp().value, 1);
  EXPECT_FALSE(sb->attachment(kTavCaptureSampleBufferAttachmentKey_MetadataDictionary));
  Value::Dictionary meta{{kTavCaptureStreamMetadata_PortType, kTavCapturePortType_BackFacingTelephotoCamera}};
  sb->setAttachment(kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, meta);
  auto got = sb->attachment(kTavCaptureSampleBufferAttachmentKey_MetadataDictionary);
  ASSERT_TRUE(got);
  // The literal key and text pin down the strings behind the constants, which the lines above use
  // only by name.
  EXPECT_EQ(*(*got)["PortType"].string(), "PortTypeBackTelephoto");
  // Setting a null value removes the attachment, so a lookup afterwards finds nothing.
  sb->setAttachment(kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value());
  EXPECT_FALSE(sb->attachment(kTavCaptureSampleBufferAttachmentKey_MetadataDictionary));
  // A sample buffer may be made without an image.
  EXPECT_EQ(SampleBuffer::create(nullptr)->imageBuffer(), nullptr);
}

Value Crop(double w, double h) { return Value::Dictionary{{"X", 0}, {"Y", 0}, {"Width", w}, {"Height", h}}; }

TEST(MotionCompute, ScalingFactorFollowsTheCropAndRefusesWhatCannotBeOne) {
  float s = 7;
  Value meta = Value::Dictionary{{kTavCaptureStreamMetadata_ISPCropRect, Crop(4032, 3024)}};
  // The factor is output size over crop size: 2016 / 4032 and 1512 / 3024 both give 0.5. In the
  // binned case below the sizes are equal, giving 1, and binning by 2 halves that to 0.5 again.
  ASSERT_EQ(TavMotionComputeLensPositionScalingFactor(meta, 2016, 1512, 1, 1, &s), 0);
  EXPECT_FLOAT_EQ(s, 0.5f);
  // A 2x2-binned sensor: one unbinned pixel is half a binned one.
  ASSERT_EQ(TavMotionComputeLensPositionScalingFactor(
                Value::Dictionary{{kTavCaptureStreamMetadata_ISPCropRect, Crop(2016, 1512)}}, 2016, 1512, 2, 2, &s),
            0);
  EXPECT_FLOAT_EQ(s, 0.5f);

  struct Case {
    const char* name;
    Value metadata;
    int32_t width, height, bx, by;
  };
  // Each row breaks one condition. In the anisotropic one the horizontal ratio is 2016 / 4032 =
  // 0.5 but the vertical is 2016 / 3024, about 0.67, so no single factor describes both axes.
  const Case refused[] = {
      {"no crop", Value::Dictionary{}, 2016, 1512, 1, 1},
      {"zero crop", Value::Dictionary{{kTavCaptureStreamMetadata_ISPCropRect, Crop(0, 3024)}}, 2016, 1512, 1, 1},
      {"anisotropic", meta, 2016, 2016, 1, 1},
      {"zero width", meta, 0, 1512, 1, 1},
      {"zero binning", meta, 2016, 1512, 0, 1},
  };
  for (const Case& c : refused) {
    // The marker is set again for every case, so one that wrongly writes the output cannot hide
    // behind an earlier one.
    s = 7;
    EXPECT_EQ(TavMotionComputeLensPositionScalingFactor(c.metadata, c.width, c.height, c.bx, c.by, &s),
              kTavBaseObjectError_ParamErr)
        << c.name;
    EXPECT_EQ(s, 7) << c.name;
  }
}

// Builds metadata from triples of time, x and y. An exposure of zero or less leaves the exposure
// key out rather than storing the number.
Value Hall(std::initializer_list<std::array<double, 3>> samples, double exposure) {
  Value::Array a;
  for (const auto& s : samples)
    a.push_back(Value::Dictionary{{kTavCaptureISPHallSampleKey_Time, s[0]},
                                  {kTavCaptureISPHallSampleKey_X, s[1]},
                                  {kTavCaptureISPHallSampleKey_Y, s[2]}});
  Value::Dictionary d{{kTavCaptureStreamMetadata_ISPHallData, a}};
  if (exposure > 0) d[kTavCaptureStreamMetadata_ExposureTime] = exposure;
  return d;
}

TEST(MotionCompute, AverageSpherePositionOverTheExposure) {
  TavMotionSpherePosition p;
  // With an exposure of 0.04 around time 1.0, the samples at 0.99, 1.00 and 1.01 count: x is (2 +
  // 4 + 6) / 3 = 4 and y is (4 + 8 + 12) / 3 = 8. The samples at 0.90 and 1.2 have values far off,
  // so letting either in would shift the average visibly.
  const Value meta = Hall({{0.90, 100, 100}, {0.99, 2, 4}, {1.00, 4, 8}, {1.01, 6, 12}, {1.2, -50, -50}}, 0.04);
  ASSERT_EQ(TavMotionComputeAverageSpherePosition(meta, &p, 1.0), 0);
  EXPECT_FLOAT_EQ(p.x, 4);
  EXPECT_FLOAT_EQ(p.y, 8);
  // Nothing inside the window: the nearest sample.
  ASSERT_EQ(TavMotionComputeAverageSpherePosition(meta, &p, 1.15), 0);
  EXPECT_FLOAT_EQ(p.x, -50);

  // No samples, no Hall data and a NaN time are all parameter errors, and the position set here
  // must survive the three calls.
  p = {3, 3};
  EXPECT_EQ(TavMotionComputeAverageSpherePosition(Hall({}, 0), &p, 1.0), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(TavMotionComputeAverageSpherePosition(Value::Dictionary{}, &p, 1.0), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(TavMotionComputeAverageSpherePosition(meta, &p, std::numeric_limits<double>::quiet_NaN()),
            kTavBaseObjectError_ParamErr);
  EXPECT_EQ(p.x, 3);
}

TEST(MotionCompute, TestHookAnswersAndRecordsEveryCall) {
  MotionComputeTestHook hook;
  // Only this function is replaced; the result and the return code of the call below come straight
  // from the lambda, even though the metadata is null.
  hook.scalingFactor = [](const Value&, int32_t, int32_t, int32_t, int32_t, float* s) {
    *s = 0.25f;
    return 0;
  };
  float s = 0;
  EXPECT_EQ(TavMotionComputeLensPositionScalingFactor(Value(), 10, 20, 1, 1, &s), 0);
  EXPECT_EQ(s, 0.25f);
  // Without a function the real computation runs, still recorded.
  TavMotionSpherePosition p;
  EXPECT_EQ(TavMotionComputeAverageSpherePosition(Value(), &p, 2.5), kTavBaseObjectError_ParamErr);
  {
    // While this inner hook is in scope it takes the calls in place of the outer one. Its nonzero
    // return reaches the caller unchanged.
    MotionComputeTestHook inner;
    inner.averageSpherePosition = [](const Value&, TavMotionSpherePosition* pos, double) {
      pos->x = 1;
      return -5;
    };
    EXPECT_EQ(TavMotionComputeAverageSpherePosition(Value(), &p, 3.0), -5);
    EXPECT_EQ(inner.calls().size(), 1u);
  }
  // Two calls, not three: the one at 3.0 went to the inner hook alone.
  const auto calls = hook.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "TavMotionComputeLensPositionScalingFactor");
  EXPECT_EQ(calls[0].outputWidth, 10);
  EXPECT_EQ(calls[0].outputHeight, 20);
  EXPECT_EQ(calls[1].function, "TavMotionComputeAverageSpherePosition");
  EXPECT_EQ(calls[1].timeSeconds, 2.5);
}

}  // namespace
