/*
 * Keeps a tree of views and mirrors it into a parallel tree of layers. Setters only record a value
 * and mark the view; setNeedsDisplay() queues work for the next LayerTransaction::flush(), where
 * the top view draws the whole tree through displayIfNeeded() and updateLayer(). Layout is a
 * separate pass, run by layoutIfNeeded() from a view down to its subviews. The initWithCoder
 * functions fill an already allocated view from an interface file, with each subclass running the
 * View part first.
 */
#include "ui/View.h"

#include <algorithm>

#include "foundation/Format.h"
#include "ui/AssetManager.h"
#include "ui/Bundle.h"
#include "ui/Exception.h"
#include "ui/InterfaceCoder.h"
#include "ui/Window.h"

namespace velmo::ui {

template <class T>
std::shared_ptr<T> makeView() {
  // Deriving locally works even when T's constructor is protected, which make_shared could not
  // call directly.
  struct Made : T {};
  return std::make_shared<Made>();
}

View::View(std::string layerName) : layer_(Layer::create(std::move(layerName))) {}
View::~View() = default;

ViewPtr View::create(Rect frame) {
  struct Made : View {
    Made() : View("View") {}
  };
  auto v = std::make_shared<Made>();
  v->setFrame(frame);
  return v;
}

void View::setFrame(Rect r) {
  // An unchanged frame costs nothing, so layoutSubviews() can set the same bounds again without
  // marking the subview for more layout and drawing.
  if (r == frame_) return;
  frame_ = r;
  setNeedsLayout();
  setNeedsDisplay();
}

void View::setBackgroundColor(Color c) {
  background_ = c;
  setNeedsDisplay();
}

void View::setHidden(bool h) {
  hidden_ = h;
  setNeedsDisplay();
}

void View::setSemanticContentAttribute(int64_t a) {
  semantic_ = a;
  setNeedsDisplay();
}

void View::addSubview(const ViewPtr& view) {
  if (!view) return;
  // The walk starts at this view and climbs, which catches both adding a view to itself and adding
  // an ancestor. A cycle would keep the other upward walks here, such as window(), from ending.
  // The check comes before any change to either tree.
  for (auto v = std::static_pointer_cast<View>(shared_from_this()); v; v = v->superview())
    if (v == view)
      Exception::raise(
          kInternalInconsistencyException,
          format("cannot add %@ as a subview of itself or of one of its descendants", view->description()));
  // Leaving the old parent first keeps a view in one list only; adding a view again to the same
  // parent moves it to the end.
  view->removeFromSuperview();
  subviews_.push_back(view);
  view->superview_ = std::static_pointer_cast<View>(shared_from_this());
  // The layer tree must change together with subviews_, or the published tree would no longer
  // match the views.
  layer_->addSublayer(view->layer_);
  setNeedsLayout();
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  auto parent = superview();
  if (!parent) return;
  auto& s = parent->subviews_;
  s.erase(std::remove_if(s.begin(), s.end(), [this](const ViewPtr& p) { return p.get() == this; }), s.end());
  superview_.reset();
  layer_->removeFromSuperlayer();
  parent->setNeedsDisplay();
}

std::shared_ptr<Window> View::window() const {
  auto top = std::const_pointer_cast<View>(std::static_pointer_cast<const View>(shared_from_this()));
  for (auto p = top->superview(); p; p = p->superview()) top = p;
  // Null when the topmost view is not a Window, as for a tree that has not been put in one.
  return std::dynamic_pointer_cast<Window>(top);
}

TraitCollectionPtr View::traitCollection() const {
  // Asking upwards lets a whole tree share the traits of its top; only a view without a superview
  // falls back to the main screen, which leaves the style unspecified.
  if (auto p = superview()) return p->traitCollection();
  auto t = std::make_shared<TraitCollection>();
  t->userInterfaceIdiom = Screen::mainScreen()->userInterfaceIdiom();
  t->displayScale = Screen::mainScreen()->scale();
  return t;
}

void View::setNeedsUpdateConstraints() { needsConstraints_ = true; }

void View::updateConstraintsIfNeeded() {
  needsConstraints_ = false;
  // The subtree is walked whatever the flag says, because setting it on a subview does not mark
  // the views above.
  for (auto& s : subviews_) s->updateConstraintsIfNeeded();
}

void View::setNeedsLayout() { needsLayout_ = true; }

void View::layoutIfNeeded() {
  updateConstraintsIfNeeded();
  if (needsLayout_) {
    // Cleared before the call, so a request for layout made during layoutSubviews() is kept for
    // the next pass.
    needsLayout_ = false;
    layoutSubviews();
  }
  // Runs after this view's own layout, so a subview whose frame was just changed is laid out in
  // the same pass.
  for (auto& s : subviews_) s->layoutIfNeeded();
}

void View::layoutSubviews() {
  for (auto& s : subviews_)
    if (s->fill_) s->setFrame(bounds());
}

void View::setNeedsDisplay() {
  // Several changes before a flush share one queued handler, since the flag stays set until the
  // view is drawn.
  if (needsDisplay_) return;
  needsDisplay_ = true;
  // A queued handler must not keep a removed view alive, so it holds the view weakly and does
  // nothing if it is gone.
  std::weak_ptr<Object> weak = weak_from_this();
  if (weak.expired()) return;  // still being built; drawn when first shown
  LayerTransaction::addPreCommitHandler([weak] {
    if (auto o = weak.lock()) {
      auto v = std::static_pointer_cast<View>(o);
      if (!v->needsDisplay_) return;  // drawn by an earlier handler of this flush
      // The top of the tree draws everything below it.
      auto top = v;
      for (auto p = v->superview(); p; p = p->superview()) top = p;
      top->displayIfNeeded();
    }
  });
}

void View::displayIfNeeded() {
  auto traits = traitCollection();
  updateLayer(*traits);
  needsDisplay_ = false;
  // Subviews are drawn regardless of their own flags, and each flag is cleared on the way, which
  // turns their still pending handlers into no-ops.
  for (auto& s : subviews_) s->displayIfNeeded();
}

void View::updateLayer(const TraitCollection& traits) {
  layer_->setFrame(frame_);
  // Layers take a plain color, so one that depends on light or dark style is settled here, at each
  // drawing.
  layer_->setBackgroundColor(background_.resolved(traits.userInterfaceStyle));
  layer_->setHidden(hidden_);
  layer_->setRightToLeft(semantic_ == kSemanticContentAttributeForceRightToLeft);
  std::string c = layerContents();
  // Opacity travels as a prefix of the contents: 0.5 on a label gives "alpha=0.5 text=...", while
  // full opacity adds nothing.
  if (alpha_ != 1) c = format("alpha=%g", alpha_) + (c.empty() ? "" : " " + c);
  layer_->setContents(c);
}

void View::setValueForKey(const nlohmann::json& value, const std::string& key) {
  if (key == "tag" && value.is_number_integer()) return setTag(value.get<int64_t>());
  if (key == "alpha" && value.is_number()) {
    // Out-of-range numbers are clamped, not refused: 1.7 becomes 1 and -2 becomes 0.
    alpha_ = std::clamp(value.get<double>(), 0.0, 1.0);
    return setNeedsDisplay();
  }
  // Reached for these two keys only if the type test above failed; other keys go on to the base
  // class, which raises.
  if (key == "tag" || key == "alpha")
    Exception::raise(kInvalidArgumentException, format("value for the key %s has the wrong type", key));
  Object::setValueForKey(value, key);
}

ObjectPtr View::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  auto v = std::dynamic_pointer_cast<View>(self);
  // The code below uses v unconditionally and so relies on fail() not returning.
  if (!v) coder.fail("\"initWithCoder:\" of View sent to a " + self->className());
  if (auto r = coder.decodeRectForKey("frame")) v->setFrame(*r);
  if (auto c = coder.decodeColorForKey("backgroundColor")) v->setBackgroundColor(*c);
  v->setHidden(coder.decodeBoolForKey("hidden"));
  v->setTag(coder.decodeInt64ForKey("tag"));
  v->setFillsSuperview(coder.decodeBoolForKey("fill"));
  v->setSemanticContentAttribute(coder.decodeInt64ForKey("semanticContentAttribute"));
  // Subviews are added in array order, which also becomes the order of their layers.
  for (auto& o : coder.decodeArrayOfObjectsForKey("subviews")) {
    auto sub = std::dynamic_pointer_cast<View>(o);
    if (!sub) coder.fail("a subview is a " + o->className() + ", not a view");
    v->addSubview(sub);
  }
  return v;
}

