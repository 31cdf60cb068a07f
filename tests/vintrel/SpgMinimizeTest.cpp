/*
 * Runs a minimiser over a box of lower and upper bounds and checks its result, its report and the
 * way it calls back. The problem is supplied as two callbacks, one for cost and gradient and one
 * for cost alone, which share state through a void pointer. The cost functions have minima that
 * can be worked out by hand, and some of them record the calls, so a test can compare the returned
 * point with the points really evaluated. The later tests feed in bad sizes, null pointers, starts
 * outside the box and costs or gradients that are not numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/SpgMinimize.h"

namespace velmo::vintrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Counts evaluations and remembers the points the optimiser asked about.
struct Recorder {
  // The two callbacks are counted separately because they mark different work: cost and gradient
  // are evaluated at the start and at accepted points, the cost alone at line search trials.
  int costAndGradientCalls = 0;
  int costCalls = 0;
  std::vector<std::vector<double>> gradientPoints;
  std::vector<double> acceptedCosts;  // costs returned by cost-and-gradient
};

// f = sum a_i (x_i - c_i)^2
struct SeparableQuadratic {
  // The arrays hold ten entries, so n must stay within 1 to 10 when the callbacks run.
  int n;
  double a[10];
  double c[10];
  Recorder rec;

  // Also called directly by the tests, to get the expected cost without touching the counters.
  double value(const double* x) const {
    double f = 0;
    for (int i = 0; i < n; ++i) f += a[i] * (x[i] - c[i]) * (x[i] - c[i]);
    return f;
  }
  static void CostAndGradient(const double* x, void* data, double* cost, double* g) {
    auto* q = static_cast<SeparableQuadratic*>(data);
    ++q->rec.costAndGradientCalls;
    // The point is copied, because the pointer belongs to the optimiser and need not hold the same
    // values after the call.
    q->rec.gradientPoints.emplace_back(x, x + q->n);
    *cost = q->value(x);
    for (int i = 0; i < q->n; ++i) g[i] = 2 * q->a[i] * (x[i] - q->c[i]);
    q->rec.acceptedCosts.push_back(*cost);
  }
  static void Cost(const double* x, void* data, double* cost) {
    auto* q = static_cast<SeparableQuadratic*>(data);
    ++q->rec.costCalls;
    *cost = q->value(x);
  }
};

// The best point is known only as precisely as the cost resolves it: near the
// minimum a step of 1e-8 changes the cost by less than one ulp.
SpgOptions Tight(int maxIterations = 500) {
  SpgOptions o;
  o.epsilon = 1e-12;
  o.maxIterations = maxIterations;
  return o;
}

TEST(SpgMinimize, SeparableQuadraticsReachTheProjectedMinimum) {
  struct Case {
    const char* name;
    int n;
  };
  for (const Case& tc : {Case{"n1", 1}, Case{"n4", 4}, Case{"n10", 10}}) {
    SCOPED_TRACE(tc.name);
    SeparableQuadratic q{};
    q.n = tc.n;
    double x0[10], lo[10], hi[10], expected[10];
    for (int i = 0; i < tc.n; ++i) {
      q.a[i] = 0.5 + 3.0 * i;  // condition number up to ~55
      // The centres cycle through three situations: above the upper bound, below the lower bound
      // and inside the box. For i = 0, 1, 2 they are 4, -4 and 0.5 against upper bounds of 2, 2.1
      // and 2.2 and a lower bound of -2.
      q.c[i] = (i % 3 == 0) ? 4.0 + i : (i % 3 == 1 ? -3.0 - i : 0.25 * i);
      lo[i] = -2.0;
      hi[i] = 2.0 + 0.1 * i;
      x0[i] = (i % 2) ? 1.5 : -1.0;
      // Clamping each coordinate gives the true constrained minimum just because no term mixes two
      // variables. The coupled case further down shows where this shortcut fails.
      expected[i] = std::clamp(q.c[i], lo[i], hi[i]);
    }
    double best[10];
    SpgInfo info{};
    const SpgOptions o = Tight();
    SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, tc.n, lo, hi, &o, best, &info);
    for (int i = 0; i < tc.n; ++i) EXPECT_NEAR(best[i], expected[i], 1e-6) << "i=" << i;
    EXPECT_NEAR(info.bestCost, q.value(expected), 1e-9);
    EXPECT_DOUBLE_EQ(info.bestCost, q.value(best));
    EXPECT_TRUE(info.converged);
    // Together with the converged flag this shows that the tolerance ended the run and not the
    // iteration limit.
    EXPECT_LT(info.iterations, o.maxIterations);
  }
}

// f = 1/2 x^T A x - b^T x with A = [[2, 1], [1, 2]], b = (4, 1): the free
// minimum is (7/3, -2/3); with x <= 1 the minimum is (1, 0).
struct CoupledQuadratic {
  static double Value(const double* x) {
    return 0.5 * (2 * x[0] * x[0] + 2 * x[0] * x[1] + 2 * x[1] * x[1]) - 4 * x[0] - x[1];
  }
  static void CostAndGradient(const double* x, void*, double* cost, double* g) {
    *cost = Value(x);
    // The gradient is A x - b. At (1, 0) it is (-2, 0): the cost still falls towards larger x,
    // which the cap forbids, and y is at rest.
    g[0] = 2 * x[0] + x[1] - 4;
    g[1] = x[0] + 2 * x[1] - 1;
  }
  static void Cost(const double* x, void*, double* cost) { *cost = Value(x); }
};

TEST(SpgMinimize, CoupledQuadraticReachesTheAnalyticMinimum) {
  struct Case {
    const char* name;
    double lo[2], hi[2], expected[2];
  };
  // Clamping the free minimum would give the wrong answer here. With x capped at 1 it would yield
  // (1, -2/3), while solving 1 + 2y - 1 = 0 along the bound gives y = 0.
  const Case cases[] = {
      {"interior", {-10, -10}, {10, 10}, {7.0 / 3.0, -2.0 / 3.0}},
      {"x capped at 1", {-5, -5}, {1, 5}, {1.0, 0.0}},
      {"y floored at 0", {-5, 0}, {5, 5}, {2.0, 0.0}},
      {"corner", {-5, -5}, {0.5, -1}, {0.5, -1.0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const double x0[2] = {-3, 4};
    double best[2];
    SpgInfo info{};
    const SpgOptions o = Tight();
    SpgMinimize(CoupledQuadratic::CostAndGradient, CoupledQuadratic::Cost, nullptr, x0, 2, tc.lo, tc.hi, &o, best,
                &info);
    EXPECT_NEAR(best[0], tc.expected[0], 1e-7);
    EXPECT_NEAR(best[1], tc.expected[1], 1e-7);
    EXPECT_NEAR(info.bestCost, CoupledQuadratic::Value(tc.expected), 1e-12);
  }
}

struct Rosenbrock {
  Recorder rec;
  // Filled in step with acceptedCosts, so the same index in both lists refers to the same
  // evaluation.
  std::vector<std::vector<double>> iterates;
  static double Value(const double* x) {
    return (1 - x[0]) * (1 - x[0]) + 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]);
  }
  static void CostAndGradient(const double* x, void* data, double* cost, double* g) {
    auto* r = static_cast<Rosenbrock*>(data);
    *cost = Value(x);
    g[0] = -2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] * x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]);
    // Recording is optional: tests that need just the result pass a null data pointer.
    if (r) {
      r->rec.acceptedCosts.push_back(*cost);
      r->iterates.emplace_back(x, x + 2);
    }
  }
  static void Cost(const double* x, void*, double* cost) { *cost = Value(x); }
};

TEST(SpgMinimize, BoundedRosenbrockReachesTheAnalyticMinimum) {
  struct Case {
    const char* name;
    double lo[2], hi[2], expected[2];
  };
  // With x <= 0.5 the minimum sits on the bound at (0.5, 0.25), cost 0.25
  // (the gradient there, (-1, 0), points out of the box).
  const Case cases[] = {
      {"x capped at 0.5", {-2, -2}, {0.5, 2}, {0.5, 0.25}},
      {"free minimum inside", {-2, -2}, {2, 2}, {1.0, 1.0}},
      {"y capped at 0.25 and x at 0.5", {-2, -2}, {0.5, 0.25}, {0.5, 0.25}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const double x0[2] = {-1.2, 1.0};
    double best[2];
    SpgInfo info{};
    SpgOptions o;
    o.epsilon = 1e-10;
    // The curved, narrow valley makes progress slow, so this test allows far more iterations than
    // the quadratics get.
    o.maxIterations = 20000;
    SpgMinimize(Rosenbrock::CostAndGradient, Rosenbrock::Cost, nullptr, x0, 2, tc.lo, tc.hi, &o, best, &info);
    EXPECT_NEAR(best[0], tc.expected[0], 1e-6);
    EXPECT_NEAR(best[1], tc.expected[1], 1e-6);
    EXPECT_NEAR(info.bestCost, Rosenbrock::Value(tc.expected), 1e-10);
    // The initial cost is reported for the start after projection. In the third case y = 1.0 is
    // first clamped to 0.25, so the cost at the raw start would be a different number.
    const double projected[2] = {std::clamp(x0[0], tc.lo[0], tc.hi[0]), std::clamp(x0[1], tc.lo[1], tc.hi[1])};
    EXPECT_EQ(info.initialCost, Rosenbrock::Value(projected));
  }
}

TEST(SpgMinimize, MemoryOneMakesAcceptedCostsMonotone) {
  Rosenbrock r;
  const double x0[2] = {-1.2, 1.0}, lo[2] = {-2, -2}, hi[2] = {2, 2};
  double best[2];
  SpgInfo info{};
  SpgOptions o;
  // With a memory of one the line search compares a trial with the latest accepted cost alone, so
  // no accepted cost may exceed the one before it.
  o.memory = 1;
  o.epsilon = 0;
  o.maxIterations = 200;
  SpgMinimize(Rosenbrock::CostAndGradient, Rosenbrock::Cost, &r, x0, 2, lo, hi, &o, best, &info);
  // With fewer than two recorded costs the loop below would have nothing to compare.
  ASSERT_GE(r.rec.acceptedCosts.size(), 2u);
  for (size_t i = 1; i < r.rec.acceptedCosts.size(); ++i)
    EXPECT_LE(r.rec.acceptedCosts[i], r.rec.acceptedCosts[i - 1]) << "iteration " << i;
  EXPECT_EQ(info.bestCost, r.rec.acceptedCosts.back());
}

TEST(SpgMinimize, ReturnsTheBestPointSeenNotTheLastIterate) {
  // The non-monotone search accepts rising costs on Rosenbrock's valley;
  // whatever iteration the run stops at, the result is the lowest point.
  int runsEndingAboveTheBest = 0;
  // Rerunning the same deterministic problem with limits 1 to 60 stops the same path at successive
  // points, including those where the cost has just gone up.
  for (int limit = 1; limit <= 60; ++limit) {
    Rosenbrock r;
    const double x0[2] = {-1.2, 1.0}, lo[2] = {-2, -2}, hi[2] = {2, 2};
    double best[2];
    SpgInfo info{};
    SpgOptions o;
    o.epsilon = 0;
    o.maxIterations = limit;
    SpgMinimize(Rosenbrock::CostAndGradient, Rosenbrock::Cost, &r, x0, 2, lo, hi, &o, best, &info);
    const auto& costs = r.rec.acceptedCosts;
    // min_element returns the first of several equal minima, so the check expects the earliest of
    // them to be kept.
    const size_t argmin = std::min_element(costs.begin(), costs.end()) - costs.begin();
    EXPECT_EQ(info.bestCost, costs[argmin]) << "limit " << limit;
    EXPECT_EQ(std::vector<double>(best, best + 2), r.iterates[argmin]) << "limit " << limit;
    if (costs.back() > info.bestCost) ++runsEndingAboveTheBest;
  }
  // Makes sure that at least one run ended on a higher cost than its best. If none did, returning
  // the last iterate would pass the loop as well.
  EXPECT_GT(runsEndingAboveTheBest, 0);
}

TEST(SpgMinimize, InvalidSizesEvaluateNothing) {
  struct Case {
    const char* name;
    int n;
    int memory;
    bool xBestZeroed;  // n valid: xBest receives zeros
  };
  const Case cases[] = {
      {"n = 0", 0, 10, false},    {"n = -1", -1, 10, false},    {"n = 11", 11, 10, false},
      {"memory = 0", 4, 0, true}, {"memory = 11", 4, 11, true}, {"memory = -3", 1, -3, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SeparableQuadratic q{};
    q.n = 10;
    // Twelve entries leave room past the largest valid n of 10, so a stray write for n = 11 would
    // land inside the array and be noticed.
    double x0[12], lo[12], hi[12], best[12];
    std::fill(x0, x0 + 12, 0.5);
    std::fill(lo, lo + 12, -1.0);
    std::fill(hi, hi + 12, 1.0);
    std::fill(best, best + 12, 7.0);
    // Every field starts with a value the call has to replace, so a report that was left alone
    // would fail the checks below.
    SpgInfo info{99, true, 1.0, 2.0};
    SpgOptions o;
    o.memory = tc.memory;
    SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, tc.n, lo, hi, &o, best, &info);
    EXPECT_EQ(q.rec.costAndGradientCalls + q.rec.costCalls, 0);
    EXPECT_EQ(info.iterations, 0);
    EXPECT_FALSE(info.converged);
    EXPECT_EQ(info.initialCost, 0.0);
    EXPECT_EQ(info.bestCost, 0.0);
    for (int i = 0; i < 12; ++i) {
      // An invalid n leaves the output untouched, since its length is unknown. With a valid n and
      // a bad memory exactly n entries are zeroed: for n = 1, best[0] becomes 0 and best[1] to
      // best[11] stay 7.
      const bool written = tc.xBestZeroed && i < tc.n;
      EXPECT_EQ(best[i], written ? 0.0 : 7.0) << "i=" << i;
    }
  }
}

TEST(SpgMinimize, NullCallbacksOrArraysEvaluateNothing) {
  SeparableQuadratic q{};
  q.n = 2;
  const double x0[2] = {0, 0}, lo[2] = {-1, -1}, hi[2] = {1, 1};
  double best[2] = {7, 7};
  SpgInfo info{5, true, 1, 1};
  // The null options pointer is not the error being tested; other tests pass it too and get a
  // normal run. The missing callback is what stops this one.
  SpgMinimize(nullptr, SeparableQuadratic::Cost, &q, x0, 2, lo, hi, nullptr, best, &info);
  EXPECT_EQ(info.iterations, 0);
  EXPECT_EQ(best[0], 0.0);
  SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, 2, nullptr, hi, nullptr, best,
              &info);
  SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, 2, lo, hi, nullptr, nullptr,
              &info);
  // The total covers the calls with null bounds and null output as well, which share the same
  // recorder.
  EXPECT_EQ(q.rec.costAndGradientCalls + q.rec.costCalls, 0);
}

TEST(SpgMinimize, StartOutsideTheBoxIsProjectedFirst) {
  SeparableQuadratic q{};
  q.n = 3;
  for (int i = 0; i < 3; ++i) q.a[i] = 1.0, q.c[i] = 0.0;
  const double x0[3] = {5.0, -5.0, kNaN}, lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  double best[3];
  SpgInfo info{};
  SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, 3, lo, hi, nullptr, best, &info);
  ASSERT_FALSE(q.rec.gradientPoints.empty());
  // A NaN component lands on the upper bound.
  EXPECT_EQ(q.rec.gradientPoints[0], (std::vector<double>{1.0, -1.0, 1.0}));
  // All weights are 1 and all centres 0, so the projected start (1, -1, 1) costs 1 + 1 + 1 = 3.
  EXPECT_EQ(info.initialCost, 3.0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(best[i], 0.0, 1e-4);
}

TEST(SpgMinimize, IterationLimitOfZeroOrLessReturnsTheProjectedStart) {
  for (int limit : {0, -5}) {
    SCOPED_TRACE(limit);
    SeparableQuadratic q{};
    q.n = 2;
    q.a[0] = q.a[1] = 1.0;
    q.c[0] = 0.3;
    q.c[1] = -0.2;
    const double x0[2] = {3.0, 0.5}, lo[2] = {-1, -1}, hi[2] = {1, 1};
    double best[2];
    SpgInfo info{};
    SpgOptions o;
    o.maxIterations = limit;
    SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, 2, lo, hi, &o, best, &info);
    EXPECT_EQ(info.iterations, 0);
    EXPECT_FALSE(info.converged);  // no test was passed
    EXPECT_EQ(best[0], 1.0);
    EXPECT_EQ(best[1], 0.5);
    EXPECT_EQ(info.initialCost, info.bestCost);
    // One evaluation is still needed to report the cost of the projected start, but no trial point
    // is tried.
    EXPECT_EQ(q.rec.costAndGradientCalls, 1);
    EXPECT_EQ(q.rec.costCalls, 0);
  }
}

TEST(SpgMinimize, GradientPointingOutOfTheBoxStopsAtOnce) {
  SeparableQuadratic q{};
  q.n = 2;
  q.a[0] = q.a[1] = 1.0;
  q.c[0] = 5.0;   // wants to grow past the upper bound
  q.c[1] = -5.0;  // wants to shrink past the lower bound
  const double x0[2] = {1.0, -1.0}, lo[2] = {-1, -1}, hi[2] = {1, 1};
  double best[2];
  SpgInfo info{};
  SpgOptions o;
  // The gradient at the start is (-8, 8), so a step against it leaves the box in both coordinates
  // and projection brings it straight back. The projected step is exactly zero, which passes even
  // a tolerance of zero.
  o.epsilon = 0.0;
  SpgMinimize(SeparableQuadratic::CostAndGradient, SeparableQuadratic::Cost, &q, x0, 2, lo, hi, &o, best, &info);
  EXPECT_EQ(info.iterations, 0);
  EXPECT_TRUE(info.converged);
  EXPECT_EQ(best[0], 1.0);
  EXPECT_EQ(best[1], -1.0);
}

TEST(SpgMinimize, ZeroToleranceRunsToTheLimitUnlessTheGradientVanishes) {
  Rosenbrock r;
  const double x0[2] = {-1.2, 1.0}, lo[2] = {-2, -2}, hi[2] = {2, 2};
  double best[2];
  SpgInfo info{};
  SpgOptions o;
  o.epsilon = 0.0;
  o.maxIterations = 37;
  SpgMinimize(Rosenbrock::CostAndGradient, Rosenbrock::Cost, &r, x0, 2, lo, hi, &o, best, &info);
  // A zero tolerance cannot be met while the projected gradient is nonzero, so the run uses up
  // exactly its limit and does not report convergence.
  EXPECT_EQ(info.iterations, 37);
  EXPECT_FALSE(info.converged);
  EXPECT_LT(info.bestCost, info.initialCost);
}

// A cost callback that never writes its output.
void SilentCostAndGradient(const double*, void* data, double*, double*) { ++*static_cast<int*>(data); }
void SilentCost(const double*, void* data, double*) { ++*static_cast<int*>(data); }

TEST(SpgMinimize, UnsetCostIsNaNAndEndsTheRun) {
  int calls = 0;
  const double x0[2] = {3.0, 0.0}, lo[2] = {-1, -1}, hi[2] = {1, 1};
  double best[2];
  SpgInfo info{};
  SpgMinimize(SilentCostAndGradient, SilentCost, &calls, x0, 2, lo, hi, nullptr, best, &info);
  // Both silent callbacks increase the same counter, so a total of one means that the run ended
  // after the first evaluation, without any line search trial.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(info.iterations, 0);
  EXPECT_FALSE(info.converged);
  EXPECT_TRUE(std::isnan(info.initialCost));
  EXPECT_TRUE(std::isnan(info.bestCost));
  // The output is still the projected start, 3 clamped to 1, and not NaN: the point is known even
  // though its cost is not.
  EXPECT_EQ(best[0], 1.0);
  EXPECT_EQ(best[1], 0.0);
}

// A finite cost with a gradient that is NaN or infinite gives no usable
// slope: the run ends without spending the line search's trials.
TEST(SpgMinimize, NonFiniteSlopeEndsTheRun) {
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    struct State {
      double bad;
      int costCalls = 0;
    } state{bad};
    auto cg = [](const double* x, void* data, double* cost, double* g) {
      *cost = x[0] * x[0];
      g[0] = static_cast<State*>(data)->bad;
    };
    auto c = [](const double* x, void* data, double* cost) {
      ++static_cast<State*>(data)->costCalls;
      *cost = x[0] * x[0];
    };
    const double x0[1] = {0.5}, lo[1] = {-1}, hi[1] = {1};
    double best[1];
    SpgInfo info{};
    SpgMinimize(cg, c, &state, x0, 1, lo, hi, nullptr, best, &info);
    EXPECT_EQ(info.iterations, 0);
    EXPECT_FALSE(info.converged);
    // Zero calls to the cost-only callback prove that the run stopped before its line search, with
    // the projected start and its cost 0.5 * 0.5 = 0.25 as the result.
    EXPECT_EQ(state.costCalls, 0);
    EXPECT_EQ(best[0], 0.5);
    EXPECT_EQ(info.bestCost, 0.25);
  }
}

// (x - 3)^2, not a number beyond x = 2: the line search must step around the
// NaN region and the best point must stay where the cost is a number.
struct NaNBeyondTwo {
  static double Value(double x) { return x > 2.0 ? kNaN : (x - 3) * (x - 3); }
  static void CostAndGradient(const double* x, void*, double* cost, double* g) {
    *cost = Value(x[0]);
    // The gradient stays finite beyond 2 and keeps pointing towards 3, so the search is drawn into
    // the region where the cost is NaN again and again.
    g[0] = 2 * (x[0] - 3);
  }
  static void Cost(const double* x, void*, double* cost) { *cost = Value(x[0]); }
};

TEST(SpgMinimize, NaNTrialCostsAreNeverAccepted) {
  const double x0[1] = {-4.0}, lo[1] = {-10}, hi[1] = {10};
  double best[1];
  SpgInfo info{};
  SpgOptions o;
  o.epsilon = 0.0;
  o.maxIterations = 60;
  SpgMinimize(NaNBeyondTwo::CostAndGradient, NaNBeyondTwo::Cost, nullptr, x0, 1, lo, hi, &o, best, &info);
  EXPECT_LE(best[0], 2.0);
  EXPECT_TRUE(std::isfinite(info.bestCost));
  // The reported cost must be that of the returned point, compared exactly because both come from
  // the same function.
  EXPECT_EQ(info.bestCost, NaNBeyondTwo::Value(best[0]));
  EXPECT_LT(info.bestCost, info.initialCost);
  EXPECT_GT(best[0], 1.9);  // it gets close to the edge of the region
}

// The cost-only callback is honest, but cost-and-gradient turns NaN after the
// start: the run ends and the best point is the last point with a number.
struct GradientGoesNaN {
  int calls = 0;
  static void CostAndGradient(const double* x, void* data, double* cost, double* g) {
    auto* s = static_cast<GradientGoesNaN*>(data);
    // The first two calls answer normally and the third writes nothing, so the failure strikes at
    // an accepted point and not at a trial.
    if (s->calls++ >= 2) return;  // leaves NaN in place
    *cost = x[0] * x[0];
    g[0] = 2 * x[0];
  }
  static void Cost(const double* x, void*, double* cost) { *cost = x[0] * x[0]; }
};

TEST(SpgMinimize, NaNIterateNeverBecomesTheBestPoint) {
  GradientGoesNaN s;
  const double x0[1] = {5.0}, lo[1] = {-10}, hi[1] = {10};
  double best[1];
  SpgInfo info{};
  SpgOptions o;
  o.epsilon = 0.0;
  SpgMinimize(GradientGoesNaN::CostAndGradient, GradientGoesNaN::Cost, &s, x0, 1, lo, hi, &o, best, &info);
  // One call for the start and one for each of the two iterations. The iteration whose evaluation
  // turned out NaN is counted too.
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(info.iterations, 2);
  EXPECT_FALSE(info.converged);
  EXPECT_TRUE(std::isfinite(best[0]));
  EXPECT_EQ(info.bestCost, best[0] * best[0]);
  // The start costs 5 * 5 = 25, so a lower value shows that the good second evaluation was kept as
  // the best point.
  EXPECT_LT(info.bestCost, 25.0);
}

}  // namespace
}  // namespace velmo::vintrel
