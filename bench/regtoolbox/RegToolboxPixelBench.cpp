// One full-HD pass of the registration toolbox's pixel kernels per
// iteration: the 2:1 downscale of a 1920 x 1080 luma (with a gain), the 3 x 3
// box filter of the 960 x 540 result, and the split of a 1920 x 1080
// three-sample 16-bit image. Each iteration runs, in turn, the pass on
// kovrel with 1, 4 or all cores, the same arithmetic as plain serial loops,
// and OpenCV's nearest equivalents (area resize, replicated-edge blur,
// channel split and 8-bit conversion) with the same thread count. Counters
// are medians over the iterations: passes per second of each, and kovrel's
// speed over the serial loops and over OpenCV.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxGPU.h"
#include "kovrel/Kovrel.h"
#include "Median.h"

namespace {

using velmo::bench::median;

// Both sizes divide by four, so the halved image and the quarter-size box grid come out exact.
constexpr uint32_t kW = 1920, kH = 1080;

// The fixed seed gives every run the same noise. Luma is drawn before the samples from one
// generator, so changing the luma size also changes the samples.
struct Images {
  std::vector<uint8_t> luma = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint16_t> samples = std::vector<uint16_t>(size_t(kW) * kH * 3);
  Images() {
    std::mt19937 rng(11);
    for (auto& v : luma) v = uint8_t(rng());
    for (auto& v : samples) v = uint16_t(rng());
  }
};

// Built on first use and then shared, so repeated benchmark calls neither regenerate the images
// nor invalidate the pointers CvPass keeps into them.
const Images& inputs() {
  static const Images images;
  return images;
}

// ---- the same arithmetic as plain loops ----

struct SerialOutputs {
  std::vector<uint8_t> half = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  std::vector<uint8_t> box = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  std::vector<uint8_t> out1 = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint16_t> out2 = std::vector<uint16_t>(size_t(kW) * kH);
  std::vector<uint16_t> out3 = std::vector<uint16_t>(size_t(kW) * kH * 2);
};

// This is the reference the kovrel box result is checked against after the loop, so its rounding
// and edge handling must stay equal to the kernels'. The buffers in o are sized beforehand, which
// keeps allocation out of the timing.
void serialPass(const Images& in, SerialOutputs& o, float gain) {
  const uint32_t hw = kW / 2, hh = kH / 2;
  for (uint32_t y = 0; y < hh; ++y)
    for (uint32_t x = 0; x < hw; ++x) {
      const uint8_t* a = &in.luma[size_t(2 * y) * kW + 2 * x];
      const uint32_t sum = uint32_t(a[0]) + a[1] + a[kW] + a[kW + 1];
      // The added 0.5 turns the truncating cast into rounding. With gain 1.5, pixels 100, 101, 102
      // and 103 sum to 406, and 406 * 0.375 + 0.5 = 152.75 is stored as 152. Four pixels of 255
      // reach 383 and are clamped to 255 first, since casting an out-of-range float to uint8_t is
      // undefined.
      float v = float(sum) * (0.25f * gain) + 0.5f;
      v = v > 0.0f ? v : 0.0f;
      o.half[size_t(y) * hw + x] = uint8_t(v < 255.0f ? v : 255.0f);
    }
  for (uint32_t y = 0; y < hh; ++y)
    for (uint32_t x = 0; x < hw; ++x) {
      uint32_t sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Clamping repeats the border pixels: at x = 0 the columns read are 0, 0 and 1. The sum
          // is done in int because x - 1 would wrap around in unsigned arithmetic.
          const uint32_t sx = uint32_t(std::clamp<int>(int(x) + dx, 0, int(hw) - 1));
          const uint32_t sy = uint32_t(std::clamp<int>(int(y) + dy, 0, int(hh) - 1));
          sum += o.half[size_t(sy) * hw + sx];
        }
      // Adding 4 rounds the division by 9 to nearest: a sum of 13 gives 17 / 9 = 1 and 14 gives 18
      // / 9 = 2. The largest sum, 2295, still gives 255.
      o.box[size_t(y) * hw + x] = uint8_t((sum + 4) / 9);
    }
  for (size_t i = 0; i < size_t(kW) * kH; ++i) {
    // The first sample goes out twice, as its high byte and whole, so 0xABCD yields 0xAB in out1
    // and 0xABCD in out2. The other two stay interleaved in out3.
    const uint16_t s0 = in.samples[3 * i], s1 = in.samples[3 * i + 1], s2 = in.samples[3 * i + 2];
    o.out1[i] = uint8_t(s0 >> 8);
    o.out2[i] = s0;
    o.out3[2 * i] = s1;
    o.out3[2 * i + 1] = s2;
  }
}

