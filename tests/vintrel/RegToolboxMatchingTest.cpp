// The registration toolbox's corner detection, matching, solvers and warp
// on synthetic textured frames with known geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "KernelLibrary/VintrelKernels.h"
#include "RegToolbox/RegToolboxGPU.h"
#include "RegToolboxSyntheticImages.h"
#include "kovrel/KovrelTesting.h"
#include "media/MediaError.h"

using kovrel::PixelFormat;
using kovrel::Texture;
using regtoolbox_synthetic::Transform;
using regtoolbox_synthetic::translation;

namespace {

// The grid divides the frame evenly: 1024 / 32 and 768 / 24 both give cells of 32 x 32 pixels, 768
// cells in total. The factor 32 in the tests below depends on this, so frame and grid sizes must
// change together.
constexpr uint32_t kW = 1024, kH = 768, kGW = 32, kGH = 24, kCells = kGW * kGH;

std::shared_ptr<media::TavKovrelContext> bundleContext() {
  return media::TavKovrelContext::initWithbundleAndOptionalCommandQueue(VINTREL_BUNDLE_DIR, nullptr);
}

// Both usages are set so that the same helper can make the input frames and the textures the warp
// writes to.
std::shared_ptr<Texture> texture(media::TavKovrelContext& ctx, uint32_t w, uint32_t h,
                                 PixelFormat format = PixelFormat::R8Unorm) {
  kovrel::TextureDescriptor d;
  d.pixelFormat = format;
  d.width = w;
  d.height = h;
  d.usage = kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite;
  return ctx.device()->newTextureWithDescriptor(d);
}

// A luma frame showing the texture through `seenThrough` (see renderFrame).
std::shared_ptr<Texture> frame(media::TavKovrelContext& ctx, const Transform& seenThrough, uint32_t seed = 1) {
  auto t = texture(ctx, kW, kH);
  regtoolbox_synthetic::renderFrame(t->contents(), t->bytesPerRow(), kW, kH, seenThrough, seed);
  return t;
}

std::shared_ptr<Texture> constantFrame(media::TavKovrelContext& ctx, uint8_t value) {
  auto t = texture(ctx, kW, kH);
  // Rows are addressed one by one through row(), so nothing here assumes that a row's stride
  // equals its width.
  for (uint32_t y = 0; y < kH; ++y) std::memset(t->row<uint8_t>(y), value, kW);
  return t;
}

// The transform that maps reference pixels to target pixels, from the host's record.
Transform fromRecord(const RegToolboxTransform& t) {
  Transform m;
  for (int i = 0; i < 9; ++i) m.m[i] = t.matrix[i];
  return m;
}

// Cells are numbered row by row, so cell 33 is column 1, row 1 and the first interior one. Writing
// x + 1 < kGW rather than subtracting keeps the unsigned arithmetic from wrapping. 30 x 22 = 660
// cells pass.
bool interiorCell(uint32_t i) {
  const uint32_t x = i % kGW, y = i / kGW;
  return x > 0 && y > 0 && x + 1 < kGW && y + 1 < kGH;
}

class RegToolboxMatching : public ::testing::Test {
 protected:
  void SetUp() override { setUpWith(bundleContext()); }
  // Kept apart from SetUp so that a test can swap in another context halfway. A failed ASSERT here
  // leaves just this function, not the test that called it.
  void setUpWith(std::shared_ptr<media::TavKovrelContext> c) {
    ctx = std::move(c);
    ASSERT_TRUE(ctx);
    toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
    ASSERT_TRUE(toolbox);
    ASSERT_EQ(toolbox->AllocateResources(4, kW, kH, kGW, kGH, 7, 3, 0.8f), 0);
  }
  // Reference corners, then matches on the target; the call's result.
  int32_t match(const std::shared_ptr<Texture>& ref, const std::shared_ptr<Texture>& tgt,
                RegToolboxTransform* transform = nullptr, int32_t solver = 1, const RegToolboxRect* roi = nullptr) {
    // The host array is cleared before the call, so a match left over from an earlier call cannot
    // be counted as one of this call's.
    pairs.assign(kCells, RegToolboxKeypointPair{});
    // This has to be EXPECT: the ASSERT macros return without a value, which a function returning
    // int32_t cannot do.
    EXPECT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, false), 0);
    return toolbox->computeTransform(tgt, transform, pairs.data(), solver, nullptr, roi);
  }
  size_t validPairs() const {
    size_t n = 0;
    // A pair is valid when its score is above zero. The comparison yields 0 or 1, and a NaN score
    // adds nothing.
    for (const auto& p : pairs) n += p.matchScore > 0;
    return n;
  }
  std::shared_ptr<media::TavKovrelContext> ctx;
  std::shared_ptr<RegToolboxGPU> toolbox;
  std::vector<RegToolboxKeypointPair> pairs;
  media::ErrorSignalRecorder errors;
};

// ---- corners ----