std::shared_ptr<Label> Label::create(Rect frame) {
  auto l = makeView<Label>();
  l->setFrame(frame);
  return l;
}

void Label::setText(std::string t) {
  text_ = std::move(t);
  setNeedsDisplay();
}

std::string Label::layerContents() const {
  // The text color is resolved here because it goes into the contents string, out of reach of
  // updateLayer().
  auto traits = traitCollection();
  return "text=\"" + text_ + "\" color=" + textColor_.resolved(traits->userInterfaceStyle).description();
}

ObjectPtr Label::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  auto l = std::dynamic_pointer_cast<Label>(View::initWithCoder(self, coder));
  if (!l) coder.fail("\"initWithCoder:\" of Label sent to a " + self->className());
  // Set directly, without setText(): the View part has already marked the label for display.
  if (auto t = coder.decodeStringForKey("text")) l->text_ = *t;
  if (auto c = coder.decodeColorForKey("textColor")) l->textColor_ = *c;
  return l;
}

std::shared_ptr<ImageView> ImageView::create(Rect frame) {
  auto v = makeView<ImageView>();
  v->setFrame(frame);
  return v;
}

std::string ImageView::layerContents() const { return "image=\"" + imageName_ + "\" " + imageInfo_; }

ObjectPtr ImageView::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  auto v = std::dynamic_pointer_cast<ImageView>(View::initWithCoder(self, coder));
  if (!v) coder.fail("\"initWithCoder:\" of ImageView sent to a " + self->className());
  if (auto n = coder.decodeStringForKey("image")) {
    v->imageName_ = *n;
    auto image = AssetManager::shared().imageNamed(*n, coder.bundle());
    // The image is looked up once, at decoding, and only its size is kept, as in "640x480". An
    // image that is not found shows as "missing" and does not fail the decoding.
    v->imageInfo_ = image ? format("%dx%d", image->width, image->height) : "missing";
  }
  return v;
}

std::shared_ptr<WebView> WebView::create(Rect frame) {
  auto v = makeView<WebView>();
  v->setFrame(frame);
  return v;
}

ObjectPtr WebView::initWithCoder(const ObjectPtr& self, InterfaceCoder& coder) {
  auto v = std::dynamic_pointer_cast<WebView>(View::initWithCoder(self, coder));
  if (!v) coder.fail("\"initWithCoder:\" of WebView sent to a " + self->className());
  // Without a "url" key the view keeps the address it already had.
  if (auto u = coder.decodeStringForKey("url")) v->url_ = *u;
  return v;
}

}  // namespace velmo::ui
