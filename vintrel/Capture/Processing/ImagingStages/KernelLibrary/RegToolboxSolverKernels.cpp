// Transform solvers over the matched pairs, and the warp that resamples a
// target luma and chroma pair with the solved transform.
//
// The matrix maps reference pixels to target pixels: the warp's output pixel
// p samples the target at M p, so the output lines up with the reference.
// Each solver is a weighted least-squares fit (weights are the pairs'
// correlations) with trimming: pairs whose residual exceeds
// max(2 px, 3 robust sigmas) are dropped and the fit repeated. A fit that
// lacks pairs, meets collinear or coincident points, or gives a non-finite
// matrix reports that in the status word and writes the identity.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KernelLibrary/RegToolboxKernelSupport.h"
#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxTypes.h"

using kovrel::PixelFormat;
using kovrel::TextureView;
using kovrel::ThreadgroupContext;

namespace vintrel_kernels {

namespace {

struct Pair {
  double x, y, u, v, w;
};

struct Mat3 {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

enum class Model { Rigid, Affine, Homography };

constexpr size_t minPairs(Model model) { return model == Model::Rigid ? 2 : model == Model::Affine ? 3 : 4; }

struct Weighted {
  double sw = 0, mx = 0, my = 0, mu = 0, mv = 0;
};

Weighted centroids(const std::vector<Pair>& pairs) {
  Weighted c;
  for (const Pair& p : pairs) {
    c.sw += p.w;
    c.mx += p.w * p.x;
    c.my += p.w * p.y;
    c.mu += p.w * p.u;
    c.mv += p.w * p.v;
  }
  if (c.sw > 0) {
    c.mx /= c.sw;
    c.my /= c.sw;
    c.mu /= c.sw;
    c.mv /= c.sw;
  }
  return c;
}

// Spread of the reference points about their centroid: [sxx sxy; sxy syy].
struct Spread {
  double sxx = 0, sxy = 0, syy = 0;
};

Spread spread(const std::vector<Pair>& pairs, const Weighted& c) {
  Spread s;
  for (const Pair& p : pairs) {
    const double x = p.x - c.mx, y = p.y - c.my;
    s.sxx += p.w * x * x;
    s.sxy += p.w * x * y;
    s.syy += p.w * y * y;
  }
  return s;
}

// Points that all lie (nearly) on one line: the smaller spread axis vanishes
// against the larger, or everything sits in one place.
bool collinear(const Spread& s, double sw) {
  const double tr = s.sxx + s.syy;
  const double det = s.sxx * s.syy - s.sxy * s.sxy;
  // Mean squared distance from the centroid under a hundredth of a pixel.
  if (!(tr > 1e-4 * sw)) return true;
  return !(det > 1e-6 * tr * tr);
}

uint32_t fitRigid(const std::vector<Pair>& pairs, Mat3* out) {
  const Weighted c = centroids(pairs);
  const Spread sp = spread(pairs, c);
  if (!(sp.sxx + sp.syy > 1e-4 * c.sw)) return kRegToolboxSolverDegenerate;
  double cosSum = 0, sinSum = 0;
  for (const Pair& p : pairs) {
    const double x = p.x - c.mx, y = p.y - c.my, u = p.u - c.mu, v = p.v - c.mv;
    cosSum += p.w * (x * u + y * v);
    sinSum += p.w * (x * v - y * u);
  }
  if (!(std::hypot(cosSum, sinSum) > 0)) return kRegToolboxSolverDegenerate;
  const double theta = std::atan2(sinSum, cosSum);
  const double cs = std::cos(theta), sn = std::sin(theta);
  Mat3 m;
  m.m[0][0] = cs;
  m.m[0][1] = -sn;
  m.m[1][0] = sn;
  m.m[1][1] = cs;
  m.m[0][2] = c.mu - (cs * c.mx - sn * c.my);
  m.m[1][2] = c.mv - (sn * c.mx + cs * c.my);
  *out = m;
  return kRegToolboxSolverOK;
}

uint32_t fitAffine(const std::vector<Pair>& pairs, Mat3* out) {
  const Weighted c = centroids(pairs);
  const Spread sp = spread(pairs, c);
  if (collinear(sp, c.sw)) return kRegToolboxSolverDegenerate;
  double xu = 0, yu = 0, xv = 0, yv = 0;
  for (const Pair& p : pairs) {
    const double x = p.x - c.mx, y = p.y - c.my, u = p.u - c.mu, v = p.v - c.mv;
    xu += p.w * x * u;
    yu += p.w * y * u;
    xv += p.w * x * v;
    yv += p.w * y * v;
  }
  const double det = sp.sxx * sp.syy - sp.sxy * sp.sxy;
  // [a b] = [xu yu] * inverse(spread), row by row.
  const double i00 = sp.syy / det, i01 = -sp.sxy / det, i11 = sp.sxx / det;
  Mat3 m;
  m.m[0][0] = xu * i00 + yu * i01;
  m.m[0][1] = xu * i01 + yu * i11;
  m.m[1][0] = xv * i00 + yv * i01;
  m.m[1][1] = xv * i01 + yv * i11;
  m.m[0][2] = c.mu - (m.m[0][0] * c.mx + m.m[0][1] * c.my);
  m.m[1][2] = c.mv - (m.m[1][0] * c.mx + m.m[1][1] * c.my);
  *out = m;
  return kRegToolboxSolverOK;
}

// Eigen-decomposition of a symmetric 9 x 9 matrix by cyclic Jacobi
// rotations; eigenvalues on the diagonal of a, eigenvectors in the columns of v.
void jacobiEigen(double a[9][9], double v[9][9]) {
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) v[i][j] = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0, total = 0;
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) (i == j ? total : off) += a[i][j] * a[i][j];
    if (off <= 1e-30 * (total + off)) return;
    for (int p = 0; p < 8; ++p)
      for (int q = p + 1; q < 9; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 9; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 9; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 9; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
}

// Normalised DLT: both point sets moved to their centroid and scaled to a
// mean distance of sqrt(2), the weighted algebraic error minimised by the
// eigenvector of the smallest eigenvalue, and the result taken back.
uint32_t fitHomography(const std::vector<Pair>& pairs, Mat3* out) {
  const Weighted c = centroids(pairs);
  if (collinear(spread(pairs, c), c.sw)) return kRegToolboxSolverDegenerate;
  double dRef = 0, dTgt = 0;
  for (const Pair& p : pairs) {
    dRef += p.w * std::hypot(p.x - c.mx, p.y - c.my);
    dTgt += p.w * std::hypot(p.u - c.mu, p.v - c.mv);
  }
  dRef /= c.sw;
  dTgt /= c.sw;
  if (!(dRef > 1e-6) || !(dTgt > 1e-6)) return kRegToolboxSolverDegenerate;
  const double kRef = std::sqrt(2.0) / dRef, kTgt = std::sqrt(2.0) / dTgt;
  double ata[9][9] = {};
  for (const Pair& p : pairs) {
    const double x = (p.x - c.mx) * kRef, y = (p.y - c.my) * kRef;
    const double u = (p.u - c.mu) * kTgt, v = (p.v - c.mv) * kTgt;
    const double r1[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, -u};
    const double r2[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, -v};
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) ata[i][j] += p.w * (r1[i] * r1[j] + r2[i] * r2[j]);
  }
  double vec[9][9];
  jacobiEigen(ata, vec);
  int order[9];
  for (int i = 0; i < 9; ++i) order[i] = i;
  std::sort(order, order + 9, [&](int a, int b) { return ata[a][a] < ata[b][b]; });
  // A second (near) null vector: the points do not fix the homography.
  if (!(ata[order[1]][order[1]] > 1e-9 * ata[order[8]][order[8]])) return kRegToolboxSolverDegenerate;
  double hn[3][3];
  for (int i = 0; i < 9; ++i) hn[i / 3][i % 3] = vec[i][order[0]];
  // H = Ttgt^-1 * Hn * Tref with T(p) = k (p - centroid).
  const double tRef[3][3] = {{kRef, 0, -kRef * c.mx}, {0, kRef, -kRef * c.my}, {0, 0, 1}};
  const double tTgtInv[3][3] = {{1 / kTgt, 0, c.mu}, {0, 1 / kTgt, c.mv}, {0, 0, 1}};
  double tmp[3][3] = {}, h[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) tmp[i][j] += hn[i][k] * tRef[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) h[i][j] += tTgtInv[i][k] * tmp[k][j];
  double norm = 0;
  for (auto& row : h)
    for (double e : row) norm = std::max(norm, std::fabs(e));
  if (!(std::fabs(h[2][2]) > 1e-12 * norm)) return kRegToolboxSolverNotFinite;
  Mat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = h[i][j] / h[2][2];
  *out = m;
  return kRegToolboxSolverOK;
}

// Distance in target pixels from M p to the pair's target; infinite where M
// sends p to infinity.
double residual(const Mat3& m, const Pair& p) {
  const double wh = m.m[2][0] * p.x + m.m[2][1] * p.y + m.m[2][2];
  if (!(std::fabs(wh) > 1e-12)) return INFINITY;
  const double u = (m.m[0][0] * p.x + m.m[0][1] * p.y + m.m[0][2]) / wh;
  const double v = (m.m[1][0] * p.x + m.m[1][1] * p.y + m.m[1][2]) / wh;
  return std::hypot(u - p.u, v - p.v);
}

bool finite(const Mat3& m) {
  for (const auto& row : m.m)
    for (double e : row)
      if (!std::isfinite(e) || !std::isfinite(float(e))) return false;
  return true;
}

void runSolver(const ThreadgroupContext& ctx, Model model) {
  uint32_t cells = 0;
  if (!ctx.bytes(0, &cells)) return ctx.fail("solver cell count missing");
  const auto* elems = ctx.buffer<RegToolboxSolverElem>(1, cells);
  auto* words = ctx.buffer<uint32_t>(2, 16);
  if (!elems || !words) return ctx.fail("solver buffers missing or too small");
  // One fit per dispatch: the group's first thread does it all.
  if (ctx.threadgroupPositionInGrid.x != 0 || ctx.threadgroupPositionInGrid.y != 0) return;

  std::vector<Pair> all;
  all.reserve(cells);
  for (uint32_t i = 0; i < cells; ++i) {
    const RegToolboxSolverElem& e = elems[i];
    if (e.weight > 0.0f && std::isfinite(e.weight) && std::isfinite(e.targetX) && std::isfinite(e.targetY))
      all.push_back(
          Pair{double(e.referenceX), double(e.referenceY), double(e.targetX), double(e.targetY), double(e.weight)});
  }
  Mat3 m;
  uint32_t status = kRegToolboxSolverTooFewPairs;
  std::vector<Pair> kept = all;
  double rms = 0;
  for (int round = 0; round < 5 && kept.size() >= minPairs(model); ++round) {
    Mat3 fit;
    status = model == Model::Rigid    ? fitRigid(kept, &fit)
             : model == Model::Affine ? fitAffine(kept, &fit)
                                      : fitHomography(kept, &fit);
    if (status == kRegToolboxSolverOK && !finite(fit)) status = kRegToolboxSolverNotFinite;
    if (status != kRegToolboxSolverOK) break;
    m = fit;
    // Residuals of every pair, the robust sigma of the kept ones.
    std::vector<double> res;
    res.reserve(kept.size());
    for (const Pair& p : kept) res.push_back(residual(m, p));
    std::vector<double> sorted = res;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double limit = std::max(2.0, 3.0 * 1.4826 * sorted[sorted.size() / 2]);
    std::vector<Pair> next;
    double sw = 0, swr = 0;
    for (size_t i = 0; i < kept.size(); ++i)
      if (res[i] <= limit) {
        next.push_back(kept[i]);
        sw += kept[i].w;
        swr += kept[i].w * res[i] * res[i];
      }
    rms = sw > 0 ? std::sqrt(swr / sw) : 0;
    if (next.size() == kept.size()) break;
    kept.swap(next);
    if (kept.size() < minPairs(model)) status = kRegToolboxSolverTooFewPairs;
  }
  float results[16] = {};
  if (status != kRegToolboxSolverOK) {
    m = Mat3{};
    rms = 0;
  }
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) results[4 + 4 * col + row] = float(m.m[row][col]);
  results[kRegToolboxResultResidual] = float(rms);
  std::memcpy(words, results, sizeof results);
  words[kRegToolboxResultPairs] = status == kRegToolboxSolverOK ? uint32_t(kept.size()) : 0;
  words[kRegToolboxResultStatus] = status;
}

