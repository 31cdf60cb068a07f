// The whole adaptive-correction run on 500 and 5000 synthetic pairs (0.3 px
// noise, 3 % outliers, depths from 400 mm to 1e9 mm), beside an independent
// reference solved on the same pairs in the same iterations: Eigen's
// Levenberg-Marquardt over both focal lengths and optical centres, minimising
// the exact epipolar distances of the pairs within 50 px of the start, then of
// those within 4 px of its first solution. Runs alternate (run, reference,
// run, ...); the counters are medians over the iterations:
//   run_ms, ref_ms          time of one run and of one reference solve
//   x_ref                   run_ms / ref_ms
//   run_heldout_px, ref_heldout_px, start_heldout_px
//                           mean exact epipolar distance of 2000 held-out
//                           noise-free pairs under each result (and the start)
//   first_gap_px, second_gap_px
//                           cost a pass's 50 iterations leave above the
//                           optimum of its own cost (5000 iterations, same
//                           start, selection and box)
//   first_away_px, second_away_px
//                           largest distance of the pass's optical-centre x
//                           values and focal lengths from that optimum's
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/AdaptiveCorrection.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/EpipolarModel.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/KeypointNormalization.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/SpgMinimize.h"
#include "../../tests/vintrel/SyntheticRig.h"

namespace {

using namespace velmo::vintrel;
using test::IdentityUndistortion;
using test::Perturbed;
using test::PointPairs;

// Parameters of the reference: f0, f1, cx0, cy0, cx1, cy1.
CalModel WithParameters(const CalModel& base, const Eigen::VectorXd& p) {
  CalModel m = base;
  m.focalLengthPix[0] = p(0);
  m.focalLengthPix[1] = p(1);
  m.opticalCenterX[0] = p(2);
  m.opticalCenterY[0] = p(3);
  m.opticalCenterX[1] = p(4);
  m.opticalCenterY[1] = p(5);
  return m;
}

// Signed distance, in auxiliary pixels, of each auxiliary point to the
// epipolar line of its reference point, from rays and the essential matrix.
void Distances(const CalModel& m, const PointPairs& pairs, Eigen::VectorXd& out) {
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R(r, c) = m.extrinRotRefefenceToAuxiliary[4 * r + c];
    t(r) = m.extrinRotRefefenceToAuxiliary[4 * r + 3];
  }
  Eigen::Matrix3d tx;
  tx << 0, -t(2), t(1), t(2), 0, -t(0), -t(1), t(0), 0;
  const Eigen::Matrix3d E = tx * R;
  out.resize(pairs.count());
  for (int i = 0; i < pairs.count(); ++i) {
    const Eigen::Vector3d ref((m.opticalCenterX[0] - pairs.reference[2 * i]) / m.focalLengthPix[0],
                              (m.opticalCenterY[0] - pairs.reference[2 * i + 1]) / m.focalLengthPix[0], 1.0);
    const Eigen::Vector3d aux((m.opticalCenterX[1] - pairs.auxiliary[2 * i]) / m.focalLengthPix[1],
                              (m.opticalCenterY[1] - pairs.auxiliary[2 * i + 1]) / m.focalLengthPix[1], 1.0);
    const Eigen::Vector3d l = E * ref;
    out(i) = aux.dot(l) / l.head<2>().norm() * m.focalLengthPix[1];
  }
}

// The pairs fix the focal-length ratio and the centres across the baseline
// well, the common focal scale and the centres along the baseline hardly at
// all; unbounded, the solver wanders off along those directions. A weak pull
// towards the start (one residual of 1 per 50 px, the size of the core's
// boxes) keeps them put without biasing what the pairs decide.
constexpr double kAnchorPixels = 50.0;

struct DistanceFunctor {
  using Scalar = double;
  using InputType = Eigen::VectorXd;
  using ValueType = Eigen::VectorXd;
  using JacobianType = Eigen::MatrixXd;
  enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

  const CalModel* base;
  const PointPairs* pairs;
  Eigen::VectorXd anchor;
  int inputs() const { return 6; }
  int values() const { return pairs->count() + 6; }
  int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& f) const {
    Eigen::VectorXd d;
    Distances(WithParameters(*base, p), *pairs, d);
    f.resize(values());
    f.head(pairs->count()) = d;
    f.tail(6) = (p - anchor) / kAnchorPixels;
    return 0;
  }
};

