// Colours: plain RGBA, or a dynamic system colour that resolves against an
// interface style when it is drawn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/Geometry.h"

namespace velmo::ui {

class Color {
 public:
  Color() = default;  // clear
  Color(double r, double g, double b, double a = 1) : r_(r), g_(g), b_(b), a_(a) {}
  static Color red() { return {1, 0, 0, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  // White in light style, black in dark style.
  static Color systemBackground();
  // Black in light style, white in dark style.
  static Color label();

  // "#rrggbb", "#rrggbbaa", or a name: red, black, white, clear,
  // systemBackground, label. Anything else gives nothing.
  static std::optional<Color> fromString(std::string_view text);

  // The colour for a style (plain colours ignore it).
  Color resolved(UserInterfaceStyle style) const;
  bool isDynamic() const { return !dynamic_.empty(); }
  // "#rrggbbaa", or the dynamic colour's name.
  std::string description() const;
  friend bool operator==(const Color&, const Color&) = default;

 private:
  double r_ = 0, g_ = 0, b_ = 0, a_ = 0;
  std::string dynamic_;
};

}  // namespace velmo::ui
