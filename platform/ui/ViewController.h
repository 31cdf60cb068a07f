// View controllers: own a view, loaded on first use.
#pragma once

#include <memory>
#include <string>

#include "ui/Object.h"
#include "ui/View.h"

namespace velmo::ui {

class ViewController : public Object {
 public:
  static std::shared_ptr<ViewController> create();
  std::string className() const override { return "ViewController"; }

  // Loads the view (a plain view of the screen's size) when there is none.
  ViewPtr view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(ViewPtr v) { view_ = std::move(v); }
  const std::string& title() const { return title_; }

  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  ViewController() = default;
  virtual void loadView();

 private:
  ViewPtr view_;
  std::string title_;
};
using ViewControllerPtr = std::shared_ptr<ViewController>;

}  // namespace velmo::ui
