// Records that the registration toolbox shares with its callers and with the
// kernels of the plug-in's kernel library. Their layouts are kernel formats:
// the sizes are checked below.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

struct RegToolboxNccParamsFixed {
  int16_t searchRadius;
  int16_t searchDiameter;
  uint16_t searchSpaceSize;
  int16_t templateRadius;
  int16_t minCornerResponseThreshold;
  int16_t unusedPadding;
  float minNCCThreshold;
  float scaler;
};
static_assert(sizeof(RegToolboxNccParamsFixed) == 20);

struct RegToolboxNccParams {
  RegToolboxNccParamsFixed fixed;
  int32_t roiLeft, roiRight, roiTop, roiBottom;
  int32_t level;
  int32_t firstPass;
  float referenceGain;
  float targetGain;
  uint8_t referenceTable[256];
  uint8_t targetTable[256];
};
static_assert(sizeof(RegToolboxNccParams) == 564);

struct RegToolboxCorner {
  int16_t x;
  int16_t y;
  float score;
};
static_assert(sizeof(RegToolboxCorner) == 8);

struct RegToolboxHistogram {
  int32_t mode;  // 1 equalise, 2 gain, other values no mapping
  uint32_t bins[256];
};
static_assert(sizeof(RegToolboxHistogram) == 1028);

struct RegToolboxTransform {
  float matrix[9];  // row-major, element (2, 2) is 1.0
  uint32_t solverValueU32;
  float solverValueF32;
};
static_assert(sizeof(RegToolboxTransform) == 44);

struct RegToolboxKeypointPair {
  float referenceX, referenceY;
  float targetX, targetY;
  float matchScore;  // > 0: a valid pair
  float cornerScore;
};
static_assert(sizeof(RegToolboxKeypointPair) == 24);

// A region in fractions of the image width and height.
struct RegToolboxRect {
  double x, y, width, height;
};

// Detection window and grid parameters of the corner passes (level-0 pixels).
struct RegToolboxWindow {
  int16_t left, top, right, bottom;
};
struct RegToolboxGridParams {
  int16_t intermediateWidth, intermediateHeight, gridWidth, gridHeight;
};
static_assert(sizeof(RegToolboxWindow) == 8 && sizeof(RegToolboxGridParams) == 8);

// One cell's entry of the solver element list (20 bytes), written by the
// level-0 matching pass and read by the solvers. `weight` is the match's
// correlation when the pair is valid and 0 when it is not; `arrivals` is the
// matching pass's count of search positions scored so far for the cell.
struct RegToolboxSolverElem {
  int16_t referenceX, referenceY;
  float targetX, targetY;  // sub-pixel position in target pixels
  float weight;
  uint32_t arrivals;
};
static_assert(sizeof(RegToolboxSolverElem) == 20);

// Solver results: words 4..15 the matrix columns (reference pixels to target
// pixels); word 1 the pairs the fit kept, word 2 their RMS residual in pixels,
// word 3 the status below. A failed fit writes the identity and 0 pairs.
enum RegToolboxSolverStatus : uint32_t {
  kRegToolboxSolverOK = 0,
  kRegToolboxSolverTooFewPairs = 1,  // fewer weighted pairs than the model needs
  kRegToolboxSolverDegenerate = 2,   // collinear or coincident points
  kRegToolboxSolverNotFinite = 3,    // the fit gave a singular or non-finite matrix
};
inline constexpr int kRegToolboxResultPairs = 1, kRegToolboxResultResidual = 2, kRegToolboxResultStatus = 3;

// Float to integer with every input defined: NaN gives 0, values beyond the
// type's range give its nearest bound. The plain conversion is undefined for
// those inputs.
template <class Int>
constexpr Int RegToolboxSaturatingCast(float v) {
  using L = std::numeric_limits<Int>;
  if (!(v == v)) return 0;
  // float(max) is the bound itself or the next power of two above it, so
  // everything below it truncates into range.
  if (v >= float(L::max())) return L::max();
  if (v <= float(L::min())) return L::min();
  return Int(v);
}

// Stores a corner position; false (and the corner marked invalid, score 0)
// when the position cannot be held by the record's 16-bit fields.
inline bool RegToolboxStoreCorner(RegToolboxCorner* corner, int64_t x, int64_t y, float score) {
  if (x < std::numeric_limits<int16_t>::min() || x > std::numeric_limits<int16_t>::max() ||
      y < std::numeric_limits<int16_t>::min() || y > std::numeric_limits<int16_t>::max()) {
    *corner = RegToolboxCorner{0, 0, 0.0f};
    return false;
  }
  *corner = RegToolboxCorner{int16_t(x), int16_t(y), score};
  return true;
}
