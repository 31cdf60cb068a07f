// 4x4 homogeneous transforms on row vectors: a point (x, y, z, 1) maps to
// (x, y, z, 1)·M. concat(A, B) = A·B applies A first, then B.
#pragma once

#include <string>

namespace velmo::layers {

struct Transform3D {
  double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

  static Transform3D identity() { return {}; }
  // Rotation by angle radians about the axis (x, y, z), right-handed: about
  // z, (1, 0, 0) maps to (cos a, sin a, 0). A zero axis gives the identity.
  static Transform3D makeRotation(double angle, double x, double y, double z);
  static Transform3D makeScale(double sx, double sy, double sz);
  static Transform3D makeTranslation(double tx, double ty, double tz);
  // The identity with m34 = p.
  static Transform3D makePerspective(double p);
  static Transform3D concat(const Transform3D& a, const Transform3D& b);

  bool isIdentity() const { return *this == identity(); }
  double at(int row, int column) const;  // 0-based
  // Element-wise within tolerance.
  bool isClose(const Transform3D& other, double tolerance = 1e-12) const;
  // "identity", or four bracketed rows.
  std::string description() const;
  friend bool operator==(const Transform3D&, const Transform3D&) = default;
};

}  // namespace velmo::layers
