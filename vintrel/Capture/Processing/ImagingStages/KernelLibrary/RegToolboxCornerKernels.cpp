// Corner detection on the reference image: a minimum-eigenvalue corner
// response of the box-filtered level 0, the strongest response of each 4 x 4
// block, and the strongest block of each grid cell.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "KernelLibrary/RegToolboxKernelSupport.h"
#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxTypes.h"

using kovrel::PixelFormat;
using kovrel::TextureView;
using kovrel::ThreadgroupContext;

namespace vintrel_kernels {

namespace {

// Response tiles: rows and columns of output per tile, and the gradient
// window (5 x 5) with its reach beyond the tile.
constexpr uint32_t kTileW = 64, kTileH = 32;
constexpr uint32_t kWin = 5, kReach = kWin / 2;
// Central differences reach one pixel further than the window.
constexpr uint32_t kBorder = kReach + 1;

// The structure tensor of central differences summed over the 5 x 5 window
// and its smaller eigenvalue. Gradients are full differences I(x+1) - I(x-1),
// so the eigenvalue of the window's mean tensor of half differences is the
// raw one / (4 * 25); the response is twice that, at most 32512.
inline int16_t responseFromTensor(float sxx, float syy, float sxy) {
  const float tr = sxx + syy;
  const float d = sxx - syy;
  const float disc = std::sqrt(d * d + 4.0f * sxy * sxy);
  const float lambdaMin = 0.5f * (tr - disc);
  float r = lambdaMin * (2.0f / (4.0f * kWin * kWin)) + 0.5f;
  r = r > 0.0f ? r : 0.0f;
  r = r < 32767.0f ? r : 32767.0f;
  return int16_t(r);
}

// Response of the window part [ax0, ax1) x [ay0, ay1) of one tile.
void responseTile(const TextureView& src, const TextureView& dst, uint32_t ax0, uint32_t ax1, uint32_t ay0,
                  uint32_t ay1) {
  constexpr uint32_t PW = kTileW + 2 * kReach, PH = kTileH + 2 * kReach;
  int32_t pxx[PH][PW], pyy[PH][PW], pxy[PH][PW];
  int32_t hxx[PH][kTileW], hyy[PH][kTileW], hxy[PH][kTileW];
  const uint32_t aw = ax1 - ax0, ah = ay1 - ay0;
  const size_t pw = aw + 2 * kReach;
  // Gradient products of rows ay0 - 2 .. ay1 + 1 and columns ax0 - 2 .. ax1 + 1.
  for (uint32_t r = 0; r < ah + 2 * kReach; ++r) {
    const uint32_t y = ay0 + r - kReach;
    const uint8_t* __restrict up = src.row<uint8_t>(y - 1) + (ax0 - kReach);
    const uint8_t* __restrict left = src.row<uint8_t>(y) + (ax0 - kReach - 1);
    const uint8_t* __restrict right = src.row<uint8_t>(y) + (ax0 - kReach + 1);
    const uint8_t* __restrict down = src.row<uint8_t>(y + 1) + (ax0 - kReach);
    int32_t* __restrict oxx = pxx[r];
    int32_t* __restrict oyy = pyy[r];
    int32_t* __restrict oxy = pxy[r];
    for (size_t i = 0; i < pw; ++i) {
      const int32_t gx = int32_t(right[i]) - int32_t(left[i]);
      const int32_t gy = int32_t(down[i]) - int32_t(up[i]);
      oxx[i] = gx * gx;
      oyy[i] = gy * gy;
      oxy[i] = gx * gy;
    }
    // Horizontal window sums.
    int32_t* __restrict sxx = hxx[r];
    int32_t* __restrict syy = hyy[r];
    int32_t* __restrict sxy = hxy[r];
    for (size_t i = 0; i < aw; ++i) {
      sxx[i] = oxx[i] + oxx[i + 1] + oxx[i + 2] + oxx[i + 3] + oxx[i + 4];
      syy[i] = oyy[i] + oyy[i + 1] + oyy[i + 2] + oyy[i + 3] + oyy[i + 4];
      sxy[i] = oxy[i] + oxy[i + 1] + oxy[i + 2] + oxy[i + 3] + oxy[i + 4];
    }
  }
  for (uint32_t r = 0; r < ah; ++r) {
    int16_t* __restrict out = dst.row<int16_t>(ay0 + r) + ax0;
    for (size_t i = 0; i < aw; ++i) {
      const float sxx = float(hxx[r][i] + hxx[r + 1][i] + hxx[r + 2][i] + hxx[r + 3][i] + hxx[r + 4][i]);
      const float syy = float(hyy[r][i] + hyy[r + 1][i] + hyy[r + 2][i] + hyy[r + 3][i] + hyy[r + 4][i]);
      const float sxy = float(hxy[r][i] + hxy[r + 1][i] + hxy[r + 2][i] + hxy[r + 3][i] + hxy[r + 4][i]);
      out[i] = responseFromTensor(sxx, syy, sxy);
    }
  }
}

}  // namespace

// One thread per 2 x 2 block of the response. Inside the detection window
// (buffer 0, clipped so the gradients never read past the image) the
// minimum-eigenvalue corner measure; 0 everywhere else.
void kernelCornerResponse(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!hasFormat(src, PixelFormat::R8Unorm) || !hasFormat(dst, PixelFormat::R16Sint))
    return ctx.fail("corner response needs an R8Unorm source and an R16Sint destination");
  RegToolboxWindow win;
  if (!ctx.bytes(0, &win)) return ctx.fail("corner response window missing");
  const uint32_t w = std::min(src.width, dst.width), h = std::min(src.height, dst.height);
  const KernelRect g = threadgroupRect(ctx, 2, 2, w, h);
  if (g.empty()) return;
  auto clip = [](int32_t v, uint32_t lo, uint32_t hi) {
    return uint32_t(std::clamp<int64_t>(v, lo, std::max(lo, hi)));
  };
  const uint32_t wx0 = clip(win.left, kBorder, w > kBorder ? w - kBorder : 0);
  const uint32_t wx1 = clip(win.right, wx0, w > kBorder ? w - kBorder : 0);
  const uint32_t wy0 = clip(win.top, kBorder, h > kBorder ? h - kBorder : 0);
  const uint32_t wy1 = clip(win.bottom, wy0, h > kBorder ? h - kBorder : 0);
  for (uint32_t y = g.y0; y < g.y1; ++y) std::fill(dst.row<int16_t>(y) + g.x0, dst.row<int16_t>(y) + g.x1, int16_t(0));
  const uint32_t ax0 = std::max(g.x0, wx0), ax1 = std::min(g.x1, wx1);
  const uint32_t ay0 = std::max(g.y0, wy0), ay1 = std::min(g.y1, wy1);
  for (uint32_t ty = ay0; ty < ay1; ty += kTileH)
    for (uint32_t tx = ax0; tx < ax1; tx += kTileW)
      responseTile(src, dst, tx, std::min(ax1, tx + kTileW), ty, std::min(ay1, ty + kTileH));
}

