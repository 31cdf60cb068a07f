/*
 * Runs spectral projected gradient descent: each pass projects a gradient step onto the box,
 * searches along the resulting direction with the cost-only callback, then evaluates cost and
 * gradient at the accepted point. The change in point and gradient sets the length of the next
 * step. A ring of past costs lets the cost rise for a while, so the best point is tracked apart
 * from the current one and is what the caller gets.
 */
#include "SpgMinimize.h"

#include <cmath>
#include <limits>

namespace velmo::vintrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Box projection of one component: a NaN z lands on upper, then on lower.
inline double Project(double z, double lower, double upper) {
  const double t = (z < upper) ? z : upper;
  // The lower bound is applied last, so it wins if the bounds cross.
  return (t > lower) ? t : lower;
}

inline double EvaluateCostAndGradient(SpgCostAndGradientFn fn, const double* x, void* data, int32_t n,
                                      double* gradient) {
  double cost = kNaN;
  for (int32_t i = 0; i < n; ++i) gradient[i] = kNaN;
  fn(x, data, &cost, gradient);
  return cost;
}

inline double EvaluateCost(SpgCostFn fn, const double* x, void* data) {
  double cost = kNaN;
  fn(x, data, &cost);
  return cost;
}

// Largest past cost, skipping NaN entries; NaN only when every entry is NaN.
inline double RingMaximum(const double* ring, int32_t memory) {
  double fmax = kNaN;
  for (int32_t i = 0; i < memory; ++i) {
    if (std::isnan(ring[i])) continue;
    if (std::isnan(fmax) || ring[i] > fmax) fmax = ring[i];
  }
  return fmax;
}

// A cost improves on the best when it is smaller, or when no cost seen so far
// was a number. A NaN cost never improves.
inline bool Improves(double f, double best) {
  if (std::isnan(f)) return false;
  return std::isnan(best) || f < best;
}

}  // namespace

void SpgMinimize(SpgCostAndGradientFn costAndGradient, SpgCostFn costOnly, void* data, const double* x0, int32_t n,
                 const double* lower, const double* upper, const SpgOptions* options, double* xBest, SpgInfo* info) {
  const SpgOptions opt = options ? *options : SpgOptions{};
  const bool sizeValid = n >= 1 && n <= kSpgMaxParameters;
  const bool valid = sizeValid && opt.memory >= 1 && opt.memory <= kSpgMaxMemory && costAndGradient && costOnly && x0 &&
                     lower && upper && xBest;
  // The arrays below have fixed sizes and the ring is indexed modulo memory, so both sizes must be
  // checked first. With n out of range there is no known length to clear in xBest.
  if (!valid) {
    if (info) *info = SpgInfo{0, false, 0.0, 0.0};
    if (sizeValid && xBest)
      for (int32_t i = 0; i < n; ++i) xBest[i] = 0.0;
    return;
  }

  double x[kSpgMaxParameters], g[kSpgMaxParameters], d[kSpgMaxParameters];
  double xt[kSpgMaxParameters], xNew[kSpgMaxParameters], gNew[kSpgMaxParameters];
  double best[kSpgMaxParameters], ring[kSpgMaxMemory];

  for (int32_t i = 0; i < n; ++i) x[i] = Project(x0[i], lower[i], upper[i]);
  double f = EvaluateCostAndGradient(costAndGradient, x, data, n, g);
  const double initialCost = f;
  for (int32_t i = 0; i < n; ++i) best[i] = x[i];
  double bestCost = f;
  // Filling the whole ring with the start cost keeps unwritten slots from affecting the maximum
  // during the first passes.
  for (int32_t i = 0; i < opt.memory; ++i) ring[i] = f;
  double lambda = opt.initialStep;
  int32_t k = 0;
  bool converged = false;

  while (k < opt.maxIterations) {
    // Without a cost at the current point there is nothing to descend from.
    if (std::isnan(f)) break;

    double pgn = 0.0;
    bool pgnIsNaN = false;
    for (int32_t i = 0; i < n; ++i) {
      // A parameter pressed against its bound counts as settled: with x = 1, upper = 1 and g = -5
      // the projection gives 1 again, so v = 0.
      const double v = std::fabs(Project(x[i] - g[i], lower[i], upper[i]) - x[i]);
      if (std::isnan(v))
        pgnIsNaN = true;
      else if (v > pgn)
        pgn = v;
    }
    if (!pgnIsNaN && pgn <= opt.epsilon) {
      converged = true;
      break;
    }

    // Both x and x + d lie in the box, so for alpha up to 1 the trial points stay inside, up to
    // rounding, without another projection.
    for (int32_t i = 0; i < n; ++i) d[i] = Project(x[i] - lambda * g[i], lower[i], upper[i]) - x[i];
    const double fmax = RingMaximum(ring, opt.memory);
    double gtd = 0.0;
    for (int32_t i = 0; i < n; ++i) gtd += g[i] * d[i];
    // A NaN or infinite slope fails every sufficient-decrease test.
    if (!std::isfinite(gtd)) break;

    double alpha = 1.0;
    for (int32_t trial = 0; trial < kSpgMaxLineSearchTrials; ++trial) {
      for (int32_t i = 0; i < n; ++i) xt[i] = x[i] + alpha * d[i];
      const double ft = EvaluateCost(costOnly, xt, data);
      if (ft <= fmax + opt.gamma * alpha * gtd) break;
      // Minimum of the parabola through f, its slope gtd and ft. With alpha = 1, f = 10, gtd = -4
      // and ft = 12 it is 2 / 6 = 0.33, which the default safeguards accept. A NaN ft makes alphaT
      // NaN, fails both comparisons and halves alpha.
      const double alphaT = (-0.5 * alpha * alpha * gtd) / (ft - f - alpha * gtd);
      if (opt.sigma1 <= alphaT && alphaT <= opt.sigma2 * alpha)
        alpha = alphaT;
      else
        alpha = alpha / 2.0;
    }

    for (int32_t i = 0; i < n; ++i) xNew[i] = x[i] + alpha * d[i];
    const double fNew = EvaluateCostAndGradient(costAndGradient, xNew, data, n, gNew);

    double sts = 0.0, sty = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      const double s = xNew[i] - x[i];
      const double y = gNew[i] - g[i];
      sts += s * s;
      sty += s * y;
    }
    if (sty > 0.0) {
      // Inverse of the mean curvature along the step: a move of 2 that changes the gradient by 8
      // gives 4 / 16 = 0.25.
      double l = sts / sty;
      l = (l < opt.lambdaMax) ? l : opt.lambdaMax;
      lambda = (l > opt.lambdaMin) ? l : opt.lambdaMin;
    } else {
      lambda = opt.lambdaMax;
    }

    ++k;
    for (int32_t i = 0; i < n; ++i) {
      x[i] = xNew[i];
      g[i] = gNew[i];
    }
    f = fNew;
    ring[k % opt.memory] = f;
    if (Improves(f, bestCost)) {
      bestCost = f;
      for (int32_t i = 0; i < n; ++i) best[i] = x[i];
    }
  }

  for (int32_t i = 0; i < n; ++i) xBest[i] = best[i];
  if (info) *info = SpgInfo{k, converged, initialCost, bestCost};
}

}  // namespace velmo::vintrel
