// The calibration of a rendered 1024 x 1024 pair (magnification 2, a
// textured plane at 1.5 m, metadata focal lengths 1% off) beside an OpenCV
// pipeline on the same frames: ORB features, cross-checked Hamming matches,
// findFundamentalMat with RANSAC and stereoRectifyUncalibrated. Two
// comparisons, interleaved in one loop (OpenCV, process, CPU stage, OpenCV,
// ...): the processor's whole `process` (GPU downscale, detection and
// matching on the kovrel CPU device, correction, rectification, result)
// against the whole OpenCV pipeline; and the calibration model's CPU stage
// fed with OpenCV's own ORB matches against the fundamental-matrix fit and
// its rectification. Counters are medians over the iterations:
//   process_ms    TavCalibration::process on the pair
//   x_process     process_ms / cv_ms
//   process_epi_px
//                 mean epipolar distance of the truth correspondences under
//                 the calibration that process corrected
//   cv_ms         ORB detection and matching, the RANSAC fit and the rectification
//   cv_fit_ms     the RANSAC fit and the rectification only
//   ours_ms       computeCalibration and computeStereoRectificationHomographies
//   x_fit         ours_ms / cv_fit_ms
//   cv_epi_px, ours_epi_px, start_epi_px
//                 mean epipolar distance of 400 truth correspondences under
//                 OpenCV's fundamental matrix, under the corrected calibration
//                 and under the initial calibration of the metadata
//   matches       ORB matches handed to both fits
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../../tests/vintrel/SyntheticRig.h"
#include "CalibrationBundle/V1/TavCalibration.h"
#include "CalibrationScene.h"
#include "Capture/Processing/Calibration/Calibration.h"
#include "Capture/Processing/Calibration/CalibrationTuningParameters.h"
#include "media/CaptureConstants.h"
#include "media/SampleBuffer.h"
#include "media/TavKovrelContext.h"

namespace {

using namespace velmo;
using namespace velmo::vintrel;
using Dict = Value::Dictionary;
namespace m = media;

// Both frames are square with this side in pixels. The scene, the copied rows, the metadata sensor
// size and the buffer dimensions given to the calibration all use it, so they change together.
constexpr size_t kSize = 1024;
// 768 pairs. The calibration's buffers are allocated for this many points, and the loop below cuts
// the ORB matches to the same number, so raising one without the other would overrun the
// allocation.
constexpr uint32_t kMaxPairs = 32 * 24;

// Packs the floats as raw bytes, four per value, so a 3 x 4 matrix of twelve floats becomes 48
// bytes of data.
Value Floats(const std::vector<float>& f) { return Value::data(f.data(), f.size() * sizeof(float)); }

// Turns a grey image into a two-plane 4:2:0 buffer: the grey rows become luma and the chroma stays
// neutral. Yields null when the buffer cannot be created.
m::PixelBufferRef Frame(const cv::Mat& grey) {
  m::PixelBufferRef buffer;
  const Value attributes = Dict{{m::kPixelBufferSurfacePropertiesKey, Dict{}}};
  if (m::PixelBufferCreate(kSize, kSize, m::kPixelFormat_420YpCbCr8BiPlanarFullRange, &attributes, &buffer) != 0)
    return nullptr;
  // Rows are copied one at a time because a plane's bytes per row may be larger than the 1024
  // bytes of picture in it; one large copy would shear the image.
  for (size_t y = 0; y < kSize; ++y) {
    std::memcpy(static_cast<uint8_t*>(buffer->baseAddressOfPlane(0)) + y * buffer->bytesPerRowOfPlane(0),
                grey.ptr(int(y)), kSize);
    // The chroma plane has half the rows, 512, and each holds 512 interleaved Cb and Cr pairs,
    // again 1024 bytes. The value 128 is the zero point of both components, so the frame has no
    // colour.
    if (y < kSize / 2)
      std::memset(static_cast<uint8_t*>(buffer->baseAddressOfPlane(1)) + y * buffer->bytesPerRowOfPlane(1), 128, kSize);
  }
  return buffer;
}

// Holds the inputs that both sides share: the two grey frames, the truth correspondences, and the
// options and metadata that describe the cameras. It is built once, outside the timed loop, and is
// const afterwards.
struct Fixture {
  tools::CalibrationScene scene = tools::MakeCalibrationScene(kSize, 2.0);
  cv::Mat grey[2];
  test::PointPairs truth;
  Value options;
  Dict metadata[2];

