// Cost-and-gradient evaluations per second for 768 point pairs, each beside a
// plain loop that computes only the epipolar residuals of the same pairs,
// timed in the same iterations. The counter "x_residual_loop" is the time of
// one evaluation over the time of one residual loop; the benchmark's own Time
// column covers both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/EpipolarModel.h"

namespace {

using namespace velmo::vintrel;

// Each point vector in Data holds twice this many doubles, x and y in turn.
constexpr int kPairs = 768;

// One camera model, two distortion models and the point pairs that every benchmark here shares, so
// their figures refer to the same work.
struct Data {
  CalModel model{};
  DistortionModel referenceModel{};
  DistortionModel auxiliaryModel{};
  std::vector<double> reference, auxiliary;

  Data() {
    model.focalLengthPix[0] = 2850;
    model.focalLengthPix[1] = 1620;
    model.opticalCenterX[0] = 1512;
    model.opticalCenterY[0] = 2016;
    model.opticalCenterX[1] = 1490;
    model.opticalCenterY[1] = 2030;
    // A row-major 3 x 4 matrix: a rotation close to the identity, with the translation in the
    // fourth column, at indices 3, 7 and 11. The translation of -12 lies almost wholly along y.
    const double Rt[12] = {0.99998, -0.002, 0.006, 0.02, 0.002, 0.99999, 0.004, -12.0, -0.006, -0.004, 0.99997, 0.05};
    for (int i = 0; i < 12; ++i) model.extrinRotRefefenceToAuxiliary[i] = Rt[i];
    // Both models get the same pixel size, centre and coefficients; only the focal length differs,
    // chosen by comparing the pointer. Entries not set here stay zero from the braces in the
    // declarations.
    for (DistortionModel* d : {&referenceModel, &auxiliaryModel}) {
      d->pixelSizeMM = 0.0014;
      d->focalLengthPix = d == &referenceModel ? 2850 : 1620;
      d->opticalCenterX = 1500;
      d->opticalCenterY = 2000;
      d->polyBase[1] = 0.6;
      d->polyBase[2] = -0.04;
      d->polyDynamic[1] = 0.0003;
    }
    // The fixed seed gives the same pairs on each run with the same standard library, so timings
    // can be compared between runs.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(100, 2900), v(100, 3900), n(-2, 2);
    for (int i = 0; i < kPairs; ++i) {
      const double x = u(rng), y = v(rng);
      reference.push_back(x);
      reference.push_back(y);
      // Roughly the scale of the auxiliary image, with disparity and noise.
      auxiliary.push_back(1490 + (x - 1512) * 1620 / 2850 + n(rng));
      // The auxiliary y is scaled by 1620 / 2850 about the two optical centres, then shifted by 40
      // pixels of disparity. A reference y of 2016 lands at 2070, plus or minus 2 of noise.
      auxiliary.push_back(2030 + (y - 2016) * 1620 / 2850 + 40 + n(rng));
    }
  }
};

// The data is built on the first call. RunBesideReference makes that call before its loop, so
// generating the points is not timed.
const Data& Pairs() {
  static const Data data;
  return data;
}

// The reference: F once, then r = p_aux^T F p_ref per pair, summed.
double ResidualLoop(const Data& d) {
  // F is computed once per call and not once per pair, so its cost is spread over 768 pairs.
  const FundamentalMatrixRecord rec = ComputeFundamentalMatrix(d.model, 0);
  const double* F = rec.F;
  double sum = 0;
  for (int i = 0; i < kPairs; ++i) {
    const double x = d.reference[2 * i], y = d.reference[2 * i + 1];
    const double l0 = F[0] * x + F[1] * y + F[2];
    const double l1 = F[3] * x + F[4] * y + F[5];
    const double l2 = F[6] * x + F[7] * y + F[8];
    // The residual is signed and not divided by the line's length, so the sum is no error measure.
    // It exists so that the work has a result.
    sum += d.auxiliary[2 * i] * l0 + d.auxiliary[2 * i + 1] * l1 + l2;
  }
  return sum;
}

// Times the subject and then the residual loop in each iteration and adds up the two durations
// separately, so a change in machine load reaches both. The subject is a template parameter, which
// lets the compiler inline the lambda.
template <typename Subject>
void RunBesideReference(benchmark::State& state, Subject subject) {
  const Data& d = Pairs();
  using Clock = std::chrono::steady_clock;
  Clock::duration subjectTime{}, referenceTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    subject(d);
    const auto t1 = Clock::now();
    double r = ResidualLoop(d);
    // Keeps the sum alive; without it the compiler could drop the whole loop and the reference
    // time would shrink to nothing.
    benchmark::DoNotOptimize(r);
    const auto t2 = Clock::now();
    subjectTime += t1 - t0;
    referenceTime += t2 - t1;
  }
  const double s = std::chrono::duration<double>(subjectTime).count();
  const double ref = std::chrono::duration<double>(referenceTime).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["evals_per_s"] = n / s;
  state.counters["residual_loops_per_s"] = n / ref;
  // Both times cover the same number of iterations, so n cancels. If the subject takes 30 ms in
  // total and the residual loops take 3 ms, the value is 10.
  state.counters["x_residual_loop"] = s / ref;
  state.counters["pairs_per_s"] = n * kPairs / s;
}

void BM_IntrinsicCost(benchmark::State& state) {
  RunBesideReference(state, [](const Data& d) {
    double cost;
    // Uses the camera model alone; the distortion benchmarks below pass the two distortion models
    // as well.
    AdaptiveCorrectionIntrinsicCost(d.reference.data(), d.auxiliary.data(), kPairs, d.model, &cost);
    benchmark::DoNotOptimize(cost);
  });
}

void BM_IntrinsicCostGradient(benchmark::State& state) {
  RunBesideReference(state, [](const Data& d) {
    // The gradient array must have exactly as many places as the model has parameters; the
    // distortion variant has its own count.
    double cost, g[kIntrinsicParameterCount];
    AdaptiveCorrectionIntrinsicCostGradient(d.reference.data(), d.auxiliary.data(), kPairs, d.model, &cost, g);
    benchmark::DoNotOptimize(cost);
    // The gradient is marked as used too, so that its computation cannot be removed while the cost
    // is kept.
    benchmark::DoNotOptimize(g);
  });
}

void BM_DistortionCost(benchmark::State& state) {
  RunBesideReference(state, [](const Data& d) {
    double cost;
    AdaptiveCorrectionDistortionCost(d.reference.data(), d.auxiliary.data(), kPairs, d.referenceModel, d.auxiliaryModel,
                                     d.model, &cost);
    benchmark::DoNotOptimize(cost);
  });
}

void BM_DistortionCostGradient(benchmark::State& state) {
  RunBesideReference(state, [](const Data& d) {
    double cost, g[kDistortionParameterCount];
    AdaptiveCorrectionDistortionCostGradient(d.reference.data(), d.auxiliary.data(), kPairs, d.referenceModel,
                                             d.auxiliaryModel, d.model, &cost, g);
    benchmark::DoNotOptimize(cost);
    benchmark::DoNotOptimize(g);
  });
}

BENCHMARK(BM_IntrinsicCost);
BENCHMARK(BM_IntrinsicCostGradient);
BENCHMARK(BM_DistortionCost);
BENCHMARK(BM_DistortionCostGradient);

}  // namespace

BENCHMARK_MAIN();