PointPairs Within(const CalModel& m, const PointPairs& pairs, double limit) {
  Eigen::VectorXd d;
  Distances(m, pairs, d);
  PointPairs kept;
  for (int i = 0; i < pairs.count(); ++i)
    if (std::fabs(d(i)) < limit)
      kept.add(pairs.reference[2 * i], pairs.reference[2 * i + 1], pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1]);
  return kept;
}

CalModel SolveWithEigen(const CalModel& start, const PointPairs& pairs) {
  CalModel current = start;
  for (double limit : {50.0, 4.0}) {
    const PointPairs kept = Within(current, pairs, limit);
    if (kept.count() < 6) break;
    Eigen::VectorXd p(6);
    p << current.focalLengthPix[0], current.focalLengthPix[1], current.opticalCenterX[0], current.opticalCenterY[0],
        current.opticalCenterX[1], current.opticalCenterY[1];
    DistanceFunctor functor{&current, &kept, p};
    Eigen::NumericalDiff<DistanceFunctor> numeric(functor);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<DistanceFunctor>> lm(numeric);
    lm.minimize(p);
    current = WithParameters(current, p);
  }
  return current;
}

// How far a pass's 50 iterations leave it above the optimum of its own cost:
// the same problem (selection, start, box) run for 5000 iterations.
struct IntrinsicProblem {
  const double* reference;
  const double* auxiliary;
  int32_t count;
  CalModel model;
};

CalModel WithIntrinsics(const CalModel& base, const double* x) {
  CalModel m = base;
  m.opticalCenterX[0] = x[0];
  m.opticalCenterX[1] = x[1];
  m.focalLengthPix[0] = x[2];
  m.focalLengthPix[1] = x[3];
  return m;
}

struct LongRun {
  double cost;
  CalModel model;
};

LongRun LongRunOptimum(const PointPairs& pairs, const CalModel& start, const AdaptiveCorrectionConfig& config) {
  IntrinsicProblem problem{pairs.reference.data(), pairs.auxiliary.data(), pairs.count(), start};
  const double x0[4] = {start.opticalCenterX[0], start.opticalCenterX[1], start.focalLengthPix[0],
                        start.focalLengthPix[1]};
  const double half[4] = {config.rangeOCxT, config.rangeOCxW, config.rangePFL_T, config.rangePFL_W};
  double lower[4], upper[4], best[4];
  for (int i = 0; i < 4; ++i) {
    lower[i] = x0[i] - half[i];
    upper[i] = x0[i] + half[i];
  }
  SpgOptions options{};
  options.epsilon = 0.0;
  options.maxIterations = 5000;
  SpgInfo info{};
  SpgMinimize(
      [](const double* x, void* d, double* cost, double* g) {
        const auto* p = static_cast<const IntrinsicProblem*>(d);
        AdaptiveCorrectionIntrinsicCostGradient(p->reference, p->auxiliary, p->count, WithIntrinsics(p->model, x), cost,
                                                g);
      },
      [](const double* x, void* d, double* cost) {
        const auto* p = static_cast<const IntrinsicProblem*>(d);
        AdaptiveCorrectionIntrinsicCost(p->reference, p->auxiliary, p->count, WithIntrinsics(p->model, x), cost);
      },
      &problem, x0, 4, lower, upper, &options, best, &info);
  return {info.bestCost, WithIntrinsics(start, best)};
}

