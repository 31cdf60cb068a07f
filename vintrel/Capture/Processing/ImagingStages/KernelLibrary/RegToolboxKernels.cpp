// Pixel kernels of the registration toolbox. Each call covers one
// threadgroup's rectangle of the grid and walks it row by row, so the inner
// loops are plain array loops the compiler vectorises. Every access is
// clipped to the bound textures: a grid larger than a texture writes nothing
// outside it.
#include <algorithm>
#include <cstdint>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxTypes.h"

using kovrel::PixelFormat;
using kovrel::TextureView;
using kovrel::ThreadgroupContext;

namespace vintrel_kernels {

namespace {

struct Span {
  uint32_t x0, x1, y0, y1;  // half-open; empty when x0 >= x1 or y0 >= y1
};

// The threadgroup's rectangle of threads, each thread covering sx x sy
// pixels, clipped to a w x h texture.
Span groupSpan(const ThreadgroupContext& ctx, uint32_t sx, uint32_t sy, uint32_t w, uint32_t h) {
  uint64_t x0 = uint64_t(ctx.originX()) * sx, y0 = uint64_t(ctx.originY()) * sy;
  uint64_t x1 = x0 + uint64_t(ctx.threadsPerThreadgroup.x) * sx;
  uint64_t y1 = y0 + uint64_t(ctx.threadsPerThreadgroup.y) * sy;
  return Span{uint32_t(std::min<uint64_t>(x0, w)), uint32_t(std::min<uint64_t>(x1, w)),
              uint32_t(std::min<uint64_t>(y0, h)), uint32_t(std::min<uint64_t>(y1, h))};
}

bool isFormat(const TextureView& t, PixelFormat f) { return t && t.format == f && t.width > 0 && t.height > 0; }

inline uint8_t saturateU8(float v) {
  // NaN and negatives give 0; written without std::min/max so NaN is defined.
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return uint8_t(v);
}

// One row of the converter. The outputs are distinct textures (restrict),
// and each loop has one stride pattern, so both vectorise; kept out of line
// because inlining drops the restrict qualifiers.
__attribute__((noinline)) void splitRow(const uint16_t* __restrict src, uint8_t* __restrict d1, uint16_t* __restrict d2,
                                        uint16_t* __restrict d3, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t s0 = src[3 * i];
    d1[i] = uint8_t(s0 >> 8);
    d2[i] = s0;
  }
  for (size_t i = 0; i < n; ++i) {
    d3[2 * i] = src[3 * i + 1];
    d3[2 * i + 1] = src[3 * i + 2];
  }
}

}  // namespace

// 2:1 downscale of an 8-bit luma: each destination pixel is the mean of its
// 2 x 2 source block (source reads clamped to the source edge), optionally
// mapped through a table first (constant 0), times the gain, rounded and
// saturated.
void kernelDownscaleImage2To1(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!isFormat(src, PixelFormat::R8Unorm) || !isFormat(dst, PixelFormat::R8Unorm))
    return ctx.fail("downscale needs R8Unorm textures 0 and 1");
  const bool mapping = ctx.constants && ctx.constants->boolValue(0);
  uint8_t table[256];
  if (mapping && !ctx.bytes(0, &table)) return ctx.fail("downscale mapping table missing");
  float gain = 1.0f;
  if (!ctx.bytes(1, &gain)) return ctx.fail("downscale gain missing");
  const float scale = 0.25f * gain;
  Span s = groupSpan(ctx, 1, 1, dst.width, dst.height);
  if (s.x0 >= s.x1) return;
  // Columns whose 2 x 2 block lies inside the source need no clamping.
  const uint32_t inner = std::max(s.x0, std::min(s.x1, src.width / 2));
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    const uint8_t* __restrict a = src.row<uint8_t>(std::min(2 * y, src.height - 1));
    const uint8_t* __restrict b = src.row<uint8_t>(std::min(2 * y + 1, src.height - 1));
    uint8_t* __restrict out = dst.row<uint8_t>(y);
    auto texel = [&](uint32_t sx, const uint8_t* r) {
      uint32_t v = r[sx < src.width ? sx : src.width - 1];
      return mapping ? uint32_t(table[v]) : v;
    };
    // size_t offsets from the span start: 32-bit index arithmetic may wrap,
    // which keeps the compiler from vectorising.
    const size_t n = inner - s.x0;
    const uint8_t* __restrict pa = a + 2 * size_t(s.x0);
    const uint8_t* __restrict pb = b + 2 * size_t(s.x0);
    uint8_t* __restrict po = out + s.x0;
    if (mapping) {
      for (size_t i = 0; i < n; ++i) {
        uint32_t sum = uint32_t(table[pa[2 * i]]) + table[pa[2 * i + 1]] + table[pb[2 * i]] + table[pb[2 * i + 1]];
        po[i] = saturateU8(float(sum) * scale + 0.5f);
      }
    } else if (gain == 1.0f) {
      for (size_t i = 0; i < n; ++i)
        po[i] = uint8_t((uint32_t(pa[2 * i]) + pa[2 * i + 1] + pb[2 * i] + pb[2 * i + 1] + 2) >> 2);
    } else {
      for (size_t i = 0; i < n; ++i) {
        uint32_t sum = uint32_t(pa[2 * i]) + pa[2 * i + 1] + pb[2 * i] + pb[2 * i + 1];
        po[i] = saturateU8(float(sum) * scale + 0.5f);
      }
    }
    // Right edge: the block reaches past the source (level 0 is padded).
    for (uint32_t x = inner; x < s.x1; ++x) {
      uint32_t sum = texel(2 * x, a) + texel(2 * x + 1, a) + texel(2 * x, b) + texel(2 * x + 1, b);
      out[x] = gain == 1.0f && !mapping ? uint8_t((sum + 2) >> 2) : saturateU8(float(sum) * scale + 0.5f);
    }
  }
}

