// The main screen's traits, as far as icon content needs them.
#pragma once

namespace velmo::layers {

struct TraitCollection {
  double displayScale = 2;
};

// $VELMO_DISPLAY_SCALE (1 to 4) or 2.
TraitCollection mainScreenTraitCollection();

}  // namespace velmo::layers
