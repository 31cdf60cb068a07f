/*
 * Colours a logo mask with a gradient that follows the focus direction. A change of the focus key
 * sets the gradient's opacity from the length of the direction, then blends the base colour pair
 * with one horizontal and one vertical pair. The result depends on the current direction alone,
 * not on earlier ones.
 */
#include "TVMirvanaIconLogoLayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/Bundle.h"
#include "layers/IconHost.h"
#include "layers/TraitCollection.h"

namespace mirvana {

using namespace velmo;
using layers::Color;

VELMO_RT_DEFINE_CLASS(TVMirvanaIconLogoLayer, "_TVMirvanaIconLogoLayer", layers::Layer)

namespace {

// Components run from 0 to 255 here; color() scales them to 0 to 1.
struct RGB8 {
  double r, g, b;
};
struct EdgeColors {
  RGB8 start, end;
};

EdgeColors edgeColors(int64_t edge) {
  // Codes are matched whole, not as bits, so kEdgeBase and a combination such as 1 | 2 both take
  // the default pair.
  switch (edge) {
    case kEdgeTop: return {{0, 168, 255}, {112, 255, 195}};
    case kEdgeLeft: return {{92, 202, 254}, {3, 255, 193}};
    case kEdgeBottom: return {{0, 161, 244}, {221, 193, 255}};
    case kEdgeRight: return {{91, 253, 243}, {211, 189, 250}};
    default: return {{112, 255, 195}, {0, 168, 255}};  // the top pair reversed
  }
}

Color color(const RGB8& c) { return Color::rgb(c.r / 255, c.g / 255, c.b / 255, 1); }

}  // namespace

TVMirvanaIconLogoLayer::TVMirvanaIconLogoLayer() {
  const layers::TraitCollection traits = layers::mainScreenTraitCollection();
  const std::shared_ptr<ui::Bundle> bundle = ui::Bundle::bundleForClass(classObject());

  setContentsGravity(layers::kContentsGravityResizeAspect);
  setContentsScale(traits.displayScale);
  setContents(bundle ? layers::Image::imageNamed("LogoMask", *bundle, traits) : nullptr);

  _gradientLayer = std::make_shared<layers::GradientLayer>();
  _gradientLayer->setColors(_tvAppGradientColorsForEdge(kEdgeBase));
  _gradientLayer->setCompositingFilter(layers::kFilterSourceAtop);
  addSublayer(_gradientLayer);
}

void TVMirvanaIconLogoLayer::layoutSublayers() {
  Layer::layoutSublayers();
  const layers::Rect b = bounds();
  // The gradient has a fixed size; only its centre follows the layer's bounds, shifted by 5.
  _gradientLayer->setBounds({b.origin, {178, 90}});
  _gradientLayer->setPosition({b.midX(), b.midY() - 5});
}

void TVMirvanaIconLogoLayer::didChangeValueForKey(const std::string& key) {
  Layer::didChangeValueForKey(key);
  if (key == layers::kZNUINamedLayerFocusDirectionKey) _updateLogoImageLayerEffectValues();
}

std::vector<Color> TVMirvanaIconLogoLayer::_tvAppGradientColorsForEdge(int64_t edge) const {
  const EdgeColors c = edgeColors(edge);
  return {color(c.start), color(c.end)};
}

ColorValues TVMirvanaIconLogoLayer::_colorValueForColor(const Color& c) const {
  ColorValues v;
  double alpha = 0;
  // Returning a fresh value drops any component getRed may have written before it failed.
  if (!c.getRed(&v.red, &v.green, &v.blue, &alpha)) return {};
  return v;
}

void TVMirvanaIconLogoLayer::_tvGetColorValuesForEdge(int64_t edge, double* startRed, double* startGreen,
                                                      double* startBlue, double* endRed, double* endGreen,
                                                      double* endBlue) const {
  const std::vector<Color> colors = _tvAppGradientColorsForEdge(edge);
  const ColorValues s = _colorValueForColor(colors.front()), e = _colorValueForColor(colors.back());
  *startRed = s.red, *startGreen = s.green, *startBlue = s.blue;
  *endRed = e.red, *endGreen = e.green, *endBlue = e.blue;
}

void TVMirvanaIconLogoLayer::_updateLogoImageLayerEffectValues() {
  const layers::LayerValue value = valueForKey(layers::kZNUINamedLayerFocusDirectionKey);
  const auto* focus = std::get_if<layers::Point>(&value);
  const double x = focus ? focus->x : 0, y = focus ? focus->y : 0;

  // Opacity is four times the length of the direction, capped at 1: a length of 0.1 gives 0.4, and
  // from 0.25 on the gradient is fully opaque.
  _gradientLayer->setOpacity(static_cast<float>(std::min(4 * std::min(std::sqrt(x * x + y * y), 1.0), 1.0)));

  const double eps = std::numeric_limits<double>::epsilon();
  const double ax = std::min(std::fabs(x), 1.0), ay = std::min(std::fabs(y), 1.0);
  const double len = std::sqrt(ax * ax + ay * ay);
  // Each weight is the squared component over the length, so (0.6, 0.8) gives 0.36 and 0.64, and
  // (0.5, 0) gives 0.5 and 0. The epsilon tests also prevent 0 / 0 when there is no direction.
  const double wx = ax <= eps ? 0 : ax * ax / len;
  const double wy = ay <= eps ? 0 : ay * ay / len;

  // Each array holds start red, green, blue, then end red, green, blue. A component of 0 still
  // picks a pair below, but its weight of 0 cancels it.
  double base[6], horizontal[6], vertical[6];
  auto get = [this](int64_t edge, double* c) {
    _tvGetColorValuesForEdge(edge, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]);
  };
  get(kEdgeBase, base);
  get(x >= 0 ? kEdgeRight : kEdgeLeft, horizontal);
  get(y >= 0 ? kEdgeBottom : kEdgeTop, vertical);
  double mixed[6];
  // With direction (0.5, 0) the start red moves halfway from the base's 112 to the right edge's
  // 91, which is 101.5 of 255.
  for (int i = 0; i < 6; ++i) mixed[i] = base[i] + wx * (horizontal[i] - base[i]) + wy * (vertical[i] - base[i]);

  _gradientLayer->setStartPoint({0.1, 0.1});
  _gradientLayer->setEndPoint({0.9, 0.9});
  _gradientLayer->setColors({Color::rgb(mixed[0], mixed[1], mixed[2], 1), Color::rgb(mixed[3], mixed[4], mixed[5], 1)});
}

}  // namespace mirvana
