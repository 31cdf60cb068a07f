/*
 * Keeps the layer tree, runs its layout and prints it as text. A parent owns its sublayers through
 * shared pointers while each child points back with a plain pointer, so adding, removing and
 * destroying must keep both sides in step. Subclasses hook in through layoutSublayers,
 * didChangeValueForKey and describeProperties.
 */
#include "layers/Layer.h"

#include <algorithm>
#include <cstdio>

namespace velmo::layers {

VELMO_RT_DEFINE_CLASS(Layer, "Layer", rt::Object)
VELMO_RT_DEFINE_CLASS(GradientLayer, "GradientLayer", Layer)

Layer::Layer() = default;
// A sublayer may outlive its parent when someone else holds it, so its back pointer is cleared
// rather than left dangling.
Layer::~Layer() {
  for (auto& s : sublayers_) s->superlayer_ = nullptr;
}

void Layer::setBounds(Rect r) {
  if (r == bounds_) return;
  bounds_ = r;
  needsLayout_ = true;
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // Detaching first keeps a layer in one parent's list at a time. Adding it again to the same
  // parent moves it to the end.
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(layer);
}

void Layer::removeFromSuperlayer() {
  if (!superlayer_) return;
  auto& s = superlayer_->sublayers_;
  auto keep = weak_from_this().lock();  // the erase may drop the last owner
  s.erase(std::remove_if(s.begin(), s.end(), [this](const auto& l) { return l.get() == this; }), s.end());
  superlayer_ = nullptr;
}

void Layer::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared before the call, so a mark set during layoutSublayers survives for the next pass.
    needsLayout_ = false;
    layoutSublayers();
  }
  // Children are visited even if this layer was unmarked, because a bounds change marks only the
  // layer itself. The copy keeps the loop valid if a child's layout changes sublayers_.
  for (const auto& s : std::vector<std::shared_ptr<Layer>>(sublayers_)) s->layoutIfNeeded();
}

void Layer::layoutSublayers() {}

void Layer::setValue(LayerValue value, const std::string& key) {
  // An empty value means removal, so it is never stored. The hook below runs even when the key was
  // absent or the value is unchanged.
  if (std::holds_alternative<std::monostate>(value))
    values_.erase(key);
  else
    values_[key] = std::move(value);
  didChangeValueForKey(key);
}

LayerValue Layer::valueForKey(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? LayerValue{} : it->second;
}

void Layer::didChangeValueForKey(const std::string&) {}

namespace {
std::string num(double v) {
  char b[32];
  // Negative zero also equals 0, so it prints as "0" and not "-0".
  std::snprintf(b, sizeof b, "%.6g", v == 0 ? 0.0 : v);
  return b;
}
}  // namespace

void Layer::describeProperties(std::vector<std::string>& lines) const {
  lines.push_back("bounds " + layers::describe(bounds_) + " position " + layers::describe(position_) +
                  (anchorPoint_ == Point{0.5, 0.5} ? "" : " anchor " + layers::describe(anchorPoint_)));
  if (zPosition_ != 0) lines.push_back("zPosition " + num(zPosition_));
  lines.push_back("opacity " + num(opacity_));
  if (contents_)
    lines.push_back("contents " + contents_->name() + " " + std::to_string(contents_->pixelWidth()) + "x" +
                    std::to_string(contents_->pixelHeight()) + " gravity " + contentsGravity_ + " scale " +
                    num(contentsScale_));
  if (shouldRasterize_ || rasterizationScale_ != 1)
    lines.push_back(std::string("rasterize ") + (shouldRasterize_ ? "on" : "off") + " scale " +
                    num(rasterizationScale_));
  if (!compositingFilter_.empty()) lines.push_back("filter " + compositingFilter_);
  lines.push_back("transform " + transform_.description());
}

void GradientLayer::describeProperties(std::vector<std::string>& lines) const {
  Layer::describeProperties(lines);
  std::string c = "colors";
  for (const auto& color : colors_) c += " " + color.description();
  lines.push_back(c);
  lines.push_back("startPoint " + layers::describe(startPoint_) + " endPoint " + layers::describe(endPoint_));
}

void Layer::describe(std::string& out, int depth) const {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + className() + "\n";
  std::vector<std::string> lines;
  // The call is virtual, so a subclass's lines land in this layer's block, ahead of its sublayers.
  describeProperties(lines);
  for (const auto& l : lines) out += indent + "  " + l + "\n";
  for (const auto& s : sublayers_) s->describe(out, depth + 1);
}

std::string Layer::treeDescription() const {
  std::string out;
  describe(out, 0);
  return out;
}

GradientLayer::GradientLayer() = default;

}  // namespace velmo::layers