TEST_F(RegToolboxMatching, EveryTexturedCellGetsACornerInsideItsCellAndWindow) {
  ASSERT_EQ(match(frame(*ctx, Transform{}), frame(*ctx, Transform{})), 0);
  size_t found = 0;
  for (uint32_t i = 0; i < kCells; ++i) {
    const auto& p = pairs[i];
    // Written as a negated comparison so that a NaN score is skipped together with zero and
    // negative ones.
    if (!(p.cornerScore > 0)) continue;
    ++found;
    // Cells split the 128 x 96 block texture evenly: 4 x 4 blocks of 4 x 4
    // level-0 pixels, 32 x 32 reference pixels each.
    const uint32_t cx = i % kGW, cy = i / kGW;
    EXPECT_GE(p.referenceX, 32.0f * cx) << i;
    EXPECT_LT(p.referenceX, 32.0f * (cx + 1)) << i;
    EXPECT_GE(p.referenceY, 32.0f * cy) << i;
    EXPECT_LT(p.referenceY, 32.0f * (cy + 1)) << i;
    // The first pass's window: 8 level-0 pixels from every edge.
    EXPECT_GE(p.referenceX, 16.0f);
    // A level-0 pixel spans two reference pixels, so the 8-pixel window becomes 16 here. In column
    // 0 that leaves x from 16 up to 32.
    EXPECT_LT(p.referenceX, float(kW) - 16.0f);
    EXPECT_GE(p.referenceY, 16.0f);
    EXPECT_LT(p.referenceY, float(kH) - 16.0f);
  }
  // 768 * 95 / 100 is 729 in integer arithmetic, so up to 39 cells may come out without a corner.
  EXPECT_GE(found, kCells * 95 / 100);
}

TEST_F(RegToolboxMatching, CornersSitOnTheCornersOfAShape) {
  // A bright rectangle on black: its four corners lie in four cells.
  auto ref = constantFrame(*ctx, 20);
  // x1 and y1 are exclusive, the last bright pixel being (519, 469). The four corners lie 8 or 22
  // pixels into their cells, so the 4.5 pixel tolerance below cannot carry a detected corner over
  // a cell border.
  const int x0 = 200, y0 = 150, x1 = 520, y1 = 470;
  for (int y = y0; y < y1; ++y) std::memset(ref->row<uint8_t>(y) + x0, 220, x1 - x0);
  ASSERT_EQ(match(ref, ref), 0);
  for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
    // For (200, 150) this is row 4, column 6, hence cell 4 * 32 + 6 = 134; for (520, 470) it is
    // row 14, column 16, hence cell 464.
    const uint32_t cell = uint32_t(y / 32) * kGW + uint32_t(x / 32);
    EXPECT_GT(pairs[cell].cornerScore, 0) << x << "," << y;
    // Within two level-0 pixels (the measure peaks just inside the shape).
    EXPECT_NEAR(pairs[cell].referenceX, x, 4.5) << x << "," << y;
    EXPECT_NEAR(pairs[cell].referenceY, y, 4.5) << x << "," << y;
  }
  // Flat cells far from the shape have no corner and no match.
  const uint32_t flatCell = 20 * kGW + 28;
  // Cell 668 is column 28, row 20, which covers x 896 to 927 and y 640 to 671, clear of the
  // rectangle to the right and below.
  EXPECT_EQ(pairs[flatCell].cornerScore, 0.0f);
  EXPECT_LE(pairs[flatCell].matchScore, 0.0f);
}

// ---- matching ----

TEST_F(RegToolboxMatching, IdenticalImagesMatchExactlyWithAnIdentityTransform) {
  auto ref = frame(*ctx, Transform{});
  RegToolboxTransform t{};
  ASSERT_EQ(match(ref, frame(*ctx, Transform{}), &t, 1), 0);
  size_t valid = 0;
  for (const auto& p : pairs) {
    if (!(p.cornerScore > 0)) continue;
    ASSERT_GT(p.matchScore, 0.99f);
    // Positions are compared without tolerance: the effect of the refinement shows in the fitted
    // matrix further down, not in the pairs handed to the host.
    EXPECT_EQ(p.targetX, p.referenceX);
    EXPECT_EQ(p.targetY, p.referenceY);
    ++valid;
  }
  EXPECT_GE(valid, kCells * 95 / 100);
  // Sub-pixel refinement leaves the translation a few thousandths off.
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Entries 2 and 5 are the translation of the row-major matrix and get the wider tolerance in
  // pixels; the other entries are ratios and must be much closer.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(t.matrix[i], identity[i], i == 2 || i == 5 ? 0.01 : 1e-4) << i;
  // The count in the record must equal the number of cells with a corner, which means the fit has
  // trimmed no pair from a perfect set.
  EXPECT_EQ(t.solverValueU32, valid);
  EXPECT_LT(t.solverValueF32, 0.05f);
}

// The name ends up in the generated test name, where googletest accepts no spaces or punctuation.
struct ShiftCase {
  const char* name;
  int dx, dy;
};

