// The joystick: the layer shows the base; the punched-out socket tilts and
// turns, the knob turns, grows and lifts with the focus direction.
#pragma once

#include "layers/Layer.h"

namespace jovari {

// Runtime name "_TVJovariIconJoystickLayer".
class TVJovariIconJoystickLayer : public velmo::layers::Layer {
  VELMO_RT_CLASS
  TVJovariIconJoystickLayer();

  void layoutSublayers() override;
  void didChangeValueForKey(const std::string& key) override;
  void _updateJovariAppImageLayerEffectValues();

  const std::shared_ptr<velmo::layers::Layer>& knobLayer() const { return _knobLayer; }
  const std::shared_ptr<velmo::layers::Layer>& punchOutLayer() const { return _punchOutLayer; }

 private:
  std::shared_ptr<velmo::layers::Layer> _knobLayer;
  std::shared_ptr<velmo::layers::Layer> _punchOutLayer;
};

}  // namespace jovari
