/*
 * Renders a synthetic stereo pair with known geometry and describes it as a JSON capture.
 * MakeCalibrationScene places two pinhole cameras before a textured plane, follows a ray through
 * each pixel to that plane and colours the pixel from procedural noise. Both images sample the
 * same texture function, so a point on the plane has the same colour in each. The capture holds
 * slightly wrong focal lengths beside the true values, and ValueFromCaptureJson turns such JSON
 * into a Value. Lengths are in millimetres, focal lengths inside the scene in pixels.
 */
#include "CalibrationScene.h"

#include <cmath>
#include <string>

#include "media/CaptureConstants.h"

namespace velmo::tools {

using Json = nlohmann::json;
using velmo::Value;

namespace {

// Clamping comes before rounding, so the cast to a byte cannot wrap: 274.1 gives 255 and -3 gives
// 0.
uint8_t clampByte(double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// Wraps the numbers in a one-key object, the form that ValueFromCaptureJson turns into packed
// float data and not into an array.
Json floatsJson(const std::vector<float>& f) { return Json{{"floats", f}}; }

// Smooth value noise on a lattice of `cell` millimetres.
double lattice(int64_t x, int64_t y, uint32_t seed) {
  // The hash depends only on the cell and the seed, so both cameras get the same value for the
  // same spot. Negative coordinates wrap in the unsigned conversion, which is well defined. The
  // low 16 bits give a result from 0 to 1.
  uint64_t h = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full ^ seed;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return double(h & 0xFFFF) / 65535.0;
}

// Blends the four surrounding lattice values, so the result also stays between 0 and 1. The 3t² -
// 2t³ weights have zero slope at the lattice lines, which avoids visible creases there.
double noise(double x, double y, double cell, uint32_t seed) {
  const double fx = x / cell, fy = y / cell;
  // floor, unlike a cast, keeps the fraction in range for negative positions: x = -3 with cell 10
  // gives fx = -0.3, ix = -1 and tx = 0.7.
  const double ix = std::floor(fx), iy = std::floor(fy);
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const auto v = [&](int dx, int dy) { return lattice(int64_t(ix) + dx, int64_t(iy) + dy, seed); };
  return (v(0, 0) * (1 - sx) + v(1, 0) * sx) * (1 - sy) + (v(0, 1) * (1 - sx) + v(1, 1) * sx) * sy;
}

// The plane's texture at (X, Y) millimetres: three octaves, some colour.
void texture(double X, double Y, uint8_t rgb[3]) {
  // The weights add up to 1, so g stays within 0 to 1. The tint shifts red and blue by up to 0.075
  // in opposite directions, which can leave that range and is why clampByte is needed.
  const double g = 0.55 * noise(X, Y, 10.0, 1) + 0.3 * noise(X, Y, 30.0, 2) + 0.15 * noise(X, Y, 90.0, 3);
  const double tint = noise(X, Y, 120.0, 4) - 0.5;
  rgb[0] = clampByte(255.0 * (g + 0.15 * tint));
  rgb[1] = clampByte(255.0 * g);
  rgb[2] = clampByte(255.0 * (g - 0.15 * tint));
}

}  // namespace

// Converts depth first and stops at the first element that fails, handing its error up unchanged.
Result<Value> ValueFromCaptureJson(const Json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Has to come before is_number, which is true for integers too and would turn them into doubles.
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    Value::Array a;
    for (const Json& e : j) {
      auto v = ValueFromCaptureJson(e);
      if (!v) return v.error();
      a.push_back(std::move(*v));
    }
    return Value(std::move(a));
  }
  // Only an object with "floats" as its sole key is packed: {"floats": [1, 2]} becomes 8 bytes of
  // data. With a second key beside it the object is an ordinary dictionary.
  if (j.size() == 1 && j.contains("floats")) {
    const Json& f = j["floats"];
    const Error notFloats = Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                                   "\"floats\" must be an array of numbers");
    if (!f.is_array()) return notFloats;
    std::vector<float> floats;
    for (const Json& e : f) {
      if (!e.is_number()) return notFloats;
      floats.push_back(e.get<float>());
    }
    return Value::data(floats.data(), floats.size() * sizeof(float));
  }
  Value::Dictionary d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = ValueFromCaptureJson(it.value());
    if (!v) return v.error();
    d[it.key()] = std::move(*v);
  }
  return Value(std::move(d));
}

