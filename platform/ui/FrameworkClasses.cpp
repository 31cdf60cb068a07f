// The framework's classes that interface files may name.
#include <mutex>

#include "ui/Object.h"
#include "ui/View.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace velmo::ui {

// Gives ClassTable a name, a factory and an initWithCoder for each class, once per process even
// when several threads call. InterfaceCoder looks classes up by the "class" string of a node, so
// these names are part of the file format and renaming one breaks the files that use it.
void registerFrameworkClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    ClassTable::defineClass(
        "View", "", [] { return View::create(); }, View::initWithCoder);
    ClassTable::defineClass(
        "Label", "View", [] { return Label::create(); }, Label::initWithCoder);
    ClassTable::defineClass(
        "ImageView", "View", [] { return ImageView::create(); }, ImageView::initWithCoder);
    ClassTable::defineClass(
        "WebView", "View", [] { return WebView::create(); }, WebView::initWithCoder);
    ClassTable::defineClass(
        "Window", "View", [] { return Window::create(); }, Window::initWithCoder);
    ClassTable::defineClass(
        "ViewController", "", [] { return ViewController::create(); }, ViewController::initWithCoder);
  });
}

}  // namespace velmo::ui
