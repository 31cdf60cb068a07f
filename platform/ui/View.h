// Views: a tree of rectangles, each drawing into its layer.
//
// Layout and drawing are deferred: setNeedsLayout / layoutIfNeeded lay out
// a tree, and setNeedsDisplay asks for the tree's layers to be brought up
// to date before the next layer transaction commits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Layer.h"
#include "ui/Object.h"
#include "ui/Screen.h"

namespace velmo::ui {

class Window;

// Semantic content attributes.
inline constexpr int64_t kSemanticContentAttributeUnspecified = 0;
inline constexpr int64_t kSemanticContentAttributeForceLeftToRight = 3;
inline constexpr int64_t kSemanticContentAttributeForceRightToLeft = 4;

class View : public Object {
 public:
  static std::shared_ptr<View> create(Rect frame = {});
  std::string className() const override { return "View"; }
  ~View() override;

  Rect frame() const { return frame_; }
  void setFrame(Rect r);
  Rect bounds() const { return Rect(Point{}, frame_.size); }
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color c);
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  int64_t tag() const { return tag_; }
  void setTag(int64_t t) { tag_ = t; }
  int64_t semanticContentAttribute() const { return semantic_; }
  void setSemanticContentAttribute(int64_t a);
  // Subviews marked to fill their superview's bounds at every layout.
  bool fillsSuperview() const { return fill_; }
  void setFillsSuperview(bool f) { fill_ = f; }

  // Raises kInternalInconsistencyException when the view is this view or
  // one of its ancestors.
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // The window at the top of this view's tree, or nothing.
  std::shared_ptr<Window> window() const;
  virtual TraitCollectionPtr traitCollection() const;

  void setNeedsUpdateConstraints();
  void updateConstraintsIfNeeded();
  void setNeedsLayout();
  void layoutIfNeeded();
  virtual void layoutSubviews();
  void setNeedsDisplay();
  // Brings this tree's layers up to date.
  void displayIfNeeded();

  const LayerPtr& layer() const { return layer_; }
  void setValueForKey(const nlohmann::json& value, const std::string& key) override;

  // The class's "initWithCoder:".
  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  explicit View(std::string layerName);
  // What the layer shows beside its colour ("text=...", "image=...").
  virtual std::string layerContents() const { return ""; }
  virtual void updateLayer(const TraitCollection& traits);

 private:
  Rect frame_;
  Color background_;
  bool hidden_ = false;
  int64_t tag_ = 0;
  int64_t semantic_ = kSemanticContentAttributeUnspecified;
  bool fill_ = false;
  double alpha_ = 1;
  bool needsLayout_ = true, needsConstraints_ = true, needsDisplay_ = false;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  LayerPtr layer_;

  template <class T>
  friend std::shared_ptr<T> makeView();
};
using ViewPtr = std::shared_ptr<View>;

class Label : public View {
 public:
  static std::shared_ptr<Label> create(Rect frame = {});
  std::string className() const override { return "Label"; }
  const std::string& text() const { return text_; }
  void setText(std::string t);
  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  Label() : View("Label") {}
  std::string layerContents() const override;

 private:
  std::string text_;
  Color textColor_ = Color::label();
};

class ImageView : public View {
 public:
  static std::shared_ptr<ImageView> create(Rect frame = {});
  std::string className() const override { return "ImageView"; }
  const std::string& imageName() const { return imageName_; }
  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  ImageView() : View("ImageView") {}
  std::string layerContents() const override;

 private:
  std::string imageName_;
  std::string imageInfo_;  // "WxH" or "missing"
};

// A view that shows web content.
class WebView : public View {
 public:
  static std::shared_ptr<WebView> create(Rect frame = {});
  std::string className() const override { return "WebView"; }
  const std::string& url() const { return url_; }
  static ObjectPtr initWithCoder(const ObjectPtr& self, InterfaceCoder& coder);

 protected:
  WebView() : View("WebView") {}
  std::string layerContents() const override { return "web=\"" + url_ + "\""; }

 private:
  std::string url_;
};

}  // namespace velmo::ui
