/*
 * Makes a view controller's view on first request and restores a controller's title and view from
 * a coder; a view decoded or set beforehand keeps loadView() from running.
 */
#include "ui/ViewController.h"

#include "ui/InterfaceCoder.h"

namespace velmo::ui {

ViewControllerPtr ViewController::create() {
  struct Made : ViewController {};
  return std::make_shared<Made>();
}

ViewPtr ViewController::view() {
  if (!view_) loadView();
  return view_;
}

void ViewController::loadView() { view_ = View::create(Screen::mainScreen()->bounds()); }

ObjectPtr ViewController::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  auto vc = std::dynamic_pointer_cast<ViewController>(self);
  if (!vc) coder.fail("\"initWithCoder:\" of ViewController sent to a " + self->className());
  if (auto t = coder.decodeStringForKey("title")) vc->title_ = *t;
  // The view is optional: without one view_ stays as it was, normally null, for view() to load
  // later.
  if (auto o = coder.decodeObjectForKey("view")) {
    auto v = std::dynamic_pointer_cast<View>(o);
    if (!v) coder.fail("the view of a view controller is a " + o->className());
    vc->view_ = v;
  }
  return vc;
}

}  // namespace velmo::ui
