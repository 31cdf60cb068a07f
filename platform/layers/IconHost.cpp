/*
 * Loads a provider bundle, checks its class against the provider contract, then calls it by
 * selector through the runtime. loadProvider is the way to get a host, so later calls can rely on
 * class_ and provider_. Index sets and configurations are asked of the class, layers of the
 * instance, and each answer is cast to its expected type, with failures returned as errors.
 */
#include "layers/IconHost.h"

namespace velmo::layers {

VELMO_RT_DEFINE_CLASS(IndexSet, "IndexSet", rt::Object)
VELMO_RT_DEFINE_CLASS(ImageConfiguration, "ImageConfiguration", rt::Object)

namespace {
Error hostError(std::string text) {
  return Error::withDescription(rt::kRuntimeErrorDomain, rt::RuntimeError::BadArguments, std::move(text));
}
}  // namespace

Result<std::unique_ptr<IconHost>> IconHost::loadProvider(const std::string& bundlePath) {
  auto bundle = ui::Bundle::bundleWithPath(bundlePath);
  if (!bundle) return bundle.error();
  if (auto loaded = bundle.value()->load(); !loaded) return loaded.error();
  const rt::Class* cls = bundle.value()->principalClass();
  if (!cls) return hostError("bundle " + bundle.value()->bundleIdentifier() + " has no principal class");
  if (!cls->conformsToProtocol(kZNUILayerStackContentProvider))
    return hostError(cls->name() + " does not adopt " + kZNUILayerStackContentProvider);
  // Return type first, then the argument types. These must equal what
  // registerLayerStackContentProvider registers, because the check below compares whole
  // signatures.
  const rt::Signature indexes{rt::type::Object, {}};
  const rt::Signature config{rt::type::Object, {rt::type::Object}};
  const rt::Signature layer{rt::type::Object, {rt::type::Integer}};
  auto m1 = cls->classMethod(kContentLayerIndexesSelector);
  auto m2 = cls->classMethod(kImageConfigurationSelector);
  auto m3 = cls->instanceMethod(kLayerForIndexSelector);
  if (!m1 || m1->signature != indexes || !m2 || m2->signature != config || !m3 || m3->signature != layer)
    return hostError(cls->name() + " does not answer the provider methods");
  rt::Id provider = cls->createInstance();
  if (!provider) return hostError(cls->name() + " cannot be instantiated");
  return std::unique_ptr<IconHost>(new IconHost(std::move(bundle).value(), cls, std::move(provider)));
}

Result<std::shared_ptr<IndexSet>> IconHost::contentLayerIndexes() const {
  auto r = rt::sendClass(class_, kContentLayerIndexesSelector);
  if (!r) return r.error();
  auto set = r->objectAs<IndexSet>();
  if (!set) return hostError(class_->name() + " answered no index set");
  return set;
}

Result<std::shared_ptr<ImageConfiguration>> IconHost::imageConfigurationForConfiguration(
    const std::shared_ptr<ImageConfiguration>& configuration) const {
  auto r = rt::sendClass(class_, kImageConfigurationSelector, {configuration});
  if (!r) return r.error();
  auto c = r->objectAs<ImageConfiguration>();
  if (!c) return hostError(class_->name() + " answered no image configuration");
  return c;
}

Result<std::shared_ptr<Layer>> IconHost::layerForLayerStackIndex(int64_t index) const {
  auto r = rt::send(provider_, kLayerForIndexSelector, {index});
  if (!r) return r.error();
  // Nil becomes a successful null pointer, which keeps "no layer here" apart from an answer of the
  // wrong type.
  if (r->isNil()) return std::shared_ptr<Layer>();
  auto layer = r->objectAs<Layer>();
  if (!layer) return hostError(class_->name() + " answered something other than a layer");
  return layer;
}

Result<std::shared_ptr<Layer>> IconHost::makeContentLayer(int64_t index, Rect bounds) const {
  auto layer = layerForLayerStackIndex(index);
  if (!layer) return layer.error();
  // Unlike layerForLayerStackIndex, this call promises a layer, so nil turns into an error.
  if (!layer.value()) return hostError(class_->name() + " has no layer for index " + std::to_string(index));
  layer.value()->setBounds(bounds);
  // With the default anchor of (0.5, 0.5) this makes the layer cover bounds exactly: 400 by 240 at
  // the origin gives position (200, 120).
  layer.value()->setPosition({bounds.midX(), bounds.midY()});
  // setBounds marks the layer only when the rectangle changes, so mark it here to get a layout
  // even if the provider had already set these bounds.
  layer.value()->setNeedsLayout();
  layer.value()->layoutIfNeeded();
  return layer;
}

void IconHost::setFocusDirection(Layer& layer, std::optional<Point> direction) {
  // An empty LayerValue makes setValue erase the key; the layer's didChangeValueForKey runs in
  // both cases.
  layer.setValue(direction ? LayerValue(*direction) : LayerValue(), kZNUINamedLayerFocusDirectionKey);
}

}  // namespace velmo::layers