  Fixture() {
    for (int i = 0; i < 2; ++i) {
      // The matrix header only borrows the scene's bytes. The cast is there because this
      // constructor takes a non-const pointer; cvtColor just reads from it and writes into
      // grey[i], which has its own storage.
      cv::Mat rgb(static_cast<int>(kSize), static_cast<int>(kSize), CV_8UC3,
                  const_cast<uint8_t*>(i == 0 ? scene.referenceRGB.data() : scene.auxiliaryRGB.data()));
      cv::cvtColor(rgb, grey[i], cv::COLOR_RGB2GRAY);
    }
    // A 20 x 20 grid of reference pixels, each paired with the position the scene gives for it in
    // the auxiliary frame. These pairs come from geometry and not from matching, so they can judge
    // both methods.
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        // The grid runs from 40 to 984, since 40 + 944 * 19 / 19 = 984, which leaves a margin of
        // 40 pixels on each side of the 1024 pixel frame.
        const double u = 40.0 + 944.0 * x / 19.0, v = 40.0 + 944.0 * y / 19.0;
        double ua, va;
        scene.auxiliaryPixelOf(u, v, &ua, &va);
        truth.add(u, v, ua, va);
      }
    // The capture the processor would see: the view matrix is the inverse transform.
    std::vector<float> view;
    // Row r of the inverse is column r of R, followed by minus that column's dot product with t.
    // With R the identity and t = (1, 2, 3), the twelve values are the identity with -1, -2 and -3
    // at indices 3, 7 and 11.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) view.push_back(float(scene.R[c][r]));
      view.push_back(float(-(scene.R[0][r] * scene.t[0] + scene.R[1][r] * scene.t[1] + scene.R[2][r] * scene.t[2])));
    }
    // One dictionary serves both cameras, with sixteen zero coefficients in each of the two
    // polynomials.
    const Dict gdc{{m::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial, Floats(std::vector<float>(16, 0))},
                   {m::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial, Floats(std::vector<float>(16, 0))}};
    // The telephoto camera is the reference, and its entry alone carries the view matrix. The
    // pixel sizes 1.0 and 1.4 must equal the pixelSize array below, which scales the focal lengths
    // in the metadata.
    options = Dict{{m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType,
                    Dict{{m::kTavCapturePortType_BackFacingTelephotoCamera,
                          Dict{{m::kTavCaptureCameraInfoKey_PixelSize, 1.0},
                               {m::kTavCaptureCameraInfoKey_CameraViewMatrix, Floats(view)},
                               {m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}}},
                         {m::kTavCapturePortType_BackFacingCamera,
                          Dict{{m::kTavCaptureCameraInfoKey_PixelSize, 1.4},
                               {m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}}}}}};
    const tools::SceneCamera* cams[2] = {&scene.reference, &scene.auxiliary};
    // The focal lengths are wrong in opposite directions, one 1% long and the other 1% short. The
    // ratio between the two cameras is therefore off by 1.01 / 0.99, about 2%, and that is the
    // error the calibration starts from.
    const double pixelSize[2] = {1.0, 1.4}, error[2] = {1.01, 0.99};
    const char* ports[2] = {m::kTavCapturePortType_BackFacingTelephotoCamera, m::kTavCapturePortType_BackFacingCamera};
    for (int i = 0; i < 2; ++i)
      metadata[i] = {{m::kTavCaptureStreamMetadata_PortType, ports[i]},
                     {m::kTavCaptureStreamMetadata_PinholeCameraFocalLength, cams[i]->f * pixelSize[i] * error[i]},
                     {m::kTavCaptureStreamMetadata_OpticalCenter,
                      m::TavPointCreateDictionaryRepresentation({cams[i]->cx, cams[i]->cy})},
                     {m::kTavCaptureStreamMetadata_RawSensorWidth, int64_t(kSize)},
                     {m::kTavCaptureStreamMetadata_RawSensorHeight, int64_t(kSize)}};
  }
};

// Element i of both vectors belongs to the same match, so the two must stay the same length and in
// the same order.
struct Matches {
  std::vector<cv::Point2f> reference, auxiliary;
};

