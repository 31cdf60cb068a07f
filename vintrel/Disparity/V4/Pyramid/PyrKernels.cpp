// Kernels of the colour pyramid, part of the plug-in's kernel library.
//
// Every kernel reads texture 0 and writes texture 1, both four bytes per
// pixel; the channels are treated alike, so a BGRA source gives a BGRA
// scale. The host dispatches a grid over the destination that may hold
// excess threads: each call covers its threadgroup's rectangle clipped to
// the destination, and every source read is clamped to the source (the
// destination sizes are rounded up to even, so a 2:1 block or a filter tap
// can reach past the last source column or row).
//
// The resampling factors are align-corners factors, passed as their
// reciprocal g: destination pixel x sits at source position x * g.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kovrel/KovrelKernel.h"

using kovrel::PixelFormat;
using kovrel::TextureView;
using kovrel::ThreadgroupContext;

namespace {

struct Span {
  uint32_t x0, x1, y0, y1;  // half-open, clipped to the destination
};

Span groupSpan(const ThreadgroupContext& ctx, uint32_t w, uint32_t h) {
  const uint64_t x0 = ctx.originX(), y0 = ctx.originY();
  const uint64_t x1 = x0 + ctx.threadsPerThreadgroup.x, y1 = y0 + ctx.threadsPerThreadgroup.y;
  return Span{uint32_t(std::min<uint64_t>(x0, w)), uint32_t(std::min<uint64_t>(x1, w)),
              uint32_t(std::min<uint64_t>(y0, h)), uint32_t(std::min<uint64_t>(y1, h))};
}

bool fourBytes(const TextureView& t) {
  return t && t.width > 0 && t.height > 0 && kovrel::bytesPerPixel(t.format) == 4;
}

// A usable reciprocal factor: positive and finite, else 1.
float usableG(float g) { return g > 0.0f && std::isfinite(g) ? g : 1.0f; }

// Rounded to nearest and saturated; NaN gives 0.
inline uint8_t roundToU8(float v) {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return uint8_t(v + 0.5f);
}

// Bilinear position: left index, right index (clamped) and weight of the right.
struct Lerp {
  uint32_t i0, i1;
  float f;
};

inline Lerp lerpAt(uint32_t x, float g, uint32_t len) {
  float u = float(x) * g;
  const float last = float(len - 1);
  u = u > 0.0f ? (u < last ? u : last) : 0.0f;
  const uint32_t i0 = uint32_t(u);
  return Lerp{i0, std::min(i0 + 1, len - 1), u - float(i0)};
}

// ---- the exact 2:1 pass ----

// One row of 2:1 means of 2 x 2 blocks whose columns lie inside the source.
__attribute__((noinline)) void halveRow(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                        uint8_t* __restrict out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i)
    for (size_t c = 0; c < 4; ++c)
      out[4 * i + c] = uint8_t((uint32_t(a[8 * i + c]) + a[8 * i + 4 + c] + b[8 * i + c] + b[8 * i + 4 + c] + 2) >> 2);
}

}  // namespace

namespace vintrel_pyr_kernels {

// Each destination word is the per-byte rounded mean of its 2 x 2 source
// block, reads clamped to the source's last column and row.
void pyr_downscale_2x_equal_kernel(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!fourBytes(src) || !fourBytes(dst)) return ctx.fail("2:1 pass needs four-byte textures 0 and 1");
  const Span s = groupSpan(ctx, dst.width, dst.height);
  if (s.x0 >= s.x1) return;
  const uint32_t inner = std::max(s.x0, std::min(s.x1, src.width / 2));
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    const uint8_t* a = src.row<uint8_t>(std::min(2 * y, src.height - 1));
    const uint8_t* b = src.row<uint8_t>(std::min(2 * y + 1, src.height - 1));
    uint8_t* out = dst.row<uint8_t>(y);
    halveRow(a + 8 * size_t(s.x0), b + 8 * size_t(s.x0), out + 4 * size_t(s.x0), inner - s.x0);
    for (uint32_t x = inner; x < s.x1; ++x) {
      const size_t l = 4 * size_t(std::min(2 * x, src.width - 1));
      const size_t r = 4 * size_t(std::min(2 * x + 1, src.width - 1));
      for (size_t c = 0; c < 4; ++c)
        out[4 * size_t(x) + c] = uint8_t((uint32_t(a[l + c]) + a[r + c] + b[l + c] + b[r + c] + 2) >> 2);
    }
  }
}

// Bilinear resampling with align-corners factors, for ratios below 2.
void pyr_downscale_2x_below_kernel(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!fourBytes(src) || !fourBytes(dst)) return ctx.fail("below-2x pass needs four-byte textures 0 and 1");
  float g[2];
  if (!ctx.bytes(0, &g)) return ctx.fail("below-2x pass factor missing");
  const float gx = usableG(g[0]), gy = usableG(g[1]);
  const Span s = groupSpan(ctx, dst.width, dst.height);
  if (s.x0 >= s.x1) return;
  constexpr uint32_t kChunk = 256;
  Lerp cols[kChunk];
  for (uint32_t c0 = s.x0; c0 < s.x1; c0 += kChunk) {
    const uint32_t c1 = std::min(s.x1, c0 + kChunk);
    for (uint32_t x = c0; x < c1; ++x) cols[x - c0] = lerpAt(x, gx, src.width);
    for (uint32_t y = s.y0; y < s.y1; ++y) {
      const Lerp ry = lerpAt(y, gy, src.height);
      const uint8_t* top = src.row<uint8_t>(ry.i0);
      const uint8_t* bottom = src.row<uint8_t>(ry.i1);
      uint8_t* out = dst.row<uint8_t>(y);
      for (uint32_t x = c0; x < c1; ++x) {
        const Lerp& cx = cols[x - c0];
        const size_t l = 4 * size_t(cx.i0), r = 4 * size_t(cx.i1);
        for (size_t c = 0; c < 4; ++c) {
          const float t = float(top[l + c]) + (float(top[r + c]) - float(top[l + c])) * cx.f;
          const float b = float(bottom[l + c]) + (float(bottom[r + c]) - float(bottom[l + c])) * cx.f;
          out[4 * size_t(x) + c] = roundToU8(t + (b - t) * ry.f);
        }
      }
    }
  }
}

}  // namespace vintrel_pyr_kernels

