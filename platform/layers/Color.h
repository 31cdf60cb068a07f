// Colours. An RGB colour reports its components as given (values outside
// 0..1 are kept; how they draw is the compositor's clamp). A pattern colour
// has no components to report.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velmo::layers {

class Image;

struct RGBA {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

class Color {
 public:
  static Color rgb(double red, double green, double blue, double alpha = 1) {
    return Color(RGBA{red, green, blue, alpha});
  }
  static Color pattern(std::shared_ptr<const Image> image) { return Color(std::move(image)); }

  // False (and the outputs untouched) for a colour without RGB components.
  bool getRed(double* red, double* green, double* blue, double* alpha) const;
  std::optional<RGBA> components() const { return rgba_; }
  std::string description() const;
  friend bool operator==(const Color& a, const Color& b) { return a.rgba_ == b.rgba_ && a.pattern_ == b.pattern_; }

 private:
  explicit Color(RGBA c) : rgba_(c) {}
  explicit Color(std::shared_ptr<const Image> image) : pattern_(std::move(image)) {}
  std::optional<RGBA> rgba_;
  std::shared_ptr<const Image> pattern_;
};

}  // namespace velmo::layers
