/*
 * Draws by inverse mapping: draw carries each canvas pixel's centre back through the layer's
 * accumulated transform, sample reads the layer's colour at that point, and composite merges it
 * into the one Canvas that the whole recursion shares. renderLayerTree checks the size, allocates
 * the canvas, starts the recursion at the root and converts the result to bytes. Colours are
 * premultiplied doubles from sample until that conversion, which divides alpha out again.
 */
#include "layers/Render.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>

#include "layers/Filter.h"

namespace velmo::layers {

namespace {

// Pixels are row-major: (x, y) is pixels[y * width + x]. Transforms work in points, and scale is
// pixels per point.
struct Canvas {
  int width, height;
  double scale;
  std::vector<Premultiplied> pixels;
};

using H3 = std::array<std::array<double, 3>, 3>;

// The plane z = 0 of a layer under its full transform, as a homography on
// row vectors (u, v, 1) -> (X, Y, W).
H3 planeOf(const Transform3D& m) { return {{{m.m11, m.m12, m.m14}, {m.m21, m.m22, m.m24}, {m.m41, m.m42, m.m44}}}; }

bool invert(const H3& a, H3* out) {
  double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // The negated comparison also refuses a NaN determinant. Extreme shrinking is dropped too: 1e-7
  // on both axes gives 1e-14.
  if (!(std::fabs(det) > 1e-12)) return false;  // seen edge-on: nothing to draw
  H3& r = *out;
  r[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
  r[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
  r[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
  r[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
  r[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
  r[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
  r[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
  r[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
  r[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
  return true;
}

// NaN becomes 0 because std::clamp would hand it on, and callers turn the result into indices and
// bytes.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// The layer's own pixel at (u, v) of its bounds, premultiplied; nothing
// outside what it draws.
std::optional<Premultiplied> sample(const Layer& layer, double u, double v) {
  const Rect b = layer.bounds();
  if (u < b.minX() || v < b.minY() || u >= b.maxX() || v >= b.maxY()) return std::nullopt;
  if (auto* g = dynamic_cast<const GradientLayer*>(&layer)) {
    const auto& colors = g->colors();
    if (colors.empty() || b.size.width <= 0 || b.size.height <= 0) return std::nullopt;
    Point p{(u - b.minX()) / b.size.width, (v - b.minY()) / b.size.height};
    Point s = g->startPoint(), e = g->endPoint();
    double dx = e.x - s.x, dy = e.y - s.y, len2 = dx * dx + dy * dy;
    // Projects p onto the line from start to end; when the two coincide, the first colour fills
    // the bounds.
    double t = len2 > 0 ? clamp01(((p.x - s.x) * dx + (p.y - s.y) * dy) / len2) : 0;
    double pos = t * static_cast<double>(colors.size() - 1);
    // Colours are evenly spaced. With three of them, t = 0.75 gives pos = 1.5, i = 1 and f = 0.5,
    // half-way between the second and third; at t = 1 both indices are the last.
    size_t i = std::min(static_cast<size_t>(pos), colors.size() - 1), j = std::min(i + 1, colors.size() - 1);
    double f = pos - static_cast<double>(i);
    RGBA a = colors[i].components().value_or(RGBA{0, 0, 0, 0}), c = colors[j].components().value_or(RGBA{0, 0, 0, 0});
    double alpha = clamp01(a.alpha + (c.alpha - a.alpha) * f);
    return Premultiplied{clamp01(a.red + (c.red - a.red) * f) * alpha,
                         clamp01(a.green + (c.green - a.green) * f) * alpha,
                         clamp01(a.blue + (c.blue - a.blue) * f) * alpha, alpha};
  }
  const auto& image = layer.contents();
  if (!image) return std::nullopt;
  double iw = image->pixelWidth(), ih = image->pixelHeight();
  double rw = b.size.width, rh = b.size.height;  // resize: fill the bounds
  if (layer.contentsGravity() == kContentsGravityResizeAspect) {
    // A 200 x 100 image in 100 x 100 bounds gets k = min(0.5, 1) = 0.5, so it covers 100 x 50, and
    // the centring below leaves 25 free on either side of its height.
    double k = std::min(b.size.width / iw, b.size.height / ih);
    rw = iw * k, rh = ih * k;
  } else if (layer.contentsGravity() == kContentsGravityCenter) {
    double s = layer.contentsScale() > 0 ? layer.contentsScale() : 1;
    rw = iw / s, rh = ih / s;
  }
  double rx = b.midX() - rw / 2, ry = b.midY() - rh / 2;
  if (rw <= 0 || rh <= 0 || u < rx || v < ry || u >= rx + rw || v >= ry + rh) return std::nullopt;
  // Takes the nearest pixel, without filtering: 25 points into a 100-point width of a 200-pixel
  // image reads column 50.
  auto px = image->pixel(static_cast<int64_t>((u - rx) / rw * iw), static_cast<int64_t>((v - ry) / rh * ih));
  double alpha = px[3] / 255.0;
  return Premultiplied{px[0] / 255.0 * alpha, px[1] / 255.0 * alpha, px[2] / 255.0 * alpha, alpha};
}

void draw(const Layer& layer, const Transform3D& toCanvas, double opacity, Canvas& canvas) {
  // Opacity applies to each layer separately, not to a flattened group, so overlapping sublayers
  // of a translucent layer show through one another.
  opacity *= clamp01(layer.opacity());
  H3 inverse;
  // A failed test skips only this layer's own pixels; the sublayers are still visited, since one
  // may be turned back towards the eye.
  if (opacity > 0 && invert(planeOf(toCanvas), &inverse)) {
    for (int y = 0; y < canvas.height; ++y)
      for (int x = 0; x < canvas.width; ++x) {
        // Pixel centres, in points: at scale 2, pixel 0 samples 0.25.
        double cx = (x + 0.5) / canvas.scale, cy = (y + 0.5) / canvas.scale;
        double a = cx * inverse[0][0] + cy * inverse[1][0] + inverse[2][0];
        double b = cx * inverse[0][1] + cy * inverse[1][1] + inverse[2][1];
        double w = cx * inverse[0][2] + cy * inverse[1][2] + inverse[2][2];
        if (!(w > 0)) continue;  // behind the eye
        auto s = sample(layer, a / w, b / w);
        if (!s) continue;
        for (double& c : *s) c *= opacity;
        auto& d = canvas.pixels[static_cast<size_t>(y) * canvas.width + x];
        d = composite(layer.compositingFilter(), *s, d);
      }
  }
  std::vector<const Layer*> order;
  for (const auto& s : layer.sublayers()) order.push_back(s.get());
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->zPosition() < b->zPosition(); });
  for (const Layer* s : order) {
    const Rect sb = s->bounds();
    Point anchor{sb.minX() + s->anchorPoint().x * sb.size.width, sb.minY() + s->anchorPoint().y * sb.size.height};
    // With bounds of 100 x 50 from (0, 0), anchor point (0.5, 0.5) and position (30, 40), the
    // point (50, 25) moves to the origin, is transformed there, then shifts by (30, 40).
    Transform3D m = Transform3D::concat(Transform3D::makeTranslation(-anchor.x, -anchor.y, 0), s->transform());
    m = Transform3D::concat(m, Transform3D::makeTranslation(s->position().x, s->position().y, s->zPosition()));
    draw(*s, Transform3D::concat(m, toCanvas), opacity, canvas);
  }
}

}  // namespace

Result<std::shared_ptr<const Image>> renderLayerTree(const Layer& root, double scale) {
  const Rect b = root.bounds();
  double w = std::ceil(b.size.width * scale), h = std::ceil(b.size.height * scale);
  // The negated comparisons refuse NaN as well, and the upper limit must hold before the casts to
  // int below.
  if (!(scale > 0) || !(w >= 1) || !(h >= 1) || w > kMaxImageDimension || h > kMaxImageDimension)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "cannot render " + describe(b.size) + " at scale " + std::to_string(scale));
  Canvas canvas{static_cast<int>(w), static_cast<int>(h), scale, {}};
  canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height, Premultiplied{0, 0, 0, 0});
  // The root is drawn in its own bounds, without its position or transform.
  draw(root, Transform3D::makeTranslation(-b.minX(), -b.minY(), 0), 1, canvas);
  std::vector<uint8_t> rgba(canvas.pixels.size() * 4);
  for (size_t i = 0; i < canvas.pixels.size(); ++i) {
    const auto& p = canvas.pixels[i];
    double a = clamp01(p[3]);
    // Divides alpha out: colour 0.25 at alpha 0.5 becomes 0.5, stored as 128. Zero alpha gives 0
    // and avoids 0/0.
    for (int c = 0; c < 3; ++c)
      rgba[i * 4 + c] = static_cast<uint8_t>(std::lround(a > 0 ? clamp01(p[c] / a) * 255 : 0));
    rgba[i * 4 + 3] = static_cast<uint8_t>(std::lround(a * 255));
  }
  return std::shared_ptr<const Image>(std::make_shared<Image>(
      "render", static_cast<uint32_t>(canvas.width), static_cast<uint32_t>(canvas.height), scale, std::move(rgba)));
}

// The samples follow the header as raw bytes, so the string can contain zero bytes.
std::string encodePAM(const Image& image) {
  std::string out = "P7\nWIDTH " + std::to_string(image.pixelWidth()) + "\nHEIGHT " +
                    std::to_string(image.pixelHeight()) + "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  out.append(reinterpret_cast<const char*>(image.rgba().data()), image.rgba().size());
  return out;
}

}  // namespace velmo::layers
