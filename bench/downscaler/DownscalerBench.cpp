// Full-HD half-size downscales per second: each iteration turns one
// 1920 x 1080 full-range 4:2:0 frame into its 960 x 540 colour image and luma
// through the downscaler (kovrel with 1, 4 or all cores, waiting for the
// result), then runs OpenCV on the same frame with the same thread count:
// the area resize (INTER_AREA) of the luma alone, and the area resize of
// both planes followed by the two-plane colour conversion. Counters are
// medians over the interleaved iterations: downscales per second of each,
// and the downscaler's speed over each OpenCV pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "Downscaler/DupDownscaleHalfConvert.h"
#include "KernelLibrary/VintrelKernels.h"
#include "Median.h"

namespace {

using velmo::bench::median;

constexpr uint32_t kW = 1920, kH = 1080;

media::PixelBufferRef fullHDFrame() {
  auto pb = velmo::vintrel::CreatePixelBuffer(kW, kH, media::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!pb) return nullptr;
  std::mt19937 rng(17);
  for (size_t plane = 0; plane < 2; ++plane) {
    auto* base = static_cast<uint8_t*>(pb->baseAddressOfPlane(plane));
    const size_t rowBytes = pb->widthOfPlane(plane) * (plane == 0 ? 1 : 2);
    for (size_t y = 0; y < pb->heightOfPlane(plane); ++y)
      for (size_t x = 0; x < rowBytes; ++x) base[y * pb->bytesPerRowOfPlane(plane) + x] = uint8_t(rng());
  }
  return pb;
}

void BM_FullHDHalfDownscale(benchmark::State& state) {
  const unsigned threads =
      state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(state.range(0));
  auto device = kovrel::Device::createDeviceWithThreadCount(threads);
  auto ctx =
      media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(vintrelRegisterKernels), nullptr);
  auto ds = ctx ? DupDownscaleHalfConvert::initWithKovrelContext(ctx) : nullptr;
  auto frame = fullHDFrame();
  auto bgra = velmo::vintrel::CreatePixelBuffer(kW / 2, kH / 2, media::kPixelFormat_32BGRA);
  auto luma = velmo::vintrel::CreatePixelBuffer(kW / 2, kH / 2, media::kPixelFormat_OneComponent8);
  if (!ds || !frame || !bgra || !luma || ds->AllocateResources() != 0) {
    state.SkipWithError("downscaler setup failed");
    return;
  }
  // The same planes for OpenCV, at their strides.
  cv::Mat y(int(kH), int(kW), CV_8UC1, frame->baseAddressOfPlane(0), frame->bytesPerRowOfPlane(0));
  cv::Mat uv(int(kH / 2), int(kW / 2), CV_8UC2, frame->baseAddressOfPlane(1), frame->bytesPerRowOfPlane(1));
  cv::Mat yHalf, uvHalf, cvBgra;
  const int cvThreadsBefore = cv::getNumThreads();
  cv::setNumThreads(int(threads));
  using Clock = std::chrono::steady_clock;
  std::vector<double> tKovrel, tCvLuma, tCvColour;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ok = ds->GenerateImageYUVA(bgra, kW / 2, kH / 2, luma, frame, 1.0f, true) == 0 && ok;
    const auto t1 = Clock::now();
    cv::resize(y, yHalf, cv::Size(int(kW / 2), int(kH / 2)), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(yHalf.data);
    const auto t2 = Clock::now();
    cv::resize(y, yHalf, cv::Size(int(kW / 2), int(kH / 2)), 0, 0, cv::INTER_AREA);
    cv::resize(uv, uvHalf, cv::Size(int(kW / 4), int(kH / 4)), 0, 0, cv::INTER_AREA);
    cv::cvtColorTwoPlane(yHalf, uvHalf, cvBgra, cv::COLOR_YUV2BGRA_NV12);
    benchmark::DoNotOptimize(cvBgra.data);
    const auto t3 = Clock::now();
    tKovrel.push_back(std::chrono::duration<double>(t1 - t0).count());
    tCvLuma.push_back(std::chrono::duration<double>(t2 - t1).count());
    tCvColour.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  cv::setNumThreads(cvThreadsBefore);
  if (!ok) state.SkipWithError("a downscale failed");
  const double mk = median(tKovrel), ml = median(tCvLuma), mc = median(tCvColour);
  state.counters["threads"] = threads;
  state.counters["downscaler_per_s"] = 1.0 / mk;
  state.counters["cv_area_luma_per_s"] = 1.0 / ml;
  state.counters["cv_area_colour_per_s"] = 1.0 / mc;
  state.counters["x_cv_area_luma"] = ml / mk;
  state.counters["x_cv_area_colour"] = mc / mk;
}

BENCHMARK(BM_FullHDHalfDownscale)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("cores(0=all)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