// ---- warp ----

struct Affine2 {
  float m[3][3];
};

inline uint8_t roundU8(float v) {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return uint8_t(v + 0.5f);
}

// Where p lands in the input, in input pixels; false outside the input
// (beyond half a pixel past its edge) or behind the projection.
inline bool mapPoint(const Affine2& t, float x, float y, uint32_t w, uint32_t h, float* ox, float* oy) {
  const float wh = t.m[2][0] * x + t.m[2][1] * y + t.m[2][2];
  if (!(wh > 1e-6f)) return false;
  const float X = (t.m[0][0] * x + t.m[0][1] * y + t.m[0][2]) / wh;
  const float Y = (t.m[1][0] * x + t.m[1][1] * y + t.m[1][2]) / wh;
  if (!(X >= -0.5f && X <= float(w) - 0.5f && Y >= -0.5f && Y <= float(h) - 0.5f)) return false;
  *ox = X;
  *oy = Y;
  return true;
}

// Bilinear sample of channel `ch` of a `channels`-wide 8-bit texture, edge
// texels repeated.
inline float bilinear(const TextureView& t, int channels, int ch, float X, float Y) {
  const float fx0 = std::floor(X), fy0 = std::floor(Y);
  const float ax = X - fx0, ay = Y - fy0;
  const int32_t x0 = clampIndex(int64_t(fx0), t.width), x1 = clampIndex(int64_t(fx0) + 1, t.width);
  const int32_t y0 = clampIndex(int64_t(fy0), t.height), y1 = clampIndex(int64_t(fy0) + 1, t.height);
  const uint8_t* r0 = t.row<uint8_t>(uint32_t(y0));
  const uint8_t* r1 = t.row<uint8_t>(uint32_t(y1));
  const float top = float(r0[x0 * channels + ch]) * (1 - ax) + float(r0[x1 * channels + ch]) * ax;
  const float bottom = float(r1[x0 * channels + ch]) * (1 - ax) + float(r1[x1 * channels + ch]) * ax;
  return top * (1 - ay) + bottom * ay;
}

}  // namespace

