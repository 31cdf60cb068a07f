// Small helpers shared by the registration toolbox's corner, matching,
// solver and warp kernels.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kovrel/KovrelKernel.h"

namespace vintrel_kernels {

// A half-open rectangle; empty when x0 >= x1 or y0 >= y1.
struct KernelRect {
  uint32_t x0, x1, y0, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The threadgroup's rectangle of threads, each thread covering sx x sy
// items, clipped to w x h items.
inline KernelRect threadgroupRect(const kovrel::ThreadgroupContext& ctx, uint32_t sx, uint32_t sy, uint32_t w,
                                  uint32_t h) {
  const uint64_t x0 = uint64_t(ctx.originX()) * sx, y0 = uint64_t(ctx.originY()) * sy;
  const uint64_t x1 = x0 + uint64_t(ctx.threadsPerThreadgroup.x) * sx;
  const uint64_t y1 = y0 + uint64_t(ctx.threadsPerThreadgroup.y) * sy;
  return KernelRect{uint32_t(std::min<uint64_t>(x0, w)), uint32_t(std::min<uint64_t>(x1, w)),
                    uint32_t(std::min<uint64_t>(y0, h)), uint32_t(std::min<uint64_t>(y1, h))};
}

inline bool hasFormat(const kovrel::TextureView& t, kovrel::PixelFormat f) {
  return t && t.format == f && t.width > 0 && t.height > 0;
}

inline int32_t clampIndex(int64_t v, uint32_t size) {
  return int32_t(v < 0 ? 0 : (v >= int64_t(size) ? int64_t(size) - 1 : v));
}

}  // namespace vintrel_kernels