// The base fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in Test a second time.
class RegToolboxShift : public RegToolboxMatching, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(RegToolboxShift, KnownTranslationIsRecoveredInInteriorCells) {
  const auto& c = GetParam();
  auto ref = frame(*ctx, Transform{});
  // Content moves by +d although the frame is rendered with -d. For the shift (2, -1), target
  // pixel (102, 99) samples the texture at (100, 100), so reference point (100, 100) is found at
  // (102, 99).
  auto tgt = frame(*ctx, translation(-c.dx, -c.dy));  // target(q) = reference(q - d)
  ASSERT_EQ(match(ref, tgt), 0);
  size_t interior = 0, recovered = 0;
  for (uint32_t i = 0; i < kCells; ++i) {
    // Border cells are left out because a shift can push their content off the target: with dx =
    // -37 a corner in column 0, at x below 32, would land at a negative x.
    if (!interiorCell(i)) continue;
    ++interior;
    const auto& p = pairs[i];
    // Exact float comparison works because the shifts are whole pixels. A cell with a valid score
    // but a displacement one pixel off counts as not recovered.
    recovered += p.matchScore > 0 && p.targetX - p.referenceX == float(c.dx) && p.targetY - p.referenceY == float(c.dy);
  }
  EXPECT_GE(recovered, interior * 90 / 100) << recovered << " of " << interior;
}

INSTANTIATE_TEST_SUITE_P(RegToolbox, RegToolboxShift,
                         ::testing::Values(ShiftCase{"small", 2, -1}, ShiftCase{"beyondFinestRadius", 13, 9},
                                           ShiftCase{"coarseLevels", -37, 22}),
                         [](const ::testing::TestParamInfo<ShiftCase>& i) { return std::string(i.param.name); });

// Reads one byte per pixel, so it fits single-channel 8-bit textures. The bins add up to width
// times height, 786432 for a full frame, and the mode travels in the same record as the counts.
RegToolboxHistogram histogramOf(const Texture& t, int32_t mode) {
  RegToolboxHistogram h{};
  h.mode = mode;
  for (uint32_t y = 0; y < t.height(); ++y)
    for (uint32_t x = 0; x < t.width(); ++x) ++h.bins[t.row<uint8_t>(y)[x]];
  return h;
}

// Equalised reference and target (both tables at full size), and a dark
// target brightened by gain: the matches are those of the plain frames.
TEST_F(RegToolboxMatching, BrightnessMappingsKeepTheMatches) {
  auto ref = frame(*ctx, Transform{});
  auto tgt = frame(*ctx, translation(-5, -3));
  auto dark = frame(*ctx, translation(-5, -3));
  // Integer arithmetic maps 255 to 102 and 200 to 80. Rounding down also merges neighbouring
  // levels, so the dark frame has lost detail that no gain can bring back.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) dark->row<uint8_t>(y)[x] = uint8_t(dark->row<uint8_t>(y)[x] * 2 / 5);
  // Mode 1 is used for equalisation and mode 2 for the gain. Each histogram is taken from the very
  // frame it is passed with.
  const RegToolboxHistogram refEq = histogramOf(*ref, 1), tgtEq = histogramOf(*tgt, 1),
                            darkGain = histogramOf(*dark, 2);
  struct Case {
    const RegToolboxHistogram* refHist;
    std::shared_ptr<Texture> target;
    const RegToolboxHistogram* tgtHist;
  };
  for (const Case& c : {Case{&refEq, tgt, &tgtEq}, Case{&refEq, tgt, nullptr}, Case{nullptr, dark, &darkGain}}) {
    // match() passes no histograms, so its steps are repeated here by hand: clear the pairs,
    // process the reference, then compute against the target.
    pairs.assign(kCells, RegToolboxKeypointPair{});
    ASSERT_EQ(toolbox->ProcessReferenceImage(ref, c.refHist, false), 0);
    ASSERT_EQ(toolbox->computeTransform(c.target, nullptr, pairs.data(), 1, c.tgtHist, nullptr), 0);
    size_t interior = 0, recovered = 0;
    for (uint32_t i = 0; i < kCells; ++i) {
      if (!interiorCell(i)) continue;
      ++interior;
      // 5 and 3 are the negated arguments of the translation both targets were rendered with.
      recovered += pairs[i].matchScore > 0 && pairs[i].targetX - pairs[i].referenceX == 5.0f &&
                   pairs[i].targetY - pairs[i].referenceY == 3.0f;
    }
    EXPECT_GE(recovered, interior * 90 / 100);
  }
}

