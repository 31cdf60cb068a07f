/*
 * Registers itself with the icon host while the program's statics are initialised, then supplies
 * the joystick layer and the image configuration on request.
 */
#include "TVJovariIconLayerContentProvider.h"

#include "TVJovariIconJoystickLayer.h"

namespace jovari {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(TVJovariIconLayerContentProvider, "TVJovariIconLayerContentProvider", rt::Object)

namespace {
[[maybe_unused]] const bool kProviderRegistered =
    layers::registerLayerStackContentProvider<TVJovariIconLayerContentProvider>();
}

std::shared_ptr<layers::IndexSet> TVJovariIconLayerContentProvider::contentLayerIndexes() {
  // This index and the one tested in layerForLayerStackIndex must change together, or an announced
  // layer comes back as null.
  static const auto indexes = std::make_shared<layers::IndexSet>(std::set<int64_t>{1});
  return indexes;
}

std::shared_ptr<layers::ImageConfiguration> TVJovariIconLayerContentProvider::imageConfigurationForConfiguration(
    const std::shared_ptr<layers::ImageConfiguration>& configuration) {
  // The opacity is set on a copy, so the caller's configuration keeps its own value.
  auto copy = configuration->copy();
  copy->setSpecularOpacity(0.12);
  return copy;
}

std::shared_ptr<layers::Layer> TVJovariIconLayerContentProvider::layerForLayerStackIndex(int64_t index) {
  if (index != 1) return nullptr;
  return std::make_shared<TVJovariIconJoystickLayer>();
}

}  // namespace jovari
