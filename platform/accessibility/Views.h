// The few view classes that accessibility reads: a view tree, collection
// views with their cells and index paths. Runtime classes, so that service
// subclasses and safe categories meet them by name.
//
// Like layers, a view tree belongs to one thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/Accessibility.h"
#include "foundation/Runtime.h"

namespace velmo::ax {

// The item of an index path that names nothing.
inline constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

class IndexPath : public rt::Object {
  VELMO_RT_CLASS
  IndexPath() = default;
  IndexPath(int64_t section, int64_t item) : section_(section), item_(item) {}
  int64_t section() const { return section_; }
  int64_t item() const { return item_; }

 private:
  int64_t section_ = 0;
  int64_t item_ = kNotFound;
};

// Answers the accessibility attributes it was given (nil, 0, NO by default).
class View : public rt::Object {
  VELMO_RT_CLASS
  View() = default;
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);

  std::optional<std::string> ownAccessibilityLabel() const { return label_; }
  void setAccessibilityLabel(std::optional<std::string> l) { label_ = std::move(l); }
  std::optional<std::string> ownAccessibilityValue() const { return value_; }
  void setAccessibilityValue(std::optional<std::string> v) { value_ = std::move(v); }
  AXTraits ownAccessibilityTraits() const { return traits_; }
  void setAccessibilityTraits(AXTraits t) { traits_ = t; }
  bool ownIsAccessibilityElement() const { return element_; }
  void setIsAccessibilityElement(bool e) { element_ = e; }

 private:
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::optional<std::string> label_, value_;
  AXTraits traits_ = kAXTraitNone;
  bool element_ = false;
};

class CollectionViewCell : public View {
  VELMO_RT_CLASS
  CollectionViewCell() = default;
};

class CollectionView : public View {
  VELMO_RT_CLASS
  CollectionView() = default;
  rt::Id delegate() const { return delegate_.lock(); }
  void setDelegate(const rt::Id& d) { delegate_ = d; }
  // Adds the cell as a subview at the index path.
  void addCell(const std::shared_ptr<CollectionViewCell>& cell, int64_t section, int64_t item);
  // Nothing for a cell the view does not show.
  std::shared_ptr<IndexPath> indexPathForCell(const std::shared_ptr<CollectionViewCell>& cell) const;

 private:
  std::weak_ptr<rt::Object> delegate_;
  struct Entry {
    std::weak_ptr<CollectionViewCell> cell;
    std::shared_ptr<IndexPath> path;
  };
  std::vector<Entry> cells_;
};

}  // namespace velmo::ax