// The pairs as the passes see them (identity undistortion), and the two
// selections under the models the results record.
void MeasurePassGaps(benchmark::State& state, const CalModel& start, const PointPairs& pairs,
                     const AdaptiveCorrectionConfig& config, const AdaptiveCorrectionResults& r) {
  float e[12], en[12], M[4], Q[4];
  for (int i = 0; i < 12; ++i) e[i] = static_cast<float>(start.extrinRotRefefenceToAuxiliary[i]);
  if (ComputeNormalizingTransforms(e, en, M, Q) != kTavStatus_OK) return;
  PointPairs normalised = pairs;
  for (int i = 0; i < pairs.count(); ++i) {
    detail::MapPointSingle(M, pairs.reference[2 * i], pairs.reference[2 * i + 1], &normalised.reference[2 * i],
                           &normalised.reference[2 * i + 1]);
    detail::MapPointSingle(Q, pairs.auxiliary[2 * i], pairs.auxiliary[2 * i + 1], &normalised.auxiliary[2 * i],
                           &normalised.auxiliary[2 * i + 1]);
  }
  const auto select = [&](const CalModel& m, double limit) {
    PointPairs s = normalised;
    int32_t kept = 0;
    SelectEpipolarInliers(normalised.reference.data(), normalised.auxiliary.data(), normalised.count(), m,
                          s.reference.data(), s.auxiliary.data(), &kept, limit);
    s.reference.resize(2 * kept);
    s.auxiliary.resize(2 * kept);
    return s;
  };
  // Largest distance of the pass's four parameters from the optimum's.
  const auto away = [](const CalModel& a, const CalModel& b) {
    double d = 0.0;
    for (int i = 0; i < 2; ++i) {
      d = std::max(d, std::fabs(a.opticalCenterX[i] - b.opticalCenterX[i]));
      d = std::max(d, std::fabs(a.focalLengthPix[i] - b.focalLengthPix[i]));
    }
    return d;
  };
  if (r.firstPass.ran) {
    const PointPairs first = select(r.initialCalibration, config.epErrorLimitWidePix_FirstPass);
    const CalModel& from = r.firstPass.preconditioned ? r.firstPass.start : r.initialCalibration;
    const LongRun optimum = LongRunOptimum(first, from, config);
    state.counters["first_gap_px"] = r.firstPass.finalCost - optimum.cost;
    state.counters["first_away_px"] = away(r.firstPass.end, optimum.model);
  }
  if (r.secondPass.ran) {
    const PointPairs second = select(r.firstPass.end, config.epErrorLimitWidePix_SecondPass);
    const LongRun optimum = LongRunOptimum(second, r.secondPass.start, config);
    state.counters["second_gap_px"] = r.secondPass.finalCost - optimum.cost;
    state.counters["second_away_px"] = away(r.secondPass.end, optimum.model);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_AdaptiveCorrectionRun(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  const CalModel truth = test::RandomRig(rng);
  const CalModel start = Perturbed(truth);
  const PointPairs pairs = test::MakeScenePairs(truth, count, 0.3, 0.03, 8);
  const PointPairs heldOut = test::MakeScenePairs(truth, 2000, 0.0, 0.0, 9);
  const AdaptiveCorrectionConfig config = test::DefaultConfig();
  AdaptiveCorrection* context = nullptr;
  if (AdaptiveCorrectionCreate(count, &config, &context) != kTavStatus_OK) {
    state.SkipWithError("context creation failed");
    return;
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> runMs, refMs, runHeld, refHeld;
  for (auto _ : state) {
    CalModel calibration = start;
    DistortionModel reference = IdentityUndistortion(start, 0);
    DistortionModel auxiliary = IdentityUndistortion(start, 1);
    const auto t0 = Clock::now();
    const int32_t status = AdaptiveCorrectionRun(context, pairs.reference.data(), pairs.auxiliary.data(), count,
                                                 &reference, &auxiliary, &calibration);
    const auto t1 = Clock::now();
    const CalModel solved = SolveWithEigen(start, pairs);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(status);
    runMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    refMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    runHeld.push_back(test::MeanEpipolarDistance(calibration, heldOut));
    refHeld.push_back(test::MeanEpipolarDistance(solved, heldOut));
  }
  MeasurePassGaps(state, start, pairs, config, AdaptiveCorrectionGetResults(context));
  AdaptiveCorrectionDestroy(context);

  state.counters["run_ms"] = Median(runMs);
  state.counters["ref_ms"] = Median(refMs);
  state.counters["x_ref"] = Median(runMs) / Median(refMs);
  state.counters["run_heldout_px"] = Median(runHeld);
  state.counters["ref_heldout_px"] = Median(refHeld);
  state.counters["start_heldout_px"] = test::MeanEpipolarDistance(start, heldOut);
}

BENCHMARK(BM_AdaptiveCorrectionRun)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
