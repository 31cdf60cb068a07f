// The calibration processor in-process: tuning tables and their choice,
// resource allocation and its size rules, input checks, the keypoint
// conversion to full resolution, the distortion-correction parameters and the
// result values. The downscaler is a recorder of calls (it makes no pixels).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CalibrationBundle/V1/TavCalibration.h"
#include "CalibrationTestSupport.h"
#include "TuningTestSupport.h"
#include "media/CaptureConstants.h"
#include "media/MediaError.h"
#include "media/MediaTrace.h"

namespace velmo::vintrel {
namespace {

using namespace test;
using Dict = Value::Dictionary;
namespace m = media;

// Each generating call appends one string to calls in the order it arrives, so a test can compare
// a whole run with an expected list. ReleaseResources leaves no entry, so releases cannot be seen
// there.
struct RecordingDownscaler : TavCalibrationDownscaler {
  // A non-zero value makes the next allocation fail. The call is recorded before the status is
  // returned, so a failed allocation shows up in calls too.
  int32_t allocateStatus = 0;
  std::vector<std::string> calls;
  int32_t AllocateResources() override {
    calls.push_back("allocate");
    return allocateStatus;
  }
  int32_t ReleaseResources() override { return 0; }
  // The size comes from the arguments, not from a buffer, and " luma" is added when a luma target
  // was passed. A call with no size and no luma target is therefore recorded as "yuva 0x0".
  int32_t GenerateImageYUVA(const m::PixelBufferRef&, uint32_t w, uint32_t h, const m::PixelBufferRef& y,
                            const m::PixelBufferRef&, float, bool) override {
    calls.push_back("yuva " + std::to_string(w) + "x" + std::to_string(h) + (y ? " luma" : ""));
    return 0;
  }
  int32_t DownscaleConvertAndCenterCrop(const m::PixelBufferRef&, const m::PixelBufferRef&,
                                        const m::PixelBufferRef&) override {
    calls.push_back("centre crop");
    return 0;
  }
  // std::to_string prints six decimals, so an expected string has to spell the magnification that
  // way, as in "crop 1.490323".
  int32_t DownscaleAndCrop(float magnification, const m::PixelBufferRef&, const m::PixelBufferRef&) override {
    calls.push_back("crop " + std::to_string(magnification));
    return 0;
  }
};

// Version 4 is the default because those entries get a table; a test passes 3 to get an entry that
// is skipped.
Value PortsEntry(const char* reference, const char* auxiliary, const char* config, int version = 4) {
  return Dict{{"Reference", reference}, {"Auxiliary", auxiliary}, {"Config", config}, {"DisparityVersion", version}};
}

// Camera-pair tuning: "TeleWide" (an override of the base) and "Other".
Dict CameraPairTuning(Value::Array ports) {
  // "TeleWide" replaces a single ADC value, so rangeOCyW becomes 33 there, while the empty "Other"
  // shows the base value of 20 unchanged.
  return {{"portsToConfig", std::move(ports)},
          {"BaseConfiguration", Configuration()},
          {"TeleWide", Dict{{"ADC", Dict{{"rangeOCyW", 33.0}}}}},
          {"Other", Dict{}}};
}

class TavCalibrationTest : public ::testing::Test {
 protected:
  // The fixture keeps its own reference to the downscaler, so a test can change allocateStatus or
  // read calls after the processor has been set up. Initialisation itself allocates nothing
  // through it: the first "allocate" comes from prewarm or allocateResources.
  void SetUp() override {
    downscaler_ = std::make_shared<RecordingDownscaler>();
    auto context = m::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
    ASSERT_TRUE(context);
    auto toolbox = RegToolboxGPU::initWithKovrelContext(context);
    processor_ = std::make_shared<TavCalibration>();
    ASSERT_TRUE(processor_->initWithComponents(context, downscaler_, toolbox));
  }