// ---- OpenCV ----

struct CvPass {
  // luma and samples are headers over the Images buffers, not copies, so those must outlive this
  // object. The remaining Mats are allocated on the first run and reused while size and type stay
  // the same.
  cv::Mat luma, half, box, samples, out1;
  std::vector<cv::Mat> planes;
  explicit CvPass(const Images& in) {
    luma = cv::Mat(int(kH), int(kW), CV_8UC1, const_cast<uint8_t*>(in.luma.data()));
    samples = cv::Mat(int(kH), int(kW), CV_16UC3, const_cast<uint16_t*>(in.samples.data()));
  }
  void run(float gain) {
    // The mean is rounded to 8 bits before the gain is applied, unlike in the serial loop: a sum
    // of 406 becomes 102 and then 153, where the serial loop stores 152. These outputs are
    // therefore timed but not compared.
    cv::resize(luma, half, cv::Size(int(kW / 2), int(kH / 2)), 0, 0, cv::INTER_AREA);
    half.convertTo(half, CV_8U, gain);
    cv::blur(half, box, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::split(samples, planes);
    // convertTo rounds to nearest where the serial loop drops the low byte, so 511 becomes 2 here
    // and 1 there.
    planes[0].convertTo(out1, CV_8U, 1.0 / 256.0);
  }
};

// ---- kovrel ----

struct KovrelPass {
  std::shared_ptr<kovrel::Device> device;
  std::shared_ptr<kovrel::CommandQueue> queue;
  std::shared_ptr<kovrel::ComputePipelineState> downscale, box, convert;
  std::shared_ptr<kovrel::Texture> luma, half, filtered, samples, out1, out2, out3;
  RegToolboxDispatchInfo infoDown, infoBox, infoConvert;

  explicit KovrelPass(unsigned threads, const Images& in) {
    device = kovrel::Device::createDeviceWithThreadCount(threads);
    queue = device->newCommandQueue();
    auto lib = device->newLibraryWithRegistrar(vintrelRegisterKernels);
    velmo::Error err;
    kovrel::FunctionConstantValues plain;
    plain.setBool(false, 0);
    downscale = device->newComputePipelineStateWithFunction(
        lib->newFunctionWithName("kernelDownscaleImage2To1", plain, &err), &err);
    box = device->newComputePipelineStateWithFunction(lib->newFunctionWithName("kernelSimple3x3BoxFilter"), &err);
    convert =
        device->newComputePipelineStateWithFunction(lib->newFunctionWithName("kernelSpecialImageConverterA"), &err);
    // Every texture is both readable and writable, which half needs because one pass writes it and
    // the next reads it.
    auto tex = [&](kovrel::PixelFormat f, uint32_t w, uint32_t h) {
      kovrel::TextureDescriptor d;
      d.pixelFormat = f;
      d.width = w;
      d.height = h;
      d.usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite;
      return device->newTextureWithDescriptor(d);
    };
    luma = tex(kovrel::PixelFormat::R8Unorm, kW, kH);
    half = tex(kovrel::PixelFormat::R8Unorm, kW / 2, kH / 2);
    filtered = tex(kovrel::PixelFormat::R8Unorm, kW / 2, kH / 2);
    // The texture has one channel and is three times as wide, 5760 values a row, so an interleaved
    // source row can be copied straight in. out3 holds its pairs the same way at double width.
    samples = tex(kovrel::PixelFormat::R16Uint, 3 * kW, kH);
    out1 = tex(kovrel::PixelFormat::R8Unorm, kW, kH);
    out2 = tex(kovrel::PixelFormat::R16Uint, kW, kH);
    out3 = tex(kovrel::PixelFormat::R16Uint, 2 * kW, kH);
    for (uint32_t y = 0; y < kH; ++y) {
      std::copy_n(&in.luma[size_t(y) * kW], kW, luma->row<uint8_t>(y));
      std::copy_n(&in.samples[size_t(y) * kW * 3], kW * 3, samples->row<uint16_t>(y));
    }
    infoDown = ComputeDispatchSize(*downscale, kW / 2, kH / 2);
    // This grid is 480 x 270 for a 960 x 540 output, so each grid point has to account for a 2 x 2
    // block of pixels. The other two grids have one point per image pixel.
    infoBox = ComputeDispatchSize(*box, kW / 4, kH / 4);
    infoConvert = ComputeDispatchSize(*convert, kW, kH);
  }

