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
using test::MakeScenePairs;
using test::MeanEpipolarDistance;
using test::PointPairs;
using test::RandomRig;

template <typename T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Owns a context for the length of a test.
struct Context {
    AdaptiveCorrection* c = nullptr;
    explicit Context(int32_t maxNumPoints, const AdaptiveCorrectionConfig& config = DefaultConfig()) {
        EXPECT_EQ(AdaptiveCorrectionCreate(maxNumPoints, &config, &c), kTavStatus_OK);
    }
    ~Context() { AdaptiveCorrectionDestroy(c); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Undistortion models that leave the points as they are.
DistortionModel IdentityUndistortion(const CalModel& m, int camera) {
    DistortionModel d{};
    d.pixelSizeMM = camera == 0 ? 0.0014 : 0.001;
    d.focalLengthPix = m.focalLengthPix[camera];
    d.opticalCenterX = m.opticalCenterX[camera];
    d.opticalCenterY = m.opticalCenterY[camera];
    return d;
}

// The calibration a run starts from: the truth with its intrinsics off by a
// few pixels, well inside the tuning boxes.
CalModel Perturbed(const CalModel& truth) {
    CalModel m = truth;
    m.focalLengthPix[0] += 25.0;
    m.focalLengthPix[1] -= 20.0;
    m.opticalCenterX[0] += 8.0;
    m.opticalCenterX[1] -= 12.0;
    m.opticalCenterY[1] += 5.0;
    return m;
}

struct FreeRun {
    unsigned seed;
    int count;
};

class AdaptiveCorrectionFreeRun : public ::testing::TestWithParam<FreeRun> {};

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
    const double before = MeanEpipolarDistance(calibration, heldOut);
    ASSERT_EQ(AdaptiveCorrectionRun(ctx.c, pairs.reference.data(), pairs.auxiliary.data(), count,
                                    &ref, &aux, &calibration),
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
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    SyntheticRigs, AdaptiveCorrectionFreeRun,
    ::testing::Values(FreeRun{1, 1500}, FreeRun{2, 1500}, FreeRun{3, 800}, FreeRun{4, 3000},
                      FreeRun{5, 1500}, FreeRun{6, 1500}),
    [](const ::testing::TestParamInfo<FreeRun>& info) {
        return "Seed" + std::to_string(info.param.seed) + "Pairs" +
               std::to_string(info.param.count);
    });

}  // namespace
}  // namespace velmo::vintrel
