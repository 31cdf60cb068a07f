// Keypoint detection plus matching on one 1024 x 768 pair with known
// geometry: the registration toolbox (reference corners, then coarse-to-fine
// NCC matching into the target) beside OpenCV's ORB detection with
// brute-force Hamming matching (cross-checked), the reference only. Each
// iteration runs one after the other with the same thread count. Counters
// are medians over the iterations (milliseconds per pair and the toolbox's
// speed over ORB) and, for both, the matches found and the fraction that
// land within 2 pixels of where the known transform puts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxGPU.h"
#include "RegToolboxSyntheticImages.h"
#include "Median.h"

namespace {

using velmo::bench::median;

using regtoolbox_synthetic::Transform;

// The grid of 32 x 24 gives 768 entries, one for each 32 x 32 pixel block of the image. The same
// 768 caps ORB's features, so both sides work to the same keypoint budget.
constexpr uint32_t kW = 1024, kH = 768, kGW = 32, kGH = 24;
constexpr double kTolerance = 2.0;
// Reference pixels to target pixels: a slight rotation, scale and shift.
const Transform kTruth{{1.008, 0.015, 7.5, -0.012, 0.996, -4.25, 0, 0, 1}};

// Both frames come from the same renderer with the same final argument, so they differ only by the
// transform. The target gets the inverse of kTruth because correct() applies kTruth forwards, from
// reference to target. If one direction changes, the other must too, or true matches score as
// wrong.
struct Pair {
  std::vector<uint8_t> ref = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint8_t> tgt = std::vector<uint8_t>(size_t(kW) * kH);
  Pair() {
    regtoolbox_synthetic::renderFrame(ref.data(), kW, kW, kH, Transform{}, 3);
    regtoolbox_synthetic::renderFrame(tgt.data(), kW, kW, kH, kTruth.inverse(), 3);
  }
};

// Reference (100, 100) is expected at x = 100.8 + 1.5 + 7.5 = 109.8 and y = -1.2 + 99.6 - 4.25 =
// 94.15. A match at (111, 95) is about 1.47 pixels off and counts; a distance of exactly 2 counts
// as well.
bool correct(double rx, double ry, double tx, double ty) {
  double ex, ey;
  kTruth.apply(rx, ry, &ex, &ey);
  return std::hypot(tx - ex, ty - ey) <= kTolerance;
}

struct Score {
  size_t matches = 0, correct = 0;
};

// A failed set-up leaves toolbox null and the textures unset, so callers must test toolbox before
// calling run().
struct Toolbox {
  std::shared_ptr<media::TavKovrelContext> ctx;
  std::shared_ptr<RegToolboxGPU> toolbox;
  std::shared_ptr<kovrel::Texture> ref, tgt;
  std::vector<RegToolboxKeypointPair> pairs = std::vector<RegToolboxKeypointPair>(kGW * kGH);

  Toolbox(unsigned threads, const Pair& p) {
    auto device = kovrel::Device::createDeviceWithThreadCount(threads);
    ctx = media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(vintrelRegisterKernels),
                                                  nullptr);
    toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
    if (!toolbox || toolbox->AllocateResources(4, kW, kH, kGW, kGH, 7, 3, 0.8f) != 0) {
      toolbox.reset();
      return;
    }
    kovrel::TextureDescriptor d;
    d.width = kW;
    d.height = kH;
    d.usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite;
    ref = device->newTextureWithDescriptor(d);
    tgt = device->newTextureWithDescriptor(d);
    // The source is tightly packed, but a texture row is reached only through row(y), so the copy
    // goes row by row and assumes nothing about the texture's row pitch.
    for (uint32_t y = 0; y < kH; ++y) {
      std::copy_n(&p.ref[size_t(y) * kW], kW, ref->row<uint8_t>(y));
      std::copy_n(&p.tgt[size_t(y) * kW], kW, tgt->row<uint8_t>(y));
    }
  }
  // The reference has to be processed before the target is matched against it. A non-zero return
  // from the first call skips the second, leaving pairs as they were.
  bool run() {
    return toolbox->ProcessReferenceImage(ref, nullptr, false) == 0 &&
           toolbox->computeTransform(tgt, nullptr, pairs.data(), 1, nullptr, nullptr) == 0;
  }
  Score score() const {
    Score s;
    // Entries whose score is not above zero are grid points without a match; they enter neither
    // count, so they don't lower the correct fraction.
    for (const auto& p : pairs)
      if (p.matchScore > 0) {
        ++s.matches;
        s.correct += correct(p.referenceX, p.referenceY, p.targetX, p.targetY);
      }
    return s;
  }
};