TEST_F(RegToolboxMatching, FlatOrInvertedTargetsGiveNoValidPairs) {
  auto ref = frame(*ctx, Transform{});
  auto inverted = frame(*ctx, Transform{});
  // Inverting keeps the full texture but turns the correlation with the reference negative, so
  // this target tests the sign of the score where the two constant ones test missing contrast.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) inverted->row<uint8_t>(y)[x] = uint8_t(255 - inverted->row<uint8_t>(y)[x]);
  for (const auto& tgt : {constantFrame(*ctx, 128), constantFrame(*ctx, 0), inverted}) {
    RegToolboxTransform t{};
    // A value the solver would not produce here. Finding 0 afterwards shows that the record is
    // written even though the call returns -1.
    t.solverValueU32 = 77;
    // Without clearing, the message recorded for the previous target would satisfy the check for
    // this one.
    errors.clear();
    // No pairs: the fit fails clearly and leaves a finite identity.
    EXPECT_EQ(match(ref, tgt, &t, 1), -1);
    EXPECT_TRUE(errors.containsMessage("solver found no transform"));
    EXPECT_EQ(validPairs(), 0u) << int(tgt->row<uint8_t>(0)[0]);
    EXPECT_EQ(t.solverValueU32, 0u);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.matrix[i], identity[i]);
    // Pairs alone are no failure.
    EXPECT_EQ(toolbox->computeTransform(tgt, nullptr, pairs.data(), 1, nullptr, nullptr), 0);
    // The same target that returned -1 with a transform record returns 0 without one, so an empty
    // set of pairs is an error just when a transform was asked for.
    EXPECT_EQ(validPairs(), 0u);
  }
}

