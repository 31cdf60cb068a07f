// Kernels of the half-size downscaler and converter (see DownscalerKernels.h
// for the sampling rule). Each call covers one threadgroup's rectangle of the
// output; it works out the taps of its columns once, then walks its rows: the
// taps of the row's input rows are summed over the columns the rectangle
// needs (a plain array loop), and each output pixel combines its columns.
#include "KernelLibrary/DownscalerKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using kovrel::PixelFormat;
using kovrel::TextureView;
using kovrel::ThreadgroupContext;

namespace vintrel_kernels {

namespace {

struct Span {
  uint32_t x0, x1, y0, y1;  // half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Span groupSpan(const ThreadgroupContext& ctx, uint32_t w, uint32_t h) {
  uint64_t x0 = ctx.originX(), y0 = ctx.originY();
  uint64_t x1 = x0 + ctx.threadsPerThreadgroup.x, y1 = y0 + ctx.threadsPerThreadgroup.y;
  return Span{uint32_t(std::min<uint64_t>(x0, w)), uint32_t(std::min<uint64_t>(x1, w)),
              uint32_t(std::min<uint64_t>(y0, h)), uint32_t(std::min<uint64_t>(y1, h))};
}

bool isFormat(const TextureView& t, PixelFormat f) { return t && t.format == f && t.width > 0 && t.height > 0; }

inline uint8_t toU8(float v) {
  // Rounded to nearest; NaN and negatives give 0.
  v += 0.5f;
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return uint8_t(v);
}

// Output coordinate -> input position offset + scale * x.
struct Mapping {
  float offset, scale;
};

bool usable(const Mapping& m) { return std::isfinite(m.offset) && std::isfinite(m.scale) && m.scale > 0.0f; }

// The taps of a run of output coordinates along one axis of a plane of n
// pixels: for coordinate k of the run, index[start[k] .. start[k + 1]) with
// their weights (summing to 1). lo and hi bound the indices used.
struct AxisTaps {
  std::vector<uint32_t> start, index;
  std::vector<float> weight;
  uint32_t lo = 0, hi = 0;
  bool single = true;  // one tap of weight 1 per coordinate

  void build(const Mapping& m, uint32_t from, uint32_t to, uint32_t n) {
    start.clear();
    index.clear();
    weight.clear();
    start.reserve(to - from + 1);
    lo = n - 1;
    hi = 0;
    single = true;
    const int64_t last = int64_t(n) - 1;
    // Whole-pixel copies and the half-size tent need no coverage arithmetic
    // (they give the same taps; these run for every threadgroup).
    const bool copy = m.scale == 1.0f && m.offset == std::floor(m.offset);
    const bool tent = m.scale == 2.0f && m.offset == 0.0f;
    const double footprint = m.scale > 1.0f ? double(m.scale) : 1.0;
    for (uint32_t x = from; x < to; ++x) {
      start.push_back(uint32_t(index.size()));
      const size_t first = index.size();
      if (copy) {
        add(first, int64_t(x) + int64_t(m.offset), last, 1.0f);
      } else if (tent) {
        add(first, 2 * int64_t(x) - 1, last, 0.25f);
        add(first, 2 * int64_t(x), last, 0.5f);
        add(first, 2 * int64_t(x) + 1, last, 0.25f);
      } else {
        const double c = double(m.offset + m.scale * float(x));  // the mapping is float32
        const double left = c - 0.5 * footprint, right = c + 0.5 * footprint;
        const int64_t i0 = int64_t(std::floor(left + 0.5)), i1 = int64_t(std::ceil(right - 0.5));
        for (int64_t i = i0; i <= i1; ++i) {
          const double cover = std::min(right, double(i) + 0.5) - std::max(left, double(i) - 0.5);
          if (cover > 0.0) add(first, i, last, float(cover / footprint));
        }
      }
      if (index.size() - first != 1 || weight.back() != 1.0f) single = false;
    }
    start.push_back(uint32_t(index.size()));
  }

