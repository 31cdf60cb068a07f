// Placeholders for the corner-detection, matching, solver and warp kernels,
// whose arithmetic is not written yet. They keep every result in the state
// that reads as "nothing found", so a caller never takes a stale or
// uninitialised value for a corner or a match.
#include <cstring>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxTypes.h"

using kovrel::ThreadgroupContext;

namespace vintrel_kernels {

void pendingCornerResponse(const ThreadgroupContext&) {}

void pendingCornerDetectFirstPass4x4(const ThreadgroupContext&) {}

// One thread per grid cell: the cell's corner gets score 0.
void pendingCornerDetectFinalPass(const ThreadgroupContext& ctx) {
  RegToolboxGridParams grid;
  if (!ctx.bytes(0, &grid) || grid.gridWidth <= 0 || grid.gridHeight <= 0) return ctx.fail("grid parameters missing");
  const size_t cells = size_t(grid.gridWidth) * size_t(grid.gridHeight);
  auto* corners = ctx.buffer<RegToolboxCorner>(1, cells);
  if (!corners) return ctx.fail("corner buffer too small");
  ctx.forEachThread([&](kovrel::uint3 t) {
    size_t x = ctx.originX() + t.x, y = ctx.originY() + t.y;
    if (x < size_t(grid.gridWidth) && y < size_t(grid.gridHeight))
      RegToolboxStoreCorner(&corners[y * size_t(grid.gridWidth) + x], 0, 0, 0.0f);
  });
}

// One thread per (cell, search position): each cell's match gets score 0.
void pendingNccMatch(const ThreadgroupContext& ctx) {
  auto* matches = ctx.buffer<RegToolboxCorner>(2);
  if (!matches) return ctx.fail("match buffer missing");
  const size_t cells = ctx.buffers[2].length / sizeof(RegToolboxCorner);
  ctx.forEachThread([&](kovrel::uint3 t) {
    size_t cell = ctx.originX() + t.x;
    if (cell < cells && ctx.originY() + t.y == 0) RegToolboxStoreCorner(&matches[cell], 0, 0, 0.0f);
  });
}

// One threadgroup: the identity, columns in words 4..15.
void pendingTransformSolver(const ThreadgroupContext& ctx) {
  auto* words = ctx.buffer<float>(2, 16);
  if (!words) return ctx.fail("results buffer too small");
  std::memset(words, 0, 16 * sizeof(float));
  words[4 + 0] = words[4 + 5] = words[4 + 10] = 1.0f;
}

void pendingWarpImage(const ThreadgroupContext&) {}

}  // namespace vintrel_kernels
