// Content provider of the TV application's list icon: a logo at layer 1.
#pragma once

#include "layers/IconHost.h"

namespace mirvana {

class TVMirvanaIconLayerContentProvider : public velmo::rt::Object {
  VELMO_RT_CLASS
  // {1}, the same object on every call.
  static std::shared_ptr<velmo::layers::IndexSet> contentLayerIndexes();
  // A copy of the host's configuration with specular opacity 0.02.
  static std::shared_ptr<velmo::layers::ImageConfiguration> imageConfigurationForConfiguration(
      const std::shared_ptr<velmo::layers::ImageConfiguration>& configuration);
  // A new logo layer for index 1, else nothing.
  std::shared_ptr<velmo::layers::Layer> layerForLayerStackIndex(int64_t index);
};

}  // namespace mirvana
