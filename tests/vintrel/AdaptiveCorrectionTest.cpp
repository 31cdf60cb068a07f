/*
 * Tests a context-based correction that refines a two-camera calibration and its two undistortion
 * models from matched keypoints. A typical test builds a synthetic true rig, perturbs it, runs the
 * correction through a context and then checks both the values written back through the caller's
 * pointers and the record of the passes kept in the context. That record follows a fixed path:
 * initial calibration, first pass, second pass, distortion pass. Calibration and models are both
 * input and output, so tests copy them before a run whenever they need the starting values. Fixed
 * seeds make inputs repeatable, which lets some tests demand equality to the last bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/AdaptiveCorrection.h"
#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/KeypointNormalization.h"
#include "SyntheticRig.h"

namespace velmo::vintrel {
namespace {

using test::DefaultConfig;
using test::IdentityUndistortion;
using test::MakeScenePairs;
using test::MeanEpipolarDistance;
using test::Perturbed;
using test::PointPairs;
using test::RandomRig;

// Stricter than operator== for floating point: 0.0 and -0.0 differ, while two NaNs with the same
// bytes match. Padding bytes are compared too, so use it only on types without padding; records
// that have some are compared member by member below.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Owns a context for the length of a test.
struct Context {
  AdaptiveCorrection* c = nullptr;
  explicit Context(int32_t maxNumPoints, const AdaptiveCorrectionConfig& config = DefaultConfig()) {
    // A constructor cannot use the fatal ASSERT macros, because they return from the function. A
    // failed creation is therefore recorded and the test carries on with whatever c holds.
    EXPECT_EQ(AdaptiveCorrectionCreate(maxNumPoints, &config, &c), kTavStatus_OK);
  }
  ~Context() { AdaptiveCorrectionDestroy(c); }
  // A copy would hold the same pointer, and the context would be destroyed twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// Costs and calibrations are compared by bits, so this can also check a record against a
// default-constructed one, which is how a test shows that a pass left no trace.
bool SamePass(const AdaptiveCorrectionPassRecord& a, const AdaptiveCorrectionPassRecord& b) {
  return a.numInliers == b.numInliers && a.ran == b.ran && a.preconditioned == b.preconditioned &&
         SameBits(a.start, b.start) && SameBits(a.initialCost, b.initialCost) && a.iterations == b.iterations &&
         a.optimised == b.optimised && SameBits(a.finalCost, b.finalCost) && SameBits(a.end, b.end);
}

// Field by field: the records have padding, whose bytes a copy need not keep.
bool SameResults(const AdaptiveCorrectionResults& a, const AdaptiveCorrectionResults& b) {
  const AdaptiveCorrectionDistortionPassRecord& p = a.distortionPass;
  const AdaptiveCorrectionDistortionPassRecord& q = b.distortionPass;
  return a.numKeypoints == b.numKeypoints && a.ran == b.ran && SameBits(a.initialCalibration, b.initialCalibration) &&
         SamePass(a.firstPass, b.firstPass) && SamePass(a.secondPass, b.secondPass) &&
         SameBits(p.referenceStart, q.referenceStart) && SameBits(p.auxiliaryStart, q.auxiliaryStart) &&
         p.numInliers == q.numInliers && p.ran == q.ran && SameBits(p.initialCost, q.initialCost) &&
         p.iterations == q.iterations && p.optimised == q.optimised && SameBits(p.finalCost, q.finalCost) &&
         SameBits(p.end, q.end) && SameBits(p.referenceEnd, q.referenceEnd) && SameBits(p.auxiliaryEnd, q.auxiliaryEnd);
}

// The calibration a run on a truth rig starts from, with its two undistortion
// models, and the pairs it is given.
struct RunInput {
  CalModel truth;
  CalModel calibration;
  DistortionModel reference;
  DistortionModel auxiliary;
  PointPairs pairs;

  // The rig is drawn from seed and the pairs from seed + 1. The models are built from the
  // perturbed calibration, not from the truth, so they agree with what the run starts from. Two
  // objects made with the same arguments serve as equal inputs for two runs.
  RunInput(unsigned seed, int count) {
    std::mt19937 rng(seed);
    truth = RandomRig(rng);
    calibration = Perturbed(truth);
    reference = IdentityUndistortion(calibration, 0);
    auxiliary = IdentityUndistortion(calibration, 1);
    pairs = MakeScenePairs(truth, count, 0.3, 0.03, seed + 1);
  }
  // The run writes into this object's calibration and models, so a second call starts from the
  // first call's result unless the test resets them. count may be smaller than the number of pairs
  // held, in which case only a leading part is offered.
  int32_t Run(AdaptiveCorrection* c, int32_t count) {
    return AdaptiveCorrectionRun(c, pairs.reference.data(), pairs.auxiliary.data(), count, &reference, &auxiliary,
                                 &calibration);
  }
};

TEST(AdaptiveCorrectionContext, BadCreationArgumentsLeaveTheContextPointerAlone) {
  const AdaptiveCorrectionConfig config = DefaultConfig();
  // An arbitrary non-null value that is only compared, never dereferenced. Starting from nullptr
  // would not tell an untouched pointer from one that a failed creation had cleared.
  AdaptiveCorrection* const sentinel = reinterpret_cast<AdaptiveCorrection*>(0x1234);
  struct Case {
    int32_t maxNumPoints;
    const AdaptiveCorrectionConfig* config;
  };
  for (const Case& k : {Case{0, &config}, Case{-5, &config}, Case{10, nullptr}}) {
    AdaptiveCorrection* c = sentinel;
    EXPECT_EQ(AdaptiveCorrectionCreate(k.maxNumPoints, k.config, &c), kTavBaseObjectError_ParamErr);
    EXPECT_EQ(c, sentinel);
  }
  AdaptiveCorrection* c = sentinel;
  EXPECT_EQ(AdaptiveCorrectionCreateDefault(0, &c), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(c, sentinel);
  EXPECT_EQ(AdaptiveCorrectionCreate(10, &config, nullptr), kTavBaseObjectError_ParamErr);
  EXPECT_EQ(AdaptiveCorrectionCreateDefault(10, nullptr), kTavBaseObjectError_ParamErr);

  EXPECT_EQ(AdaptiveCorrectionSetConfig(nullptr, &config), kTavBaseObjectError_ParamErr);
  EXPECT_TRUE(SameResults(AdaptiveCorrectionGetResults(nullptr), AdaptiveCorrectionResults{}));
  AdaptiveCorrectionDestroy(nullptr);
}

// A context created with the all-zero configuration runs as configured once
// the real configuration is set; a null configuration changes nothing.
TEST(AdaptiveCorrectionContext, RunsWithTheConfigurationSetLast) {
  // Two equal inputs are needed because each run overwrites its own calibration: a goes through
  // the context configured afterwards, b through the one configured at creation.
  RunInput a(21, 600), b(21, 600);
  AdaptiveCorrection* c = nullptr;
  ASSERT_EQ(AdaptiveCorrectionCreateDefault(600, &c), kTavStatus_OK);
  const AdaptiveCorrectionConfig config = DefaultConfig();
  ASSERT_EQ(AdaptiveCorrectionSetConfig(c, &config), kTavStatus_OK);
  // Placed between the valid configuration and the run on purpose: if the refused call altered the
  // stored configuration, the comparison with the direct context would fail.
  EXPECT_EQ(AdaptiveCorrectionSetConfig(c, nullptr), kTavBaseObjectError_ParamErr);
  ASSERT_EQ(a.Run(c, 600), kTavStatus_OK);
  // The results are copied out here because the context is destroyed on the next line.
  const AdaptiveCorrectionResults viaSet = AdaptiveCorrectionGetResults(c);
  AdaptiveCorrectionDestroy(c);

  Context direct(600);
  ASSERT_EQ(b.Run(direct.c, 600), kTavStatus_OK);
  // Without this check, two runs that both stopped early would compare equal and prove nothing.
  EXPECT_TRUE(viaSet.secondPass.optimised);
  EXPECT_TRUE(SameResults(viaSet, AdaptiveCorrectionGetResults(direct.c)));
  EXPECT_TRUE(SameBits(a.calibration, b.calibration));
}

struct BadRun {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there.
  std::string name;
  int32_t count;
  int nullArgument;  // 0 none, 1 context, 2 reference, 3 auxiliary, 4..6 models, calibration
  bool degenerate;   // auxiliary camera centre on the reference optical axis
};

class AdaptiveCorrectionBadRun : public ::testing::TestWithParam<BadRun> {};

// Each case spoils a single thing and keeps the rest valid, so the error can only come from that
// one. A successful run comes first, since with empty results a call that wrongly cleared them
// would go unnoticed.
TEST_P(AdaptiveCorrectionBadRun, LeavesEveryOutputBitForBitUnchanged) {
  const BadRun& k = GetParam();
  RunInput in(31, 400);
  Context ctx(400);
  ASSERT_EQ(in.Run(ctx.c, 400), kTavStatus_OK);  // results worth keeping
  const AdaptiveCorrectionResults before = AdaptiveCorrectionGetResults(ctx.c);
  ASSERT_TRUE(before.secondPass.optimised);

  if (k.degenerate) {
    // The translation (0, 0, 7) has no x or y part, so the baseline has no direction across the
    // image to align with.
    in.calibration = test::MakeRig(2850, 1620, 2016, 1512, 2016, 1512, 0, 0, 0, {0, 0, 7});
  }
  // Taken after the successful run and after the degenerate edit, since both change these values.
  // Earlier copies would differ from the present state even if the refused call wrote nothing.
  const CalModel calibration = in.calibration;
  const DistortionModel reference = in.reference, auxiliary = in.auxiliary;
  EXPECT_EQ(AdaptiveCorrectionRun(
                k.nullArgument == 1 ? nullptr : ctx.c, k.nullArgument == 2 ? nullptr : in.pairs.reference.data(),
                k.nullArgument == 3 ? nullptr : in.pairs.auxiliary.data(), k.count,
                k.nullArgument == 4 ? nullptr : &in.reference, k.nullArgument == 5 ? nullptr : &in.auxiliary,
                k.nullArgument == 6 ? nullptr : &in.calibration),
            kTavBaseObjectError_ParamErr);
  EXPECT_TRUE(SameBits(in.calibration, calibration));
  EXPECT_TRUE(SameBits(in.reference, reference));
  EXPECT_TRUE(SameBits(in.auxiliary, auxiliary));
  EXPECT_TRUE(SameResults(AdaptiveCorrectionGetResults(ctx.c), before));
}

// The context and the input are made for 400 pairs, so 401 is the smallest count above the
// capacity. The count has to be refused before keypoints are read, as there is no pair 401 to
// read.
INSTANTIATE_TEST_SUITE_P(Arguments, AdaptiveCorrectionBadRun,
                         ::testing::Values(BadRun{"NullContext", 400, 1, false}, BadRun{"NullReference", 400, 2, false},
                                           BadRun{"NullAuxiliary", 400, 3, false},
                                           BadRun{"NullReferenceModel", 400, 4, false},
                                           BadRun{"NullAuxiliaryModel", 400, 5, false},
                                           BadRun{"NullCalibration", 400, 6, false}, BadRun{"NoPairs", 0, 0, false},
                                           BadRun{"NegativeCount", -3, 0, false},
                                           BadRun{"MorePairsThanTheCapacity", 401, 0, false},
                                           BadRun{"BaselineOnTheOpticalAxis", 400, 0, true}),
                         [](const ::testing::TestParamInfo<BadRun>& info) { return info.param.name; });

TEST(AdaptiveCorrectionRun, TooFewPairsStillMapsTheCalibrationBack) {
  RunInput in(41, 400);
  Context ctx(400);
  // This full run fills every pass record, so that anything left over would show up after the
  // short run below.
  ASSERT_EQ(in.Run(ctx.c, 400), kTavStatus_OK);
  ASSERT_TRUE(AdaptiveCorrectionGetResults(ctx.c).secondPass.optimised);

  in.calibration = in.truth;
  // Has more digits than single precision can hold: floats near 2016 are about 0.00012 apart. The
  // trip through the normalised frame must therefore change the value, though by far less than the
  // 1e-3 allowed below.
  in.calibration.opticalCenterX[0] = 2016.123456789;
  const CalModel start = in.calibration;
  const DistortionModel startReference = in.reference;
  ASSERT_EQ(in.Run(ctx.c, 30), kTavStatus_OK);  // below minPointsForAdjustment
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  EXPECT_EQ(r.numKeypoints, 30);
  EXPECT_FALSE(r.ran);
  // Nothing of the first run survives.
  EXPECT_TRUE(SamePass(r.firstPass, AdaptiveCorrectionPassRecord{}));
  EXPECT_TRUE(SamePass(r.secondPass, AdaptiveCorrectionPassRecord{}));
  EXPECT_FALSE(r.distortionPass.ran);
  // The distortion pass may still count its selection when it does not run, so the number is only
  // bounded by the 30 pairs given, not expected to be zero.
  EXPECT_LE(r.distortionPass.numInliers, 30);
  EXPECT_EQ(r.distortionPass.iterations, 0);

  // Only single-precision rounding: the focal lengths pass through exactly,
  // the centres through two single-precision products, the extrinsic is rounded.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(in.calibration.focalLengthPix[i], start.focalLengthPix[i]);
    EXPECT_NEAR(in.calibration.opticalCenterX[i], start.opticalCenterX[i], 1e-3);
    EXPECT_NEAR(in.calibration.opticalCenterY[i], start.opticalCenterY[i], 1e-3);
  }
  // Shows that the calibration really went into the normalised frame and back. A run that returned
  // early without touching it would pass the tolerance checks above but fail here.
  EXPECT_NE(in.calibration.opticalCenterX[0], start.opticalCenterX[0]);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(in.calibration.extrinRotRefefenceToAuxiliary[i],
              static_cast<double>(static_cast<float>(start.extrinRotRefefenceToAuxiliary[i])));
  EXPECT_EQ(in.reference.focalLengthPix, startReference.focalLengthPix);
  EXPECT_NEAR(in.reference.opticalCenterX, startReference.opticalCenterX, 1e-3);
}

// The calibration class reads a second pass without optimisation as a failure.
TEST(AdaptiveCorrectionRun, TooSmallASecondSelectionLeavesTheSecondPassUnoptimised) {
  RunInput in(45, 600);
  AdaptiveCorrectionConfig config = DefaultConfig();
  // Far below the 0.3 px noise of the pairs, so few survive the second selection. The first pass
  // has its own limit and is not affected.
  config.epErrorLimitWidePix_SecondPass = 0.05;
  Context ctx(600, config);
  // The status is still OK: an unoptimised second pass shows only in the records, so callers have
  // to look there.
  ASSERT_EQ(in.Run(ctx.c, 600), kTavStatus_OK);
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.firstPass.ran && r.firstPass.optimised);
  EXPECT_LT(r.secondPass.numInliers, config.minPointsForAdjustment);
  EXPECT_FALSE(r.secondPass.ran);
  EXPECT_FALSE(r.secondPass.optimised);
  EXPECT_FALSE(r.distortionPass.ran);
  // The first pass's refinement still reaches the calibration.
  EXPECT_EQ(in.calibration.focalLengthPix[0], r.firstPass.end.focalLengthPix[0]);
  // Focal lengths are the same in the normalised and the camera frames, so they can be compared
  // exactly with the pass record. The optical centres could not.
  EXPECT_EQ(in.calibration.focalLengthPix[1], r.firstPass.end.focalLengthPix[1]);
}

// Keypoints that are not finite, or finite but beyond single precision, are
// dropped by every selection and never reach an optimiser.
TEST(AdaptiveCorrectionRun, KeypointsThatAreNotFiniteNeverReachTheOptimisers) {
  RunInput in(47, 800);
  // Made without noise, so the distance measured on these pairs at the end reflects the
  // calibration's error and not that of the keypoints.
  const PointPairs heldOut = MakeScenePairs(in.truth, 1000, 0.0, 0.0, 48);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Coordinates are interleaved: pair i has x at 2 * i and y at 2 * i + 1. The four bad values
  // fall in pairs 3, 10, 20 and 30, on both sides and both axes. The last two are finite doubles
  // but exceed the largest float, about 3.4e38, and would become infinite when narrowed.
  in.pairs.reference[2 * 3] = nan;
  in.pairs.auxiliary[2 * 10 + 1] = -inf;
  in.pairs.reference[2 * 20 + 1] = 1e300;
  in.pairs.auxiliary[2 * 30] = -1e39;
  Context ctx(800);
  ASSERT_EQ(in.Run(ctx.c, 800), kTavStatus_OK);
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  ASSERT_TRUE(r.firstPass.ran && r.secondPass.ran && r.distortionPass.ran);
  // 800 pairs less the four spoiled ones.
  EXPECT_LE(r.firstPass.numInliers, 796);
  EXPECT_LE(r.distortionPass.numInliers, 796);
  for (double cost : {r.firstPass.initialCost, r.secondPass.initialCost, r.distortionPass.initialCost})
    EXPECT_TRUE(std::isfinite(cost));
  EXPECT_LT(r.firstPass.finalCost, r.firstPass.initialCost);
  EXPECT_LT(r.distortionPass.finalCost, r.distortionPass.initialCost);
  EXPECT_LT(MeanEpipolarDistance(in.calibration, heldOut), 0.1);
}

// The accepted side of the capacity limit; the refused side, one pair more, is among the bad-run
// cases.
TEST(AdaptiveCorrectionRun, AcceptsAsManyPairsAsTheCapacity) {
  RunInput in(51, 300);
  Context ctx(300);
  EXPECT_EQ(in.Run(ctx.c, 300), kTavStatus_OK);
  EXPECT_EQ(AdaptiveCorrectionGetResults(ctx.c).numKeypoints, 300);
}

// With every box of zero width the optimisers cannot move anything: the only
// change a run makes is the optical-centre y search's, in the normalised frame.
TEST(AdaptiveCorrectionRun, PinnedIntrinsicsChangeOnlyTheAuxiliaryCentreY) {
  std::mt19937 rng(61);
  const CalModel truth = RandomRig(rng);
  const PointPairs pairs = MakeScenePairs(truth, 1500, 0.3, 0.03, 62);
  AdaptiveCorrectionConfig config = DefaultConfig();
  config.rangePFL_T = config.rangePFL_W = config.rangeOCxT = config.rangeOCxW = 0.0;
  // Preconditioning is off so that it cannot alter the calibration either: the first pass must end
  // exactly where it began.
  config.runAnalyticalPreconditioning = false;
  Context ctx(1500, config);

  CalModel calibration = truth;
  // The centre's y is the only thing wrong with the starting calibration, and the only thing this
  // configuration leaves free to be corrected.
  calibration.opticalCenterY[1] += 7.0;
  const CalModel start = calibration;
  DistortionModel ref = IdentityUndistortion(calibration, 0);
  DistortionModel aux = IdentityUndistortion(calibration, 1);
  const DistortionModel refStart = ref, auxStart = aux;
  ASSERT_EQ(
      AdaptiveCorrectionRun(ctx.c, pairs.reference.data(), pairs.auxiliary.data(), 1500, &ref, &aux, &calibration),
      kTavStatus_OK);
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  // Passes that never ran would satisfy several of the equalities below without testing anything.
  ASSERT_TRUE(r.firstPass.ran && r.secondPass.ran && r.distortionPass.ran);

  // In the normalised frame: the passes' records.
  const CalModel& initial = r.initialCalibration;
  EXPECT_TRUE(SameBits(r.firstPass.end, initial));
  // Works on a copy: once the one coordinate that should have moved is put back, the whole model
  // must match the initial one bit for bit, which shows that no other field changed.
  CalModel searched = r.secondPass.start;
  EXPECT_NE(searched.opticalCenterY[1], initial.opticalCenterY[1]);
  searched.opticalCenterY[1] = initial.opticalCenterY[1];
  EXPECT_TRUE(SameBits(searched, initial));
  EXPECT_TRUE(SameBits(r.secondPass.end, r.secondPass.start));
  EXPECT_TRUE(SameBits(r.distortionPass.end, r.secondPass.end));
  EXPECT_TRUE(SameBits(r.distortionPass.referenceEnd, r.distortionPass.referenceStart));
  EXPECT_TRUE(SameBits(r.distortionPass.auxiliaryEnd, r.distortionPass.auxiliaryStart));

  // The search undoes the offset along the baseline in whole pixels; with
  // 0.3 px noise on pairs at infinity it settles a pixel or so on the near side.
  float e[12], en[12], M[4], Q[4];
  // Rebuilds the run's normalising transform. The truth's extrinsic can be used because the
  // starting calibration differs from the truth only in an optical centre, so both lead to the
  // same frame.
  for (int i = 0; i < 12; ++i) e[i] = static_cast<float>(truth.extrinRotRefefenceToAuxiliary[i]);
  ASSERT_EQ(ComputeNormalizingTransforms(e, en, M, Q), kTavStatus_OK);
  CalModel truthNormalised{};
  ASSERT_EQ(TransformCalModel(&truth, &truthNormalised, en, M, Q), kTavStatus_OK);
  EXPECT_NEAR(r.secondPass.end.opticalCenterY[1], truthNormalised.opticalCenterY[1], 2.0);

  // In the cameras' frames: focal lengths exact, the reference centre and
  // the distortion centres only rounded, the auxiliary centre moved along
  // the baseline (the normalised y axis) alone.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(calibration.focalLengthPix[i], start.focalLengthPix[i]);
  EXPECT_NEAR(calibration.opticalCenterX[0], start.opticalCenterX[0], 1e-3);
  EXPECT_NEAR(calibration.opticalCenterY[0], start.opticalCenterY[0], 1e-3);
  const double dx = calibration.opticalCenterX[1] - start.opticalCenterX[1];
  const double dy = calibration.opticalCenterY[1] - start.opticalCenterY[1];
  // Q is a 2 x 2 matrix stored by rows that turns a move in the camera's image into the normalised
  // frame: the first row gives x, the second y. With an identity Q, a move of (0, -7) would give 0
  // here and 7 on the next line, above the 3 required.
  EXPECT_NEAR(Q[0] * dx + Q[1] * dy, 0.0, 1e-3) << "no move across the baseline";
  EXPECT_GT(std::fabs(Q[2] * dx + Q[3] * dy), 3.0);
  EXPECT_EQ(ref.focalLengthPix, refStart.focalLengthPix);
  EXPECT_EQ(aux.focalLengthPix, auxStart.focalLengthPix);
  EXPECT_NEAR(aux.opticalCenterX, auxStart.opticalCenterX, 1e-3);
  EXPECT_NEAR(aux.opticalCenterY, auxStart.opticalCenterY, 1e-3);
}

// A lens of moderate radial distortion and the distorted point whose
// undistortion is p, found by fixed-point iteration.
DistortionModel Lens(const CalModel& m, int camera) {
  DistortionModel d = IdentityUndistortion(m, camera);
  // The two cameras get different centre shifts, (6, -3) and (-4, 5), and polynomial terms of
  // opposite sign, so mixing up the models or assuming that distortion and optical centres
  // coincide would spoil the fit.
  d.opticalCenterX += camera == 0 ? 6.0 : -4.0;
  d.opticalCenterY += camera == 0 ? -3.0 : 5.0;
  d.polyBase[1] = camera == 0 ? 0.2 : -0.25;
  d.polyBase[2] = 0.01;
  d.polyDynamic[1] = camera == 0 ? 0.005 : -0.004;
  return d;
}

// Adds the remaining error to the guess until undistorting it gives the target. If undistortion
// were a plain scaling by 0.9 and the target 100, the guesses would be 100, 110, 111, 111.1 and so
// on towards 111.11. There is no convergence test, only a fixed number of rounds, so the lens must
// stay close enough to the identity for the error to shrink.
void Distort(const DistortionModel& d, double* x, double* y) {
  const double ux = *x, uy = *y;
  double px = ux, py = uy;
  for (int it = 0; it < 100; ++it) {
    double q[2] = {px, py}, u[2];
    UndistortKeypoints(q, 1, &d, u);
    px += ux - u[0];
    py += uy - u[1];
  }
  *x = px;
  *y = py;
}

PointPairs Distorted(PointPairs pairs, const DistortionModel& ref, const DistortionModel& aux) {
  for (int i = 0; i < pairs.count(); ++i) {
    Distort(ref, &pairs.reference[2 * i], &pairs.reference[2 * i + 1]);
    Distort(aux, &pairs.auxiliary[2 * i], &pairs.auxiliary[2 * i + 1]);
  }
  return pairs;
}

// Each array is both source and destination, so this relies on UndistortKeypoints accepting the
// same buffer for both. The pairs are taken by value, which leaves the caller's keypoints
// distorted and usable again.
PointPairs Undistorted(PointPairs pairs, const DistortionModel& ref, const DistortionModel& aux) {
  UndistortKeypoints(pairs.reference.data(), pairs.count(), &ref, pairs.reference.data());
  UndistortKeypoints(pairs.auxiliary.data(), pairs.count(), &aux, pairs.auxiliary.data());
  return pairs;
}

// Distorted keypoints with the lenses' own undistortion models: the
// distortion centres go into the normalised frame and back with the optical
// centres, and the result fits held-out pairs undistorted by the models the
// run hands back.
TEST(AdaptiveCorrectionRun, FitsThroughLensDistortion) {
  std::mt19937 rng(71);
  const CalModel truth = RandomRig(rng);
  const DistortionModel refLens = Lens(truth, 0), auxLens = Lens(truth, 1);
  // The scene pairs obey the pinhole geometry of the truth, so distortion is applied last, with
  // the same lenses the run is given as models. The run then has to undo it before the epipolar
  // geometry fits.
  const PointPairs pairs = Distorted(MakeScenePairs(truth, 1500, 0.3, 0.03, 72), refLens, auxLens);
  const PointPairs heldOut = Distorted(MakeScenePairs(truth, 1000, 0.0, 0.0, 73), refLens, auxLens);

  Context ctx(1500);
  CalModel calibration = Perturbed(truth);
  // Copies, because the run updates the models it is given; the originals are needed afterwards to
  // check the polynomials.
  DistortionModel ref = refLens, aux = auxLens;
  ASSERT_EQ(
      AdaptiveCorrectionRun(ctx.c, pairs.reference.data(), pairs.auxiliary.data(), 1500, &ref, &aux, &calibration),
      kTavStatus_OK);
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  ASSERT_TRUE(r.firstPass.ran && r.secondPass.ran && r.distortionPass.ran);
  EXPECT_GT(r.secondPass.numInliers, 1400);
  EXPECT_LT(r.distortionPass.finalCost, r.distortionPass.initialCost);
  for (const DistortionModel* m : {&ref, &aux})
    for (int k = 0; k < 8; ++k) {
      const DistortionModel& lens = m == &ref ? refLens : auxLens;
      // The polynomials must come back exactly as given: a run may adjust a model's focal length
      // and centre, but not its coefficients.
      EXPECT_EQ(m->polyBase[k], lens.polyBase[k]);
      EXPECT_EQ(m->polyDynamic[k], lens.polyDynamic[k]);
    }
  const double fitted = MeanEpipolarDistance(calibration, Undistorted(heldOut, ref, aux));
  // Stored in the test report, so the margin to the limit can be followed even while the test
  // passes.
  RecordProperty("heldOutPx", std::to_string(fitted));
  EXPECT_LT(fitted, 0.1);
  // Ignoring the lenses would leave pixels of error.
  EXPECT_GT(MeanEpipolarDistance(calibration, heldOut), 1.0);
}

struct FreeRun {
  unsigned seed;
  int count;
};

class AdaptiveCorrectionFreeRun : public ::testing::TestWithParam<FreeRun> {};

// Rig, fitted pairs and held-out pairs use seed, seed + 1 and seed + 2, so the final distance is
// measured on points the run never saw. A calibration that merely followed the noise of its own
// pairs would do worse there.
TEST_P(AdaptiveCorrectionFreeRun, LowersEveryPassCostAndFitsHeldOutPairs) {
  std::mt19937 rng(GetParam().seed);
  const CalModel truth = RandomRig(rng);
  const int count = GetParam().count;
  const PointPairs pairs = MakeScenePairs(truth, count, 0.3, 0.03, GetParam().seed + 1);
  const PointPairs heldOut = MakeScenePairs(truth, 2000, 0.0, 0.0, GetParam().seed + 2);

  Context ctx(count);
  CalModel calibration = Perturbed(truth);
  DistortionModel ref = IdentityUndistortion(calibration, 0);
  DistortionModel aux = IdentityUndistortion(calibration, 1);
  // Has to be measured before the run, which overwrites calibration.
  const double before = MeanEpipolarDistance(calibration, heldOut);
  ASSERT_EQ(
      AdaptiveCorrectionRun(ctx.c, pairs.reference.data(), pairs.auxiliary.data(), count, &ref, &aux, &calibration),
      kTavStatus_OK);
  const AdaptiveCorrectionResults r = AdaptiveCorrectionGetResults(ctx.c);
  const double after = MeanEpipolarDistance(calibration, heldOut);
  RecordProperty("heldOutBeforePx", std::to_string(before));
  RecordProperty("heldOutAfterPx", std::to_string(after));

  EXPECT_EQ(r.numKeypoints, count);
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.firstPass.ran && r.secondPass.ran && r.distortionPass.ran);
  EXPECT_TRUE(r.firstPass.preconditioned);
  EXPECT_TRUE(r.firstPass.optimised && r.secondPass.optimised && r.distortionPass.optimised);
  EXPECT_LT(r.firstPass.finalCost, r.firstPass.initialCost);
  EXPECT_LT(r.secondPass.finalCost, r.secondPass.initialCost);
  EXPECT_LT(r.distortionPass.finalCost, r.distortionPass.initialCost);
  // Confirms that the perturbation was large enough to matter; otherwise a run that changed
  // nothing could meet the limit below.
  EXPECT_GT(before, 1.0);
  EXPECT_LT(after, 0.1);
}

INSTANTIATE_TEST_SUITE_P(SyntheticRigs, AdaptiveCorrectionFreeRun,
                         ::testing::Values(FreeRun{1, 1500}, FreeRun{2, 1500}, FreeRun{3, 800}, FreeRun{4, 3000},
                                           FreeRun{5, 1500}, FreeRun{6, 1500}),
                         [](const ::testing::TestParamInfo<FreeRun>& info) {
                           // Gives names such as Seed3Pairs800. They must stay unique, so a new
                           // case needs a different seed or count.
                           return "Seed" + std::to_string(info.param.seed) + "Pairs" + std::to_string(info.param.count);
                         });

}  // namespace
}  // namespace velmo::vintrel