// 3 x 3 box filter with replicated edges, rounded to nearest. The grid is
// half the image; each thread covers a 2 x 2 block of the destination.
void kernelSimple3x3BoxFilter(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!isFormat(src, PixelFormat::R8Unorm) || !isFormat(dst, PixelFormat::R8Unorm))
    return ctx.fail("box filter needs R8Unorm textures 0 and 1");
  const uint32_t w = std::min(src.width, dst.width), h = std::min(src.height, dst.height);
  Span s = groupSpan(ctx, 2, 2, w, h);
  if (s.x0 >= s.x1) return;
  uint16_t colSum[4096 + 2];
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    const uint8_t* up = src.row<uint8_t>(y > 0 ? y - 1 : 0);
    const uint8_t* mid = src.row<uint8_t>(y);
    const uint8_t* down = src.row<uint8_t>(y + 1 < h ? y + 1 : h - 1);
    uint8_t* out = dst.row<uint8_t>(y);
    for (uint32_t x0 = s.x0; x0 < s.x1; x0 += 4096) {
      const uint32_t x1 = std::min(s.x1, x0 + 4096);
      const uint32_t n = x1 - x0;
      // Vertical sums of columns x0 - 1 .. x1 (clamped), then horizontal.
      const uint32_t left = x0 > 0 ? x0 - 1 : 0;
      const uint32_t right = x1 < w ? x1 : w - 1;
      colSum[0] = uint16_t(up[left] + mid[left] + down[left]);
      colSum[n + 1] = uint16_t(up[right] + mid[right] + down[right]);
      const uint8_t* __restrict pu = up + x0;
      const uint8_t* __restrict pm = mid + x0;
      const uint8_t* __restrict pd = down + x0;
      uint8_t* __restrict po = out + x0;
      uint16_t* __restrict cs = colSum;
      for (size_t i = 0; i < n; ++i) cs[i + 1] = uint16_t(pu[i] + pm[i] + pd[i]);
      for (size_t i = 0; i < n; ++i) {
        uint32_t sum = uint32_t(cs[i]) + cs[i + 1] + cs[i + 2] + 4;
        // (sum * 7282) >> 16 equals sum / 9 for every sum up to 9 * 255 + 4.
        po[i] = uint8_t((sum * 7282u) >> 16);
      }
    }
  }
}

// Splits a three-sample 16-bit image: output 1 is the first sample's high
// byte (R8Unorm), output 2 the first sample at full precision, output 3 the
// second and third samples as a pair.
void kernelSpecialImageConverterA(const ThreadgroupContext& ctx) {
  const TextureView& in = ctx.texture(0);
  const TextureView& o1 = ctx.texture(1);
  const TextureView& o2 = ctx.texture(2);
  const TextureView& o3 = ctx.texture(3);
  if (!isFormat(in, PixelFormat::R16Uint) || !isFormat(o1, PixelFormat::R8Unorm) ||
      !isFormat(o2, PixelFormat::R16Uint) || !isFormat(o3, PixelFormat::R16Uint))
    return ctx.fail("converter needs R16Uint input and R8Unorm, R16Uint, R16Uint outputs");
  const uint32_t w = std::min({in.width / 3, o1.width, o2.width, o3.width / 2});
  const uint32_t h = std::min({in.height, o1.height, o2.height, o3.height});
  Span s = groupSpan(ctx, 1, 1, w, h);
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    const size_t x0 = s.x0, n = s.x1 > s.x0 ? s.x1 - s.x0 : 0;
    splitRow(in.row<uint16_t>(y) + 3 * x0, o1.row<uint8_t>(y) + x0, o2.row<uint16_t>(y) + x0,
             o3.row<uint16_t>(y) + 2 * x0, n);
  }
}

}  // namespace vintrel_kernels