  // Goes straight to allocateResources, past the options and prepareToProcess. The defaults for
  // padding and grid are those of the "default" row in the size table below.
  bool Allocate(uint64_t w, uint64_t h, float padding = 1.2f, uint32_t gw = 32, uint32_t gh = 24) {
    const TavCalibrationConfig config{w, h, padding, gw, gh};
    return processor_->allocateResources(&config);
  }

  std::shared_ptr<RecordingDownscaler> downscaler_;
  std::shared_ptr<TavCalibration> processor_;
  m::ErrorSignalRecorder signals_;
};

TEST_F(TavCalibrationTest, PrewarmAllocatesForTheDefaultConfiguration) {
  // A null tuning value is refused before any allocation: the error is both returned and signalled
  // once, and the padded size stays 0.
  EXPECT_EQ(processor_->prewarmWithTuningParameters(Value()), kTavBaseObjectError_ParamErr);
  ASSERT_EQ(signals_.errors().size(), 1u);
  EXPECT_EQ(signals_.errors()[0].message, "tuningParameters is nil.");
  EXPECT_EQ(processor_->paddedWidth(), 0u);  // nothing changed

  ASSERT_EQ(processor_->prewarmWithTuningParameters(Value(Configuration())), 0);
  // The low-resolution image is half the full size times the padding, rounded to the nearest
  // integer: 1024 / 2 * 1.2 = 614.4 gives 614. The cropped auxiliary image has no padding and
  // stays at 512.
  EXPECT_EQ(processor_->paddedWidth(), 614u);
  EXPECT_EQ(processor_->paddedHeight(), 614u);
  EXPECT_EQ(processor_->referenceImageLow()->width(), 614u);
  EXPECT_EQ(processor_->referenceImageLowLumaOnly()->pixelFormat(), m::kPixelFormat_OneComponent8);
  EXPECT_EQ(processor_->auxiliaryImageCropped()->width(), 512u);
  // The list has one slot per grid cell, here 768, whether or not a match is found for the cell
  // later.
  EXPECT_EQ(processor_->keypointList().size(), 32u * 24u);
  // Prewarm hands over no camera information, so no table can be built yet;
  // options with it give the single-configuration form its one table, "config".
  EXPECT_TRUE(processor_->tuningParameters().empty());
  processor_->setOptions(Dict{{m::kTavCaptureSampleBufferProcessorOption_TuningParameters, Configuration()},
                              {m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, CameraInfo()}});
  ASSERT_EQ(processor_->tuningParameters().size(), 1u);
  EXPECT_TRUE(processor_->tuningParameters().count("config"));
  EXPECT_EQ(processor_->tuningParameters().at("config")->nearLimitDistanceMM(), 300.0f);

  // The same sizes again keep the buffers.
  const auto before = processor_->referenceImageLow();
  EXPECT_EQ(processor_->prepareToProcess(0), 0);
  // The handles are compared, not the sizes, because a newly made buffer of equal size would pass
  // a size check.
  EXPECT_EQ(processor_->referenceImageLow(), before);
}

struct ConfigCase {
  const char* name;
  TavCalibrationConfig config;
  bool accepted;
  // Read for accepted rows; the refused rows carry 0 here, which is not compared.
  uint32_t paddedWidth;
};

// gtest builds a new fixture, and so a new processor, for each row. No buffers from an accepted
// size can be left over when a refused one is checked.
class TavCalibrationConfigRule : public TavCalibrationTest, public ::testing::WithParamInterface<ConfigCase> {};

// Every value is checked before a size is derived from it; a refusal leaves
// no resources.
TEST_P(TavCalibrationConfigRule, DecidesTheAllocation) {
  const ConfigCase& c = GetParam();
  processor_->setCalibrationConfig(c.config);
  // The refusal appears as status 4 from prepareToProcess, the same number that process gives for
  // unusable input.
  EXPECT_EQ(processor_->prepareToProcess(0), c.accepted ? 0 : 4);
  if (c.accepted) {
    EXPECT_EQ(processor_->paddedWidth(), c.paddedWidth);
  } else {
    EXPECT_FALSE(processor_->referenceImageLow());
    EXPECT_TRUE(processor_->keypointList().empty());
  }
}

// NaN compares false with every number, so a check of the form "padding < 1" alone would let it
// through. The table needs a row of its own for it.
const float kNaNf = std::nanf("");

// An odd padded size goes up to the next even one: 512 * 1.197 = 612.864 rounds to 613 and becomes
// 614, while 1024 * 1.25 = 1280 stays. Two refused rows would look valid or empty after 32-bit
// truncation: 2^32 + 1024 would turn into 1024, and a grid of 0x10000 by 0x10000 has 2^32 cells,
// which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TavCalibrationConfigRule,
    ::testing::Values(ConfigCase{"default", {1024, 1024, 1.2f, 32, 24}, true, 614},
                      ConfigCase{"padding_even_stays", {2048, 1024, 1.25f, 32, 24}, true, 1280},
                      ConfigCase{"odd_rounded_up", {1024, 1024, 1.197f, 32, 24}, true, 614},
                      ConfigCase{"width_not_multiple_of_4", {1022, 1024, 1.2f, 32, 24}, false, 0},
                      ConfigCase{"zero_width", {0, 1024, 1.2f, 32, 24}, false, 0},
                      ConfigCase{"beyond_32_bits", {(1ull << 32) + 1024, 1024, 1.2f, 32, 24}, false, 0},
                      ConfigCase{"padding_below_one", {1024, 1024, 0.5f, 32, 24}, false, 0},
                      ConfigCase{"padding_nan", {1024, 1024, kNaNf, 32, 24}, false, 0},
                      ConfigCase{"padding_huge", {1024, 1024, 1e30f, 32, 24}, false, 0},
                      ConfigCase{"grid_zero", {1024, 1024, 1.2f, 0, 24}, false, 0},
                      ConfigCase{"grid_overflowing", {1024, 1024, 1.2f, 0x10000, 0x10000}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TavCalibrationTest, DownscalerFailureReleasesEverything) {
  // A successful allocation comes first, so the check at the end shows that existing buffers are
  // dropped and not merely that none were made.
  ASSERT_TRUE(Allocate(1024, 1024));
  downscaler_->allocateStatus = -12786;
  // The sizes are unchanged, yet allocateResources asks the downscaler again, and its failure
  // makes the whole call fail.
  EXPECT_FALSE(Allocate(1024, 1024));
  EXPECT_FALSE(processor_->referenceImageLow());
}

TEST_F(TavCalibrationTest, CameraPairTuningIsChosenByPorts) {
  // Two port pairs appear twice, in an order that matters. For "A" and "B" the skipped entry
  // precedes a usable one; for the telephoto and wide pair, "TeleWide" precedes "Other".
  Dict tuning = CameraPairTuning({PortsEntry("A", "B", "Ignored", 3), PortsEntry(kTele, kWide, "TeleWide"),
                                  PortsEntry(kTele, kWide, "Other"), PortsEntry("A", "B", "Missing")});
  processor_->setOptions(Dict{{m::kTavCaptureSampleBufferProcessorOption_TuningParameters, tuning},
                              {m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, CameraInfo()}});
  // Version 3 entries are skipped; "Missing" has no configuration of its own but the base.
  EXPECT_EQ(processor_->tuningParameters().size(), 3u);
  EXPECT_FALSE(processor_->tuningParameters().count("Ignored"));
  // 33 comes from the override and 20 from the base configuration, so each name has its own table
  // and one override does not leak into the next.
  EXPECT_EQ(processor_->tuningParameters().at("TeleWide")->adaptiveCorrectionConfig().rangeOCyW, 33.0);
  EXPECT_EQ(processor_->tuningParameters().at("Other")->adaptiveCorrectionConfig().rangeOCyW, 20.0);

  // The first entry of the capture's port pair decides, even when its table
  // was never built.
  ASSERT_TRUE(Allocate(1024, 1024));
  // Both images have the allocated full size and the accepted format, so the input checks pass and
  // the ports alone decide the outcome.
  m::PixelBufferRef full[2];
  for (auto& f : full)
    ASSERT_EQ(m::PixelBufferCreate(1024, 1024, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &f), 0);
  // Sends one capture through the input checks and then asks for its table. Since the checks are
  // expected to pass, a nullptr from the choice means that no table fits, not that the input was
  // refused.
  const auto choose = [&](const char* referencePort, const char* auxiliaryPort) {
    Dict reference = TeleMetadata(), auxiliary = WideMetadata();
    reference[m::kTavCaptureStreamMetadata_PortType] = referencePort;
    auxiliary[m::kTavCaptureStreamMetadata_PortType] = auxiliaryPort;
    auto r = m::SampleBuffer::create(full[0]), a = m::SampleBuffer::create(full[1]);
    r->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value(reference));
    a->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value(auxiliary));
    processor_->setReferenceSampleBuffer(r);
    processor_->setAuxiliarySampleBuffer(a);
    EXPECT_TRUE(processor_->_extractAndRunSanityChecks());
    return processor_->selectTuningParametersForCapture();
  };
  EXPECT_EQ(choose(kTele, kWide), processor_->tuningParameters().at("TeleWide"));
  EXPECT_EQ(choose("A", "B"), nullptr);  // the version 3 entry comes first
  // The pair is ordered: the same two ports with reference and auxiliary exchanged match no entry.
  EXPECT_EQ(choose(kWide, kTele), nullptr);

