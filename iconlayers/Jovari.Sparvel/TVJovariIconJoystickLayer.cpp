/*
 * Draws a joystick from three bundled images and moves two of them with the focus direction. The
 * constructor builds both sublayers once, layout keeps them the size of the base, and a change of
 * the focus key recomputes both transforms from the current value, so nothing adds up from one
 * update to the next.
 */
#include "TVJovariIconJoystickLayer.h"

#include <cmath>
#include <numbers>

#include "ui/Bundle.h"
#include "layers/IconHost.h"
#include "layers/TraitCollection.h"

namespace jovari {

using namespace velmo;
using layers::Transform3D;

VELMO_RT_DEFINE_CLASS(TVJovariIconJoystickLayer, "_TVJovariIconJoystickLayer", layers::Layer)

namespace {
constexpr double kDeg = std::numbers::pi / 180;

std::shared_ptr<const layers::Image> image(const char* name, const std::shared_ptr<ui::Bundle>& bundle,
                                           const layers::TraitCollection& traits) {
  // Without its bundle (a class not loaded from one) the layer has no artwork.
  return bundle ? layers::Image::imageNamed(name, *bundle, traits) : nullptr;
}
}  // namespace

TVJovariIconJoystickLayer::TVJovariIconJoystickLayer() {
  const layers::TraitCollection traits = layers::mainScreenTraitCollection();
  // Found through the class, so the images come from the bundle that carries it and not from the
  // host application's own.
  const std::shared_ptr<ui::Bundle> bundle = ui::Bundle::bundleForClass(classObject());

  setContentsGravity(layers::kContentsGravityResizeAspect);
  setContentsScale(traits.displayScale);
  setContents(image("Base", bundle, traits));

  _punchOutLayer = std::make_shared<layers::Layer>();
  _punchOutLayer->setContentsGravity(layers::kContentsGravityResizeAspect);
  _punchOutLayer->setContentsScale(traits.displayScale);
  _punchOutLayer->setRasterizationScale(traits.displayScale);
  _punchOutLayer->setContents(image("PunchOut", bundle, traits));
  _punchOutLayer->setShouldRasterize(false);
  // Destination-out paints nothing itself: it erases the base wherever this image is opaque, which
  // makes the hole.
  _punchOutLayer->setCompositingFilter(layers::kFilterDestinationOut);
  addSublayer(_punchOutLayer);

  _knobLayer = std::make_shared<layers::Layer>();
  _knobLayer->setContentsGravity(layers::kContentsGravityResizeAspect);
  _knobLayer->setContentsScale(traits.displayScale);
  _knobLayer->setContents(image("Knob", bundle, traits));
  _knobLayer->setZPosition(1000);
  addSublayer(_knobLayer);
}

void TVJovariIconJoystickLayer::layoutSublayers() {
  Layer::layoutSublayers();
  const layers::Rect b = bounds();
  for (const auto& l : {_punchOutLayer, _knobLayer}) {
    // Size and centre are set instead of a frame, because both layers may carry a transform when
    // layout runs.
    l->setBounds(b);
    l->setPosition({b.midX(), b.midY()});
  }
}

void TVJovariIconJoystickLayer::didChangeValueForKey(const std::string& key) {
  Layer::didChangeValueForKey(key);
  if (key == layers::kZNUINamedLayerFocusDirectionKey) _updateJovariAppImageLayerEffectValues();
}

void TVJovariIconJoystickLayer::_updateJovariAppImageLayerEffectValues() {
  const layers::LayerValue value = valueForKey(layers::kZNUINamedLayerFocusDirectionKey);
  // A missing value or one of another kind counts as (0, 0), which leaves the three transforms
  // below at their defaults.
  const auto* focus = std::get_if<layers::Point>(&value);
  const double x = focus ? focus->x : 0, y = focus ? focus->y : 0;

  Transform3D tilt;
  if (std::fabs(y) > 0)
    tilt = Transform3D::concat(Transform3D::makeRotation(-15 * y * kDeg, 1, 0, 0), Transform3D::makePerspective(-0.01));
  Transform3D turn;
  if (std::fabs(x) > 0) turn = Transform3D::makeRotation(5 * x * kDeg, 0, 0, 1);
  Transform3D lift;
  if (std::fabs(y) > 0) {
    // At y = 1 the knob is scaled by 1.06 and moved by 4; at y = -1 it is scaled by 0.94 and moved
    // by -4.
    const double s = 1 + 0.06 * y;
    lift = Transform3D::concat(Transform3D::makeScale(s, s, 1), Transform3D::makeTranslation(0, 4 * y, 0));
  }
  // Both parts share the turn, 5 degrees at x = 1; the tilt goes to the socket alone and the lift
  // to the knob alone.
  _punchOutLayer->setTransform(Transform3D::concat(tilt, turn));
  _knobLayer->setTransform(Transform3D::concat(turn, lift));
}

}  // namespace jovari
