/*
 * Text forms of rectangles and orientations.
 */
#include "ui/Geometry.h"

#include "foundation/Format.h"

namespace velmo::ui {

namespace {
// Whole values below 1e15 print as integers, so 1234567 does not become 1.23457e+06 as %g would
// make it. The range check also keeps the cast to long long defined; 0.5, infinities and NaN go to
// %g.
std::string number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return format("%lld", (long long)v);
  return format("%g", v);
}
}  // namespace

std::string Rect::description() const {
  return "(" + number(origin.x) + "," + number(origin.y) + "," + number(size.width) + "," + number(size.height) + ")";
}

const char* orientationName(InterfaceOrientation o) {
  switch (o) {
    case InterfaceOrientation::Portrait: return "portrait";
    case InterfaceOrientation::PortraitUpsideDown: return "portraitUpsideDown";
    case InterfaceOrientation::LandscapeRight: return "landscapeRight";
    case InterfaceOrientation::LandscapeLeft: return "landscapeLeft";
    default: return "unknown";
  }
}

}  // namespace velmo::ui