// Corners forced onto a flat reference: two flat patches correlate
// perfectly in form (0 / 0), and must still never score.
TEST_F(RegToolboxMatching, FlatTemplatesNeverMatch) {
  auto flat = constantFrame(*ctx, 100);
  ASSERT_EQ(toolbox->ProcessReferenceImage(flat, nullptr, true), 0);
  // The corners are replaced after the reference has been processed, since processing fills this
  // buffer itself. Each cell gets a corner at its centre, cell 33 at (48, 48) for example, with a
  // positive score so that it takes part in the matching.
  auto* corners = reinterpret_cast<RegToolboxCorner*>(toolbox->pyramid1Corners()->contents());
  for (uint32_t i = 0; i < kCells; ++i)
    corners[i] = RegToolboxCorner{int16_t(32 * (i % kGW) + 16), int16_t(32 * (i / kGW) + 16), 50.0f};
  pairs.assign(kCells, RegToolboxKeypointPair{});
  // Against the flat target both patches have zero variance; against the textured one just the
  // template has. Neither may produce a score.
  for (const auto& tgt : {flat, frame(*ctx, Transform{})}) {
    ASSERT_EQ(toolbox->computeTransform(tgt, nullptr, pairs.data(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(validPairs(), 0u);
  }
}

TEST_F(RegToolboxMatching, MatchesStayInsideTheRegion) {
  auto ref = frame(*ctx, Transform{});
  auto tgt = frame(*ctx, translation(-6, -4));
  const RegToolboxRect roi{0.25, 0.125, 0.5, 0.5};  // edges 256..768 x 96..480
  ASSERT_EQ(match(ref, tgt, nullptr, 1, &roi), 0);
  size_t inside = 0, matchedInside = 0;
  for (const auto& p : pairs) {
    if (p.matchScore > 0) {
      EXPECT_GE(p.targetX, 256.0f);
      EXPECT_LT(p.targetX, 768.0f);
      EXPECT_GE(p.targetY, 96.0f);
      EXPECT_LT(p.targetY, 480.0f);
    }
    // The true target position decides whether a match is due, not the corner's own position. A
    // corner at (251, 100) lies left of the region, but its target (257, 104) is inside and should
    // be found.
    const float tx = p.referenceX + 6, ty = p.referenceY + 4;
    if (p.cornerScore > 0 && tx >= 256 && tx < 768 && ty >= 96 && ty < 480) {
      ++inside;
      matchedInside += p.matchScore > 0;
    }
  }
  // Guards the ratio below against passing on an empty set. The region covers 16 x 12 = 192 cells,
  // so well over 100 corners are expected.
  EXPECT_GT(inside, 100u);
  EXPECT_GE(matchedInside, inside * 90 / 100);
}

// A dispatch whose groups hold a few search positions each (a small maximum
// group size) must pick the same matches as one that keeps cells whole.
void registerSmallGroups(kovrel::KernelRegistrar* r) {
  // The full set is registered first and kernelNccMatch is then added again under the same name.
  // The test depends on the second entry taking effect and checks the resulting group height
  // before it compares anything.
  vintrelRegisterKernels(r);
  r->add("kernelNccMatch", vintrel_kernels::kernelNccMatch, kovrel::KernelOptions{4, 12, false});
}

TEST_F(RegToolboxMatching, PositionsSplitOverGroupsPickTheSameMatches) {
  auto ref = frame(*ctx, Transform{});
  auto tgt = frame(*ctx, Transform{{1.004, 0.01, 9.4, -0.006, 0.998, -5.2, 0, 0, 1}}.inverse());
  ASSERT_EQ(match(ref, tgt), 0);
  // A copy is needed because the second match() call clears and refills pairs.
  const std::vector<RegToolboxKeypointPair> whole = pairs;
  EXPECT_EQ(toolbox->infoNccMatch(0).threadsPerThreadgroup.height, 49u);

  auto device = kovrel::Device::createDeviceWithThreadCount(4);
  // Replaces both ctx and toolbox. The shared pointers held by this test keep the first pair of
  // frames alive for copying.
  setUpWith(
      media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(registerSmallGroups), nullptr));
  // 4 x 12 groups: no group holds all 49 positions of a cell.
  ASSERT_LT(toolbox->infoNccMatch(0).threadsPerThreadgroup.height, 49u);
  // Textures are made by a context's device, so the new context gets its own. The pixels are
  // copied row by row, as the two devices need not agree on the stride.
  auto ref2 = texture(*ctx, kW, kH), tgt2 = texture(*ctx, kW, kH);
  for (uint32_t y = 0; y < kH; ++y) {
    std::memcpy(ref2->row<uint8_t>(y), ref->row<uint8_t>(y), kW);
    std::memcpy(tgt2->row<uint8_t>(y), tgt->row<uint8_t>(y), kW);
  }
  ASSERT_EQ(match(ref2, tgt2), 0);
  // Without this check two runs that both found nothing would agree and pass.
  EXPECT_GE(validPairs(), kCells * 90 / 100);
  for (uint32_t i = 0; i < kCells; ++i) {
    // Compared exactly, scores included: splitting the search may change where the work is done
    // but not which position wins or how ties are settled.
    ASSERT_EQ(pairs[i].targetX, whole[i].targetX) << i;
    ASSERT_EQ(pairs[i].targetY, whole[i].targetY) << i;
    ASSERT_EQ(pairs[i].matchScore, whole[i].matchScore) << i;
  }
}

// ---- solvers on matched frames ----

struct SolverCase {
  const char* name;
  // 0 selects the rigid solver, 1 the affine one and 2 the homography, as the instantiation below
  // pairs them.
  int32_t selector;
  Transform truth;  // reference pixels to target pixels
};

class RegToolboxSolve : public RegToolboxMatching, public ::testing::WithParamInterface<SolverCase> {};

TEST_P(RegToolboxSolve, KnownTransformIsRecovered) {
  const auto& c = GetParam();
  auto ref = frame(*ctx, Transform{});
  // renderFrame wants the map from a frame pixel to the texture, the opposite direction to truth,
  // hence the inverse.
  auto tgt = frame(*ctx, c.truth.inverse());
  RegToolboxTransform t{};
  ASSERT_EQ(match(ref, tgt, &t, c.selector), 0);
  // At least 614 of the 768 cells must survive matching and trimming. Otherwise a good matrix
  // could rest on a handful of lucky pairs.
  EXPECT_GE(t.solverValueU32, kCells * 80 / 100);
  EXPECT_LT(t.solverValueF32, 0.6f);
  for (int i : {0, 1, 3, 4}) EXPECT_NEAR(t.matrix[i], c.truth.m[i], 0.005) << i;
  EXPECT_NEAR(t.matrix[2], c.truth.m[2], 0.5);
  EXPECT_NEAR(t.matrix[5], c.truth.m[5], 0.5);
  EXPECT_NEAR(t.matrix[6], c.truth.m[6], 2e-5);
  EXPECT_NEAR(t.matrix[7], c.truth.m[7], 2e-5);
  // The matrix must be scaled so that its last entry is exactly 1; the entry-by-entry comparison
  // above makes sense just for that scale.
  EXPECT_EQ(t.matrix[8], 1.0f);
  // Every image point lands within a pixel of where the truth puts it.
  const Transform got = fromRecord(t);
  // For the perspective entries this grid is the sharper check. At x = 980 a term of 1.5e-5
  // changes the divisor by about 0.015, which moves the point by some 14 pixels against the one
  // pixel allowed.
  for (double y : {40.0, 384.0, 720.0})
    for (double x : {40.0, 512.0, 980.0}) {
      double ex, ey, gx, gy;
      c.truth.apply(x, y, &ex, &ey);
      got.apply(x, y, &gx, &gy);
      EXPECT_NEAR(gx, ex, 1.0) << x << "," << y;
      EXPECT_NEAR(gy, ey, 1.0) << x << "," << y;
    }
}

// Builds a row-major rotation about the origin followed by a shift. At 1.2 degrees the sine is
// about 0.021, so a point at x = 1000 already moves about 21 pixels in y.
Transform rigid(double degrees, double tx, double ty) {
  const double a = degrees * std::numbers::pi / 180.0;
  return Transform{{std::cos(a), -std::sin(a), tx, std::sin(a), std::cos(a), ty, 0, 0, 1}};
}

// Each truth belongs to the family its solver can express, so the residual left over comes from
// matching and not from the model.
INSTANTIATE_TEST_SUITE_P(
    RegToolbox, RegToolboxSolve,
    ::testing::Values(SolverCase{"rigid", 0, rigid(1.2, 6.5, -4.25)},
                      SolverCase{"affine", 1, Transform{{1.01, 0.02, 5.3, -0.015, 0.995, -3.7, 0, 0, 1}}},
                      SolverCase{"homography", 2, Transform{{1.005, 0.01, 4.0, -0.008, 1.0, -2.5, 1.5e-5, -1e-5, 1}}}),
    [](const ::testing::TestParamInfo<SolverCase>& i) { return std::string(i.param.name); });

// ---- warp ----

TEST_F(RegToolboxMatching, WarpReproducesTheReference) {
  const Transform truth{{1.01, 0.02, 5.3, -0.015, 0.995, -3.7, 0, 0, 1}};
  const Transform inv = truth.inverse();
  auto ref = frame(*ctx, Transform{});
  auto inY = frame(*ctx, inv);
  // Chroma at half size, each texel the texture at its centre in luma pixels.
  auto inC = texture(*ctx, kW / 2, kH / 2, PixelFormat::RG8Unorm);
  for (uint32_t v = 0; v < kH / 2; ++v)
    for (uint32_t u = 0; u < kW / 2; ++u) {
      // Chroma texel u covers luma pixels 2u and 2u + 1, whose middle is 2u + 0.5; texel 10
      // samples at 20.5. Different seeds give the two channels unrelated patterns, so mixing them
      // up would ruin the correlation.
      double sx, sy;
      inv.apply(2.0 * u + 0.5, 2.0 * v + 0.5, &sx, &sy);
      inC->row<uint8_t>(v)[2 * u] = regtoolbox_synthetic::texture(sx, sy, 7);
      inC->row<uint8_t>(v)[2 * u + 1] = regtoolbox_synthetic::texture(sx, sy, 9);
    }
  auto outY = texture(*ctx, kW, kH), outC = texture(*ctx, kW / 2, kH / 2, PixelFormat::RG8Unorm);
  ASSERT_EQ(toolbox->ProcessReferenceImage(ref, nullptr, false), 0);
  ASSERT_EQ(toolbox->warpTargetImage(outY, outC, inY, inC, 1, nullptr, nullptr, true), 0);
  // Compare away from the border the warp fills.
  std::vector<double> a, b, ca, cb;
  for (uint32_t y = 24; y < kH - 24; ++y)
    for (uint32_t x = 24; x < kW - 24; ++x) {
      a.push_back(ref->row<uint8_t>(y)[x]);
      b.push_back(outY->row<uint8_t>(y)[x]);
    }
  // 12 chroma texels are as wide as the 24 luma pixels skipped above.
  for (uint32_t v = 12; v < kH / 2 - 12; ++v)
    for (uint32_t u = 12; u < kW / 2 - 12; ++u) {
      // There is no reference chroma plane to compare with, so the expected value comes straight
      // from the texture function, using the seed of the first channel.
      ca.push_back(regtoolbox_synthetic::texture(2.0 * u + 0.5, 2.0 * v + 0.5, 7));
      cb.push_back(outC->row<uint8_t>(v)[2 * u]);
    }
  // Correlation is used instead of equality because the warped frame is resampled from 8-bit
  // pixels. It ignores a constant gain or offset, so it judges alignment rather than absolute
  // level.
  EXPECT_GE(regtoolbox_synthetic::ncc(a, b), 0.95);
  EXPECT_GE(regtoolbox_synthetic::ncc(ca, cb), 0.95);
  // Where the transform leaves the input the warp writes black, neutral chroma.
  auto probe = [&](double x, double y) {
    double sx, sy;
    truth.apply(x, y, &sx, &sy);
    return sx < -1 || sy < -1 || sx > kW || sy > kH;
  };
  // Confirms the premise of the next checks: (1023, 767) maps to x = 1.01 * 1023 + 0.02 * 767 +
  // 5.3, about 1053.9, beyond the 1024 pixel width.
  ASSERT_TRUE(probe(kW - 1, kH - 1));
  EXPECT_EQ(outY->row<uint8_t>(kH - 1)[kW - 1], 0);
  // A chroma row holds 512 texels of two bytes, so bytes 1022 and 1023 are the two channels of the
  // last texel.
  EXPECT_EQ(outC->row<uint8_t>(kH / 2 - 1)[kW - 2], 128);
  EXPECT_EQ(outC->row<uint8_t>(kH / 2 - 1)[kW - 1], 128);

  // A failed fit (flat input) is reported after the wait and warps nothing in.
  auto flat = constantFrame(*ctx, 90);
  errors.clear();
  EXPECT_EQ(toolbox->warpTargetImage(outY, outC, flat, inC, 1, nullptr, nullptr, true), -1);
  EXPECT_TRUE(errors.containsMessage("solver found no transform"));
  // The centre lies where the first warp put picture content, so black here shows that the failed
  // call has overwritten the old output.
  EXPECT_EQ(outY->row<uint8_t>(kH / 2)[kW / 2], 0);
}

// ---- solver kernels on hand-made element lists ----

struct Results {
  uint32_t status, pairs;
  float rms;
  double m[9];
};

// Runs one solver kernel directly, without toolbox or matching, so a test controls the exact
// element list. The kernel takes the count at index 0, the elements at index 1 and a 64-byte
// result at index 2.
Results runSolver(const char* kernel, const std::vector<RegToolboxSolverElem>& elems) {
  auto device = kovrel::Device::createDeviceWithThreadCount(1);
  auto lib = device->newLibraryWithRegistrar(vintrelRegisterKernels);
  velmo::Error err;
  auto pipeline = device->newComputePipelineStateWithFunction(lib->newFunctionWithName(kernel), &err);
  EXPECT_TRUE(pipeline);
  // Room for at least one element is reserved, so an empty list still has a buffer to bind; the
  // count tells the kernel that it is empty.
  auto list = device->newBufferWithLength(std::max<size_t>(1, elems.size()) * sizeof(RegToolboxSolverElem));
  if (!elems.empty()) std::memcpy(list->contents(), elems.data(), elems.size() * sizeof(RegToolboxSolverElem));
  auto out = device->newBufferWithLength(64);
  std::memset(out->contents(), 0xFF, 64);  // NaN everywhere until written
  auto queue = device->newCommandQueue();
  auto cb = queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(pipeline);
  const uint32_t n = uint32_t(elems.size());
  enc->setBytes(&n, 4, 0);
  enc->setBuffer(list, 0, 1);
  enc->setBuffer(out, 0, 2);
  enc->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), kovrel::CommandBufferStatus::Completed);
  Results r{};
  uint32_t w[16];
  std::memcpy(w, out->contents(), 64);
  // Word 1 holds the pair count, word 2 the residual as float bits and word 3 the status. Copying
  // with memcpy reinterprets the bits without breaking the aliasing rules.
  r.status = w[3];
  r.pairs = w[1];
  std::memcpy(&r.rms, &w[2], 4);
  float f[16];
  std::memcpy(f, w, 64);
  // The matrix is stored by columns, each taking four words of which three are used. Reading 4, 8,
  // 12 gives the first row, so the x translation m[2] comes from word 12.
  const int idx[9] = {4, 8, 12, 5, 9, 13, 6, 10, 14};
  for (int i = 0; i < 9; ++i) r.m[i] = f[idx[i]];
  return r;
}

