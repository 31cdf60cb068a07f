// The adaptive-correction context: refines a dual-camera calibration from
// matched keypoint pairs. Plain functions over records, no threads, no
// logging. Calling order: create once; set the configuration; run; read the
// results; repeat set/run/get as often as needed; destroy.
//
// Keypoint arrays are `count` interleaved (x, y) pairs of doubles in pixels of
// the calibration model; entry i of the reference array and entry i of the
// auxiliary array are one match.
#pragma once

#include <cstdint>
#include <type_traits>

#include "CalibrationRecords.h"
#include "TavStatus.h"

namespace velmo::vintrel {

// One intrinsic pass (first or second). Fields of a pass that did not run stay
// zero, except numInliers, which holds the count its selection found.
struct AdaptiveCorrectionPassRecord {
  int32_t numInliers;   // pairs kept by the pass's selection
  bool ran;             // numInliers >= minPointsForAdjustment: the optimisation ran
  bool preconditioned;  // closed-form preconditioning applied (first pass only)
  // First pass: the calibration after preconditioning (all zero without it).
  // Second pass: the calibration after the optical-centre y search.
  CalModel start;
  double initialCost;  // cost at the optimiser's start point
  int32_t iterations;  // optimiser iterations
  bool optimised;      // the optimiser was run for the pass
  double finalCost;    // best cost the optimiser reached
  CalModel end;        // the calibration after the pass's optimisation
};

struct AdaptiveCorrectionDistortionPassRecord {
  DistortionModel referenceStart;  // normalised undistortion models before the pass
  DistortionModel auxiliaryStart;
  int32_t numInliers;
  bool ran;
  double initialCost;
  int32_t iterations;
  bool optimised;
  double finalCost;
  CalModel end;                  // normalised calibration after the pass
  DistortionModel referenceEnd;  // normalised undistortion models after the pass
  DistortionModel auxiliaryEnd;
};

struct AdaptiveCorrectionResults {
  int32_t numKeypoints;         // the pair count passed to the run
  bool ran;                     // count >= minPointsForAdjustment: the passes were attempted
  CalModel initialCalibration;  // the normalised calibration the passes started from
  AdaptiveCorrectionPassRecord firstPass;
  AdaptiveCorrectionPassRecord secondPass;
  AdaptiveCorrectionDistortionPassRecord distortionPass;
};

static_assert(std::is_trivially_copyable_v<AdaptiveCorrectionResults> &&
              std::is_standard_layout_v<AdaptiveCorrectionResults>);

// The context; opaque to callers.
struct AdaptiveCorrection;

// Creates a context for at most maxNumPoints pairs with a copy of *config.
// -12780 when maxNumPoints < 1 or a pointer is null (*context untouched),
// -12786 when memory runs out (nothing is kept), else 0.
int32_t AdaptiveCorrectionCreate(int32_t maxNumPoints, const AdaptiveCorrectionConfig* config,
                                 AdaptiveCorrection** context);

// AdaptiveCorrectionCreate with an all-zero configuration; callers set the
// real one before each run.
int32_t AdaptiveCorrectionCreateDefault(int32_t maxNumPoints, AdaptiveCorrection** context);

// Frees the context and its work arrays; null is ignored.
void AdaptiveCorrectionDestroy(AdaptiveCorrection* context);

// Copies *config into the context: -12780 if either pointer is null, else 0.
int32_t AdaptiveCorrectionSetConfig(AdaptiveCorrection* context, const AdaptiveCorrectionConfig* config);

// A copy of the last run's results; all zero for a null context.
AdaptiveCorrectionResults AdaptiveCorrectionGetResults(const AdaptiveCorrection* context);

// Refines *calibration's focal lengths and optical centres and each
// undistortion model's focal length and distortion centre in place; the
// extrinsic comes back rounded to single precision, not optimised.
// -12780 for a null argument, count outside 1..maxNumPoints or a baseline
// along the reference optical axis: then the calibration, the models and the
// results are left exactly as they were. Otherwise 0; whether the passes ran
// is in the results.
int32_t AdaptiveCorrectionRun(AdaptiveCorrection* context, const double* referenceKeypoints,
                              const double* auxiliaryKeypoints, int32_t count, DistortionModel* referenceUndistortion,
                              DistortionModel* auxiliaryUndistortion, CalModel* calibration);

}  // namespace velmo::vintrel
