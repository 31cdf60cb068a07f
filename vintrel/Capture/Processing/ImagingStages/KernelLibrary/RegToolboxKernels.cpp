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
  uint8_t r0[2 * 4096 + 2], r1[2 * 4096 + 2];
  for (uint32_t y = s.y0; y < s.y1; ++y) {
    const uint8_t* a = src.row<uint8_t>(std::min(2 * y, src.height - 1));
    const uint8_t* b = src.row<uint8_t>(std::min(2 * y + 1, src.height - 1));
    uint8_t* out = dst.row<uint8_t>(y);
    for (uint32_t x0 = s.x0; x0 < s.x1; x0 += 4096) {
      const uint32_t x1 = std::min(s.x1, x0 + 4096);
      const uint32_t n = x1 - x0;
      // Gather the two source rows of this chunk (mapped, edge clamped).
      for (uint32_t i = 0; i < 2 * n; ++i) {
        uint32_t sx = 2 * x0 + i;
        if (sx >= src.width) sx = src.width - 1;
        r0[i] = a[sx];
        r1[i] = b[sx];
      }
      if (mapping)
        for (uint32_t i = 0; i < 2 * n; ++i) {
          r0[i] = table[r0[i]];
          r1[i] = table[r1[i]];
        }
      if (gain == 1.0f) {
        for (uint32_t i = 0; i < n; ++i)
          out[x0 + i] = uint8_t((uint32_t(r0[2 * i]) + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          float sum = float(uint32_t(r0[2 * i]) + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]);
          out[x0 + i] = saturateU8(sum * scale + 0.5f);
        }
      }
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
      for (uint32_t i = 0; i < n; ++i) colSum[i + 1] = uint16_t(up[x0 + i] + mid[x0 + i] + down[x0 + i]);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t sum = uint32_t(colSum[i]) + colSum[i + 1] + colSum[i + 2] + 4;
        // (sum * 7282) >> 16 equals sum / 9 for every sum up to 9 * 255 + 4.
        out[x0 + i] = uint8_t((sum * 7282u) >> 16);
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
    const uint16_t* src = in.row<uint16_t>(y);
    uint8_t* d1 = o1.row<uint8_t>(y);
    uint16_t* d2 = o2.row<uint16_t>(y);
    uint16_t* d3 = o3.row<uint16_t>(y);
    for (uint32_t x = s.x0; x < s.x1; ++x) {
      const uint16_t s0 = src[3 * x], s1 = src[3 * x + 1], s2 = src[3 * x + 2];
      d1[x] = uint8_t(s0 >> 8);
      d2[x] = s0;
      d3[2 * x] = s1;
      d3[2 * x + 1] = s2;
    }
  }
}

}  // namespace vintrel_kernels
