// The calibration model on rendered scenes of known rigs: keypoints where the
// processor's grid and crops would put them (reference corners on the
// half-size grid, matches on the crop's pixels), corrected from metadata
// whose focal lengths are 1% off, then rectified and turned into the result
// values. Magnification 2 takes the centre-crop path, 1.5 the magnified crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "CalibrationBundle/V1/TavCalibration.h"
#include "CalibrationScene.h"
#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "SyntheticRig.h"
#include "media/CaptureConstants.h"
#include "media/MediaTrace.h"
#include "media/SampleBuffer.h"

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
  const auto value = [&](const char* key) {
    auto v = tools::ValueFromCaptureJson(scene.capture[key]);
    EXPECT_TRUE(v) << (v ? std::string() : v.error().description());
    return v.valueOr(Value());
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
  ASSERT_EQ(
      calibration.extractParametersFromReferenceMetadata(value("ReferenceMetadata"), value("AuxiliaryMetadata"), true),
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
      const double hx = std::round(8 + (half - 16) * (gx + 0.5) / 32),
                   hy = std::round(8 + (half - 16) * (gy + 0.5) / 24);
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
    EXPECT_EQ(c.extrinRotRefefenceToAuxiliary[i],
              double(float(calibration.initialCalibration().extrinRotRefefenceToAuxiliary[i])));
  // The focal lengths' ratio: a common scale of both leaves the epipolar
  // lines of a rig with a small rotation almost unchanged, so the pairs
  // pin down their ratio (the magnification), not their scale.
  const double ratio = (c.focalLengthPix[0] / c.focalLengthPix[1]) / (scene.reference.f / scene.auxiliary.f);
  EXPECT_NEAR(ratio, 1.0, 0.005);
  const double startRatio =
      (calibration.initialCalibration().focalLengthPix[0] / calibration.initialCalibration().focalLengthPix[1]) /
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

// 4:2:0 full range of the scene's RGB, with neutral chroma: the calibration
// reads only luma.
m::PixelBufferRef Frame(const std::vector<uint8_t>& rgb, size_t n) {
  m::PixelBufferRef buffer;
  const Value attributes = Value::Dictionary{{m::kPixelBufferSurfacePropertiesKey, Value::Dictionary{}}};
  EXPECT_EQ(m::PixelBufferCreate(n, n, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, &attributes, &buffer), 0);
  auto* luma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(0));
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* p = &rgb[3 * (y * n + x)];
      luma[y * buffer->bytesPerRowOfPlane(0) + x] = uint8_t(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
    }
  auto* chroma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(1));
  for (size_t y = 0; y < n / 2; ++y) std::memset(chroma + y * buffer->bytesPerRowOfPlane(1), 128, n);
  return buffer;
}

class ProcessedRig : public ::testing::TestWithParam<SceneCase> {
 protected:
  void SetUp() override {
    auto context = m::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
    ASSERT_TRUE(context);
    processor_ = std::make_shared<TavCalibration>();
    ASSERT_TRUE(processor_->initWithComponents(context, MakeTavCalibrationDownscaler(context),
                                               RegToolboxGPU::initWithKovrelContext(context)));
  }
  // Prewarms with the scene's tuning, gives the options and the two frames.
  void Hand(const tools::CalibrationScene& scene, m::PixelBufferRef reference, m::PixelBufferRef auxiliary) {
    const auto value = [&](const char* key) { return tools::ValueFromCaptureJson(scene.capture[key]).value(); };
    ASSERT_EQ(processor_->prewarmWithTuningParameters(value("TuningParameters")), 0);
    processor_->setOptions(Value::Dictionary{
        {m::kTavCaptureSampleBufferProcessorOption_TuningParameters, value("TuningParameters")},
        {m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, value("CameraInfoByPortType")}});
    auto r = m::SampleBuffer::create(std::move(reference)), a = m::SampleBuffer::create(std::move(auxiliary));
    r->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, value("ReferenceMetadata"));
    a->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, value("AuxiliaryMetadata"));
    processor_->setReferenceSampleBuffer(r);
    processor_->setAuxiliarySampleBuffer(a);
  }
  std::shared_ptr<TavCalibration> processor_;
};