// The element stores its source as int16, so the point is rounded before the transform is applied.
// Rounding afterwards would leave a pair that no longer fits t exactly.
RegToolboxSolverElem elem(double x, double y, const Transform& t, float weight = 0.9f) {
  x = std::round(x);
  y = std::round(y);
  double u, v;
  t.apply(x, y, &u, &v);
  return RegToolboxSolverElem{int16_t(x), int16_t(y), float(u), float(v), weight, 0};
}

struct DegenerateCase {
  const char* name;
  const char* kernel;
  std::vector<RegToolboxSolverElem> elems;
  uint32_t status;
};

class RegToolboxDegenerateFit : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(RegToolboxDegenerateFit, FailsClearlyWithAFiniteIdentity) {
  const auto& c = GetParam();
  const Results r = runSolver(c.kernel, c.elems);
  EXPECT_EQ(r.status, c.status);
  // The buffer started as NaN bits, so the zeros and the identity must have been written by the
  // kernel on its failure path.
  EXPECT_EQ(r.pairs, 0u);
  EXPECT_EQ(r.rms, 0.0f);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.m[i], identity[i]) << i;
}

const Transform kShift = translation(3, -2);

// Points (100, 50), (120, 60) and so on share one line. A short list tests the minimum count; a
// long one has enough pairs but says nothing about directions off the line.
std::vector<RegToolboxSolverElem> line(int n, float weight = 0.9f) {
  std::vector<RegToolboxSolverElem> v;
  for (int i = 0; i < n; ++i) v.push_back(elem(100 + 20 * i, 50 + 10 * i, kShift, weight));
  return v;
}

