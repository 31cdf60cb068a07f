// Content provider of the game-subscription icon: a joystick at layer 1.
#pragma once

#include "layers/IconHost.h"

namespace jovari {

class TVJovariIconLayerContentProvider : public velmo::rt::Object {
  VELMO_RT_CLASS
  // {1}, the same object on every call.
  static std::shared_ptr<velmo::layers::IndexSet> contentLayerIndexes();
  // A copy of the host's configuration with specular opacity 0.12.
  static std::shared_ptr<velmo::layers::ImageConfiguration> imageConfigurationForConfiguration(
      const std::shared_ptr<velmo::layers::ImageConfiguration>& configuration);
  // A new joystick layer for index 1, else nothing.
  std::shared_ptr<velmo::layers::Layer> layerForLayerStackIndex(int64_t index);
};

}  // namespace jovari
