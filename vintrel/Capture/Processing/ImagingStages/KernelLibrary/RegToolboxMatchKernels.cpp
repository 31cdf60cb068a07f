// Coarse-to-fine matching of the reference corners on the target image by
// zero-mean normalised cross-correlation.
//
// One thread per (cell, search position). A dispatch may spread one cell's
// positions over several threadgroups, so each position's score goes to the
// work storage, and the group that scores a cell's last position (counted in
// the cell's solver element) picks the cell's best position and writes its
// estimate. Every group reads the cell's previous estimate before it counts
// its positions, so the estimate is replaced only once nobody reads it.
#include <algorithm>
#include <atomic>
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

constexpr int32_t kMaxTemplateRadius = 11, kMaxSearchRadius = 5;
constexpr int32_t kMaxTemplateSide = 2 * kMaxTemplateRadius + 1;
constexpr int32_t kMaxRegionSide = kMaxTemplateSide + 2 * kMaxSearchRadius;
// Below every correlation: the position cannot be scored (flat patch,
// template outside the target, no reference corner).
constexpr float kNoScore = -2.0f;

// Round-to-nearest division of a signed displacement by a power of two.
inline int32_t divRound(int32_t v, int32_t s) { return v >= 0 ? (v + s / 2) / s : -((-v + s / 2) / s); }

// The level-k pixel whose area holds full-size pixel c: level pixel i covers
// full-size pixels i*s .. i*s + s - 1.
inline int32_t toLevel(int32_t c, int32_t s) {
  return c >= 0 ? (2 * c + 1) / (2 * s) : -((-2 * c + 2 * s - 1) / (2 * s));
}

// A side x side square around (cx, cy), reads clamped to the texture and
// optionally mapped through a table.
void loadSquare(const TextureView& t, int32_t cx, int32_t cy, int32_t side, const uint8_t* table, uint8_t* out) {
  const int32_t half = side / 2;
  const int32_t x0 = cx - half;
  const bool inside = x0 >= 0 && x0 + side <= int32_t(t.width);
  for (int32_t r = 0; r < side; ++r) {
    const uint8_t* row = t.row<uint8_t>(uint32_t(clampIndex(int64_t(cy) - half + r, t.height)));
    uint8_t* __restrict o = out + size_t(r) * side;
    if (inside) {
      const uint8_t* __restrict src = row + x0;
      for (int32_t i = 0; i < side; ++i) o[i] = src[i];
    } else {
      for (int32_t i = 0; i < side; ++i) o[i] = row[clampIndex(int64_t(x0) + i, t.width)];
    }
    if (table)
      for (int32_t i = 0; i < side; ++i) o[i] = table[o[i]];
  }
}

// Sums of one template-sized window of the target region against the
// reference template. 8-bit values over at most 23 x 23 pixels: every sum
// fits 32 bits.
struct WindowSums {
  uint32_t b, bb, ab;
};

inline WindowSums windowSums(const uint8_t* __restrict tmpl, const uint8_t* __restrict region, int32_t side,
                             int32_t regionSide) {
  uint32_t sb = 0, sbb = 0, sab = 0;
  for (int32_t r = 0; r < side; ++r) {
    const uint8_t* __restrict a = tmpl + size_t(r) * side;
    const uint8_t* __restrict b = region + size_t(r) * regionSide;
    for (int32_t i = 0; i < side; ++i) {
      const uint32_t bv = b[i];
      sb += bv;
      sbb += bv * bv;
      sab += uint32_t(a[i]) * bv;
    }
  }
  return WindowSums{sb, sbb, sab};
}

// n * n times the variance of n values; below n * n (a variance under one
// grey level squared) the patch is flat and correlates with nothing.
inline bool isFlat(int64_t scaledVariance, int64_t n) { return scaledVariance < n * n; }

struct Cell {
  int32_t refX = 0, refY = 0;  // full-size reference pixels
  int32_t levelRefX = 0, levelRefY = 0;
  int32_t predX = 0, predY = 0;  // level pixels: the search centre
  bool valid = false;
};

}  // namespace