  // Without camera information there are no tables.
  processor_->setOptions(Dict{{m::kTavCaptureSampleBufferProcessorOption_TuningParameters, tuning}});
  // Setting options replaces the tables built earlier instead of adding to them, so the three from
  // above are gone.
  EXPECT_TRUE(processor_->tuningParameters().empty());
}

// A capture whose ports match no built table gets none, and process gives 4
// with the previous result kept.
TEST_F(TavCalibrationTest, BadInputsGiveFour) {
  // Resources exist from here on, so each 4 below comes from the inputs or the tables and not from
  // a failed allocation.
  ASSERT_EQ(processor_->prewarmWithTuningParameters(Value(Configuration())), 0);
  EXPECT_EQ(processor_->process(), 4);  // no sample buffers
  EXPECT_FALSE(processor_->calibrationMetadata());

  m::PixelBufferRef small, full, bgra;
  ASSERT_EQ(m::PixelBufferCreate(640, 480, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &small), 0);
  ASSERT_EQ(m::PixelBufferCreate(1024, 1024, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &full), 0);
  ASSERT_EQ(m::PixelBufferCreate(1024, 1024, m::kPixelFormat_32BGRA, nullptr, &bgra), 0);
  // A null image is allowed and gives a sample buffer that carries metadata but no pixels, which
  // is one of the refused inputs.
  const auto frame = [](m::PixelBufferRef image, bool withMetadata) {
    auto b = m::SampleBuffer::create(std::move(image));
    if (withMetadata)
      b->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value(TeleMetadata()));
    return b;
  };
  struct Input {
    m::SampleBufferRef reference, auxiliary;
  };
  // Each pair differs from a good one in a single point: no metadata on the reference, an
  // auxiliary of 640x480 against the allocated 1024x1024, a BGRA reference, and a reference
  // without an image.
  for (const Input& in :
       {Input{frame(full, false), frame(full, true)}, Input{frame(full, true), frame(small, true)},
        Input{frame(bgra, true), frame(full, true)}, Input{frame(nullptr, true), frame(full, true)}}) {
    processor_->setReferenceSampleBuffer(in.reference);
    processor_->setAuxiliarySampleBuffer(in.auxiliary);
    EXPECT_FALSE(processor_->_extractAndRunSanityChecks());
    EXPECT_EQ(processor_->process(), 4);
  }
  EXPECT_TRUE(downscaler_->calls.size() == 1u);  // only the allocation: no run got that far

