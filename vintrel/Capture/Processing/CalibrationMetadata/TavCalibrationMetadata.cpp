/*
 * Renders a calibration result as one multi-line string. description() formats the fields group by
 * group through text(), a printf that returns a std::string, and joins the pieces at the end.
 * Matrices are read through at(), which hides their column-first storage, and the optional
 * distortion arrays through coefficients(). Nothing is cached, so each call formats the current
 * values anew.
 */
#include "Capture/Processing/CalibrationMetadata/TavCalibrationMetadata.h"

#include <cstdarg>
#include <cstdio>

namespace velmo::vintrel {

namespace {

// Formats twice: the first pass has no buffer and only returns the length, the second writes into
// a string of that size. The first pass uses up args, so the copy must be taken before it. An
// error (negative length) or an empty result gives an empty string.
__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, again);
  va_end(again);
  return s;
}

// Row first, column second: at(m, 0, 2) reads columns[2][0], the third value of the top row.
// Swapping the two would print the transpose.
double at(const Float3x3& m, int r, int c) { return double(m.columns[c][r]); }
double at(const Float3x4& m, int r, int c) { return double(m.columns[c][r]); }

// Each value brings its own leading space and trailing comma: 0.5 and -0.25 give " 0.500,
// -0.250,".
std::string coefficients(const TavCalibrationMetadata::Coefficients& c) {
  std::string s;
  if (c)
    for (float v : *c) s += text(" %.3f,", double(v));
  return s;
}

}  // namespace

std::string TavCalibrationMetadata::description() const {
  const Float3x3& ri = referenceIntrinsicMatrix_;
  const Float3x3& ai = auxiliaryIntrinsicMatrix_;
  const Float3x4& re = referenceExtrinsicMatrix_;
  const Float3x4& ae = auxiliaryExtrinsicMatrix_;
  const std::string baseline = text("baseline: %.3f", double(baseline_));
  // The products are taken in float32.
  const std::string pixelSize =
      text(", pixel size: [reference]: %.5f mm (%.2f um) [auxiliary]: %.5f mm (%.2f um)",
           double(referencePixelSizeInMillimeters_), double(referencePixelSizeInMillimeters_ * 1000.0f),
           double(auxiliaryPixelSizeInMillimeters_), double(auxiliaryPixelSizeInMillimeters_ * 1000.0f));
  const std::string intrinsics = text(
      ",\n intrinsics: \n --> [reference]:\n [ %.3f , %.3f , %.3f ] \n [ %.3f , %.3f , %.3f ] \n [ %.3f , %.3f , "
      "%.3f ], \n --> [auxiliary]:\n [ %.3f , %.3f , %.3f ] \n [ %.3f , %.3f , %.3f ] \n [ %.3f , %.3f , %.3f ]",
      at(ri, 0, 0), at(ri, 0, 1), at(ri, 0, 2), at(ri, 1, 0), at(ri, 1, 1), at(ri, 1, 2), at(ri, 2, 0), at(ri, 2, 1),
      at(ri, 2, 2), at(ai, 0, 0), at(ai, 0, 1), at(ai, 0, 2), at(ai, 1, 0), at(ai, 1, 1), at(ai, 1, 2), at(ai, 2, 0),
      at(ai, 2, 1), at(ai, 2, 2));
  // Each row prints its rotation part in one bracket and its translation, column 3, in a second.
  // The arguments must follow the row order of the format: all are doubles, so a swapped pair
  // would still compile.
  const std::string extrinsics = text(
      ",\n extrinsics:\n --> [tele]:\n [ %.3f , %.3f , %.3f ][ %.3f ] \n [ %.3f , %.3f , %.3f ][ %.3f ] \n [ %.3f , "
      "%.3f , %.3f ][ %.3f ], \n --> [auxiliary]:\n [ %.3f , %.3f , %.3f ][ %.3f ] \n [ %.3f , %.3f , %.3f ][ %.3f ] "
      "\n [ %.3f , %.3f , %.3f ][ %.3f ]",
      at(re, 0, 0), at(re, 0, 1), at(re, 0, 2), at(re, 0, 3), at(re, 1, 0), at(re, 1, 1), at(re, 1, 2), at(re, 1, 3),
      at(re, 2, 0), at(re, 2, 1), at(re, 2, 2), at(re, 2, 3), at(ae, 0, 0), at(ae, 0, 1), at(ae, 0, 2), at(ae, 0, 3),
      at(ae, 1, 0), at(ae, 1, 1), at(ae, 1, 2), at(ae, 1, 3), at(ae, 2, 0), at(ae, 2, 1), at(ae, 2, 2), at(ae, 2, 3));
  const std::string distortion = ",\n lens distortion coeffs: [tele]: [" +
                                 coefficients(referenceLensDistortionCoefficients_) + " ], [auxiliary]: [" +
                                 coefficients(auxiliaryLensDistortionCoefficients_) + " ]";
  const std::string inverse = ",\n inverse lens distortion coeffs: [reference]: [" +
                              coefficients(referenceInverseLensDistortionCoefficients_) + " ], [auxiliary]: [" +
                              coefficients(auxiliaryInverseLensDistortionCoefficients_) + " ]";
  const std::string centre = text(",\n distortion optical center: [reference]: (%.3f, %.3f), [auxiliary]: (%.3f, %.3f)",
                                  referenceLensDistortionOpticalCenter_.x, referenceLensDistortionOpticalCenter_.y,
                                  auxiliaryLensDistortionOpticalCenter_.x, auxiliaryLensDistortionOpticalCenter_.y);
  // The address is this object's own, so a copy with equal values gets a different description.
  return text("<%s: %p>: ", "TavCalibrationMetadata", static_cast<const void*>(this)) + baseline + pixelSize +
         intrinsics + extrinsics + distortion + inverse + centre;
}

}  // namespace velmo::vintrel
