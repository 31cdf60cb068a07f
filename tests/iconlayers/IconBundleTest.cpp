// Both icon provider bundles, loaded through the icon host: provider
// contract, layer construction, layout for given bounds, and the effect of
// focus directions on the joystick's transforms and the logo's gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <unistd.h>

#include "CaseNames.h"
#include "layers/IconHost.h"
#include "layers/Render.h"
#include "layers/TraitCollection.h"

namespace velmo::layers {
namespace {

std::string bundlePath(const char* name) { return std::string(VELMO_BUNDLE_DIR) + "/" + name; }

// A failed load is recorded as a test failure here and turned into a null pointer, because the
// ASSERT macros need a void function and cannot be used in one that returns a value. Callers
// therefore check the result with ASSERT_TRUE before using the host.
std::unique_ptr<IconHost> load(const char* name) {
  auto host = IconHost::loadProvider(bundlePath(name));
  EXPECT_TRUE(host.ok()) << host.error().description();
  return host.ok() ? std::move(host).value() : nullptr;
}

// Matrices written out element by element, independent of Transform3D's own
// constructors, and a plain product.
using M = std::array<std::array<double, 4>, 4>;
M identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}; }
M rotX(double deg) {
  double a = deg * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0, 0}, {0, c, s, 0}, {0, -s, c, 0}, {0, 0, 0, 1}}};
}
M rotZ(double deg) {
  double a = deg * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {{{c, s, 0, 0}, {-s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}
// With row vectors the fourth column feeds the homogeneous w, so this entry gives w = 1 + p·z. For
// p = -0.01 a point at z = 50 gets w = 0.5 and is drawn twice as large after the division.
M persp(double p) {
  M m = identity();
  m[2][3] = p;
  return m;
}
M scaleThenMove(double s, double ty) { return {{{s, 0, 0, 0}, {0, s, 0, 0}, {0, 0, 1, 0}, {0, ty, 0, 1}}}; }
// The left operand acts first, as points are row vectors, so swapping operands changes the result.
// Sums accumulate into r, which must start at zero; the empty braces ensure that. rotX(-15) times
// persp(-0.01) gives m24 = -0.2588 · -0.01 ≈ 0.0026 and m34 = 0.9659 · -0.01 ≈ -0.0097.
M mul(const M& a, const M& b) {
  M r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
void expectTransform(const Transform3D& t, const M& m, const std::string& what) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(t.at(i, j), m[i][j], 1e-12) << what << " m" << i + 1 << j + 1;
}

// ---- the provider contract, for both bundles

struct ProviderCase {
  const char* bundle;
  const char* providerClass;
  const char* layerClass;
  double specularOpacity;
};
class ProviderTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderTest, AnswersTheProviderContract) {
  auto host = load(GetParam().bundle);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->providerClass()->name(), GetParam().providerClass);
  auto indexes = host->contentLayerIndexes();
  ASSERT_TRUE(indexes.ok());
  EXPECT_EQ(indexes.value()->indexes(), (std::set<int64_t>{1}));
  EXPECT_EQ(host->contentLayerIndexes().value(), indexes.value());  // created once

  // The size must carry over while the specular opacity is replaced, and the answer must be a
  // separate object, so a provider has to copy the configuration before changing it.
  auto hostConfig = std::make_shared<ImageConfiguration>();
  hostConfig->setSpecularOpacity(0.7);
  hostConfig->setSize({300, 180});
  auto config = host->imageConfigurationForConfiguration(hostConfig);
  ASSERT_TRUE(config.ok());
  EXPECT_NE(config.value(), hostConfig);
  EXPECT_DOUBLE_EQ(config.value()->specularOpacity(), GetParam().specularOpacity);
  EXPECT_EQ(config.value()->size(), (Size{300, 180}));
  EXPECT_DOUBLE_EQ(hostConfig->specularOpacity(), 0.7);  // the host's object is untouched

  // An index outside the advertised set {1} is not an error: the call succeeds and yields an empty
  // pointer. Callers thus need to test both ok() and the value, as the assertion on a and b does
  // below.
  for (int64_t other : {0, 2, -1}) {
    auto none = host->layerForLayerStackIndex(other);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value()) << other;
  }
  auto a = host->layerForLayerStackIndex(1), b = host->layerForLayerStackIndex(1);
  ASSERT_TRUE(a.ok() && a.value() && b.ok() && b.value());
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(a.value()->className(), GetParam().layerClass);
  EXPECT_EQ(ui::Bundle::bundleForClass(a.value()->isa()), host->bundle());
}

