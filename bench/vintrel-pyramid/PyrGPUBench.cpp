// A six-level pyramid of one full-HD colour frame per iteration: the colour
// pyramid on kovrel (1920 x 1080 -> 960 x 540, then halving, every scale by
// the exact 2:1 pass) and, in turn on the same frame, OpenCV's chain of six
// pyrDown calls (a 5 x 5 Gaussian before each halving, so it does more
// arithmetic per pixel than the 2 x 2 mean). Each runs with 1 thread or with
// all cores. Counters are medians over the interleaved iterations: pyramids
// per second of each, and kovrel's speed over OpenCV.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Disparity/V4/Pyramid/PyrGPUV4.h"
#include "KernelLibrary/VintrelKernels.h"
#include "Median.h"

namespace {

using velmo::bench::median;

constexpr int kW = 1920, kH = 1080, kLevels = 6;

void BM_SixLevelFullHDPyramid(benchmark::State& state) {
  const unsigned threads =
      state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(state.range(0));
  auto device = kovrel::Device::createDeviceWithThreadCount(threads);
  auto ctx =
      media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(vintrelRegisterKernels), nullptr);
  auto pyr = PyrGPU::initWithKovrelContext(ctx);
  if (!pyr || pyr->populatePyramidSchemeFromResolution({kW, kH}, {kW / 2, kH / 2}, 0.5f, kLevels, true) != 0 ||
      pyr->allocateResourcesWithMaxInputResolution({kW, kH}) != 0) {
    state.SkipWithError("pyramid set-up failed");
    return;
  }
  kovrel::TextureDescriptor d;
  d.pixelFormat = kovrel::PixelFormat::RGBA8Unorm;
  d.width = kW;
  d.height = kH;
  d.usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;
  auto frame = device->newTextureWithDescriptor(d);
  cv::Mat cvFrame(kH, kW, CV_8UC4);
  std::mt19937 rng(5);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 4 * kW; ++x) frame->row<uint8_t>(size_t(y))[x] = cvFrame.ptr<uint8_t>(y)[x] = uint8_t(rng());
  std::vector<cv::Mat> cvLevels(kLevels + 1);
  cvLevels[0] = cvFrame;
  const int cvThreadsBefore = cv::getNumThreads();
  cv::setNumThreads(int(threads));

  using Clock = std::chrono::steady_clock;
  std::vector<double> tKovrel, tCv;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto cb = ctx->commandQueue()->commandBuffer();
    ok = pyr->doImagePyramidWithCommandBuffer(cb, frame) == 0 && ok;
    cb->commit();
    cb->waitUntilCompleted();
    ok = cb->status() == kovrel::CommandBufferStatus::Completed && ok;
    const auto t1 = Clock::now();
    for (int i = 0; i < kLevels; ++i) cv::pyrDown(cvLevels[i], cvLevels[i + 1]);
    benchmark::DoNotOptimize(cvLevels[kLevels].data);
    const auto t2 = Clock::now();
    tKovrel.push_back(std::chrono::duration<double>(t1 - t0).count());
    tCv.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  cv::setNumThreads(cvThreadsBefore);
  if (!ok) state.SkipWithError("a pyramid pass failed");
  const double mk = median(tKovrel), mc = median(tCv);
  state.counters["threads"] = threads;
  state.counters["kovrel_pyramids_per_s"] = 1.0 / mk;
  state.counters["opencv_pyrdown_chains_per_s"] = 1.0 / mc;
  state.counters["x_opencv"] = mc / mk;
}

BENCHMARK(BM_SixLevelFullHDPyramid)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("cores(0=all)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
