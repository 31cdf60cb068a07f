// The TV logo: the layer shows the logo mask; a two-colour gradient painted
// only where the mask is opaque fades in and shifts its colours toward the
// edge the focus direction points to.
#pragma once

#include <vector>

#include "layers/Layer.h"

namespace mirvana {

// Edge codes of the gradient colour table.
enum : int64_t { kEdgeBase = 0, kEdgeTop = 1, kEdgeLeft = 2, kEdgeBottom = 4, kEdgeRight = 8 };

struct ColorValues {
  double red = 0, green = 0, blue = 0;
};

// Runtime name "_TVMirvanaIconLogoLayer".
class TVMirvanaIconLogoLayer : public velmo::layers::Layer {
  VELMO_RT_CLASS
  TVMirvanaIconLogoLayer();

  void layoutSublayers() override;
  void didChangeValueForKey(const std::string& key) override;
  void _updateLogoImageLayerEffectValues();
  // Start colour first; unknown edges give the base pair.
  std::vector<velmo::layers::Color> _tvAppGradientColorsForEdge(int64_t edge) const;
  void _tvGetColorValuesForEdge(int64_t edge, double* startRed, double* startGreen, double* startBlue, double* endRed,
                                double* endGreen, double* endBlue) const;
  // (0, 0, 0) for a colour without RGB components.
  ColorValues _colorValueForColor(const velmo::layers::Color& color) const;

  const std::shared_ptr<velmo::layers::GradientLayer>& gradientLayer() const { return _gradientLayer; }

 private:
  std::shared_ptr<velmo::layers::GradientLayer> _gradientLayer;
};

}  // namespace mirvana
