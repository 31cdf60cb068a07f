// The result of a calibration run, handed to the capture host: a plain value
// object, zeros and no arrays when new. "Reference" is the telephoto camera,
// "auxiliary" the wide one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/StereoRectification.h"
#include "media/MediaValues.h"

namespace velmo::vintrel {

// A single-precision 3x4 matrix [R | t] stored as four columns of three:
// element (r, c) is columns[c][r]; column 3 is the translation.
struct Float3x4 {
  float columns[4][3];
};

class TavCalibrationMetadata {
 public:
  // An absent array (nullopt) and an empty one read the same in the description.
  using Coefficients = std::optional<std::vector<float>>;

  uint16_t version() const { return version_; }
  void setVersion(uint16_t v) { version_ = v; }
  float baseline() const { return baseline_; }
  void setBaseline(float v) { baseline_ = v; }
  float referencePixelSizeInMillimeters() const { return referencePixelSizeInMillimeters_; }
  void setReferencePixelSizeInMillimeters(float v) { referencePixelSizeInMillimeters_ = v; }
  float auxiliaryPixelSizeInMillimeters() const { return auxiliaryPixelSizeInMillimeters_; }
  void setAuxiliaryPixelSizeInMillimeters(float v) { auxiliaryPixelSizeInMillimeters_ = v; }
  const Float3x3& referenceIntrinsicMatrix() const { return referenceIntrinsicMatrix_; }
  void setReferenceIntrinsicMatrix(const Float3x3& m) { referenceIntrinsicMatrix_ = m; }
  const Float3x3& auxiliaryIntrinsicMatrix() const { return auxiliaryIntrinsicMatrix_; }
  void setAuxiliaryIntrinsicMatrix(const Float3x3& m) { auxiliaryIntrinsicMatrix_ = m; }
  const Float3x4& referenceExtrinsicMatrix() const { return referenceExtrinsicMatrix_; }
  void setReferenceExtrinsicMatrix(const Float3x4& m) { referenceExtrinsicMatrix_ = m; }
  const Float3x4& auxiliaryExtrinsicMatrix() const { return auxiliaryExtrinsicMatrix_; }
  void setAuxiliaryExtrinsicMatrix(const Float3x4& m) { auxiliaryExtrinsicMatrix_ = m; }
  // The arrays are copied when set.
  const Coefficients& referenceLensDistortionCoefficients() const { return referenceLensDistortionCoefficients_; }
  void setReferenceLensDistortionCoefficients(Coefficients v) { referenceLensDistortionCoefficients_ = std::move(v); }
  const Coefficients& auxiliaryLensDistortionCoefficients() const { return auxiliaryLensDistortionCoefficients_; }
  void setAuxiliaryLensDistortionCoefficients(Coefficients v) { auxiliaryLensDistortionCoefficients_ = std::move(v); }
  const Coefficients& referenceInverseLensDistortionCoefficients() const {
    return referenceInverseLensDistortionCoefficients_;
  }
  void setReferenceInverseLensDistortionCoefficients(Coefficients v) {
    referenceInverseLensDistortionCoefficients_ = std::move(v);
  }
  const Coefficients& auxiliaryInverseLensDistortionCoefficients() const {
    return auxiliaryInverseLensDistortionCoefficients_;
  }
  void setAuxiliaryInverseLensDistortionCoefficients(Coefficients v) {
    auxiliaryInverseLensDistortionCoefficients_ = std::move(v);
  }
  const media::TavPoint& referenceLensDistortionOpticalCenter() const { return referenceLensDistortionOpticalCenter_; }
  void setReferenceLensDistortionOpticalCenter(const media::TavPoint& p) { referenceLensDistortionOpticalCenter_ = p; }
  const media::TavPoint& auxiliaryLensDistortionOpticalCenter() const { return auxiliaryLensDistortionOpticalCenter_; }
  void setAuxiliaryLensDistortionOpticalCenter(const media::TavPoint& p) { auxiliaryLensDistortionOpticalCenter_ = p; }

  // "<TavCalibrationMetadata: 0x...>: baseline: ..." with every quantity.
  std::string description() const;

 private:
  uint16_t version_ = 0;
  float baseline_ = 0;
  float referencePixelSizeInMillimeters_ = 0;
  float auxiliaryPixelSizeInMillimeters_ = 0;
  Float3x3 referenceIntrinsicMatrix_{};
  Float3x3 auxiliaryIntrinsicMatrix_{};
  Float3x4 referenceExtrinsicMatrix_{};
  Float3x4 auxiliaryExtrinsicMatrix_{};
  Coefficients referenceLensDistortionCoefficients_;
  Coefficients auxiliaryLensDistortionCoefficients_;
  Coefficients referenceInverseLensDistortionCoefficients_;
  Coefficients auxiliaryInverseLensDistortionCoefficients_;
  media::TavPoint referenceLensDistortionOpticalCenter_;
  media::TavPoint auxiliaryLensDistortionOpticalCenter_;
};

}  // namespace velmo::vintrel