// One thread per 4 x 4 block of the response: the block's strongest response
// inside the window (buffer 0), as (x, y, response, 1) in level-0 pixels;
// (0, 0, 0, 0) when no pixel of the block inside the window responds.
void kernelCornerDetectFirstPass4x4(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  const TextureView& dst = ctx.texture(1);
  if (!hasFormat(src, PixelFormat::R16Sint) || !hasFormat(dst, PixelFormat::RGBA16Sint))
    return ctx.fail("corner first pass needs an R16Sint source and an RGBA16Sint destination");
  RegToolboxWindow win;
  if (!ctx.bytes(0, &win)) return ctx.fail("corner first pass window missing");
  const uint32_t bw = std::min(dst.width, src.width / 4), bh = std::min(dst.height, src.height / 4);
  const KernelRect g = threadgroupRect(ctx, 1, 1, bw, bh);
  if (g.empty()) return;
  const int32_t wx0 = std::max<int32_t>(win.left, 0), wx1 = std::min<int32_t>(win.right, int32_t(src.width));
  const int32_t wy0 = std::max<int32_t>(win.top, 0), wy1 = std::min<int32_t>(win.bottom, int32_t(src.height));
  constexpr uint32_t kChunk = 256;
  int16_t best[kChunk], bestX[kChunk], bestY[kChunk];
  for (uint32_t by = g.y0; by < g.y1; ++by) {
    int16_t* out = dst.row<int16_t>(by);
    for (uint32_t c0 = g.x0; c0 < g.x1; c0 += kChunk) {
      const uint32_t n = std::min(kChunk, g.x1 - c0);
      std::fill(best, best + n, int16_t(0));
      std::fill(bestX, bestX + n, int16_t(0));
      std::fill(bestY, bestY + n, int16_t(0));
      // Window columns of the chunk: the first block may start left of it.
      const int32_t x0 = std::max<int32_t>(wx0, int32_t(4 * c0)), x1 = std::min<int32_t>(wx1, int32_t(4 * (c0 + n)));
      for (uint32_t r = 0; r < 4; ++r) {
        const int32_t y = int32_t(4 * by + r);
        if (y < wy0 || y >= wy1) continue;
        const int16_t* row = src.row<int16_t>(uint32_t(y));
        for (int32_t x = x0; x < x1; ++x) {
          const uint32_t b = uint32_t(x) / 4 - c0;
          if (row[x] > best[b]) {
            best[b] = row[x];
            bestX[b] = int16_t(x);
            bestY[b] = int16_t(y);
          }
        }
      }
      for (uint32_t i = 0; i < n; ++i) {
        int16_t* texel = out + 4 * size_t(c0 + i);
        const bool found = best[i] > 0;
        texel[0] = bestX[i];
        texel[1] = bestY[i];
        texel[2] = best[i];
        texel[3] = found ? 1 : 0;
      }
    }
  }
}

