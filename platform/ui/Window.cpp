/*
 * Keeps a window's remote layer context in step with its visibility and its hooks. Showing,
 * hiding, changing the root controller and asking for the context ID each end up in
 * updateContext(), which creates or drops the context. Trait and orientation changes only mark the
 * window for display, and updateLayer() later writes the current state into the layer.
 */
#include "ui/Window.h"

#include "foundation/Format.h"
#include "ui/InterfaceCoder.h"

namespace velmo::ui {

WindowPtr Window::create(Rect frame) { return make<Window>(frame); }

Window::~Window() {
  if (context_) context_->invalidate();
}

void Window::updateContext() {
  // With remote contexts in use, a hidden window has one only if _alwaysGetsContexts() says so.
  bool wants = _shouldUseRemoteContext() && (!isHidden() || _alwaysGetsContexts());
  if (wants && !context_) {
    context_ = RemoteLayerContext::create(_isSecure());
    context_->setLayer(layer());
  } else if (!wants && context_) {
    context_->invalidate();
    context_.reset();
  }
}

void Window::setHidden(bool hidden) {
  // The base class goes first, because updateContext() reads isHidden().
  View::setHidden(hidden);
  updateContext();
}

uint32_t Window::_contextId() {
  updateContext();
  return context_ ? context_->contextId() : 0;
}

void Window::setRootViewController(ViewControllerPtr vc) {
  // A controller whose view was never loaded is skipped, since view() would load one just to
  // remove it.
  if (root_ && root_->isViewLoaded() && root_ != vc) root_->view()->removeFromSuperview();
  root_ = std::move(vc);
  if (root_) addSubview(root_->view());
  updateContext();
  setNeedsLayout();
}

void Window::_setLocalOverrideTraitCollection(TraitCollectionPtr traits) {
  override_ = std::move(traits);
  setNeedsDisplay();
}

TraitCollectionPtr Window::traitCollection() const {
  auto base = std::make_shared<TraitCollection>();
  base->userInterfaceIdiom = screen()->userInterfaceIdiom();
  base->displayScale = screen()->scale();
  return TraitCollection::traitCollectionWithTraitsFromCollections({base, override_});
}

void Window::setInterfaceOrientation(InterfaceOrientation o) {
  orientation_ = o;
  setNeedsDisplay();
}

void Window::_setRotatableViewOrientation(InterfaceOrientation o, bool updateStatusBar, double, bool) {
  rotatable_ = o;
  if (updateStatusBar) StatusBar::setOrientation(o);
  setNeedsLayout();
  setNeedsDisplay();
}

void Window::updateLayer(const TraitCollection& traits) {
  View::updateLayer(traits);
  layer()->setContents(
      format("orientation=%s %@ statusBar=%g", orientationName(rotatable_), traits.description(), StatusBar::height()));
}

ObjectPtr Window::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  return View::initWithCoder(self, coder);
}

}  // namespace velmo::ui
