/*
 * Builds and combines the transforms that the compositor multiplies down its tree, and formats
 * them and the geometry types as text. The factories start from a default-constructed identity and
 * overwrite only the fields they need. Element access counts on from m11, so it depends on the
 * order in which the fields are declared.
 */
#include "layers/Transform3D.h"

#include <cmath>
#include <cstdio>

#include "layers/Geometry.h"

namespace velmo::layers {

namespace {
std::string number(double v) {
  char b[32];
  // Six significant digits, so 1234567 prints as 1.23457e+06.
  std::snprintf(b, sizeof b, "%.6g", v == 0 ? 0.0 : v);  // no "-0"
  return b;
}
}  // namespace

std::string describe(const Point& p) { return "(" + number(p.x) + ", " + number(p.y) + ")"; }
std::string describe(const Size& s) { return number(s.width) + " x " + number(s.height); }
std::string describe(const Rect& r) { return "{" + describe(r.origin) + ", " + describe(r.size) + "}"; }

Transform3D Transform3D::makeRotation(double angle, double x, double y, double z) {
  double len = std::sqrt(x * x + y * y + z * z);
  // Tested before the axis is normalised, which would divide by zero.
  if (len == 0) return identity();
  x /= len, y /= len, z /= len;
  double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // Row-vector form: the transpose of the column-vector rotation matrix.
  Transform3D r;
  r.m11 = t * x * x + c;
  r.m12 = t * x * y + s * z;
  r.m13 = t * x * z - s * y;
  r.m21 = t * x * y - s * z;
  r.m22 = t * y * y + c;
  r.m23 = t * y * z + s * x;
  r.m31 = t * x * z + s * y;
  r.m32 = t * y * z - s * x;
  r.m33 = t * z * z + c;
  return r;
}

Transform3D Transform3D::makeScale(double sx, double sy, double sz) {
  Transform3D r;
  r.m11 = sx, r.m22 = sy, r.m33 = sz;
  return r;
}

Transform3D Transform3D::makeTranslation(double tx, double ty, double tz) {
  Transform3D r;
  r.m41 = tx, r.m42 = ty, r.m43 = tz;
  return r;
}

Transform3D Transform3D::makePerspective(double p) {
  Transform3D r;
  // A point's w becomes 1 + p * z: with p = -1/500, a point at z = 250 gets w = 0.5 and appears
  // twice as large.
  r.m34 = p;
  return r;
}

double Transform3D::at(int row, int column) const {
  const double* m = &m11;
  return m[row * 4 + column];
}

Transform3D Transform3D::concat(const Transform3D& a, const Transform3D& b) {
  Transform3D r;
  double* out = &r.m11;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a.at(i, k) * b.at(k, j);
      out[i * 4 + j] = sum;
    }
  return r;
}

bool Transform3D::isClose(const Transform3D& other, double tolerance) const {
  // Negated so that a NaN difference counts as not close; two equal infinities differ by NaN and
  // fail too.
  for (int i = 0; i < 16; ++i)
    if (!(std::fabs((&m11)[i] - (&other.m11)[i]) <= tolerance)) return false;
  return true;
}

std::string Transform3D::description() const {
  if (isIdentity()) return "identity";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    s += "[";
    for (int j = 0; j < 4; ++j) s += (j ? " " : "") + number(at(i, j));
    s += "]";
  }
  return s;
}

}  // namespace velmo::layers