void kernelRigidSolver(const ThreadgroupContext& ctx) { runSolver(ctx, Model::Rigid); }
void kernelAffineSolver(const ThreadgroupContext& ctx) { runSolver(ctx, Model::Affine); }
void kernelHomographySolver(const ThreadgroupContext& ctx) { runSolver(ctx, Model::Homography); }

// One thread per chroma texel of the output, covering its 2 x 2 luma block.
// Bilinear resampling of the input at M p; outside the input (and for a
// failed solve) luma 0 and neutral chroma (128, 128). The groups on the
// right and bottom edges also cover a luma column or row left by an odd size.
void kernelWarpImage(const ThreadgroupContext& ctx) {
  const TextureView& inY = ctx.texture(0);
  const TextureView& inC = ctx.texture(1);
  const TextureView& outY = ctx.texture(2);
  const TextureView& outC = ctx.texture(3);
  if (!hasFormat(inY, PixelFormat::R8Unorm) || !hasFormat(inC, PixelFormat::RG8Unorm) ||
      !hasFormat(outY, PixelFormat::R8Unorm) || !hasFormat(outC, PixelFormat::RG8Unorm))
    return ctx.fail("warp needs R8Unorm luma and RG8Unorm chroma textures");
  const auto* words = ctx.buffer<uint32_t>(0, 16);
  if (!words) return ctx.fail("warp transform missing");
  float f[16];
  std::memcpy(f, words, sizeof f);
  Affine2 t;
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) t.m[row][col] = f[4 + 4 * col + row];
  t.m[2][2] = 1.0f;  // as the host reads it
  const bool solved = words[kRegToolboxResultStatus] == kRegToolboxSolverOK;

  KernelRect c = threadgroupRect(ctx, 1, 1, outC.width, outC.height);
  const bool rightEdge = uint64_t(ctx.originX()) + ctx.threadsPerThreadgroup.x >= ctx.gridWidth();
  const bool bottomEdge = uint64_t(ctx.originY()) + ctx.threadsPerThreadgroup.y >= ctx.gridHeight();
  if (rightEdge) c.x1 = outC.width;
  if (bottomEdge) c.y1 = outC.height;
  KernelRect l{std::min(2 * c.x0, outY.width), std::min(2 * c.x1, outY.width), std::min(2 * c.y0, outY.height),
               std::min(2 * c.y1, outY.height)};
  if (rightEdge) l.x1 = outY.width;
  if (bottomEdge) l.y1 = outY.height;

  for (uint32_t y = l.y0; y < l.y1; ++y) {
    uint8_t* out = outY.row<uint8_t>(y);
    for (uint32_t x = l.x0; x < l.x1; ++x) {
      float X = 0, Y = 0;
      out[x] = solved && mapPoint(t, float(x), float(y), inY.width, inY.height, &X, &Y)
                   ? roundU8(bilinear(inY, 1, 0, X, Y))
                   : 0;
    }
  }
  for (uint32_t v = c.y0; v < c.y1; ++v) {
    uint8_t* out = outC.row<uint8_t>(v);
    for (uint32_t u = c.x0; u < c.x1; ++u) {
      // The texel's centre in luma pixels, mapped, then back to chroma texels.
      float X = 0, Y = 0;
      const bool inside =
          solved && mapPoint(t, 2.0f * float(u) + 0.5f, 2.0f * float(v) + 0.5f, 2 * inC.width, 2 * inC.height, &X, &Y);
      const float cx = 0.5f * (X - 0.5f), cy = 0.5f * (Y - 0.5f);
      out[2 * u] = inside ? roundU8(bilinear(inC, 2, 0, cx, cy)) : 128;
      out[2 * u + 1] = inside ? roundU8(bilinear(inC, 2, 1, cx, cy)) : 128;
    }
  }
}

}  // namespace vintrel_kernels