// Detects up to 3000 features per frame and returns the matched positions, closest descriptors
// first.
Matches OrbMatches(const Fixture& f) {
  auto orb = cv::ORB::create(3000);
  std::vector<cv::KeyPoint> k[2];
  cv::Mat d[2];
  for (int i = 0; i < 2; ++i) orb->detectAndCompute(f.grey[i], cv::noArray(), k[i], d[i]);
  std::vector<cv::DMatch> matches;
  // The second argument turns on cross-checking: a pair survives only if each descriptor is the
  // other's nearest. The reference descriptors are the query side, which is why queryIdx indexes
  // k[0] and trainIdx k[1] below.
  cv::BFMatcher(cv::NORM_HAMMING, true).match(d[0], d[1], matches);
  // The order matters to the caller, which keeps the front of the list when there are more matches
  // than the calibration has room for.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  Matches out;
  for (const cv::DMatch& mt : matches) {
    out.reference.push_back(k[0][size_t(mt.queryIdx)].pt);
    out.auxiliary.push_back(k[1][size_t(mt.trainIdx)].pt);
  }
  return out;
}

// Mean distance in pixels from the true auxiliary point to the epipolar line that F assigns to its
// reference point. It is measured in the auxiliary image only.
double FundamentalError(const cv::Mat& F, const test::PointPairs& truth) {
  // The fit can return an empty matrix, or stacked candidates with more than three rows. Neither
  // can be scored as one F, so the result is NaN and not a misleading zero.
  if (F.rows != 3 || F.cols != 3) return NAN;
  double sum = 0;
  for (int i = 0; i < truth.count(); ++i) {
    const cv::Vec3d x(truth.reference[2 * i], truth.reference[2 * i + 1], 1.0);
    const cv::Vec3d l = cv::Matx33d(F) * x;
    // Dividing by the length of the line's normal turns the algebraic residual into pixels. For
    // the line (0, 1, -100) and the point (50, 103) it gives |103 - 100| / 1 = 3.
    sum += std::fabs(l[0] * truth.auxiliary[2 * i] + l[1] * truth.auxiliary[2 * i + 1] + l[2]) / std::hypot(l[0], l[1]);
  }
  return sum / truth.count();
}

