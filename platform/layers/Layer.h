// Layers: a tree of rectangles with contents, a 3-D transform about the
// anchor point, opacity and a compositing filter. Layers are runtime
// classes, so a bundle's layer subclass is known by name and finds its
// bundle through its class.
//
// Not thread safe: a layer tree belongs to the thread that drives it (the
// icon host's).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Runtime.h"
#include "layers/Color.h"
#include "layers/Geometry.h"
#include "layers/Image.h"
#include "layers/Transform3D.h"

namespace velmo::layers {

// Content gravity names.
inline constexpr const char* kContentsGravityResize = "resize";
inline constexpr const char* kContentsGravityResizeAspect = "resizeAspect";
inline constexpr const char* kContentsGravityCenter = "center";

// Compositing filter names (Porter-Duff operators; see Filter.h). No filter
// composites source-over.
inline constexpr const char* kFilterSourceOver = "sourceOver";
inline constexpr const char* kFilterDestinationOut = "destinationOut";
inline constexpr const char* kFilterSourceAtop = "sourceAtop";

// A value stored on a layer under a key.
using LayerValue = std::variant<std::monostate, double, Point, std::string>;

class Layer : public rt::Object {
  VELMO_RT_CLASS
  Layer();
  ~Layer() override;

  Rect bounds() const { return bounds_; }
  void setBounds(Rect r);
  Point position() const { return position_; }
  void setPosition(Point p) { position_ = p; }
  Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(Point p) { anchorPoint_ = p; }
  double zPosition() const { return zPosition_; }
  void setZPosition(double z) { zPosition_ = z; }
  const Transform3D& transform() const { return transform_; }
  void setTransform(const Transform3D& t) { transform_ = t; }
  // Single precision, as the compositor keeps it. Default 1.
  float opacity() const { return opacity_; }
  void setOpacity(float o) { opacity_ = o; }

  const std::shared_ptr<const Image>& contents() const { return contents_; }
  void setContents(std::shared_ptr<const Image> image) { contents_ = std::move(image); }
  const std::string& contentsGravity() const { return contentsGravity_; }
  void setContentsGravity(std::string g) { contentsGravity_ = std::move(g); }
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double s) { contentsScale_ = s; }
  double rasterizationScale() const { return rasterizationScale_; }
  void setRasterizationScale(double s) { rasterizationScale_ = s; }
  bool shouldRasterize() const { return shouldRasterize_; }
  void setShouldRasterize(bool r) { shouldRasterize_ = r; }
  // Empty: none.
  const std::string& compositingFilter() const { return compositingFilter_; }
  void setCompositingFilter(std::string f) { compositingFilter_ = std::move(f); }

  // Sublayers in the order added (drawn in that order, then by z-position).
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  Layer* superlayer() const { return superlayer_; }
  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();

  // Layout: a change of bounds marks the layer; layoutIfNeeded runs
  // layoutSublayers on every marked layer of the tree, top down.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  // Subclasses call the base first. The base has no layout of its own.
  virtual void layoutSublayers();

  // Key-value storage. setValue stores, then calls didChangeValueForKey.
  void setValue(LayerValue value, const std::string& key);
  LayerValue valueForKey(const std::string& key) const;
  // Subclasses call the base first.
  virtual void didChangeValueForKey(const std::string& key);

  // Indented text of the tree: one block per layer with its geometry,
  // contents, filter, opacity and transform.
  std::string treeDescription() const;
  // The lines of this layer's own block (no sublayers).
  virtual void describeProperties(std::vector<std::string>& lines) const;

 private:
  void describe(std::string& out, int depth) const;
  Rect bounds_;
  Point position_;
  Point anchorPoint_{0.5, 0.5};
  double zPosition_ = 0;
  Transform3D transform_;
  float opacity_ = 1;
  std::shared_ptr<const Image> contents_;
  std::string contentsGravity_ = kContentsGravityResize;
  double contentsScale_ = 1;
  double rasterizationScale_ = 1;
  bool shouldRasterize_ = false;
  std::string compositingFilter_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  Layer* superlayer_ = nullptr;
  bool needsLayout_ = false;
  std::map<std::string, LayerValue, std::less<>> values_;
};

// Two or more colours along the line from startPoint to endPoint, in the
// layer's unit coordinates.
class GradientLayer : public Layer {
  VELMO_RT_CLASS
  GradientLayer();

  const std::vector<Color>& colors() const { return colors_; }
  void setColors(std::vector<Color> c) { colors_ = std::move(c); }
  // Defaults (0.5, 0) and (0.5, 1): top to bottom.
  Point startPoint() const { return startPoint_; }
  void setStartPoint(Point p) { startPoint_ = p; }
  Point endPoint() const { return endPoint_; }
  void setEndPoint(Point p) { endPoint_ = p; }

  void describeProperties(std::vector<std::string>& lines) const override;

 private:
  std::vector<Color> colors_;
  Point startPoint_{0.5, 0};
  Point endPoint_{0.5, 1};
};

}  // namespace velmo::layers