// One thread per grid cell: the strongest block candidate of the cell's part
// of the intermediate texture (cells split it evenly, row-major cell order).
// The position doubles into reference-texture pixels; a cell without a
// candidate gets score 0 at its centre.
void kernelCornerDetectFinalPass(const ThreadgroupContext& ctx) {
  const TextureView& src = ctx.texture(0);
  if (!hasFormat(src, PixelFormat::RGBA16Sint)) return ctx.fail("corner final pass needs an RGBA16Sint texture");
  RegToolboxGridParams grid;
  if (!ctx.bytes(0, &grid) || grid.gridWidth <= 0 || grid.gridHeight <= 0 || grid.intermediateWidth < 0 ||
      grid.intermediateHeight < 0)
    return ctx.fail("corner final pass grid parameters missing");
  const uint32_t gw = uint32_t(grid.gridWidth), gh = uint32_t(grid.gridHeight);
  auto* corners = ctx.buffer<RegToolboxCorner>(1, size_t(gw) * gh);
  if (!corners) return ctx.fail("corner buffer too small");
  const uint32_t iw = std::min<uint32_t>(uint32_t(grid.intermediateWidth), src.width);
  const uint32_t ih = std::min<uint32_t>(uint32_t(grid.intermediateHeight), src.height);
  const KernelRect g = threadgroupRect(ctx, 1, 1, gw, gh);
  for (uint32_t cy = g.y0; cy < g.y1; ++cy)
    for (uint32_t cx = g.x0; cx < g.x1; ++cx) {
      const uint32_t x0 = cx * iw / gw, x1 = (cx + 1) * iw / gw;
      const uint32_t y0 = cy * ih / gh, y1 = (cy + 1) * ih / gh;
      // The cell's centre in level-0 pixels (4 per intermediate texel).
      int16_t best = 0, bx = int16_t(2 * (x0 + x1)), by = int16_t(2 * (y0 + y1));
      for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* row = src.row<int16_t>(y);
        for (uint32_t x = x0; x < x1; ++x) {
          const int16_t* t = row + 4 * size_t(x);
          if (t[3] == 1 && t[2] > best) {
            best = t[2];
            bx = t[0];
            by = t[1];
          }
        }
      }
      // Level-0 pixels to reference pixels.
      if (!RegToolboxStoreCorner(&corners[size_t(cy) * gw + cx], 2 * int64_t(bx), 2 * int64_t(by), float(best)))
        corners[size_t(cy) * gw + cx].score = 0.0f;
    }
}

}  // namespace vintrel_kernels
