// The logo layer's colour table and colour reading.
#include <gtest/gtest.h>

#include "TVMirvanaIconLogoLayer.h"
#include "layers/Image.h"

namespace mirvana {
namespace {

using velmo::layers::Color;

TEST(LogoColors, EveryCodeOutsideTheTableGivesTheBasePair) {
  TVMirvanaIconLogoLayer layer;
  auto base = layer._tvAppGradientColorsForEdge(kEdgeBase);
  // An unknown code must fall back to the base pair and not fail, so callers need not check a code
  // first; the list includes a negative one.
  for (int64_t code : {3, 5, 6, 7, 9, 16, -1}) EXPECT_EQ(layer._tvAppGradientColorsForEdge(code), base) << code;
  // The base pair is the top pair reversed.
  auto top = layer._tvAppGradientColorsForEdge(kEdgeTop);
  EXPECT_EQ(base[0], top[1]);
  EXPECT_EQ(base[1], top[0]);
  double r0, g0, b0, r1, g1, b1;
  layer._tvGetColorValuesForEdge(kEdgeLeft, &r0, &g0, &b0, &r1, &g1, &b1);
  EXPECT_DOUBLE_EQ(r0 * 255, 92);
  EXPECT_DOUBLE_EQ(g1 * 255, 255);
  EXPECT_DOUBLE_EQ(b1 * 255, 193);
}

TEST(LogoColors, AColourWithoutComponentsReadsAsBlack) {
  TVMirvanaIconLogoLayer layer;
  auto pattern = std::make_shared<velmo::layers::Image>("P", 1, 1, 1, std::vector<uint8_t>{1, 2, 3, 4});
  // A pattern has no red, green or blue to read, and the answer must be zeros, not leftover
  // values.
  ColorValues v = layer._colorValueForColor(Color::pattern(pattern));
  EXPECT_EQ(v.red, 0);
  EXPECT_EQ(v.green, 0);
  EXPECT_EQ(v.blue, 0);
  // Values above 1 must pass unclamped, since a diagonal focus can mix colours beyond that range.
  ColorValues w = layer._colorValueForColor(Color::rgb(0.25, 0.5, 2.0));
  EXPECT_EQ(w.blue, 2.0);  // kept as given
}

}  // namespace
}  // namespace mirvana
