// The icon host's side of layer-stack content providers.
//
// A provider bundle's principal class adopts ZNUILayerStackContentProvider
// and answers, through the runtime:
//   +contentLayerIndexes                        -> IndexSet
//   +imageConfigurationForConfiguration:(cfg)   -> ImageConfiguration
//   -layerForLayerStackIndex:(int)              -> Layer or nil
// The host sets the focus direction as a Point under
// kZNUINamedLayerFocusDirectionKey on the layers it was given.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ui/Bundle.h"
#include "foundation/Error.h"
#include "foundation/Runtime.h"
#include "layers/Layer.h"

namespace velmo::layers {

inline constexpr const char* kZNUILayerStackContentProvider = "ZNUILayerStackContentProvider";
inline constexpr const char* kZNUINamedLayerFocusDirectionKey = "focusDirection";

inline constexpr const char* kContentLayerIndexesSelector = "contentLayerIndexes";
inline constexpr const char* kImageConfigurationSelector = "imageConfigurationForConfiguration:";
inline constexpr const char* kLayerForIndexSelector = "layerForLayerStackIndex:";

class IndexSet : public rt::Object {
  VELMO_RT_CLASS
  IndexSet() = default;
  explicit IndexSet(std::set<int64_t> indexes) : indexes_(std::move(indexes)) {}
  bool containsIndex(int64_t i) const { return indexes_.contains(i); }
  const std::set<int64_t>& indexes() const { return indexes_; }

 private:
  std::set<int64_t> indexes_;
};

// How the host renders an icon's image layers.
class ImageConfiguration : public rt::Object {
  VELMO_RT_CLASS
  ImageConfiguration() = default;
  std::shared_ptr<ImageConfiguration> copy() const { return std::make_shared<ImageConfiguration>(*this); }
  double specularOpacity() const { return specularOpacity_; }
  void setSpecularOpacity(double o) { specularOpacity_ = o; }
  Size size() const { return size_; }
  void setSize(Size s) { size_ = s; }

 private:
  double specularOpacity_ = 1;
  Size size_{400, 240};
};

// Loads one provider bundle and drives it.
class IconHost {
 public:
  // Loads the bundle and checks that its principal class adopts the
  // protocol and answers its three methods with the right signatures.
  static Result<std::unique_ptr<IconHost>> loadProvider(const std::string& bundlePath);

  const std::shared_ptr<ui::Bundle>& bundle() const { return bundle_; }
  const rt::Class* providerClass() const { return class_; }

  Result<std::shared_ptr<IndexSet>> contentLayerIndexes() const;
  Result<std::shared_ptr<ImageConfiguration>> imageConfigurationForConfiguration(
      const std::shared_ptr<ImageConfiguration>& configuration) const;
  // The provider's layer for the index (nil is a valid answer).
  Result<std::shared_ptr<Layer>> layerForLayerStackIndex(int64_t index) const;

  // A content layer sized to bounds (position at the middle) and laid out.
  Result<std::shared_ptr<Layer>> makeContentLayer(int64_t index, Rect bounds) const;
  // Sets (or, with nothing, removes) the focus direction on the layer.
  static void setFocusDirection(Layer& layer, std::optional<Point> direction);

 private:
  IconHost(std::shared_ptr<ui::Bundle> bundle, const rt::Class* cls, rt::Id provider)
      : bundle_(std::move(bundle)), class_(cls), provider_(std::move(provider)) {}
  std::shared_ptr<ui::Bundle> bundle_;
  const rt::Class* class_;
  rt::Id provider_;
};

}  // namespace velmo::layers

namespace velmo::layers {

// Gives a provider class P its runtime methods and protocol. P has
//   static std::shared_ptr<IndexSet> contentLayerIndexes();
//   static std::shared_ptr<ImageConfiguration> imageConfigurationForConfiguration(
//       const std::shared_ptr<ImageConfiguration>&);
//   std::shared_ptr<Layer> layerForLayerStackIndex(int64_t);
template <class P>
bool registerLayerStackContentProvider() {
  const rt::Class* cls = P::classObject();
  rt::addClassMethod(cls, kContentLayerIndexesSelector, {rt::type::Object, {}},
                     [](const rt::Class&, const rt::Args&) -> rt::Any { return P::contentLayerIndexes(); });
  rt::addClassMethod(cls, kImageConfigurationSelector, {rt::type::Object, {rt::type::Object}},
                     [](const rt::Class&, const rt::Args& a) -> rt::Any {
                       auto c = a.at(0).objectAs<ImageConfiguration>();
                       if (!c) return rt::Any();
                       return P::imageConfigurationForConfiguration(c);
                     });
  rt::addMethod(cls, kLayerForIndexSelector, {rt::type::Object, {rt::type::Integer}},
                [](const rt::Id& self, const rt::Args& a) -> rt::Any {
                  auto p = std::dynamic_pointer_cast<P>(self);
                  auto i = a.at(0).integerValue();
                  if (!p || !i) return rt::Any();
                  return p->layerForLayerStackIndex(*i);
                });
  rt::addProtocol(cls, kZNUILayerStackContentProvider);
  return true;
}

}  // namespace velmo::layers
