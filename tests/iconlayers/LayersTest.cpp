// Platform layers: transforms, filters, images and layout.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "CaseNames.h"
#include "layers/Filter.h"
#include "layers/Image.h"
#include "layers/Layer.h"

namespace velmo::layers {
namespace {

TEST(Transform3D, RotationsFollowTheRightHandOnRowVectors) {
  const double a = 0.3, c = std::cos(a), s = std::sin(a);
  Transform3D z = Transform3D::makeRotation(a, 0, 0, 1);
  // (1, 0, 0)·M is the first row.
  EXPECT_NEAR(z.m11, c, 1e-15);
  EXPECT_NEAR(z.m12, s, 1e-15);
  EXPECT_NEAR(z.m21, -s, 1e-15);
  Transform3D x = Transform3D::makeRotation(a, 2, 0, 0);  // the axis is normalised
  EXPECT_NEAR(x.m22, c, 1e-15);
  EXPECT_NEAR(x.m23, s, 1e-15);
  EXPECT_NEAR(x.m32, -s, 1e-15);
  // An axis of zero length cannot be normalised, so it must yield the identity instead of dividing
  // by zero.
  EXPECT_TRUE(Transform3D::makeRotation(a, 0, 0, 0).isIdentity());
}

TEST(Transform3D, ConcatAppliesTheFirstOperandFirst) {
  // Scale then translate: the translation is not scaled.
  Transform3D st = Transform3D::concat(Transform3D::makeScale(2, 2, 1), Transform3D::makeTranslation(0, 4, 0));
  EXPECT_EQ(st.m42, 4);
  // In the other order the scale also acts on the offset already made, so 4 becomes 4 · 2 = 8.
  Transform3D ts = Transform3D::concat(Transform3D::makeTranslation(0, 4, 0), Transform3D::makeScale(2, 2, 1));
  EXPECT_EQ(ts.m42, 8);
  Transform3D p = Transform3D::concat(Transform3D::makeRotation(std::numbers::pi / 2, 1, 0, 0),
                                      Transform3D::makePerspective(-0.01));
  EXPECT_NEAR(p.m24, -0.01, 1e-15);  // row 2 of the rotation is (0, 0, 1, 0)
  EXPECT_NEAR(p.m34, 0, 1e-15);
}

struct FilterCase {
  const char* filter;
  // Colour channels are already multiplied by alpha, so half-opaque red is (0.5, 0, 0, 0.5), not
  // (1, 0, 0, 0.5).
  Premultiplied source, destination, expected;
};
class FilterTest : public ::testing::TestWithParam<FilterCase> {};
TEST_P(FilterTest, CompositesPremultipliedPixels) {
  Premultiplied r = composite(GetParam().filter, GetParam().source, GetParam().destination);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], GetParam().expected[i], 1e-12) << i;
}
// Source-over adds the destination weighted by what the source leaves uncovered: (0.5, 0, 0, 0.5)
// + 0.5 · (0, 0, 1, 1) = (0.5, 0, 0.5, 1). The index is appended to the names because source-atop
// occurs twice and test names have to be unique.
INSTANTIATE_TEST_SUITE_P(Layers, FilterTest,
                         ::testing::Values(
                             // Half-opaque source erases half of the destination.
                             FilterCase{kFilterDestinationOut, {0.5, 0, 0, 0.5}, {0, 0.8, 0, 0.8}, {0, 0.4, 0, 0.4}},
                             // Atop keeps the destination's coverage: nothing shows over transparency.
                             FilterCase{kFilterSourceAtop, {0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                             FilterCase{kFilterSourceAtop, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 1, 1}},
                             FilterCase{kFilterSourceOver, {0.5, 0, 0, 0.5}, {0, 0, 1, 1}, {0.5, 0, 0.5, 1}}),
                         [](const auto& info) { return std::string(info.param.filter) + std::to_string(info.index); });

TEST(Image, DecodesPamAndPpmAndRefusesBrokenFiles) {
  std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  pam += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  auto a = Image::decode(pam, "A", 2);
  ASSERT_TRUE(a.ok()) << a.error().description();
  EXPECT_EQ(a.value()->pixelWidth(), 2u);
  // Two pixels at a scale of 2 make one point.
  EXPECT_EQ(a.value()->size().width, 1);
  EXPECT_EQ(a.value()->pixel(1, 0), (std::array<uint8_t, 4>{5, 6, 7, 8}));
  // Column 2 is past the right edge; reading there gives transparent black and no error.
  EXPECT_EQ(a.value()->pixel(2, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));

  auto p = Image::decode(std::string("P6 # comment\n1 1\n255\n") + "\x10\x20\x30", "P", 1);
  ASSERT_TRUE(p.ok()) << p.error().description();
  EXPECT_EQ(p.value()->pixel(0, 0), (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 255}));

  // The list has, in turn, no data, a greyscale header, a pixel one byte short, 16-bit samples,
  // zero width, a large width without pixels, and a PAM depth of 3 that contradicts its RGB_ALPHA
  // type.
  for (const std::string& bad :
       {std::string(""), std::string("P5\n1 1\n255\n\x01", 12), std::string("P6\n1 1\n255\n\x01\x02"),
        std::string("P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06", 18), std::string("P6\n0 1\n255\n"),
        std::string("P6\n99999 1\n255\n"),
        std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\nabc")})
    EXPECT_FALSE(Image::decode(bad, "bad", 1).ok()) << bad;
}

TEST(Layer, LayoutRunsOnceForMarkedLayersAndKeyChangesAreHeard) {
  struct Counting : Layer {
    int layouts = 0;
    std::vector<std::string> keys;
    void layoutSublayers() override { ++layouts; }
    void didChangeValueForKey(const std::string& k) override { keys.push_back(k); }
  };
  auto root = std::make_shared<Counting>();
  auto child = std::make_shared<Counting>();
  root->addSublayer(child);
  EXPECT_EQ(child->superlayer(), root.get());
  // Marks the root for layout. The first layoutIfNeeded below does the layout and clears the mark,
  // so the second finds nothing to do; the child, whose bounds were not set, is passed over.
  root->setBounds({{0, 0}, {10, 10}});
  root->layoutIfNeeded();
  root->layoutIfNeeded();
  EXPECT_EQ(root->layouts, 1);
  EXPECT_EQ(child->layouts, 0);
  root->setValue(Point{1, 2}, "k");
  EXPECT_EQ(std::get<Point>(root->valueForKey("k")), (Point{1, 2}));
  // Storing an empty value clears the key, and it is still reported as a change, which is why k is
  // heard twice.
  root->setValue(LayerValue(), "k");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(root->valueForKey("k")));
  EXPECT_EQ(root->keys, (std::vector<std::string>{"k", "k"}));
  child->removeFromSuperlayer();
  EXPECT_TRUE(root->sublayers().empty());
}

}  // namespace
}  // namespace velmo::layers