// Takes its argument by value, so sorting leaves the caller's samples in iteration order. For an
// even count it returns the upper of the two middle values: with four samples, the one at index 2.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_CalibrationBesideOpenCV(benchmark::State& state) {
  static const Fixture fixture;
  std::vector<double> cvMs, cvFitMs, oursMs, cvErr, oursErr, startErr, matchCount, processMs, processErr;
  Calibration calibration;
  // The point buffers are allocated once, before the loop, so that allocation is not part of the
  // measured stage. Every failed setup step here reports an error and returns before an iteration
  // runs.
  if (calibration.allocateResourcesForMaxNumPoints(kMaxPairs) != 0) {
    state.SkipWithError("no core context");
    return;
  }
  auto context = m::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
  auto processor = std::make_shared<TavCalibration>();
  if (!context || !processor->initWithComponents(context, MakeTavCalibrationDownscaler(context),
                                                 RegToolboxGPU::initWithKovrelContext(context))) {
    state.SkipWithError("no processor");
    return;
  }
  const Value tuning = tools::ValueFromCaptureJson(fixture.scene.capture["TuningParameters"]).value();
  if (processor->prewarmWithTuningParameters(tuning) != 0) {
    state.SkipWithError("prewarm failed");
    return;
  }
  // The tuning goes into a copy of the options for the processor. The CPU stage in the loop reads
  // fixture.options, which lacks this entry, and is given AdaptiveCorrectionConfigDefaults()
  // instead.
  Dict options = *fixture.options.dictionary();
  options[m::kTavCaptureSampleBufferProcessorOption_TuningParameters] = tuning;
  processor->setOptions(Value(options));
  auto referenceBuffer = m::SampleBuffer::create(Frame(fixture.grey[0]));
  auto auxiliaryBuffer = m::SampleBuffer::create(Frame(fixture.grey[1]));
  referenceBuffer->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary,
                                 Value(fixture.metadata[0]));
  auxiliaryBuffer->setAttachment(m::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary,
                                 Value(fixture.metadata[1]));
  // The two sample buffers are set once, so every call of process() in the loop works on the same
  // frames and metadata.
  processor->setReferenceSampleBuffer(referenceBuffer);
  processor->setAuxiliarySampleBuffer(auxiliaryBuffer);
  for (auto _ : state) {
    // OpenCV: detection, matching, the RANSAC fit and the rectification.
    const auto t0 = std::chrono::steady_clock::now();
    // Detection and matching fall between t0 and t1 and count in cv_ms only. Their result also
    // feeds the CPU stage further down, which is why that stage must come after them.
    const Matches matches = OrbMatches(fixture);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<uchar> inliers;
    // A match is an inlier within 1 pixel of its epipolar line, and RANSAC aims for 99.9%
    // confidence. The mask gets one byte per match, in the order of the input.
    cv::Mat F = cv::findFundamentalMat(matches.reference, matches.auxiliary, cv::FM_RANSAC, 1.0, 0.999, inliers);
    cv::Mat H1, H2;
    // Rectification needs a single 3 x 3 matrix and the inlier pairs; without one, H1 and H2 stay
    // empty and the iteration is still timed.
    if (F.rows == 3) {
      std::vector<cv::Point2f> r, a;
      for (size_t i = 0; i < inliers.size(); ++i)
        if (inliers[i]) r.push_back(matches.reference[i]), a.push_back(matches.auxiliary[i]);
      cv::stereoRectifyUncalibrated(r, a, F, cv::Size(int(kSize), int(kSize)), H1, H2);
    }
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(H1.data);

    // The processor's whole run on the same frames.
    const auto p0 = std::chrono::steady_clock::now();
    // This run lies between t2 and t3, so its time enters neither the OpenCV figures nor those of
    // the CPU stage.
    const int32_t processed = processor->process();
    const auto p1 = std::chrono::steady_clock::now();
    processMs.push_back(Ms(p0, p1));
    processErr.push_back(
        processed == 0 ? test::MeanEpipolarDistance(processor->calibration().correctedCalibration(), fixture.truth)
                       : NAN);

    // Ours on the best matches the core has room for.
    const size_t n = std::min<size_t>(matches.reference.size(), kMaxPairs);
    // Points are interleaved doubles, with x of pair i at 2 * i and y at 2 * i + 1. The conversion
    // is done before t3 and stays out of the measured time.
    std::vector<double> ref(2 * n), aux(2 * n);
    for (size_t i = 0; i < n; ++i) {
      ref[2 * i] = matches.reference[i].x;
      ref[2 * i + 1] = matches.reference[i].y;
      aux[2 * i] = matches.auxiliary[i].x;
      aux[2 * i + 1] = matches.auxiliary[i].y;
    }
    // The interval from here to t4 also covers reading the options and metadata and computing the
    // initial calibration, so each iteration starts again from the metadata and not from the
    // previous correction.
    const auto t3 = std::chrono::steady_clock::now();
    (void)calibration.extractParametersFromOptions(fixture.options, AdaptiveCorrectionConfigDefaults());
    (void)calibration.extractParametersFromReferenceMetadata(Value(fixture.metadata[0]), Value(fixture.metadata[1]),
                                                             true);
    calibration.setBufferDimensions({int32_t(kSize), int32_t(kSize)}, 0);
    calibration.setBufferDimensions({int32_t(kSize), int32_t(kSize)}, 1);
    (void)calibration.computeInitialCalibration();
    calibration.setKeypointsForReference(ref.data(), aux.data(), uint32_t(n));
    const int32_t status = calibration.computeCalibration();
    const float limits[2] = {300.0f, 1000.0f};
    const int32_t rect = calibration.computeStereoRectificationHomographies(limits);
    const auto t4 = std::chrono::steady_clock::now();

    cvMs.push_back(Ms(t0, t2));
    cvFitMs.push_back(Ms(t1, t2));
    oursMs.push_back(Ms(t3, t4));
    cvErr.push_back(FundamentalError(F, fixture.truth));
    // Both steps must return 0 for the corrected calibration to be scored; otherwise the sample is
    // NaN.
    oursErr.push_back(
        status == 0 && rect == 0 ? test::MeanEpipolarDistance(calibration.correctedCalibration(), fixture.truth) : NAN);
    startErr.push_back(test::MeanEpipolarDistance(calibration.initialCalibration(), fixture.truth));
    matchCount.push_back(double(n));
  }
  state.counters["process_ms"] = Median(processMs);
  // This is a ratio of two medians, not the median of the ratios per iteration.
  state.counters["x_process"] = Median(processMs) / Median(cvMs);
  state.counters["process_epi_px"] = Median(processErr);
  state.counters["cv_ms"] = Median(cvMs);
  state.counters["cv_fit_ms"] = Median(cvFitMs);
  state.counters["ours_ms"] = Median(oursMs);
  state.counters["x_fit"] = Median(oursMs) / Median(cvFitMs);
  state.counters["cv_epi_px"] = Median(cvErr);
  state.counters["ours_epi_px"] = Median(oursErr);
  state.counters["start_epi_px"] = Median(startErr);
  state.counters["matches"] = Median(matchCount);
}
// Nine iterations, an odd number, so the median is a real sample: the one at index 4 after
// sorting.
BENCHMARK(BM_CalibrationBesideOpenCV)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
