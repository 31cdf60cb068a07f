// Spectral projected gradient minimisation of a smooth cost over a box of at
// most kSpgMaxParameters parameters. Allocates nothing.
#pragma once

#include <cstdint>

namespace velmo::vintrel {

inline constexpr int32_t kSpgMaxParameters = 10;
inline constexpr int32_t kSpgMaxMemory = 10;
inline constexpr int32_t kSpgMaxLineSearchTrials = 1000;

struct SpgOptions {
  double gamma = 1e-4;       // sufficient-decrease factor
  int32_t memory = 10;       // past costs of the non-monotone test, 1..10
  double sigma1 = 0.1;       // lower safeguard of an interpolated step
  double sigma2 = 0.9;       // upper safeguard, fraction of the current step
  double lambdaMin = 1e-30;  // smallest spectral step
  double lambdaMax = 1e30;   // largest spectral step
  double epsilon = 1e-4;     // stop when the projected gradient's sup-norm is at most this
  int32_t maxIterations = 100;
  double initialStep = 0.1;  // spectral step of the first iteration
};

struct SpgInfo {
  int32_t iterations;
  bool converged;      // stopped on the projected-gradient test
  double initialCost;  // cost at the projected start point
  double bestCost;     // lowest cost seen; NaN only when the start point has no cost
};

// Callbacks. The optimiser sets *cost (and every gradient entry) to NaN before
// each call, so a callback that writes nothing reports "no value".
using SpgCostAndGradientFn = void (*)(const double* x, void* data, double* cost, double* gradient);
using SpgCostFn = void (*)(const double* x, void* data, double* cost);

// Minimises from x0 within [lower, upper]; xBest receives the best point seen.
// Invalid input (n outside 1..10, memory outside 1..10, a null callback or
// array) evaluates nothing, reports 0 iterations and zero costs, and writes n
// zeros to xBest when n is valid and xBest is non-null.
// A NaN cost is never accepted by the line search and never becomes the best
// point; the non-monotone history skips NaN entries. The run ends, not
// converged, when the cost at the current point is NaN or the slope along the
// search direction is not finite: no descent can be taken from there.
// options == nullptr selects the defaults; info may be null.
void SpgMinimize(SpgCostAndGradientFn costAndGradient, SpgCostFn cost, void* data, const double* x0, int32_t n,
                 const double* lower, const double* upper, const SpgOptions* options, double* xBest, SpgInfo* info);

}  // namespace velmo::vintrel