INSTANTIATE_TEST_SUITE_P(Icons, ProviderTest,
                         ::testing::Values(ProviderCase{"Jovari.Sparvel", "TVJovariIconLayerContentProvider",
                                                        "_TVJovariIconJoystickLayer", 0.12},
                                           ProviderCase{"TVMirvana.Sparvel", "TVMirvanaIconLayerContentProvider",
                                                        "_TVMirvanaIconLogoLayer", 0.02}),
                         [](const auto& info) { return std::string(info.param.providerClass); });

TEST(IconHost, RefusesWhatIsNoProvider) {
  EXPECT_FALSE(IconHost::loadProvider(bundlePath("NoSuch.Sparvel")).ok());
  // A bundle that loads, but whose principal class does not adopt the protocol.
  auto other = IconHost::loadProvider(bundlePath("Kandrel.axbundle"));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().localizedDescription().find("does not adopt ZNUILayerStackContentProvider"),
            std::string::npos)
      << other.error().description();
}

// ---- the joystick

struct Joystick {
  std::shared_ptr<Layer> layer, punchOut, knob;
};
// Builds the content layer for index 1 and picks its parts by position in the sublayer list:
// punch-out first, knob second. With another count both stay null, and the callers'
// ASSERT_TRUE(j.knob) ends the test before they are used. The default bounds are centred on (200,
// 120).
Joystick joystick(IconHost& host, Rect bounds = {{0, 0}, {400, 240}}) {
  auto l = host.makeContentLayer(1, bounds);
  EXPECT_TRUE(l.ok());
  Joystick j{l.value(), nullptr, nullptr};
  EXPECT_EQ(j.layer->sublayers().size(), 2u);
  if (j.layer->sublayers().size() == 2) j.punchOut = j.layer->sublayers()[0], j.knob = j.layer->sublayers()[1];
  return j;
}

TEST(Joystick, IsBuiltFromTheThreeBundleImages) {
  setenv("VELMO_DISPLAY_SCALE", "3", 1);
  auto host = load("Jovari.Sparvel");
  ASSERT_TRUE(host);
  Joystick j = joystick(*host);
  // Cleared ahead of the assertions that follow, since a failed ASSERT returns at once and would
  // leave the scale at 3 for later tests in the same process.
  unsetenv("VELMO_DISPLAY_SCALE");
  ASSERT_TRUE(j.knob);
  ASSERT_TRUE(j.layer->contents());
  EXPECT_EQ(j.layer->contents()->name(), "Base");
  EXPECT_EQ(j.layer->contentsGravity(), kContentsGravityResizeAspect);
  EXPECT_EQ(j.layer->contentsScale(), 3);
  EXPECT_TRUE(j.layer->compositingFilter().empty());

  ASSERT_TRUE(j.punchOut->contents());
  EXPECT_EQ(j.punchOut->contents()->name(), "PunchOut");
  EXPECT_EQ(j.punchOut->compositingFilter(), kFilterDestinationOut);
  EXPECT_EQ(j.punchOut->contentsGravity(), kContentsGravityResizeAspect);
  EXPECT_EQ(j.punchOut->contentsScale(), 3);
  EXPECT_EQ(j.punchOut->rasterizationScale(), 3);
  EXPECT_FALSE(j.punchOut->shouldRasterize());
  EXPECT_EQ(j.punchOut->zPosition(), 0);

  ASSERT_TRUE(j.knob->contents());
  EXPECT_EQ(j.knob->contents()->name(), "Knob");
  // The knob has to be composited after the punch-out, which would otherwise erase it with the
  // base. It is later in the sublayer list and also far above the punch-out's zPosition of 0.
  EXPECT_EQ(j.knob->zPosition(), 1000);
  EXPECT_EQ(j.knob->contentsScale(), 3);
  EXPECT_EQ(j.knob->contentsGravity(), kContentsGravityResizeAspect);

  // Nothing moves before the first focus change.
  for (const auto& l : {j.layer, j.punchOut, j.knob}) EXPECT_TRUE(l->transform().isIdentity());
}

