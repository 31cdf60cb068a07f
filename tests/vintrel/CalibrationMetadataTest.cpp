#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Capture/Processing/CalibrationMetadata/TavCalibrationMetadata.h"

using velmo::vintrel::Float3x3;
using velmo::vintrel::Float3x4;
using velmo::vintrel::TavCalibrationMetadata;

namespace {

std::string header(const TavCalibrationMetadata& m) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<TavCalibrationMetadata: %p>: ", static_cast<const void*>(&m));
  return buf;
}

const char* const kZeroRow3 = " [ 0.000 , 0.000 , 0.000 ] ";
const char* const kZeroRow4 = " [ 0.000 , 0.000 , 0.000 ][ 0.000 ] ";

TEST(CalibrationMetadata, FreshRecordDescribesZerosAndEmptyArrays) {
  TavCalibrationMetadata m;
  EXPECT_EQ(m.version(), 0);
  EXPECT_FALSE(m.referenceLensDistortionCoefficients().has_value());
  const std::string r3 = kZeroRow3, r4 = kZeroRow4;
  const std::string want =
      header(m) +
      "baseline: 0.000, pixel size: [reference]: 0.00000 mm (0.00 um) [auxiliary]: 0.00000 mm (0.00 um)"
      ",\n intrinsics: \n --> [reference]:\n" +
      r3 + "\n" + r3 + "\n [ 0.000 , 0.000 , 0.000 ], \n --> [auxiliary]:\n" + r3 + "\n" + r3 +
      "\n [ 0.000 , 0.000 , 0.000 ]" + ",\n extrinsics:\n --> [tele]:\n" + r4 + "\n" + r4 +
      "\n [ 0.000 , 0.000 , 0.000 ][ 0.000 ], \n --> [auxiliary]:\n" + r4 + "\n" + r4 +
      "\n [ 0.000 , 0.000 , 0.000 ][ 0.000 ]" +
      ",\n lens distortion coeffs: [tele]: [ ], [auxiliary]: [ ]"
      ",\n inverse lens distortion coeffs: [reference]: [ ], [auxiliary]: [ ]"
      ",\n distortion optical center: [reference]: (0.000, 0.000), [auxiliary]: (0.000, 0.000)";
  EXPECT_EQ(m.description(), want);
  // An empty array reads as an absent one.
  m.setAuxiliaryInverseLensDistortionCoefficients(std::vector<float>{});
  EXPECT_EQ(m.description(), want);
}

TEST(CalibrationMetadata, FilledRecordDescribesEveryQuantityByRows) {
  TavCalibrationMetadata m;
  m.setVersion(1);
  m.setBaseline(12.34567f);
  m.setReferencePixelSizeInMillimeters(0.001f);
  m.setAuxiliaryPixelSizeInMillimeters(0.0014f);
  // Stored by columns; printed by rows.
  Float3x3 k{{{1000.5f, 0, 0}, {0, 1001.25f, 0}, {320.125f, 240.5f, 1}}};
  m.setReferenceIntrinsicMatrix(k);
  Float3x3 a{{{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}};
  m.setAuxiliaryIntrinsicMatrix(a);
  Float3x4 e{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};
  m.setReferenceExtrinsicMatrix(e);
  Float3x4 x{{{1, 5, 9}, {2, 6, 10}, {3, 7, 11}, {4, 8, -12.5f}}};
  m.setAuxiliaryExtrinsicMatrix(x);
  m.setReferenceLensDistortionCoefficients(std::vector<float>{0.5f, -1.0f});
  m.setAuxiliaryLensDistortionCoefficients(std::vector<float>{0.0001f});
  m.setReferenceInverseLensDistortionCoefficients(std::vector<float>{2.0f, 3.0f, 4.0f});
  m.setReferenceLensDistortionOpticalCenter({2016.25, 1512.5});
  m.setAuxiliaryLensDistortionOpticalCenter({-1, 0.0005});
  const std::string want =
      header(m) +
      "baseline: 12.346, pixel size: [reference]: 0.00100 mm (1.00 um) [auxiliary]: 0.00140 mm (1.40 um)"
      ",\n intrinsics: \n --> [reference]:\n [ 1000.500 , 0.000 , 320.125 ] \n [ 0.000 , 1001.250 , 240.500 ] \n"
      " [ 0.000 , 0.000 , 1.000 ], \n --> [auxiliary]:\n [ 1.000 , 2.000 , 3.000 ] \n [ 4.000 , 5.000 , 6.000 ] \n"
      " [ 7.000 , 8.000 , 9.000 ]"
      ",\n extrinsics:\n --> [tele]:\n [ 1.000 , 0.000 , 0.000 ][ 0.000 ] \n [ 0.000 , 1.000 , 0.000 ][ 0.000 ] \n"
      " [ 0.000 , 0.000 , 1.000 ][ 0.000 ], \n --> [auxiliary]:\n [ 1.000 , 2.000 , 3.000 ][ 4.000 ] \n"
      " [ 5.000 , 6.000 , 7.000 ][ 8.000 ] \n [ 9.000 , 10.000 , 11.000 ][ -12.500 ]"
      ",\n lens distortion coeffs: [tele]: [ 0.500, -1.000, ], [auxiliary]: [ 0.000, ]"
      ",\n inverse lens distortion coeffs: [reference]: [ 2.000, 3.000, 4.000, ], [auxiliary]: [ ]"
      ",\n distortion optical center: [reference]: (2016.250, 1512.500), [auxiliary]: (-1.000, 0.001)";
  EXPECT_EQ(m.description(), want);
  EXPECT_EQ(m.version(), 1);
}

TEST(CalibrationMetadata, ArraysAreCopiedWhenSet) {
  TavCalibrationMetadata m;
  std::vector<float> coefficients = {1.0f, 2.0f};
  m.setReferenceLensDistortionCoefficients(coefficients);
  coefficients[0] = 7.0f;
  coefficients.push_back(3.0f);
  ASSERT_TRUE(m.referenceLensDistortionCoefficients().has_value());
  EXPECT_EQ(*m.referenceLensDistortionCoefficients(), (std::vector<float>{1.0f, 2.0f}));
}

}  // namespace