// Takes the reference pixel's ray to the plane, moves that point into auxiliary coordinates and
// projects it. The result is the exact match for the pixel, not rounded, and may lie outside the
// auxiliary image.
void CalibrationScene::auxiliaryPixelOf(double u, double v, double* ua, double* va) const {
  const double X[3] = {(reference.cx - u) / reference.f * depth, (reference.cy - v) / reference.f * depth, depth};
  double a[3];
  for (int r = 0; r < 3; ++r) a[r] = R[r][0] * X[0] + R[r][1] * X[1] + R[r][2] * X[2] + t[r];
  *ua = auxiliary.cx - auxiliary.f * a[0] / a[2];
  *va = auxiliary.cy - auxiliary.f * a[1] / a[2];
}

// Builds the whole scene from the side length n in pixels of the square images and the ratio of
// the two focal lengths, which must not be zero. Nothing is random, so equal arguments give equal
// scenes.
CalibrationScene MakeCalibrationScene(size_t n, double magnification) {
  // The rig: the reference camera's pixels (u, v) look along
  // ((cx - u) / f, (cy - v) / f, 1); the auxiliary camera sits 12 mm away,
  // slightly rotated. X_aux = R X_ref + t.
  const SceneCamera ref{1.3 * double(n), 0.5 * double(n) - 0.5 + 3.0, 0.5 * double(n) - 0.5 - 2.0};
  // For n = 1000 and magnification 2 the focal lengths are 1300 and 650 pixels. The image middle
  // is 499.5, and the offsets move this optical centre to (495.5, 501).
  const SceneCamera aux{ref.f / magnification, 0.5 * double(n) - 0.5 - 4.0, 0.5 * double(n) - 0.5 + 1.5};
  const double ax = 0.004, ay = -0.006, az = 0.003;
  const double cxr = std::cos(ax), sxr = std::sin(ax), cyr = std::cos(ay), syr = std::sin(ay), czr = std::cos(az),
               szr = std::sin(az);
  // R = Rz Ry Rx
  const double R[3][3] = {{czr * cyr, czr * syr * sxr - szr * cxr, czr * syr * cxr + szr * sxr},
                          {szr * cyr, szr * syr * sxr + czr * cxr, szr * syr * cxr - czr * sxr},
                          {-syr, cyr * sxr, cyr * cxr}};
  const double centre[3] = {12.0, 0.8, 0.3};  // the auxiliary camera centre in reference coordinates
  double t[3];
  // t = -R * centre, so that the auxiliary camera's own centre maps to the origin. Its length
  // equals that of centre, about 12.03 mm.
  for (int r = 0; r < 3; ++r) t[r] = -(R[r][0] * centre[0] + R[r][1] * centre[1] + R[r][2] * centre[2]);
  const double depth = 1500.0;  // the textured plane Z = depth, reference coordinates

  std::vector<uint8_t> refImage(n * n * 3), auxImage(n * n * 3);
  for (size_t v = 0; v < n; ++v)
    for (size_t u = 0; u < n; ++u) {
      // Reference: the ray meets the plane at depth.
      texture((ref.cx - double(u)) / ref.f * depth, (ref.cy - double(v)) / ref.f * depth, &refImage[(v * n + u) * 3]);
      // Auxiliary: the ray R^T d from the camera centre.
      const double d[3] = {(aux.cx - double(u)) / aux.f, (aux.cy - double(v)) / aux.f, 1.0};
      // The ray direction in reference coordinates. The indices of R are swapped because the
      // inverse of a rotation is its transpose.
      double w[3];
      for (int c = 0; c < 3; ++c) w[c] = R[0][c] * d[0] + R[1][c] * d[1] + R[2][c] * d[2];
      // Chosen so that centre[2] + s * w[2] equals depth; a ray straight along Z would need s =
      // 1499.7.
      const double s = (depth - centre[2]) / w[2];
      texture(centre[0] + s * w[0], centre[1] + s * w[1], &auxImage[(v * n + u) * 3]);
    }
  // The telephoto view matrix is the inverse transform: X_ref = R^T X_aux - R^T t.
  std::vector<float> view;
  // Twelve floats, row by row, three of rotation and one of translation in each. The fourth
  // entries come out as centre again: 12, 0.8 and 0.3.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) view.push_back(float(R[c][r]));
    view.push_back(float(-(R[0][r] * t[0] + R[1][r] * t[1] + R[2][r] * t[2])));
  }
  const double pixelSize[2] = {1.0, 1.4};  // micrometres
  // The rendering above bends no rays, so both cameras are given zero distortion polynomials.
  const std::vector<float> zeros(16, 0.0f);
  const Json gdc = {{media::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial, floatsJson(zeros)},
                    {media::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial, floatsJson(zeros)}};
  // Gives the focal length in micrometres, scaled by error. For n = 1000 the reference reports
  // 1300 * 1.0 * 1.01 = 1313 where 1300 is true, so the metadata is 1 % off while the optical
  // centres are exact.
  const auto metadata = [&](const char* port, const SceneCamera& c, double ps, double error) {
    return Json{{media::kTavCaptureStreamMetadata_PortType, port},
                {media::kTavCaptureStreamMetadata_PinholeCameraFocalLength, c.f * ps * error},
                {media::kTavCaptureStreamMetadata_OpticalCenter, {{"X", c.cx}, {"Y", c.cy}}},
                {media::kTavCaptureStreamMetadata_RawSensorWidth, n},
                {media::kTavCaptureStreamMetadata_RawSensorHeight, n}};
  };
  Json adc = {{"epErrorLimitWidePix_FirstPass", 50.0},
              {"epErrorLimitWidePix_SecondPass", 4.0},
              {"rangePFL_T", 60.0},
              {"rangePFL_W", 50.0},
              {"rangeOCxT", 30.0},
              {"rangeOCxW", 50.0},
              {"rangeOCyW", 50.0},
              {"intermediateMacroDistMM", 400.0},
              {"extremeMacroDistMM", 300.0},
              {"minPointsForAdjustment", 50},
              {"errorVal_GreaterThanInf", 1.0},
              {"errorVal_LessThanExtremeMacro", 0.4},
              {"errorVal_BetweenIntermediate_ExtremeMacro", 0.1},
              {"runAnalyticalPreconditioning", 1},
              {"spgEpsilon", 0.001}};
  // These values are fixed, while the focal lengths in the metadata grow with n.
  Json calibration = {{"defaultFocalLengthTeleMicrometers", 6600.0},
                      {"defaultFocalLengthWideMicrometers", 4000.0},
                      {"defaultFocalLengthTeleMaxDeviationMicrometers", 500.0},
                      {"defaultFocalLengthWideMaxDeviationMicrometers", 500.0},
                      {"keypointsDetectionThreshold", 0.9}};
  // Rows of R with t as the fourth number, mapping reference to auxiliary coordinates; view above
  // maps the other way.
  Json extrinsic = Json::array();
  for (int r = 0; r < 3; ++r) extrinsic.push_back({R[r][0], R[r][1], R[r][2], t[r]});
  // The telephoto camera is the reference and alone carries a view matrix, since the pose is
  // relative. In these brace lists, pairs that start with a string form an object, while two plain
  // numbers, as in the optical centres, form an array.
  const Json capture = {
      {"TuningParameters", {{"Calibration", calibration}, {"ADC", adc}}},
      {"CameraInfoByPortType",
       {{media::kTavCapturePortType_BackFacingTelephotoCamera,
         {{media::kTavCaptureCameraInfoKey_PixelSize, pixelSize[0]},
          {media::kTavCaptureCameraInfoKey_CameraViewMatrix, floatsJson(view)},
          {media::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}}},
        {media::kTavCapturePortType_BackFacingCamera,
         {{media::kTavCaptureCameraInfoKey_PixelSize, pixelSize[1]},
          {media::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}}}}},
      {"ReferenceMetadata", metadata(media::kTavCapturePortType_BackFacingTelephotoCamera, ref, pixelSize[0], 1.01)},
      {"AuxiliaryMetadata", metadata(media::kTavCapturePortType_BackFacingCamera, aux, pixelSize[1], 0.99)},
      {"Truth",
       {{"referenceFocalLengthPix", ref.f},
        {"auxiliaryFocalLengthPix", aux.f},
        {"referenceOpticalCenter", {ref.cx, ref.cy}},
        {"auxiliaryOpticalCenter", {aux.cx, aux.cy}},
        {"baselineMM", std::hypot(t[0], t[1], t[2])},
        {"planeDepthMM", depth},
        {"extrinsicReferenceToAuxiliary", extrinsic}}}};
  CalibrationScene scene;
  scene.size = n;
  scene.reference = ref;
  scene.auxiliary = aux;
  // R, t and depth must be the ones used for rendering, because auxiliaryPixelOf computes its
  // matches from them.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scene.R[r][c] = R[r][c];
    scene.t[r] = t[r];
    scene.centre[r] = centre[r];
  }
  scene.depth = depth;
  scene.referenceRGB = std::move(refImage);
  scene.auxiliaryRGB = std::move(auxImage);
  scene.capture = capture;
  return scene;
}

}  // namespace velmo::tools