  // Inputs that pass the checks, but no table: the tuning came without camera
  // information (prewarm passes only the tuning).
  processor_->setReferenceSampleBuffer(frame(full, true));
  // Both frames carry telephoto metadata, which the checks accept; the ports matter later, when a
  // table is chosen.
  processor_->setAuxiliarySampleBuffer(frame(full, true));
  EXPECT_TRUE(processor_->_extractAndRunSanityChecks());
  EXPECT_EQ(processor_->process(), 4);

  // Purging works after failed runs as well and drops the buffers that prewarm made.
  EXPECT_EQ(processor_->purgeResources(), 0);
  EXPECT_FALSE(processor_->calibrationMetadata());
  EXPECT_FALSE(processor_->referenceImageLow());
}

// A run on blank frames (the recording downscaler makes no pixels): the
// downscaler calls of each crop path, then detection that finds no pair, so
// process gives 1 before the calibration step and traces none of it.
struct RunCase {
  const char* name;
  double wideFocal;  // micrometres; the telephoto's is 6600 on 1 um pixels
  // Holds what a run adds; the test puts the "allocate" of the prewarm in front.
  std::vector<std::string> calls;
};

class ProcessRun : public TavCalibrationTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ProcessRun, FollowsTheCropPathAndFindsNoPairOnBlankFrames) {
  const RunCase& c = GetParam();
  ASSERT_EQ(processor_->prewarmWithTuningParameters(Value(Configuration())), 0);
  Value options = Options();
  // Tuning and camera information have to arrive in the same options for a table to be built, so
  // the tuning is added to a copy of the support dictionary.
  Dict withTuning = *options.dictionary();
  withTuning[m::kTavCaptureSampleBufferProcessorOption_TuningParameters] = Configuration();
  processor_->setOptions(Value(withTuning));
  // Without a table process would stop with 4, and the 1 expected below would not be reached.
  ASSERT_EQ(processor_->tuningParameters().size(), 1u);

