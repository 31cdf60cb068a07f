// Windows: the top of a view tree, shown on a screen. A window whose hooks
// say so draws into a remote layer context, whose ID other processes use
// to show it.
#pragma once

#include <memory>
#include <string>

#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace velmo::ui {

class Window : public View {
 public:
  static std::shared_ptr<Window> create(Rect frame = {});
  // A window of a subclass T (default-constructible from a derived class).
  template <class T>
  static std::shared_ptr<T> make(Rect frame = {}) {
    struct Made : T {};
    auto w = std::make_shared<Made>();
    w->setFrame(frame);
    w->setHidden(true);
    return w;
  }
  ~Window() override;
  std::string className() const override { return "Window"; }

  ViewControllerPtr rootViewController() const { return root_; }
  // Puts the controller's view into the window (nil removes it).
  void setRootViewController(ViewControllerPtr vc);
  ScreenPtr screen() const { return Screen::mainScreen(); }
  void setHidden(bool hidden) override;

  // The remote layer context's ID, or 0 when the window has none.
  uint32_t _contextId();
  RemoteLayerContextPtr layerContext() const { return context_; }

  void _setLocalOverrideTraitCollection(TraitCollectionPtr traits);
  TraitCollectionPtr traitCollection() const override;
  InterfaceOrientation interfaceOrientation() const { return orientation_; }
  void setInterfaceOrientation(InterfaceOrientation o);
  void _setRotatableViewOrientation(InterfaceOrientation o, bool updateStatusBar, double duration, bool force);

  // Hooks a subclass answers.
  virtual bool _shouldUseRemoteContext() const { return false; }
  virtual bool _isWindowServerHostingManaged() const { return false; }
  virtual bool _alwaysGetsContexts() const { return false; }
  virtual bool _shouldResizeWithScene() const { return true; }
  virtual int64_t _orientationForViewTransform() const { return static_cast<int64_t>(orientation_); }
  virtual int64_t _orientationForRootTransform() const { return static_cast<int64_t>(orientation_); }
  // Stands for the class method: whether windows of the class are secure.
  virtual bool _isSecure() const { return false; }

  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  Window() : View("Window") {}
  void updateLayer(const TraitCollection& traits) override;

 private:
  void updateContext();
  ViewControllerPtr root_;
  RemoteLayerContextPtr context_;
  TraitCollectionPtr override_;
  InterfaceOrientation orientation_ = InterfaceOrientation::Portrait;
  InterfaceOrientation rotatable_ = InterfaceOrientation::Portrait;
};
using WindowPtr = std::shared_ptr<Window>;

}  // namespace velmo::ui
