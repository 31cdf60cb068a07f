// Capture options and frame metadata of a known telephoto/wide pair for the
// calibration-model tests.
#pragma once

#include <functional>
#include <vector>

#include "Capture/Processing/Calibration/Calibration.h"
#include "SyntheticRig.h"
#include "foundation/Value.h"
#include "media/CaptureConstants.h"
#include "media/MediaValues.h"

namespace velmo::vintrel::test {

using Dict = Value::Dictionary;
namespace m = media;

constexpr const char* kTele = m::kTavCapturePortType_BackFacingTelephotoCamera;
constexpr const char* kWide = m::kTavCapturePortType_BackFacingCamera;

// The size handed over is in bytes, so 16 coefficients make 64 bytes and the 12 floats of
// ViewMatrix make 48.
inline Value FloatsData(const std::vector<float>& f) { return Value::data(f.data(), f.size() * sizeof(float)); }

// The telephoto camera's view matrix: a small rotation and a baseline of about
// 10 mm along x, as single-precision floats.
inline std::vector<float> ViewMatrix() {
  double R[9];
  RotationFromAngles(0.01, -0.02, 0.005, R);
  const double t[3] = {-10.0, 0.5, 0.2};
  std::vector<float> v;
  // Row-major 3 x 4: each row is three rotation entries followed by its translation, so the
  // translation lands at indices 3, 7 and 11 (-10, 0.5, 0.2).
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) v.push_back(float(R[3 * r + c]));
    v.push_back(float(t[r]));
  }
  return v;
}

// The wide camera carries no view matrix; the telephoto's is the only one. The hook runs before
// the two dictionaries are copied into the result, so a test can change or erase entries there,
// and one that clears a dictionary removes that camera altogether.
inline Value Options(std::function<void(Dict& tele, Dict& wide)> edit = {}) {
  Dict gdc{{m::kTavCaptureStreamGDCCoefficientsKey_BasePolynomial, FloatsData(std::vector<float>(16, 0.0f))},
           {m::kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial, FloatsData(std::vector<float>(16, 0.0f))}};
  Dict tele{{m::kTavCaptureCameraInfoKey_PixelSize, 1.0},
            {m::kTavCaptureCameraInfoKey_CameraViewMatrix, FloatsData(ViewMatrix())},
            {m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}};
  Dict wide{{m::kTavCaptureCameraInfoKey_PixelSize, 1.4},
            {m::kTavCaptureCameraInfoKey_GeometricDistortionCoefficients, gdc}};
  if (edit) edit(tele, wide);
  Dict cameras;
  if (!tele.empty()) cameras[kTele] = tele;
  if (!wide.empty()) cameras[kWide] = wide;
  return Dict{{m::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, cameras}};
}

// The distortion centre is set one off the optical centre on each axis, (2011.25, 1499.5) for the
// telephoto frame, so code that mixes up the two points gives different numbers.
inline Dict FrameMetadata(const char* portType, double focal, double ocx, double ocy) {
  return {{m::kTavCaptureStreamMetadata_PortType, portType},
          {m::kTavCaptureStreamMetadata_PinholeCameraFocalLength, focal},
          {m::kTavCaptureStreamMetadata_OpticalCenter, m::TavPointCreateDictionaryRepresentation({ocx, ocy})},
          {m::kTavCaptureStreamMetadata_RawSensorWidth, 4032},
          {m::kTavCaptureStreamMetadata_RawSensorHeight, 3024},
          {m::kTavCaptureStreamMetadata_DynamicDistortionFactor, 4.2},
          {m::kTavCaptureStreamMetadata_DistortionOpticalCenter,
           m::TavPointCreateDictionaryRepresentation({ocx + 1, ocy - 1})}};
}

inline Dict TeleMetadata() { return FrameMetadata(kTele, 6600.0, 2010.25, 1500.5); }
inline Dict WideMetadata() { return FrameMetadata(kWide, 4200.0, 2020.0, 1515.0); }

// Edits the caller's dictionary in place. The lens data is present but an empty array, and with
// timestamp false the time key is not added, so a test can tell those two conditions apart.
inline void WithLensData(Dict& metadata, bool timestamp = true) {
  metadata[m::kTavCaptureStreamMetadata_ISPHallData] = Value::Array{};
  if (timestamp)
    metadata[m::kTavCaptureSampleBufferAttachmentKey_OriginalPresentationTimeStamp] =
        m::TavTimeCopyAsDictionary(m::TavTimeMake(3003, 1000));
}

}  // namespace velmo::vintrel::test