// The whole run on the rendered pair: GPU detection and matching on the
// half-size images and the crop, then the correction and the result.
TEST_P(ProcessedRig, IsRecoveredByTheRun) {
  const size_t n = 1024;
  const tools::CalibrationScene scene = tools::MakeCalibrationScene(n, GetParam().magnification);
  Hand(scene, Frame(scene.referenceRGB, n), Frame(scene.auxiliaryRGB, n));
  ASSERT_EQ(processor_->process(), 0);
  EXPECT_GT(processor_->keypointsCount(), 200u);
  const CalModel& c = processor_->calibration().correctedCalibration();
  const CalModel& initial = processor_->calibration().initialCalibration();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(c.extrinRotRefefenceToAuxiliary[i], double(float(initial.extrinRotRefefenceToAuxiliary[i])));
  const double ratio = (c.focalLengthPix[0] / c.focalLengthPix[1]) / (scene.reference.f / scene.auxiliary.f);
  EXPECT_NEAR(ratio, 1.0, 0.005);
  test::PointPairs truth;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const double u = 40.0 + 944.0 * x / 19.0, v = 40.0 + 944.0 * y / 19.0;
      double ua, va;
      scene.auxiliaryPixelOf(u, v, &ua, &va);
      truth.add(u, v, ua, va);
    }
  EXPECT_GT(test::MeanEpipolarDistance(initial, truth), 1.0);
  EXPECT_LT(test::MeanEpipolarDistance(c, truth), 1.0);

  const auto& metadata = processor_->calibrationMetadataValue();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->version(), 1);
  const float t[3] = {float(c.extrinRotRefefenceToAuxiliary[3]), float(c.extrinRotRefefenceToAuxiliary[7]),
                      float(c.extrinRotRefefenceToAuxiliary[11])};
  EXPECT_EQ(metadata->baseline(), std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  EXPECT_EQ(metadata->referenceIntrinsicMatrix().columns[0][0], float(c.focalLengthPix[0]));
}

// Frames without texture: nothing to match.
TEST_P(ProcessedRig, UniformFramesFindNoPairs) {
  const size_t n = 1024;
  const tools::CalibrationScene scene = tools::MakeCalibrationScene(n, GetParam().magnification);
  const std::vector<uint8_t> grey(3 * n * n, 128);
  Hand(scene, Frame(grey, n), Frame(grey, n));
  m::TraceRecorder trace;
  m::TavSetKernelTraceSwitch(1);
  const int32_t status = processor_->process();
  EXPECT_EQ(processor_->finishProcessing(), 0);  // the completion handlers have run
  m::TavSetKernelTraceSwitch(0);
  EXPECT_EQ(processor_->keypointsCount(), 0u);
  EXPECT_EQ(status, 1);
  // The GPU stages traced their work; the calibration step never started.
  for (uint64_t stage : {10u, 20u}) {
    size_t starts = 0, ends = 0;
    for (const auto& p : trace.points()) {
      starts += p.code == 0x310105c5 && p.args[0] == stage;
      ends += p.code == 0x310105c6 && p.args[0] == stage;
    }
    EXPECT_EQ(starts, 1u) << stage;
    EXPECT_EQ(ends, 1u) << stage;
  }
  EXPECT_TRUE(trace.pointsWithCode(0x31010269).empty());
  EXPECT_TRUE(trace.pointsWithCode(0x3101026a).empty());
  EXPECT_FALSE(trace.pointsWithCode(0x310105c9).empty());  // the downscaler's kernels
}

// A netpbm file as the dumps write it: "P5 w h 255\n" or "P6 w h 255\n",
// then exactly w * h samples of 1 or 3 bytes.
struct Netpbm {
  std::string magic;
  unsigned width = 0, height = 0;
  std::string body;
};