 private:
  // Taps clamped onto the same edge pixel are one tap.
  void add(size_t first, int64_t i, int64_t last, float w) {
    const uint32_t clamped = uint32_t(std::clamp<int64_t>(i, 0, last));
    if (index.size() > first && index.back() == clamped) {
      weight.back() += w;
      return;
    }
    index.push_back(clamped);
    weight.push_back(w);
    lo = std::min(lo, clamped);
    hi = std::max(hi, clamped);
  }
};

// Samples rows of a plane of C 8-bit channels per texel.
template <int C>
class PlaneSampler {
 public:
  PlaneSampler(const TextureView& plane, Mapping mx, Mapping my, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
      : plane_(plane), x0_(x0), y0_(y0) {
    cols_.build(mx, x0, x1, plane.width);
    rows_.build(my, y0, y1, plane.height);
    acc_.resize(size_t(cols_.hi - cols_.lo + 1) * C);
    // The half-size case: interior columns take 2x - 1, 2x, 2x + 1 with
    // weights 1/4, 1/2, 1/4 (the same sums as the general taps, in a loop
    // the compiler vectorises).
    if (C == 1 && mx.offset == 0.0f && mx.scale == 2.0f) {
      tentFrom_ = std::max<uint32_t>(x0, 1);
      tentTo_ = std::min<uint32_t>(x1, plane.width / 2);  // 2x + 1 <= width - 1
      if (tentFrom_ >= tentTo_) tentFrom_ = tentTo_ = 0;
    }
  }

  // Output row y of the span (y0 <= y < y1), C bytes per pixel, into out.
  void row(uint32_t y, uint8_t* __restrict out) {
    const size_t n = size_t(cols_.hi - cols_.lo + 1) * C;
    float* __restrict acc = acc_.data();
    const uint32_t first = rows_.start[y - y0_], last = rows_.start[y - y0_ + 1];
    if (cols_.single && last == first + 1 && rows_.weight[first] == 1.0f) {
      // Whole pixels: a plain copy.
      const uint8_t* __restrict src = plane_.row<uint8_t>(rows_.index[first]);
      const uint32_t* idx = cols_.index.data();
      const size_t count = cols_.start.size() - 1;
      for (size_t k = 0; k < count; ++k)
        for (int ch = 0; ch < C; ++ch) out[k * C + ch] = src[size_t(idx[k]) * C + ch];
      return;
    }
    for (uint32_t t = first; t < last; ++t) {
      const uint8_t* __restrict src = plane_.row<uint8_t>(rows_.index[t]) + size_t(cols_.lo) * C;
      const float w = rows_.weight[t];
      if (t == first) {
        for (size_t i = 0; i < n; ++i) acc[i] = w * float(src[i]);
      } else {
        for (size_t i = 0; i < n; ++i) acc[i] += w * float(src[i]);
      }
    }
    const size_t count = cols_.start.size() - 1;
    const uint32_t* idx = cols_.index.data();
    if (cols_.single) {
      for (size_t k = 0; k < count; ++k)
        for (int ch = 0; ch < C; ++ch) out[k * C + ch] = toU8(acc[size_t(idx[k] - cols_.lo) * C + ch]);
      return;
    }
    const float* wt = cols_.weight.data();
    auto general = [&](size_t k) {
      float sum[C] = {};
      for (uint32_t t = cols_.start[k]; t < cols_.start[k + 1]; ++t)
        for (int ch = 0; ch < C; ++ch) sum[ch] += wt[t] * acc[size_t(idx[t] - cols_.lo) * C + ch];
      for (int ch = 0; ch < C; ++ch) out[k * C + ch] = toU8(sum[ch]);
    };
    if (tentFrom_ < tentTo_) {
      const size_t a = tentFrom_ - x0_, b = tentTo_ - x0_;
      for (size_t k = 0; k < a; ++k) general(k);
      const float* __restrict p = acc + (2 * size_t(tentFrom_) - 1 - cols_.lo);
      uint8_t* __restrict o = out + a;
      for (size_t i = 0; i < b - a; ++i) o[i] = toU8(0.25f * p[2 * i] + 0.5f * p[2 * i + 1] + 0.25f * p[2 * i + 2]);
      for (size_t k = b; k < count; ++k) general(k);
      return;
    }
    for (size_t k = 0; k < count; ++k) general(k);
  }

 private:
  const TextureView& plane_;
  uint32_t x0_, y0_;
  uint32_t tentFrom_ = 0, tentTo_ = 0;  // output columns of the half-size loop
  AxisTaps cols_, rows_;
  std::vector<float> acc_;
};

// Full-range 4:2:0 to blue-green-red-alpha, times the gain.
__attribute__((noinline)) void convertRow(const uint8_t* __restrict y, const uint8_t* __restrict cbcr, float gain,
                                          uint8_t* __restrict bgra, size_t n) {
  // One 32-bit store per pixel (bytes B, G, R, A in memory order) keeps the loop vectorised.
  static_assert(std::endian::native == std::endian::little);
  for (size_t i = 0; i < n; ++i) {
    const float l = float(y[i]);
    const float cb = float(cbcr[2 * i]) - 128.0f, cr = float(cbcr[2 * i + 1]) - 128.0f;
    const uint32_t b = toU8(gain * (l + 1.772f * cb));
    const uint32_t g = toU8(gain * (l - 0.344136f * cb - 0.714136f * cr));
    const uint32_t r = toU8(gain * (l + 1.402f * cr));
    const uint32_t v = b | (g << 8) | (r << 16) | 0xff000000u;
    std::memcpy(bgra + 4 * i, &v, 4);
  }
}

// The colour output (and its luma) of one threadgroup: luma mapped by mx, my
// and chroma at half those positions.
void convertSpan(const ThreadgroupContext& ctx, const TextureView& luma, const TextureView& chroma, Mapping mx,
                 Mapping my, const TextureView& out, const TextureView& lumaOut, float gain) {
  const Span s = groupSpan(ctx, out.width, out.height);
  if (s.empty()) return;
  const Mapping cx{0.5f * mx.offset, 0.5f * mx.scale}, cy{0.5f * my.offset, 0.5f * my.scale};
  PlaneSampler<1> ySampler(luma, mx, my, s.x0, s.x1, s.y0, s.y1);
  PlaneSampler<2> cSampler(chroma, cx, cy, s.x0, s.x1, s.y0, s.y1);
  const size_t n = s.x1 - s.x0;
  std::vector<uint8_t> yRow(n), cRow(2 * n);
  const bool withLuma = bool(lumaOut);
  const size_t lumaN = withLuma && s.x0 < lumaOut.width ? std::min<size_t>(n, lumaOut.width - s.x0) : 0;
  const bool unitGain = gain == 1.0f;
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    ySampler.row(y, yRow.data());
    cSampler.row(y, cRow.data());
    convertRow(yRow.data(), cRow.data(), gain, out.row<uint8_t>(y) + size_t(s.x0) * 4, n);
    if (lumaN && y < lumaOut.height) {
      uint8_t* dst = lumaOut.row<uint8_t>(y) + s.x0;
      if (unitGain)
        std::copy_n(yRow.data(), lumaN, dst);
      else
        for (size_t i = 0; i < lumaN; ++i) dst[i] = toU8(gain * float(yRow[i]));
    }
  }
}

void lumaSpan(const ThreadgroupContext& ctx, const TextureView& in, Mapping mx, Mapping my, const TextureView& out) {
  const Span s = groupSpan(ctx, out.width, out.height);
  if (s.empty()) return;
  PlaneSampler<1> sampler(in, mx, my, s.x0, s.x1, s.y0, s.y1);
  for (uint32_t y = s.y0; y < s.y1; ++y) sampler.row(y, out.row<uint8_t>(y) + s.x0);
}

bool colourInputs(const ThreadgroupContext& ctx) {
  const TextureView& lumaOut = ctx.texture(3);
  return isFormat(ctx.texture(0), PixelFormat::R8Unorm) && isFormat(ctx.texture(1), PixelFormat::RG8Unorm) &&
         isFormat(ctx.texture(2), PixelFormat::BGRA8Unorm) && (!lumaOut || isFormat(lumaOut, PixelFormat::R8Unorm));
}

}  // namespace

void kernelDownscalerConverterYUVA(const ThreadgroupContext& ctx) {
  if (!colourInputs(ctx)) return ctx.fail("colour downscale needs R8 luma, RG8 chroma, BGRA8 output, R8 luma output");
  float gain = 1.0f;
  if (!ctx.bytes(0, &gain)) return ctx.fail("colour downscale gain missing");
  const TextureView& luma = ctx.texture(0);
  const TextureView& out = ctx.texture(2);
  const Mapping mx{0.0f, float(luma.width) / float(out.width)}, my{0.0f, float(luma.height) / float(out.height)};
  convertSpan(ctx, luma, ctx.texture(1), mx, my, out, ctx.texture(3), gain);
}

void kernelDownscalerConverterY(const ThreadgroupContext& ctx) {
  const TextureView& in = ctx.texture(0);
  const TextureView& out = ctx.texture(1);
  if (!isFormat(in, PixelFormat::R8Unorm) || !isFormat(out, PixelFormat::R8Unorm))
    return ctx.fail("luma downscale needs R8Unorm textures 0 and 1");
  lumaSpan(ctx, in, Mapping{0.0f, float(in.width) / float(out.width)},
           Mapping{0.0f, float(in.height) / float(out.height)}, out);
}

void kernelDownscaleConvertAndCenterCrop(const ThreadgroupContext& ctx) {
  if (!colourInputs(ctx)) return ctx.fail("centre crop needs R8 luma, RG8 chroma, BGRA8 output, R8 luma output");
  const TextureView& luma = ctx.texture(0);
  const TextureView& out = ctx.texture(2);
  // A whole-pixel offset: W/4 for a half-size output of an even width.
  const float ox = float((int64_t(luma.width) - int64_t(out.width)) / 2);
  const float oy = float((int64_t(luma.height) - int64_t(out.height)) / 2);
  convertSpan(ctx, luma, ctx.texture(1), Mapping{ox, 1.0f}, Mapping{oy, 1.0f}, out, ctx.texture(3), 1.0f);
}

void kernelDownscaleAndCrop(const ThreadgroupContext& ctx) {
  const TextureView& in = ctx.texture(0);
  const TextureView& out = ctx.texture(1);
  if (!isFormat(in, PixelFormat::R8Unorm) || !isFormat(out, PixelFormat::R8Unorm))
    return ctx.fail("magnified crop needs R8Unorm textures 0 and 1");
  DownscaleAndCropParams p;
  if (!ctx.bytes(0, &p)) return ctx.fail("magnified crop parameters missing");
  const Mapping mx{p.offsetX, p.scaleX}, my{p.offsetY, p.scaleY};
  if (!usable(mx) || !usable(my)) return ctx.fail("magnified crop parameters not usable");
  lumaSpan(ctx, in, mx, my, out);
}

}  // namespace vintrel_kernels