struct BoundsCase {
  const char* name;
  Rect bounds;
};
class JoystickLayoutTest : public ::testing::TestWithParam<BoundsCase> {};
TEST_P(JoystickLayoutTest, SublayersTakeTheLayersBoundsAndCentre) {
  auto host = load("Jovari.Sparvel");
  ASSERT_TRUE(host);
  const Rect b = GetParam().bounds;
  Joystick j = joystick(*host, b);
  ASSERT_TRUE(j.knob);
  EXPECT_EQ(j.layer->bounds(), b);
  for (const auto& s : {j.punchOut, j.knob}) {
    EXPECT_EQ(s->bounds(), b);
    // The centre includes the origin of the bounds, as the position is given in the parent's own
    // coordinates. For the Offset case it is (10 + 300/2, 20 + 180/2) = (160, 110), where dropping
    // the origin would give (150, 90).
    EXPECT_EQ(s->position(), (Point{b.midX(), b.midY()}));
    EXPECT_EQ(s->anchorPoint(), (Point{0.5, 0.5}));
  }
  // Laid out again for new bounds.
  Rect bigger{b.origin, {b.size.width * 2, b.size.height * 2}};
  // Setting the bounds marks the layer and layoutIfNeeded does the work, so the order matters.
  // Offset grows to 600 by 360 at the same origin and its centre moves to (310, 200); Empty stays
  // at zero size.
  j.layer->setBounds(bigger);
  j.layer->layoutIfNeeded();
  EXPECT_EQ(j.knob->bounds(), bigger);
  EXPECT_EQ(j.knob->position(), (Point{bigger.midX(), bigger.midY()}));
}
INSTANTIATE_TEST_SUITE_P(Icons, JoystickLayoutTest,
                         ::testing::Values(BoundsCase{"Full", {{0, 0}, {400, 240}}},
                                           BoundsCase{"Offset", {{10, 20}, {300, 180}}},
                                           BoundsCase{"Empty", {{0, 0}, {0, 0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FocusCase {
  const char* name;
  std::optional<Point> focus;
  M punchOut, knob;
};
class JoystickFocusTest : public ::testing::TestWithParam<FocusCase> {};
TEST_P(JoystickFocusTest, SetsBothSublayerTransforms) {
  auto host = load("Jovari.Sparvel");
  ASSERT_TRUE(host);
  Joystick j = joystick(*host);
  ASSERT_TRUE(j.knob);
  IconHost::setFocusDirection(*j.layer, GetParam().focus);
  expectTransform(j.punchOut->transform(), GetParam().punchOut, "punch-out");
  expectTransform(j.knob->transform(), GetParam().knob, "knob");
  EXPECT_TRUE(j.layer->transform().isIdentity());
  // Another key leaves the transforms as they are.
  j.layer->setValue(Point{0, 1}, "someOtherKey");
  // In the cases other than Down, a layer that ignored the key and took (0, 1) for a focus
  // direction would show the Down matrices here.
  expectTransform(j.punchOut->transform(), GetParam().punchOut, "punch-out after another key");
  expectTransform(j.knob->transform(), GetParam().knob, "knob after another key");
}
INSTANTIATE_TEST_SUITE_P(
    Icons, JoystickFocusTest,
    ::testing::Values(FocusCase{"NoValue", std::nullopt, identity(), identity()},
                      FocusCase{"Zero", Point{0, 0}, identity(), identity()},
                      FocusCase{"Right", Point{1, 0}, rotZ(5), rotZ(5)},
                      FocusCase{"Left", Point{-1, 0}, rotZ(-5), rotZ(-5)},
                      FocusCase{"Down", Point{0, 1}, mul(rotX(-15), persp(-0.01)), scaleThenMove(1.06, 4)},
                      FocusCase{"Up", Point{0, -1}, mul(rotX(15), persp(-0.01)), scaleThenMove(0.94, -4)},
                      // Not clamped: twice the angle, scale and offset.
                      FocusCase{"Beyond", Point{0.5, -2}, mul(mul(rotX(30), persp(-0.01)), rotZ(2.5)),
                                mul(rotZ(2.5), scaleThenMove(0.88, -8))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Joystick, AFocusValueOfAnotherKindCountsAsNone) {
  auto host = load("Jovari.Sparvel");
  ASSERT_TRUE(host);
  Joystick j = joystick(*host);
  ASSERT_TRUE(j.knob);
  IconHost::setFocusDirection(*j.layer, Point{1, 1});
  // Written through setValue because setFocusDirection takes a point or nothing. The string
  // replaces the earlier point under the same key, and the layer must return to rest instead of
  // keeping its last direction.
  j.layer->setValue(std::string("up"), kZNUINamedLayerFocusDirectionKey);
  EXPECT_TRUE(j.punchOut->transform().isIdentity());
  EXPECT_TRUE(j.knob->transform().isIdentity());
}

// ---- the logo

struct RGB {
  double r, g, b;
};
constexpr RGB kBase[2] = {{112, 255, 195}, {0, 168, 255}};
constexpr RGB kTop[2] = {{0, 168, 255}, {112, 255, 195}};
constexpr RGB kLeft[2] = {{92, 202, 254}, {3, 255, 193}};
constexpr RGB kBottom[2] = {{0, 161, 244}, {221, 193, 255}};
constexpr RGB kRight[2] = {{91, 253, 243}, {211, 189, 250}};

std::shared_ptr<GradientLayer> gradientOf(const std::shared_ptr<Layer>& logo) {
  EXPECT_EQ(logo->sublayers().size(), 1u);
  return logo->sublayers().empty() ? nullptr : std::dynamic_pointer_cast<GradientLayer>(logo->sublayers()[0]);
}

// The array reference fixes the length at two, so an array of another size does not compile. The
// ASSERTs return from this helper alone, and the calling test carries on after a failure.
void expectColors(const GradientLayer& g, const RGB (&expected)[2], double tolerance = 1e-9) {
  ASSERT_EQ(g.colors().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto c = g.colors()[i].components();
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->red * 255, expected[i].r, tolerance) << i;
    EXPECT_NEAR(c->green * 255, expected[i].g, tolerance) << i;
    EXPECT_NEAR(c->blue * 255, expected[i].b, tolerance) << i;
    EXPECT_EQ(c->alpha, 1);
  }
}

TEST(Logo, IsTheMaskWithAnAtopGradientInTheBaseColours) {
  auto host = load("TVMirvana.Sparvel");
  ASSERT_TRUE(host);
  auto logo = host->makeContentLayer(1, {{0, 0}, {400, 240}});
  ASSERT_TRUE(logo.ok());
  ASSERT_TRUE(logo.value()->contents());
  EXPECT_EQ(logo.value()->contents()->name(), "LogoMask");
  EXPECT_EQ(logo.value()->contentsGravity(), kContentsGravityResizeAspect);
  EXPECT_EQ(logo.value()->contentsScale(), mainScreenTraitCollection().displayScale);
  auto g = gradientOf(logo.value());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->compositingFilter(), kFilterSourceAtop);
  expectColors(*g, kBase);
  // Platform defaults until the first focus change.
  EXPECT_EQ(g->opacity(), 1.0f);
  // A focus change replaces these with (0.1, 0.1) and (0.9, 0.9) even when it carries no value, so
  // a logo that was not given a direction yet differs from one given an empty direction.
  EXPECT_EQ(g->startPoint(), (Point{0.5, 0}));
  EXPECT_EQ(g->endPoint(), (Point{0.5, 1}));
}

class LogoLayoutTest : public ::testing::TestWithParam<BoundsCase> {};
TEST_P(LogoLayoutTest, TheGradientIsFixedSizeFivePointsAboveTheCentre) {
  auto host = load("TVMirvana.Sparvel");
  ASSERT_TRUE(host);
  const Rect b = GetParam().bounds;
  auto logo = host->makeContentLayer(1, b);
  ASSERT_TRUE(logo.ok());
  auto g = gradientOf(logo.value());
  ASSERT_TRUE(g);
  // The size is 178 by 90 whatever the logo's bounds, while the origin is taken from them. In the
  // Small case the gradient is therefore larger than its 100 by 50 parent.
  EXPECT_EQ(g->bounds(), (Rect{b.origin, {178, 90}}));
  EXPECT_EQ(g->position(), (Point{b.midX(), b.midY() - 5}));
}
INSTANTIATE_TEST_SUITE_P(Icons, LogoLayoutTest,
                         ::testing::Values(BoundsCase{"Full", {{0, 0}, {400, 240}}},
                                           BoundsCase{"Offset", {{10, 20}, {300, 180}}},
                                           BoundsCase{"Small", {{0, 0}, {100, 50}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LogoFocusCase {
  const char* name;
  std::optional<Point> focus;
  // Opacity rises with the length of the direction and levels off at 1. A length of 0.1 gives 0.4,
  // and the rows with a length of 0.5 or more give 1.
  float opacity;
  double wx, wy;
  const RGB* horizontal;  // the edges the weights pull toward
  const RGB* vertical;
};
class LogoFocusTest : public ::testing::TestWithParam<LogoFocusCase> {};
TEST_P(LogoFocusTest, SetsOpacityColoursAndPoints) {
  auto host = load("TVMirvana.Sparvel");
  ASSERT_TRUE(host);
  auto logo = host->makeContentLayer(1, {{0, 0}, {400, 240}});
  ASSERT_TRUE(logo.ok());
  auto g = gradientOf(logo.value());
  ASSERT_TRUE(g);
  IconHost::setFocusDirection(*logo.value(), GetParam().focus);
  const auto& p = GetParam();
  EXPECT_FLOAT_EQ(g->opacity(), p.opacity);
  RGB expected[2];
  for (int i = 0; i < 2; ++i) {
    // Both axes add their own difference from the base, so this is no average and the result can
    // leave the range 0 to 255. In the Tenth case wx = 0.1 and wy = 0, and the start red becomes
    // 112 + 0.1·(91 − 112) = 109.9.
    auto mix = [&](double base, double h, double v) { return base + p.wx * (h - base) + p.wy * (v - base); };
    expected[i] = {mix(kBase[i].r, p.horizontal[i].r, p.vertical[i].r),
                   mix(kBase[i].g, p.horizontal[i].g, p.vertical[i].g),
                   mix(kBase[i].b, p.horizontal[i].b, p.vertical[i].b)};
  }
  expectColors(*g, expected);
  EXPECT_EQ(g->startPoint(), (Point{0.1, 0.1}));
  EXPECT_EQ(g->endPoint(), (Point{0.9, 0.9}));
}
// A weight is the squared component divided by the length of the direction. (1, 1) gives 1/√2 ≈
// 0.707 for both axes, and (-0.3, -0.4), with length 0.5, gives 0.09/0.5 = 0.18 and 0.16/0.5 =
// 0.32. The weight stops at 1, as Beyond shows: 25/5 would be 5. At length zero the weights have
// to be 0, not the result of 0/0.
const double kDiag = 1 / std::sqrt(2.0);
INSTANTIATE_TEST_SUITE_P(Icons, LogoFocusTest,
                         ::testing::Values(LogoFocusCase{"NoValue", std::nullopt, 0, 0, 0, kRight, kBottom},
                                           LogoFocusCase{"Zero", Point{0, 0}, 0, 0, 0, kRight, kBottom},
                                           LogoFocusCase{"Right", Point{1, 0}, 1, 1, 0, kRight, kBottom},
                                           LogoFocusCase{"Left", Point{-1, 0}, 1, 1, 0, kLeft, kBottom},
                                           LogoFocusCase{"Up", Point{0, -1}, 1, 0, 1, kRight, kTop},
                                           LogoFocusCase{"Down", Point{0, 1}, 1, 0, 1, kRight, kBottom},
                                           LogoFocusCase{"Tenth", Point{0.1, 0}, 0.4f, 0.1, 0, kRight, kBottom},
                                           LogoFocusCase{"Diagonal", Point{1, 1}, 1, kDiag, kDiag, kRight, kBottom},
                                           LogoFocusCase{"UpLeft", Point{-0.3, -0.4}, 1, 0.09 / 0.5, 0.16 / 0.5, kLeft,
                                                         kTop},
                                           LogoFocusCase{"Beyond", Point{5, 0}, 1, 1, 0, kRight, kBottom}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Logo, TheDiagonalIsNotClamped) {
  auto host = load("TVMirvana.Sparvel");
  ASSERT_TRUE(host);
  auto logo = host->makeContentLayer(1, {{0, 0}, {400, 240}});
  ASSERT_TRUE(logo.ok());
  auto g = gradientOf(logo.value());
  ASSERT_TRUE(g);
  IconHost::setFocusDirection(*logo.value(), Point{1, 1});
  // 112 + 0.7071·(91 − 112) + 0.7071·(0 − 112) ≈ 17.95
  EXPECT_NEAR(g->colors()[0].components()->red * 255, 17.95, 0.01);
  // End blue: 255 + 0.7071·(250 − 255) + 0.7071·(255 − 255) ≈ 251.46, and end red
  // 0 + 0.7071·211 + 0.7071·221 ≈ 305.5 is kept above 255.
  EXPECT_NEAR(g->colors()[1].components()->red * 255, 305.47, 0.01);
}

// ---- the tool

std::string run(const std::string& args, int* status) {
  std::string cmd = std::string(VELMO_BIN_DIR) + "/velmo-iconlayers " + args + " 2>/dev/null";
  // The shell runs the command. What pclose hands back through status is a wait status, not the
  // exit code: an exit with 1 usually reads as 256, so tests should compare it with zero and no
  // other number. When the pipe cannot be opened, the status is -1 and the text is empty.
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p ? ::pclose(p) : -1;
  return out;
}

TEST(IconLayersTool, PrintsTheLayerTreeForAFocusValue) {
  int status = 0;
  std::string out = run(bundlePath("Jovari.Sparvel") + " --focus 0,1 --bounds 10,20,300,180", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("_TVJovariIconJoystickLayer\n", 0), 0u) << out;
  EXPECT_NE(out.find("  bounds {(10, 20), 300 x 180} position (160, 110)"), std::string::npos) << out;
  EXPECT_NE(out.find("filter destinationOut"), std::string::npos) << out;
  EXPECT_NE(out.find("zPosition 1000"), std::string::npos) << out;
  EXPECT_NE(out.find("transform [1.06 0 0 0][0 1.06 0 0][0 0 1 0][0 4 0 1]"), std::string::npos) << out;

  out = run(bundlePath("TVMirvana.Sparvel") + " --focus 1,0", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("    colors rgba(91.00, 253.00, 243.00, 1) rgba(211.00, 189.00, 250.00, 1)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("startPoint (0.1, 0.1) endPoint (0.9, 0.9)"), std::string::npos) << out;

  run(bundlePath("Jovari.Sparvel") + " --focus up", &status);
  EXPECT_NE(status, 0);
  run(bundlePath("Jovari.Sparvel") + " --index 2", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace velmo::layers

namespace velmo::layers {
namespace {

// ---- drawn by the compositor

std::array<uint8_t, 4> pixelAt(const Image& image, double x, double y) {
  // Turns points into pixels by the image's scale and truncates, so a coordinate picks the pixel
  // that contains it. At scale 2 the point (264, 115) reads pixel (528, 230).
  return image.pixel(static_cast<int64_t>(x * image.scale()), static_cast<int64_t>(y * image.scale()));
}

TEST(Compositor, ThePunchOutErasesTheBaseAndTheKnobStaysOnTop) {
  auto host = load("Jovari.Sparvel");
  ASSERT_TRUE(host);
  auto layer = host->makeContentLayer(1, {{0, 0}, {400, 240}});
  ASSERT_TRUE(layer.ok());
  auto image = renderLayerTree(*layer.value(), 1);
  ASSERT_TRUE(image.ok()) << image.error().description();
  EXPECT_EQ(image.value()->pixelWidth(), 400u);
  // The base artwork (80 x 48 fitted to 400 x 240, five points a pixel):
  // plate everywhere, socket of radius 70 at the centre, knob of radius 45
  // at (200, 90).
  EXPECT_EQ(pixelAt(*image.value(), 40, 120)[3], 255);  // plate
  EXPECT_EQ(pixelAt(*image.value(), 260, 120)[3], 0);   // socket, cut through
  // This point lies within the socket as well, 30 from its centre, so it is opaque because the
  // knob is drawn after the hole is cut.
  auto knob = pixelAt(*image.value(), 200, 90);
  EXPECT_EQ(knob[3], 255);
  EXPECT_EQ(knob[0], 230);  // the knob's colour
  // Tilted toward the viewer, the socket's lower edge moves: a point just
  // inside it at rest is plate again.
  IconHost::setFocusDirection(*layer.value(), Point{0, 1});
  auto tilted = renderLayerTree(*layer.value(), 1);
  ASSERT_TRUE(tilted.ok());
  // The first image keeps its pixels when the focus changes, so both can be compared at one point,
  // 62 below the centre. The knob cannot account for the change: scaled and moved, it is centred
  // near y = 92 with a radius of about 48, which ends around 140.
  EXPECT_EQ(pixelAt(*image.value(), 200, 182)[3], 0);
  EXPECT_EQ(pixelAt(*tilted.value(), 200, 182)[3], 255);
}

TEST(Compositor, TheGradientPaintsOnlyTheLogoAndFadesWithFocus) {
  auto host = load("TVMirvana.Sparvel");
  ASSERT_TRUE(host);
  auto layer = host->makeContentLayer(1, {{0, 0}, {400, 240}});
  ASSERT_TRUE(layer.ok());
  const Point ring{264, 115}, outside{20, 20};
  // Needed for the bare mask: a zero direction sets the gradient's opacity to 0, whereas a logo
  // without a focus change keeps the default of 1 and would show the base colours.
  IconHost::setFocusDirection(*layer.value(), Point{0, 0});
  auto rest = renderLayerTree(*layer.value(), 2);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(pixelAt(*rest.value(), ring.x, ring.y), (std::array<uint8_t, 4>{255, 255, 255, 255}));  // the bare mask
  EXPECT_EQ(pixelAt(*rest.value(), outside.x, outside.y)[3], 0);

  IconHost::setFocusDirection(*layer.value(), Point{1, 0});
  auto focused = renderLayerTree(*layer.value(), 2);
  ASSERT_TRUE(focused.ok());
  auto p = pixelAt(*focused.value(), ring.x, ring.y);
  EXPECT_EQ(p[3], 255);
  // Between the right edge's start (91, 253, 243) and end (211, 189, 250).
  EXPECT_GE(p[0], 91);
  EXPECT_LE(p[0], 211);
  EXPECT_GE(p[2], 243);
  EXPECT_EQ(pixelAt(*focused.value(), outside.x, outside.y)[3], 0);
}

TEST(Compositor, RefusesSizesItCannotDraw) {
  Layer empty;
  EXPECT_FALSE(renderLayerTree(empty, 1).ok());
  Layer huge;
  huge.setBounds({{0, 0}, {5000, 10}});
  EXPECT_FALSE(renderLayerTree(huge, 1).ok());
  EXPECT_FALSE(renderLayerTree(huge, 0).ok());
}

TEST(IconLayersTool, RendersToAPamFile) {
  char tmpl[] = "/tmp/velmo-render-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = std::string(tmpl) + "/icon.pam";
  int status = 0;
  run(bundlePath("Jovari.Sparvel") + " --bounds 200,120 --render " + out, &status);
  EXPECT_EQ(status, 0);
  auto image = Image::contentsOfFile(out, "icon", 1);
  ASSERT_TRUE(image.ok()) << image.error().description();
  // Bounds are in points and the file is in pixels, so the tool draws at the display scale: 200
  // points give 600 pixels at a scale of 3. The tool is a child process and inherits this test's
  // environment, so both sides see the same scale.
  EXPECT_EQ(image.value()->pixelWidth(), static_cast<uint32_t>(200 * mainScreenTraitCollection().displayScale));
  run(bundlePath("Jovari.Sparvel") + " --render " + std::string(tmpl) + "/no/such/dir/icon.pam", &status);
  EXPECT_NE(status, 0);
  std::remove(out.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace velmo::layers

namespace velmo::layers {
namespace {

TEST(IconLayersTool, AMissingImageLeavesItsLayerEmpty) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/velmo-jovari-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path copy = fs::path(tmpl) / "Jovari.Sparvel";
  // Works on a private copy, as an image is deleted from it next and other tests load the original
  // bundle. A bundle is a directory, hence the recursive option.
  fs::copy(bundlePath("Jovari.Sparvel"), copy, fs::copy_options::recursive);
  fs::remove(copy / "Knob.pam");
  int status = 0;
  std::string out = run(copy.string() + " --focus 1,0", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("contents Base"), std::string::npos) << out;
  EXPECT_NE(out.find("contents PunchOut"), std::string::npos) << out;
  EXPECT_EQ(out.find("contents Knob"), std::string::npos) << out;
  EXPECT_NE(out.find("zPosition 1000"), std::string::npos) << out;  // the knob layer is still there
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace velmo::layers