std::optional<Netpbm> ReadNetpbm(const std::filesystem::path& path) {
  std::ifstream in(path, std::fstream::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Netpbm image;
  char magic[3] = {};
  unsigned maxval = 0;
  int header = 0;
  if (std::sscanf(bytes.c_str(), "%2s %u %u %u%n", magic, &image.width, &image.height, &maxval, &header) != 4 ||
      maxval != 255 || size_t(header) >= bytes.size() || bytes[size_t(header)] != '\n')
    return std::nullopt;
  image.magic = magic;
  image.body = bytes.substr(size_t(header) + 1);
  const size_t channels = image.magic == "P6" ? 3 : image.magic == "P5" ? 1 : 0;
  if (image.body.size() != size_t(image.width) * image.height * channels) return std::nullopt;
  return image;
}

std::set<std::string> FilesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The debug images: none unless the options name a directory, and then every
// image the run computed, whole, at its size.
TEST_P(ProcessedRig, WritesItsDebugImagesOnlyWhenAsked) {
  const size_t n = 1024;
  const tools::CalibrationScene scene = tools::MakeCalibrationScene(n, GetParam().magnification);
  m::PixelBufferRef reference = Frame(scene.referenceRGB, n);
  Hand(scene, reference, Frame(scene.auxiliaryRGB, n));
  char pattern[] = "/tmp/vintrel-dumps.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern, previous = std::filesystem::current_path();

  // Off: no option, or an empty one; nothing lands beside the process either.
  std::filesystem::current_path(root);
  ASSERT_EQ(processor_->process(), 0);
  Value::Dictionary options = *processor_->options().dictionary();
  options[m::kTavCaptureSampleBufferProcessorOption_DebugDumpDirectory] = "";
  processor_->setOptions(options);
  ASSERT_EQ(processor_->process(), 0);
  std::filesystem::current_path(previous);
  EXPECT_TRUE(FilesIn(root).empty());

  // On: the directory is made.
  const std::filesystem::path dumps = root / "run" / "dumps";
  options[m::kTavCaptureSampleBufferProcessorOption_DebugDumpDirectory] = dumps.string();
  processor_->setOptions(options);
  ASSERT_EQ(processor_->process(), 0);
  struct Expected {
    const char* name;
    const char* magic;
    unsigned side;
  };
  const Expected expected[] = {{"reference.pgm", "P5", 1024},    {"auxiliary.pgm", "P5", 1024},
                               {"reference_low.ppm", "P6", 614}, {"reference_low_luma.pgm", "P5", 512},
                               {"auxiliary_low.ppm", "P6", 512}, {"auxiliary_cropped.pgm", "P5", 512},
                               {"disparity_x.ppm", "P6", 512},   {"disparity_y.ppm", "P6", 512}};
  std::set<std::string> names;
  for (const Expected& e : expected) {
    names.insert(e.name);
    const auto image = ReadNetpbm(dumps / e.name);
    ASSERT_TRUE(image) << e.name;
    EXPECT_EQ(image->magic, e.magic) << e.name;
    EXPECT_EQ(image->width, e.side) << e.name;
    EXPECT_EQ(image->height, e.side) << e.name;
  }
  EXPECT_EQ(FilesIn(dumps), names);  // no temporaries left behind
  // The input's luma as it was handed over.
  const auto luma = ReadNetpbm(dumps / "reference.pgm");
  for (size_t y = 0; y < n; y += 101)
    ASSERT_EQ(
        std::memcmp(
            luma->body.data() + y * n,
            static_cast<const uint8_t*>(reference->baseAddressOfPlane(0)) + y * reference->bytesPerRowOfPlane(0), n),
        0)
        << y;
  // The centre crop is the full auxiliary frame's centre, unscaled.
  if (GetParam().magnification >= 2.0) {
    const auto auxiliary = ReadNetpbm(dumps / "auxiliary.pgm"), crop = ReadNetpbm(dumps / "auxiliary_cropped.pgm");
    for (size_t y = 0; y < n / 2; y += 37)
      ASSERT_EQ(crop->body.substr(y * (n / 2), n / 2), auxiliary->body.substr((y + n / 4) * n + n / 4, n / 2)) << y;
  }
  // Matched cells are coloured, cells without a match black.
  const auto shifts = ReadNetpbm(dumps / "disparity_x.ppm");
  size_t black = 0;
  for (size_t i = 0; i < shifts->body.size(); i += 3)
    black += shifts->body[i] == 0 && shifts->body[i + 1] == 0 && shifts->body[i + 2] == 0;
  EXPECT_LT(black, shifts->body.size() / 3 / 2);
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessedRig,
                         ::testing::Values(SceneCase{"centre_crop", 2.0}, SceneCase{"magnified_crop", 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::vintrel
