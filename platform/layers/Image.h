// Images: 8-bit RGBA pixels (straight alpha) with a scale, loaded from a
// bundle's resources. Files are Netpbm: PAM (P7, RGB_ALPHA, RGB or
// GRAYSCALE, maxval 255) or PPM (P6, maxval 255).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/Bundle.h"
#include "foundation/Error.h"
#include "layers/Geometry.h"

namespace velmo::layers {

// Largest accepted width and height, in pixels.
inline constexpr uint32_t kMaxImageDimension = 4096;

struct TraitCollection;

class Image {
 public:
  Image(std::string name, uint32_t width, uint32_t height, double scale, std::vector<uint8_t> rgba);

  // Parses PAM or PPM bytes.
  static Result<std::shared_ptr<const Image>> decode(std::string_view bytes, std::string name, double scale);
  static Result<std::shared_ptr<const Image>> contentsOfFile(const std::string& path, std::string name, double scale);
  // The bundle's image for the traits: <name>@<N>x.pam for the
  // display scale N, then <name>.pam, <name>@<N>x.ppm, <name>.ppm. Nothing
  // when none loads.
  static std::shared_ptr<const Image> imageNamed(std::string_view name, const ui::Bundle& bundle,
                                                 const TraitCollection& traits);

  const std::string& name() const { return name_; }
  uint32_t pixelWidth() const { return width_; }
  uint32_t pixelHeight() const { return height_; }
  double scale() const { return scale_; }
  // In points: pixels / scale.
  Size size() const { return {width_ / scale_, height_ / scale_}; }
  // RGBA of a pixel; transparent outside the image.
  std::array<uint8_t, 4> pixel(int64_t x, int64_t y) const;
  const std::vector<uint8_t>& rgba() const { return rgba_; }

 private:
  std::string name_;
  uint32_t width_, height_;
  double scale_;
  std::vector<uint8_t> rgba_;
};

}  // namespace velmo::layers
