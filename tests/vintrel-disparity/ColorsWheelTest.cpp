#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Sources/Capture/TavColorsWheel.h"
#include "foundation/Consistency.h"

using namespace velmo::vintrel;

namespace {

using RGB = std::array<int, 3>;

// The wheel the debug dumps draw with: blue over cyan and green and yellow to red.
struct Wheel {
  ColorsWheelContext* ctx;
  explicit Wheel(int32_t first = 1, float phase = 0)
      : ctx(createColorsWheel_(80, 30, 20, 20, 30, 0, 0, first, phase)) {}
  ~Wheel() { destroyColorsWheel_(&ctx); }
  RGB entry(int k) const { return {ctx->colors[3 * k], ctx->colors[3 * k + 1], ctx->colors[3 * k + 2]}; }
  RGB at(float v) const {
    return {ColorsWheelContext_computeColorComponent(ctx, 0, v), ColorsWheelContext_computeColorComponent(ctx, 1, v),
            ColorsWheelContext_computeColorComponent(ctx, 2, v)};
  }
};

TEST(ColorsWheel, DumpWheelHasItsWorkedEntries) {
  Wheel w;
  ASSERT_NE(w.ctx, nullptr);
  EXPECT_EQ(ColorsWheelContext_countColorsTransitions(w.ctx), 80);
  EXPECT_EQ(w.entry(0), (RGB{0, 0, 255}));
  EXPECT_EQ(w.entry(23), (RGB{0, 244, 255}));  // last blue -> cyan entry
  EXPECT_EQ(w.entry(24), (RGB{0, 255, 255}));  // first cyan -> green entry
  EXPECT_EQ(w.entry(40), (RGB{0, 255, 0}));    // first green -> yellow entry
  EXPECT_EQ(w.entry(56), (RGB{255, 255, 0}));  // first yellow -> red entry
  EXPECT_EQ(w.entry(79), (RGB{255, 11, 0}));
}

TEST(ColorsWheel, LookupsInterpolateBetweenNeighbours) {
  Wheel w;
  EXPECT_EQ(w.at(0.0f), (RGB{0, 0, 255}));
  EXPECT_EQ(w.at(1.0f), (RGB{255, 11, 0}));  // index 79, fraction 0
  EXPECT_EQ(w.at(0.5f), (RGB{0, 255, 8}));   // halfway between entries 39 and 40
}

TEST(ColorsWheel, PhaseShiftsAndWrapsOnce) {
  Wheel half(1, float(M_PI));  // half a turn
  EXPECT_EQ(half.at(0.0f), (RGB{0, 255, 8}));
  EXPECT_EQ(half.at(0.75f), Wheel().at(0.25f));
  // More than a turn is held to the wheel's end instead of indexing past it.
  Wheel far(1, float(5 * M_PI));
  EXPECT_EQ(far.at(1.0f), Wheel().at(1.0f));
}

TEST(ColorsWheel, EmptyTransitionsAreLeftOut) {
  ColorsWheelContext* ctx = createColorsWheel_(10, 0, 0, 0, 0, 0, 100, 1, 0);  // magenta -> blue only
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ColorsWheelContext_countColorsTransitions(ctx), 10);
  EXPECT_EQ(ctx->colors[0], 255);
  EXPECT_EQ(ctx->colors[2], 255);
  EXPECT_EQ(ctx->colors[3 * 9], 255 - 229);  // d = 255 * 9 / 10
  destroyColorsWheel_(&ctx);
  EXPECT_EQ(ctx, nullptr);
  destroyColorsWheel_(&ctx);  // a null context is ignored
  destroyColorsWheel_(nullptr);
}

