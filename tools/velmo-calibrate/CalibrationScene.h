// A synthetic textured stereo pair of a known rig: a plane at a known depth
// seen by a telephoto reference camera and a wide auxiliary camera, with the
// capture file (tuning, camera information, frame metadata whose focal
// lengths are 1% off, and the truth) that a capture host hands a processor.
//
// Pixels follow the calibration's convention: the reference pixel (u, v)
// looks along ((cx - u) / f, (cy - v) / f, 1), and X_aux = R X_ref + t.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace velmo::tools {

struct SceneCamera {
  double f, cx, cy;
};

struct CalibrationScene {
  size_t size = 0;  // both images are size x size
  SceneCamera reference{}, auxiliary{};
  double R[3][3] = {};
  double t[3] = {};       // millimetres
  double centre[3] = {};  // the auxiliary camera centre in reference coordinates
  double depth = 0;       // the plane Z = depth, reference coordinates
  std::vector<uint8_t> referenceRGB, auxiliaryRGB;
  nlohmann::json capture;

  // Where the scene point seen at reference pixel (u, v) lands in the auxiliary image.
  void auxiliaryPixelOf(double u, double v, double* ua, double* va) const;
};

// The value of a capture file's JSON: objects become dictionaries, and
// {"floats": [...]} a data value of 32-bit floats. An error for a malformed
// "floats".
velmo::Result<velmo::Value> ValueFromCaptureJson(const nlohmann::json& j);

// size a multiple of 4 from 64 to 8192; magnification from 1 to 4.
CalibrationScene MakeCalibrationScene(size_t size, double magnification);

}  // namespace velmo::tools