  m::PixelBufferRef images[2];
  for (auto& image : images)
    ASSERT_EQ(m::PixelBufferCreate(1024, 1024, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &image), 0);
  Dict wide = WideMetadata();
  // The auxiliary focal length is the one input that varies, and through the magnification it
  // selects the crop path.
  wide[m::kTavCaptureStreamMetadata_PinholeCameraFocalLength] = c.wideFocal;
  auto reference = m::SampleBuffer::create(images[0]), auxiliary = m::SampleBuffer::create(images[1]);
  reference->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value(TeleMetadata()));
  auxiliary->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, Value(wide));
  processor_->setReferenceSampleBuffer(reference);
  processor_->setAuxiliarySampleBuffer(auxiliary);
  reference.reset();  // the processor holds what it uses
  auxiliary.reset();

  m::TraceRecorder trace;
  m::TavSetKernelTraceSwitch(1);
  // The status is kept and checked after the trace switch is back at 0, since the switch is set by
  // a free function and the fixture does not reset it.
  const int32_t status = processor_->process();
  m::TavSetKernelTraceSwitch(0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(processor_->keypointsCount(), 0u);
  std::vector<std::string> expected{"allocate"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  // Order and number both count. A single "allocate" shows that neither setOptions nor process
  // allocated again for the unchanged size.
  EXPECT_EQ(downscaler_->calls, expected);
  EXPECT_TRUE(trace.pointsWithCode(0x31010269).empty());
  EXPECT_TRUE(trace.pointsWithCode(0x3101026a).empty());
  // The run's new result stays empty.
  ASSERT_TRUE(processor_->calibrationMetadataValue());
  // A filled result has version 1, so 0 marks one that was created for the run but not written.
  EXPECT_EQ(processor_->calibrationMetadataValue()->version(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Magnifications, ProcessRun,
    // 6600 px over 4200 / 1.4 = 3000 px is 2.2; over 6200 / 1.4 px about 1.49.
    ::testing::Values(RunCase{"centre_crop", 4200.0, {"yuva 512x512 luma", "centre crop"}},
                      RunCase{"magnified_crop", 6200.0, {"yuva 512x512 luma", "yuva 0x0", "crop 1.490323"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeypointCase {
  const char* name;
  float magnification;
  float targetX, targetY;
  float expectedX, expectedY;
};

class KeypointConversion : public TavCalibrationTest, public ::testing::WithParamInterface<KeypointCase> {};

TEST_P(KeypointConversion, MapsCropPixelsToFullResolution) {
  const KeypointCase& c = GetParam();
  // A grid of 4 by 2 gives 8 slots, few enough to fill by hand. The full size of 4032x3024 enters
  // the offsets of the expected auxiliary points.
  ASSERT_TRUE(Allocate(4032, 3024, 1.2f, 4, 2));
  auto& list = processor_->mutableKeypointList();
  ASSERT_EQ(list.size(), 8u);
  // The first two numbers are the reference point, the next two the auxiliary one. The fifth
  // decides: slots where it is not above 0 are left out.
  list[0] = {10.25f, 7.5f, c.targetX, c.targetY, 0.9f, 1.0f};
  list[3] = {1, 1, 1, 1, 0.0f, 1.0f};   // no match
  list[5] = {2, 2, 2, 2, -1.0f, 1.0f};  // no match
  // The last number is 0 here and the pair is still converted, so that field does not filter.
  list[6] = {3, 4, 5, 6, 0.5f, 0.0f};
  processor_->convertKeypointPairs(c.magnification);
  ASSERT_EQ(processor_->keypointsCount(), 2u);
  // Reference points are scaled by 2 from the half-size image: 10.25 becomes 20.5 and 7.5 becomes
  // 15.
  EXPECT_EQ(processor_->keypoints(0)[0], 20.5);
  EXPECT_EQ(processor_->keypoints(0)[1], 15.0);
  EXPECT_EQ(processor_->keypoints(1)[0], double(c.expectedX));
  EXPECT_EQ(processor_->keypoints(1)[1], double(c.expectedY));
  // Accepted pairs are packed without gaps, x and y alternating. Slot 6 is the second accepted
  // one, so its x of 3 lands at index 2 as 6.
  EXPECT_EQ(processor_->keypoints(0)[2], 6.0);
}

// Both rows fit target * 2 / magnification plus half of what the crop leaves out. For 2.0, x is
// 100 + (4032 - 2016) / 2 = 1108. For 1.5, it is 30 * 2 / 1.5 + (4032 - 2688) / 2 = 712, which
// single precision turns into 711.99994; the comparison is exact, so reordering the arithmetic can
// break it.
INSTANTIATE_TEST_SUITE_P(Paths, KeypointConversion,
                         ::testing::Values(KeypointCase{"centre_crop", 2.0f, 100, 50, 1108, 806},
                                           KeypointCase{"magnified_crop", 1.5f, 30, 60, 711.99994f, 584.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TavCalibrationResult, DistortionParametersAreEffectivePolynomials) {
  DistortionModel d{}, u{};
  d.pixelSizeMM = 0.001;
  d.focalLengthPix = 4000;  // 4 mm
  d.opticalCenterX = 10.5;
  d.opticalCenterY = -3.25;
  // The copy is taken once centre and pixel size are set, so the two models differ in polynomials
  // and, further down, in focal length.
  u = d;
  for (int k = 0; k < 8; ++k) {
    d.polyBase[k] = k;
    d.polyDynamic[k] = 0.5;
    u.polyBase[k] = -k;
    u.polyDynamic[k] = 0.25;
  }
  // A different focal length, 2 mm against 4 mm, shows up any use of one model's focal length with
  // the other's polynomial.
  u.focalLengthPix = 2000;
  GDCParameters g{};
  EXPECT_EQ(FillGDCParameters(nullptr, &u, &g, 1, 1), kTavBaseObjectError_ParamErr);
  ASSERT_EQ(FillGDCParameters(&d, &u, &g, 4032, 3024), kTavStatus_OK);
  EXPECT_EQ(g.centerX, 10.5f);
  EXPECT_EQ(g.centerY, -3.25f);
  EXPECT_EQ(g.pixelSize, 0.001f);
  EXPECT_EQ(g.originalImageWidth, 4032.0f);
  // The flag takes the place of a matrix: the homography entries checked below stay 0 and are not
  // set to an identity.
  EXPECT_TRUE(g.forceIdentityHomography);
  for (int k = 0; k < 8; ++k) {
    // Each coefficient is base + focal length in mm * dynamic. For k = 3 the first model gives 3 +
    // 4 * 0.5 = 5 for undistortion, and the second gives -3 + 2 * 0.25 = -2.5 for distortion.
    EXPECT_FLOAT_EQ(g.undistortPolynomCoefficients[k], float(k + 4 * 0.5)) << k;
    EXPECT_FLOAT_EQ(g.distortPolynomCoefficients[k], float(-k + 2 * 0.25)) << k;
    EXPECT_EQ(g.homography[k], 0.0f);
  }
}

TEST(TavCalibrationResult, ValuesOfACorrectedCalibration) {
  CalModel model{};
  model.focalLengthPix[0] = 6600;
  model.focalLengthPix[1] = 3000;
  model.opticalCenterX[0] = 2016;
  model.opticalCenterY[0] = 1512;
  model.opticalCenterX[1] = 1008;
  model.opticalCenterY[1] = 756;
  // The matrix is stored by rows of four, so the indices 0, 5 and 10 are the rotation diagonal and
  // index 3 is the x translation.
  for (int i = 0; i < 3; ++i) model.extrinRotRefefenceToAuxiliary[5 * i] = 1.0;
  model.extrinRotRefefenceToAuxiliary[3] = 0.01;
  GDCParameters ref{}, aux{};
  // Opposite signs make an exchange of the two polynomials visible in the result.
  ref.undistortPolynomCoefficients[0] = 1.5f;
  ref.distortPolynomCoefficients[0] = -1.5f;
  ref.centerX = 3;
  aux.pixelSize = 0.0014f;
  TavCalibrationMetadata r;
  FillCalibrationMetadata(&r, model, ref, aux);
  EXPECT_EQ(r.version(), 1);
  EXPECT_FLOAT_EQ(r.baseline(), 0.01f);
  // The auxiliary translation column comes back as (0.01, 0, 0) for R = I.
  EXPECT_FLOAT_EQ(r.auxiliaryExtrinsicMatrix().columns[3][0], 0.01f);
  EXPECT_EQ(r.auxiliaryExtrinsicMatrix().columns[3][1], 0.0f);
  EXPECT_EQ(r.auxiliaryExtrinsicMatrix().columns[0][0], 1.0f);
  // The reference camera is the origin of the pair: identity rotation and a zero translation in
  // column 3.
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 3; ++row) EXPECT_EQ(r.referenceExtrinsicMatrix().columns[c][row], c == row ? 1.0f : 0.0f);
  EXPECT_EQ(r.referenceIntrinsicMatrix().columns[0][0], 6600.0f);
  EXPECT_EQ(r.referenceIntrinsicMatrix().columns[2][0], 2016.0f);  // column 2, row 0
  EXPECT_EQ(r.auxiliaryIntrinsicMatrix().columns[2][1], 756.0f);
  // The undistortion polynomial becomes the lens distortion coefficients and the distortion
  // polynomial becomes the inverse ones.
  EXPECT_EQ((*r.referenceLensDistortionCoefficients())[0], 1.5f);
  EXPECT_EQ((*r.referenceInverseLensDistortionCoefficients())[0], -1.5f);
  EXPECT_EQ(r.referenceLensDistortionOpticalCenter().x, 3.0);
  EXPECT_EQ(r.auxiliaryPixelSizeInMillimeters(), 0.0014f);
}

}  // namespace
}  // namespace velmo::vintrel
