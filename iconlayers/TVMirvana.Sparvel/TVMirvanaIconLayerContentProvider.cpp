/*
 * Registers itself with the icon host while the program's statics are initialised, then supplies
 * the logo layer and the image configuration on request.
 */
#include "TVMirvanaIconLayerContentProvider.h"

#include "TVMirvanaIconLogoLayer.h"

namespace mirvana {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(TVMirvanaIconLayerContentProvider, "TVMirvanaIconLayerContentProvider", rt::Object)

namespace {
[[maybe_unused]] const bool kProviderRegistered =
    layers::registerLayerStackContentProvider<TVMirvanaIconLayerContentProvider>();
}

std::shared_ptr<layers::IndexSet> TVMirvanaIconLayerContentProvider::contentLayerIndexes() {
  // This index and the one tested in layerForLayerStackIndex must change together, or an announced
  // layer comes back as null.
  static const auto indexes = std::make_shared<layers::IndexSet>(std::set<int64_t>{1});
  return indexes;
}

std::shared_ptr<layers::ImageConfiguration> TVMirvanaIconLayerContentProvider::imageConfigurationForConfiguration(
    const std::shared_ptr<layers::ImageConfiguration>& configuration) {
  // The opacity is set on a copy, so the caller's configuration keeps its own value.
  auto copy = configuration->copy();
  copy->setSpecularOpacity(0.02);
  return copy;
}

std::shared_ptr<layers::Layer> TVMirvanaIconLayerContentProvider::layerForLayerStackIndex(int64_t index) {
  if (index != 1) return nullptr;
  return std::make_shared<TVMirvanaIconLogoLayer>();
}

}  // namespace mirvana