TEST(ColorsWheel, FirstTransitionRotatesOrReverses) {
  // 2 starts at cyan: the palette rotated left by the 24 blue -> cyan entries.
  Wheel cyan(2);
  EXPECT_EQ(cyan.entry(0), (RGB{0, 255, 255}));
  EXPECT_EQ(cyan.entry(79 - 23), (RGB{0, 0, 255}));
  // -1 reverses, then rotates by the first five transitions: all 80 here.
  Wheel reversed(-1);
  EXPECT_EQ(reversed.entry(0), (RGB{255, 11, 0}));
  EXPECT_EQ(reversed.entry(79), (RGB{0, 0, 255}));
  // 0, 1 and 7 start at blue, and so does anything past the sixth transition.
  for (int32_t first : {0, 1, 7, 100}) {
    Wheel w(first);
    EXPECT_EQ(w.entry(0), (RGB{0, 0, 255})) << first;
    EXPECT_EQ(w.entry(79), (RGB{255, 11, 0})) << first;
  }
}

TEST(ColorsWheel, ImageMapsOverItsOwnRange) {
  Wheel w;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two rows of three, the source rows padded to 16 bytes, the destination to 20.
  float src[2][4] = {{2.0f, nan, 4.0f, -99.0f}, {3.0f, 2.0f, 4.0f, -99.0f}};
  uint8_t dst[2][20] = {};
  ColorsWheelContext_applyToImage(w.ctx, 3, 2, src, 16, 4, dst, 20, 4);
  auto px = [&](int y, int x) { return RGB{dst[y][4 * x], dst[y][4 * x + 1], dst[y][4 * x + 2]}; };
  EXPECT_EQ(px(0, 0), w.at(0.0f));      // the minimum
  EXPECT_EQ(px(0, 1), (RGB{0, 0, 0}));  // NaN: black, and outside the range
  EXPECT_EQ(px(0, 2), w.at(1.0f));      // the maximum
  EXPECT_EQ(px(1, 0), w.at(0.5f));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[y][4 * x + 3], 255);
  EXPECT_EQ(dst[0][12], 0);  // padding untouched
}

TEST(ColorsWheel, ConstantImageTakesTheLastEntry) {
  Wheel w;
  float src[3] = {5, 5, 5};
  uint8_t dst[12] = {};
  ColorsWheelContext_applyToImage(w.ctx, 3, 1, src, 12, 4, dst, 12, 4);
  for (int x = 0; x < 3; ++x) EXPECT_EQ((RGB{dst[4 * x], dst[4 * x + 1], dst[4 * x + 2]}), (RGB{255, 11, 0}));
  ColorsWheelContext_applyToImage(w.ctx, 3, 0, src, 12, 4, dst, 12, 4);  // no rows: nothing
}

using ColorsWheelDeath = ::testing::Test;

TEST(ColorsWheelDeath, FailedChecksStopWithTheirCondition) {
  EXPECT_EXIT(createColorsWheel_(80, -1, 20, 20, 30, 0, 0, 1, 0),
              ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus),
              "rangeBC >= 0 at Sources/Capture/TavColorsWheel:83");
  EXPECT_EXIT(createColorsWheel_(80, 30, 20, 20, 30, 0, -5, 1, 0),
              ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus), "rangeMB >= 0");
  EXPECT_EXIT(createColorsWheel_(80, 0, 0, 0, 0, 0, 0, 1, 0),
              ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus), "count > 0 at .*:100");
  EXPECT_EXIT(createColorsWheel_(3, 30, 20, 20, 30, 0, 0, 1, 0),  // every range * 3 below 100
              ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus), "count > 0");
  EXPECT_EXIT(
      {
        Wheel w;
        ColorsWheelContext_computeColorComponent(w.ctx, 0, std::numeric_limits<float>::quiet_NaN());
      },
      ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus), "\\(v >= 0.f\\) && \\(v <= 1.f\\)");
  EXPECT_EXIT(
      {
        Wheel w;
        setColorsWheelComponent_(w.ctx, 1, 2, 3, 80);
      },
      ::testing::ExitedWithCode(velmo::kInternalConsistencyExitStatus), "TavColorsWheel:75");
}

}  // namespace