// Four corners and the centre would determine an affine transform or a homography, so a failure
// with this set comes from the weights alone.
std::vector<RegToolboxSolverElem> square(float weight = 0.9f) {
  return {elem(100, 100, kShift, weight), elem(400, 100, kShift, weight), elem(400, 300, kShift, weight),
          elem(100, 300, kShift, weight), elem(250, 200, kShift, weight)};
}

// Pairs with zero, negative or non-finite values are dropped before counting, so five pairs of
// zero weight report too few pairs, not degenerate geometry. The minimum counts probed are two for
// rigid, three for affine and four for homography.
INSTANTIATE_TEST_SUITE_P(
    RegToolbox, RegToolboxDegenerateFit,
    ::testing::Values(
        DegenerateCase{"rigidNoPairs", "kernelRigidSolver", {}, kRegToolboxSolverTooFewPairs},
        DegenerateCase{"rigidOnePair", "kernelRigidSolver", line(1), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"rigidCoincident",
                       "kernelRigidSolver",
                       {elem(10, 10, kShift), elem(10, 10, kShift), elem(10, 10, kShift)},
                       kRegToolboxSolverDegenerate},
        DegenerateCase{"affineTwoPairs", "kernelAffineSolver", line(2), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"affineCollinear", "kernelAffineSolver", line(12), kRegToolboxSolverDegenerate},
        DegenerateCase{"affineZeroWeights", "kernelAffineSolver", square(0.0f), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"affineNegativeWeights", "kernelAffineSolver", square(-1.0f), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"homographyThreePairs", "kernelHomographySolver", line(3), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"homographyCollinear", "kernelHomographySolver", line(12), kRegToolboxSolverDegenerate},
        DegenerateCase{"homographyZeroWeights", "kernelHomographySolver", square(0.0f), kRegToolboxSolverTooFewPairs},
        DegenerateCase{"homographyNaNTargets",
                       "kernelHomographySolver",
                       {RegToolboxSolverElem{1, 2, NAN, 3, 0.9f, 0}, RegToolboxSolverElem{5, 2, 3, NAN, 0.9f, 0},
                        RegToolboxSolverElem{1, 9, INFINITY, 3, 0.9f, 0}, RegToolboxSolverElem{8, 8, 3, 3, NAN, 0}},
                       kRegToolboxSolverTooFewPairs}),
    [](const ::testing::TestParamInfo<DegenerateCase>& i) { return std::string(i.param.name); });

