// Points, sizes and rectangles in points, and the interface orientations.
#pragma once

#include <cmath>
#include <string>

namespace velmo::ui {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  // Zero, negative, infinite and NaN dimensions all give false.
  bool isFinitePositive() const { return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0; }
};

// Does not check its size: a negative width is accepted here, while
// InterfaceCoder::decodeRectForKey rejects it. Equality is exact, without tolerance.
struct Rect {
  Point origin;
  Size size;
  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  Rect(Point o, Size s) : origin(o), size(s) {}
  double width() const { return size.width; }
  double height() const { return size.height; }
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  // For (10,20,100,50) midX is 60 and maxX is 110.
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  friend bool operator==(const Rect&, const Rect&) = default;
  // "(x,y,w,h)" with integral values printed without decimals.
  std::string description() const;
};

// The values are contiguous because isValidOrientation tests a plain range. A new orientation
// needs that upper bound raised and a case in orientationName, which otherwise returns "unknown".
enum class InterfaceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};
const char* orientationName(InterfaceOrientation o);
inline bool isValidOrientation(int64_t v) { return v >= 0 && v <= 4; }

// Color::resolved treats Unspecified as light.
enum class UserInterfaceStyle : int64_t { Unspecified = 0, Light = 1, Dark = 2 };
// Zero is Phone here, not Unspecified, unlike the two enums above.
enum class UserInterfaceIdiom : int64_t { Unspecified = -1, Phone = 0, Pad = 1, TV = 2 };

}  // namespace velmo::ui