// The input Mats wrap the Pair's pixels without copying, so the Pair must outlive this object. The
// const_cast is there because Mat takes a mutable pointer; run() only reads the images.
struct Orb {
  cv::Mat ref, tgt, dRef, dTgt;
  cv::Ptr<cv::ORB> orb = cv::ORB::create(int(kGW * kGH));
  cv::BFMatcher matcher{cv::NORM_HAMMING, true};
  std::vector<cv::KeyPoint> kRef, kTgt;
  std::vector<cv::DMatch> matches;

  explicit Orb(const Pair& p)
      : ref(int(kH), int(kW), CV_8UC1, const_cast<uint8_t*>(p.ref.data())),
        tgt(int(kH), int(kW), CV_8UC1, const_cast<uint8_t*>(p.tgt.data())) {}
  void run() {
    orb->detectAndCompute(ref, cv::noArray(), kRef, dRef);
    orb->detectAndCompute(tgt, cv::noArray(), kTgt, dTgt);
    // Matching is skipped when either image yields no descriptors, so without this clear the
    // previous iteration's matches would be scored against new keypoints.
    matches.clear();
    if (!dRef.empty() && !dTgt.empty()) matcher.match(dRef, dTgt, matches);
  }
  Score score() const {
    Score s;
    for (const auto& m : matches) {
      ++s.matches;
      // queryIdx indexes the first argument of match(), the reference, and trainIdx the second.
      // Swapping the arguments there would require swapping these lookups.
      const auto& a = kRef[size_t(m.queryIdx)].pt;
      const auto& b = kTgt[size_t(m.trainIdx)].pt;
      s.correct += correct(a.x, a.y, b.x, b.y);
    }
    return s;
  }
};

void BM_DetectAndMatch1024x768(benchmark::State& state) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  const unsigned threads =
      state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(state.range(0));
  static const Pair pair;
  Toolbox gpu(threads, pair);
  if (!gpu.toolbox) {
    state.SkipWithError("toolbox could not be set up");
    return;
  }
  Orb orb(pair);
  const int cvThreadsBefore = cv::getNumThreads();
  cv::setNumThreads(int(threads));
  using Clock = std::chrono::steady_clock;
  std::vector<double> tGpu, tOrb;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // run() stands left of && so that it still executes after an earlier failure; the other order
    // would time an empty interval.
    ok = gpu.run() && ok;
    const auto t1 = Clock::now();
    orb.run();
    benchmark::DoNotOptimize(orb.matches.data());
    const auto t2 = Clock::now();
    tGpu.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    tOrb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  cv::setNumThreads(cvThreadsBefore);
  if (!ok) state.SkipWithError("a toolbox call failed");
  // Scores are taken outside the timed loop, from whatever the last iteration left behind.
  const Score sg = gpu.score(), so = orb.score();
  const double mg = median(tGpu), mo = median(tOrb);
  state.counters["threads"] = threads;
  state.counters["toolbox_ms"] = mg;
  state.counters["orb_ms"] = mo;
  // Above 1 the toolbox is faster: 10 ms against ORB's 25 ms gives 2.5.
  state.counters["x_orb"] = mg > 0 ? mo / mg : 0;
  state.counters["toolbox_matches"] = double(sg.matches);
  state.counters["orb_matches"] = double(so.matches);
  state.counters["toolbox_correct"] = sg.matches ? double(sg.correct) / double(sg.matches) : 0;
  state.counters["orb_correct"] = so.matches ? double(so.correct) / double(so.matches) : 0;
}

BENCHMARK(BM_DetectAndMatch1024x768)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("cores(0=all)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