  bool run(float gain) {
    auto cb = queue->commandBuffer();
    // Textures are bound to slots 0, 1, 2 and so on in list order, so each list must follow its
    // kernel's argument order, inputs first. The gain goes to buffer index 1 and is bound for the
    // downscale alone.
    auto pass = [&](const std::shared_ptr<kovrel::ComputePipelineState>& p,
                    std::initializer_list<std::shared_ptr<kovrel::Texture>> textures,
                    const RegToolboxDispatchInfo& info, bool withGain) {
      auto e = cb->computeCommandEncoder();
      e->setComputePipelineState(p);
      uint32_t i = 0;
      for (auto& t : textures) e->setTexture(t, i++);
      if (withGain) e->setBytes(&gain, sizeof gain, 1);
      e->dispatchThreadgroups(info.threadgroupsPerGrid, info.threadsPerThreadgroup);
      e->endEncoding();
    };
    pass(downscale, {luma, half}, infoDown, true);
    // Reads the half image the previous pass wrote, so the downscale must be encoded first. The
    // conversion shares no texture with either.
    pass(box, {half, filtered}, infoBox, false);
    pass(convert, {samples, out1, out2, out3}, infoConvert, false);
    cb->commit();
    // Without the wait the timer would stop at submission, and the later comparison could read
    // filtered before it was finished.
    cb->waitUntilCompleted();
    return cb->status() == kovrel::CommandBufferStatus::Completed;
  }
};

void BM_FullHDPixelPass(benchmark::State& state) {
  const unsigned threads =
      state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(state.range(0));
  const Images& in = inputs();
  KovrelPass gpu(threads, in);
  SerialOutputs serial;
  CvPass opencv(in);
  const int cvThreadsBefore = cv::getNumThreads();
  cv::setNumThreads(int(threads));
  // At 1.5 any block mean above 170 saturates, so random input exercises the clamp as well as the
  // rounding.
  const float gain = 1.5f;
  using Clock = std::chrono::steady_clock;
  std::vector<double> tKovrel, tSerial, tCv;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ok = gpu.run(gain) && ok;
    const auto t1 = Clock::now();
    serialPass(in, serial, gain);
    benchmark::DoNotOptimize(serial.box.data());
    const auto t2 = Clock::now();
    opencv.run(gain);
    benchmark::DoNotOptimize(opencv.out1.data);
    const auto t3 = Clock::now();
    tKovrel.push_back(std::chrono::duration<double>(t1 - t0).count());
    tSerial.push_back(std::chrono::duration<double>(t2 - t1).count());
    tCv.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  // The OpenCV thread count is process-wide, so it is put back for whatever runs next.
  cv::setNumThreads(cvThreadsBefore);
  // ok also guards the comparison below, so the output of a failed run is not compared.
  if (!ok) state.SkipWithError("a kovrel pass failed");
  // The kovrel results must be the serial loops' results.
  for (uint32_t y = 0; y < kH / 2 && ok; ++y)
    if (!std::equal(serial.box.begin() + size_t(y) * (kW / 2), serial.box.begin() + size_t(y + 1) * (kW / 2),
                    gpu.filtered->row<uint8_t>(y)))
      state.SkipWithError("kovrel and serial box filter differ");
  // All three medians are in seconds, and ms is the serial one, not milliseconds. With mk = 0.002
  // and ms = 0.030, kovrel makes 500 passes per second and x_serial is 15.
  const double mk = median(tKovrel), ms = median(tSerial), mc = median(tCv);
  state.counters["threads"] = threads;
  state.counters["kovrel_passes_per_s"] = 1.0 / mk;
  state.counters["serial_passes_per_s"] = 1.0 / ms;
  state.counters["opencv_passes_per_s"] = 1.0 / mc;
  state.counters["x_serial"] = ms / mk;
  state.counters["x_opencv"] = mc / mk;
}

// Wall time is used because much of the work may run on other threads, which the main thread's CPU
// time would miss. The reported time covers all three variants together; the counters separate
// them.
BENCHMARK(BM_FullHDPixelPass)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("cores(0=all)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
