/*
 * Turns colour text into values and back, and settles dynamic colours. A dynamic colour carries
 * just a name in dynamic_ and leaves its components at zero, so code that needs real components
 * has to call resolved first; plain colours pass through that call unchanged.
 */
#include "ui/Color.h"

#include <cmath>
#include <cstdlib>

#include "foundation/Format.h"

namespace velmo::ui {

Color Color::systemBackground() {
  Color c;
  c.dynamic_ = "systemBackground";
  return c;
}

Color Color::label() {
  Color c;
  c.dynamic_ = "label";
  return c;
}

std::optional<Color> Color::fromString(std::string_view t) {
  if (t == "red") return red();
  if (t == "black") return black();
  if (t == "white") return white();
  if (t == "clear") return clear();
  if (t == "systemBackground") return systemBackground();
  if (t == "label") return label();
  if (t.size() != 7 && t.size() != 9) return std::nullopt;
  if (t[0] != '#') return std::nullopt;
  double parts[4] = {0, 0, 0, 1};
  // Each pass reads two hex digits: "#ff8000" gives 1, 128/255 and 0, and alpha keeps its preset 1
  // because seven characters end the loop after three passes.
  for (size_t i = 0; i * 2 + 1 < t.size(); ++i) {
    int v = 0;
    for (size_t k = 1 + i * 2; k < 3 + i * 2; ++k) {
      char c = t[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    parts[i] = v / 255.0;
  }
  return Color(parts[0], parts[1], parts[2], parts[3]);
}

Color Color::resolved(UserInterfaceStyle style) const {
  bool dark = style == UserInterfaceStyle::Dark;
  // Unspecified counts as light here and below.
  if (dynamic_ == "systemBackground") return dark ? black() : white();
  if (dynamic_ == "label") return dark ? white() : black();
  return *this;
}

std::string Color::description() const {
  if (!dynamic_.empty()) return dynamic_;
  // Clamps before scaling, so 1.5 gives ff.
  auto b = [](double v) { return (int)std::lround(std::fmin(1, std::fmax(0, v)) * 255); };
  return format("#%02x%02x%02x%02x", b(r_), b(g_), b(b_), b(a_));
}

}  // namespace velmo::ui