TEST(RegToolboxSolverKernels, OutliersAreTrimmedAndExactPairsFitExactly) {
  const Transform truth{{0.98, 0.03, 12.0, -0.02, 1.01, -7.0, 0, 0, 1}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> pos(20, 1000), junk(-40, 40);
  for (const char* kernel : {"kernelAffineSolver", "kernelHomographySolver"}) {
    std::vector<RegToolboxSolverElem> elems;
    for (int i = 0; i < 300; ++i) {
      RegToolboxSolverElem e = elem(std::round(pos(rng)), std::round(pos(rng)) * 0.75, truth);
      // This spoils 60 of the 300 pairs and leaves 240 exact ones, the middle of the range
      // accepted below. The errors run from -30 to 50 in x and -50 to 30 in y, so they do not
      // average out and would drag an untrimmed fit aside.
      if (i % 5 == 0) {  // a fifth are wrong matches
        e.targetX += float(junk(rng) + 10);
        e.targetY += float(junk(rng) - 10);
      }
      elems.push_back(e);
    }
    const Results r = runSolver(kernel, elems);
    ASSERT_EQ(r.status, kRegToolboxSolverOK) << kernel;
    EXPECT_GE(r.pairs, 235u) << kernel;
    EXPECT_LE(r.pairs, 245u) << kernel;
    EXPECT_LT(r.rms, 0.01f) << kernel;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.m[i], truth.m[i], i % 3 == 2 ? 0.01 : 1e-5) << kernel << " " << i;
  }
  // Three exact pairs fix an affine transform; two fix a rigid one.
  const Results a = runSolver("kernelAffineSolver", {elem(0, 0, truth), elem(500, 0, truth), elem(0, 400, truth)});
  ASSERT_EQ(a.status, kRegToolboxSolverOK);
  EXPECT_EQ(a.pairs, 3u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.m[i], truth.m[i], i % 3 == 2 ? 1e-3 : 1e-6) << i;
  const Results g = runSolver("kernelRigidSolver", {elem(10, 10, kShift), elem(300, 200, kShift)});
  ASSERT_EQ(g.status, kRegToolboxSolverOK);
  EXPECT_NEAR(g.m[2], 3.0, 1e-4);
  EXPECT_NEAR(g.m[5], -2.0, 1e-4);
}

// ---- a failed matching buffer ----

void failingMatch(const kovrel::ThreadgroupContext& ctx) { ctx.fail("deliberate"); }

// As in registerSmallGroups, a second entry under the same name replaces the matching kernel; the
// reference pass keeps its real kernels and can succeed.
void registerFailingMatch(kovrel::KernelRegistrar* r) {
  vintrelRegisterKernels(r);
  r->add("kernelNccMatch", failingMatch);
}

TEST(RegToolboxMatchingFailure, AFailedBufferIsNoResult) {
  auto device = kovrel::Device::createDeviceWithThreadCount(2);
  auto ctx =
      media::TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(registerFailingMatch), nullptr);
  auto toolbox = RegToolboxGPU::initWithKovrelContext(ctx);
  ASSERT_TRUE(toolbox);
  // A 4 x 4 grid gives 16 cells, which is the size the pairs vector below must have.
  ASSERT_EQ(toolbox->AllocateResources(2, 512, 512, 4, 4, 7, 1, 0.8f), 0);
  media::ErrorSignalRecorder errors;
  ASSERT_EQ(toolbox->ProcessReferenceImage(texture(*ctx, 512, 512), nullptr, true), 0);
  std::vector<RegToolboxKeypointPair> pairs(16);
  // No transform is requested, yet the result is -1. A command buffer that failed is thus told
  // apart from a run that merely found no pairs, which returns 0.
  EXPECT_EQ(toolbox->computeTransform(texture(*ctx, 512, 512), nullptr, pairs.data(), 0, nullptr, nullptr), -1);
  EXPECT_TRUE(errors.containsMessage("cmdBuf failed"));
}

}  // namespace