namespace {

// ---- the reduction pass ----

// Filter taps of one destination position along one axis, normalised, with
// indices clamped to the source (edges replicated). Class 0 (g <= 1) is
// bilinear; class 1 (1 < g <= 3) a tent as wide as the step; class 2 (g > 3)
// the box the destination pixel covers. Wider steps than kMaxSpan are
// filtered over kMaxSpan source pixels.
constexpr int kMaxSpan = 256;
constexpr int kMaxTaps = kMaxSpan + 4;

struct Taps {
  int n = 0;
  uint32_t index[kMaxTaps];
  float weight[kMaxTaps];
};

void tapsAt(uint32_t x, float g, uint32_t cls, uint32_t len, Taps& t) {
  t.n = 0;
  const float u = std::min(float(x) * g, float(len - 1));
  auto add = [&](int64_t i, float w) {
    if (w <= 0.0f || t.n >= kMaxTaps) return;
    t.index[t.n] = uint32_t(std::clamp<int64_t>(i, 0, int64_t(len) - 1));
    t.weight[t.n++] = w;
  };
  const float span = std::min(g, float(kMaxSpan));
  if (cls == 0) {
    const float fl = std::floor(u);
    add(int64_t(fl), 1.0f - (u - fl));
    add(int64_t(fl) + 1, u - fl);
  } else if (cls == 1) {
    for (int64_t i = int64_t(std::ceil(u - span)); i <= int64_t(std::floor(u + span)); ++i)
      add(i, 1.0f - std::fabs(float(i) - u) / span);
  } else {
    const float lo = u - 0.5f * span, hi = u + 0.5f * span;
    for (int64_t i = int64_t(std::floor(lo + 0.5f)); i <= int64_t(std::floor(hi + 0.5f)); ++i)
      add(i, std::min(hi, float(i) + 0.5f) - std::max(lo, float(i) - 0.5f));
  }
  float sum = 0.0f;
  for (int i = 0; i < t.n; ++i) sum += t.weight[i];
  if (t.n == 0 || !(sum > 0.0f)) {
    t.n = 1;
    t.index[0] = uint32_t(std::min<float>(u, float(len - 1)));
    t.weight[0] = 1.0f;
    return;
  }
  for (int i = 0; i < t.n; ++i) t.weight[i] /= sum;
}

}  // namespace

namespace vintrel_pyr_kernels {

// Separable reduction; function constants 0 and 1 pick the filter class of
// the x and the y axis.
void rpdDownscaleImage1(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!fourBytes(src) || !fourBytes(dst)) return ctx.fail("reduction pass needs four-byte textures 0 and 1");
  float g[2];
  if (!ctx.bytes(0, &g)) return ctx.fail("reduction pass factor missing");
  const uint32_t cx = ctx.constants ? std::min(ctx.constants->uintValue(0), 2u) : 0;
  const uint32_t cy = ctx.constants ? std::min(ctx.constants->uintValue(1), 2u) : 0;
  const float gx = usableG(g[0]), gy = usableG(g[1]);
  const Span s = groupSpan(ctx, dst.width, dst.height);
  if (s.x0 >= s.x1) return;
  Taps tx, ty;
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    tapsAt(y, gy, cy, src.height, ty);
    uint8_t* out = dst.row<uint8_t>(y);
    for (uint32_t x = s.x0; x < s.x1; ++x) {
      tapsAt(x, gx, cx, src.width, tx);
      float acc[4] = {0, 0, 0, 0};
      for (int j = 0; j < ty.n; ++j) {
        const uint8_t* row = src.row<uint8_t>(ty.index[j]);
        float h[4] = {0, 0, 0, 0};
        for (int i = 0; i < tx.n; ++i) {
          const uint8_t* p = row + 4 * size_t(tx.index[i]);
          for (int c = 0; c < 4; ++c) h[c] += tx.weight[i] * float(p[c]);
        }
        for (int c = 0; c < 4; ++c) acc[c] += ty.weight[j] * h[c];
      }
      for (int c = 0; c < 4; ++c) out[4 * size_t(x) + c] = roundToU8(acc[c]);
    }
  }
}

}  // namespace vintrel_pyr_kernels

void pyrRegisterKernels(kovrel::KernelRegistrar* r) {
  using namespace vintrel_pyr_kernels;
  // Each thread stands alone: neighbouring groups may run merged.
  const kovrel::KernelOptions pixel{32, 1024, true};
  r->add("rpdDownscaleImage1", rpdDownscaleImage1, pixel);
  r->add("pyr_downscale_2x_below_kernel", pyr_downscale_2x_below_kernel, pixel);
  r->add("pyr_downscale_2x_equal_kernel", pyr_downscale_2x_equal_kernel, pixel);
}