void kernelNccMatch(const ThreadgroupContext& ctx) {
  RegToolboxNccParams p;
  if (!ctx.bytes(0, &p)) return ctx.fail("ncc parameters missing");
  const TextureView& ref = ctx.texture(0);
  const TextureView& tgt = ctx.texture(1);
  if (!hasFormat(ref, PixelFormat::R8Unorm) || !hasFormat(tgt, PixelFormat::R8Unorm))
    return ctx.fail("ncc match needs R8Unorm textures 0 and 1");
  const int32_t r = p.fixed.searchRadius, R = p.fixed.templateRadius;
  if (r < 1 || r > kMaxSearchRadius || R < 1 || R > kMaxTemplateRadius) return ctx.fail("ncc radii out of range");
  const int32_t D = 2 * r + 1;
  const uint32_t S = uint32_t(D * D);
  if (p.fixed.searchSpaceSize != S || p.fixed.searchDiameter != D) return ctx.fail("ncc search space inconsistent");
  if (p.level < 0 || p.level > 15) return ctx.fail("ncc level out of range");
  const size_t cells = ctx.buffers[1].length / sizeof(RegToolboxCorner);
  const auto* refCorners = ctx.buffer<RegToolboxCorner>(1, cells);
  auto* matches = ctx.buffer<RegToolboxCorner>(2, cells);
  auto* scores = ctx.buffer<float>(3, cells * S);
  auto* elems = ctx.buffer<RegToolboxSolverElem>(4, cells);
  if (cells == 0 || !refCorners || !matches || !scores || !elems) return ctx.fail("ncc buffers missing or too small");
  // A position the grid does not cover would leave its cell unfinished.
  if (ctx.gridWidth() < cells || ctx.gridHeight() < S) return ctx.fail("ncc grid does not cover every position");

  const bool mapRef = ctx.constants && ctx.constants->boolValue(1);
  const bool mapTgt = ctx.constants && ctx.constants->boolValue(2);
  const uint8_t* refTable = mapRef ? p.referenceTable : nullptr;
  const uint8_t* tgtTable = mapTgt ? p.targetTable : nullptr;
  const int32_t level = p.level, s = 1 << level;
  const bool finest = level == 0;
  const int32_t side = 2 * R + 1, regionSide = side + 2 * r;
  const int64_t n = int64_t(side) * side;

  const uint32_t c0 = std::min<uint32_t>(ctx.originX(), uint32_t(cells));
  const uint32_t c1 = uint32_t(std::min<uint64_t>(uint64_t(ctx.originX()) + ctx.threadsPerThreadgroup.x, cells));
  const uint32_t q0 = std::min(ctx.originY(), S);
  const uint32_t q1 = uint32_t(std::min<uint64_t>(uint64_t(ctx.originY()) + ctx.threadsPerThreadgroup.y, S));
  if (q0 >= q1) return;

  uint8_t tmpl[kMaxTemplateSide * kMaxTemplateSide];
  uint8_t region[kMaxRegionSide * kMaxRegionSide];
  for (uint32_t c = c0; c < c1; ++c) {
    Cell cell;
    const RegToolboxCorner rc = refCorners[c];
    cell.refX = rc.x;
    cell.refY = rc.y;
    cell.valid = rc.score > 0.0f;
    int32_t dx = 0, dy = 0;  // current displacement estimate, full-size pixels
    if (!p.firstPass) {
      dx = int32_t(matches[c].x) - cell.refX;
      dy = int32_t(matches[c].y) - cell.refY;
    }
    cell.levelRefX = toLevel(cell.refX, s);
    cell.levelRefY = toLevel(cell.refY, s);
    cell.predX = cell.levelRefX + divRound(dx, s);
    cell.predY = cell.levelRefY + divRound(dy, s);

    float* cellScores = scores + size_t(c) * S;
    int64_t sa = 0, varA = 0;
    bool usable = cell.valid;
    if (usable) {
      loadSquare(ref, cell.levelRefX, cell.levelRefY, side, refTable, tmpl);
      uint32_t a = 0, aa = 0;
      for (int64_t i = 0; i < n; ++i) {
        a += tmpl[i];
        aa += uint32_t(tmpl[i]) * tmpl[i];
      }
      sa = a;
      varA = n * int64_t(aa) - sa * sa;
      usable = !isFlat(varA, n);
    }
    if (usable) loadSquare(tgt, cell.predX, cell.predY, regionSide, tgtTable, region);
    for (uint32_t q = q0; q < q1; ++q) {
      const int32_t px = int32_t(q % uint32_t(D)) - r, py = int32_t(q / uint32_t(D)) - r;
      float score = kNoScore;
      const int32_t tx = cell.predX + px, ty = cell.predY + py;
      // At full size a template that leaves the target cannot be verified.
      const bool fits =
          !finest || (tx - R >= 0 && ty - R >= 0 && tx + R < int32_t(tgt.width) && ty + R < int32_t(tgt.height));
      if (usable && fits) {
        const WindowSums w = windowSums(tmpl, region + size_t(py + r) * regionSide + (px + r), side, regionSide);
        const int64_t sb = w.b;
        const int64_t varB = n * int64_t(w.bb) - sb * sb;
        if (!isFlat(varB, n)) {
          const int64_t cov = n * int64_t(w.ab) - sa * sb;
          const double ncc = double(cov) / std::sqrt(double(varA) * double(varB));
          score = float(std::clamp(ncc, -1.0, 1.0));
        }
      }
      cellScores[q] = score;
    }

    // Count this group's positions; the group completing the cell picks.
    std::atomic_ref<uint32_t> arrivals(elems[c].arrivals);
    const uint32_t before = arrivals.fetch_add(q1 - q0, std::memory_order_acq_rel);
    if (before + (q1 - q0) != S) continue;

    uint32_t best = S;  // none
    float bestScore = kNoScore;
    int32_t bestDist = 0;
    for (uint32_t q = 0; q < S; ++q) {
      const float v = cellScores[q];
      if (v <= kNoScore) continue;
      const int32_t px = int32_t(q % uint32_t(D)) - r, py = int32_t(q / uint32_t(D)) - r;
      const int32_t dist = px * px + py * py;
      // Ties go to the position nearest the search centre.
      if (best == S || v > bestScore || (v == bestScore && dist < bestDist)) {
        best = q;
        bestScore = v;
        bestDist = dist;
      }
    }
    int32_t mx = cell.refX + dx, my = cell.refY + dy;  // keep the estimate when nothing scored
    float subX = 0.0f, subY = 0.0f;
    if (best < S) {
      const int32_t bx = int32_t(best % uint32_t(D)) - r, by = int32_t(best / uint32_t(D)) - r;
      mx = cell.refX + (cell.predX + bx - cell.levelRefX) * s;
      my = cell.refY + (cell.predY + by - cell.levelRefY) * s;
      // Parabola through the best score and its neighbours, where both scored.
      auto vertex = [&](float lo, float hi) {
        const float denom = lo - 2.0f * bestScore + hi;
        if (lo <= kNoScore || hi <= kNoScore || !(denom < 0.0f)) return 0.0f;
        return std::clamp(0.5f * (lo - hi) / denom, -0.5f, 0.5f);
      };
      if (bx > -r && bx < r) subX = vertex(cellScores[best - 1], cellScores[best + 1]);
      if (by > -r && by < r) subY = vertex(cellScores[best - uint32_t(D)], cellScores[best + uint32_t(D)]);
    }
    float score = best < S ? bestScore : 0.0f;
    if (finest) {
      const bool inRegion = mx >= p.roiLeft && mx < p.roiRight && my >= p.roiTop && my < p.roiBottom;
      // The match must also have held one level up: a lone correlation peak
      // at full size is too easily a chance likeness (an inverted image has
      // plenty). Nothing has replaced the previous estimate yet.
      const bool heldAbove = p.firstPass || matches[c].score >= p.fixed.minNCCThreshold;
      const bool accepted =
          best < S && cell.valid && inRegion && heldAbove && bestScore >= p.fixed.minNCCThreshold && bestScore > 0.0f;
      score = accepted ? bestScore : 0.0f;
      RegToolboxSolverElem& e = elems[c];
      e.referenceX = rc.x;
      e.referenceY = rc.y;
      e.targetX = float(mx) + subX;
      e.targetY = float(my) + subY;
      e.weight = score;
    }
    if (!RegToolboxStoreCorner(&matches[c], mx, my, score)) {
      // Beyond the record's range: restart the next level from no displacement.
      matches[c] = RegToolboxCorner{rc.x, rc.y, 0.0f};
      if (finest) elems[c].weight = 0.0f;
    }
    arrivals.store(0, std::memory_order_relaxed);
  }
}

}  // namespace vintrel_kernels
