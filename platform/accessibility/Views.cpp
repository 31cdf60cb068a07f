#include "accessibility/Views.h"

namespace velmo::ax {

VELMO_RT_DEFINE_CLASS(IndexPath, "IndexPath", rt::Object)
VELMO_RT_DEFINE_CLASS(View, "View", rt::Object)
VELMO_RT_DEFINE_CLASS(CollectionViewCell, "CollectionViewCell", View)
VELMO_RT_DEFINE_CLASS(CollectionView, "CollectionView", View)

namespace {

template <class T>
std::shared_ptr<T> as(const rt::Id& self) {
  return std::dynamic_pointer_cast<T>(self);
}

rt::Any optionalString(const std::optional<std::string>& s) { return s ? rt::Any(*s) : rt::Any(); }

[[maybe_unused]] const bool kMethods = [] {
  const rt::Class* view = View::classObject();
  rt::addMethod(
      view, kAccessibilityLabel, attributeSignature(kAccessibilityLabel),
      [](const rt::Id& self, const rt::Args&) { return optionalString(as<View>(self)->ownAccessibilityLabel()); });
  rt::addMethod(
      view, kAccessibilityValue, attributeSignature(kAccessibilityValue),
      [](const rt::Id& self, const rt::Args&) { return optionalString(as<View>(self)->ownAccessibilityValue()); });
  rt::addMethod(view, kAccessibilityTraits, attributeSignature(kAccessibilityTraits),
                [](const rt::Id& self, const rt::Args&) {
                  return rt::Any(static_cast<int64_t>(as<View>(self)->ownAccessibilityTraits()));
                });
  rt::addMethod(
      view, kIsAccessibilityElement, attributeSignature(kIsAccessibilityElement),
      [](const rt::Id& self, const rt::Args&) { return rt::Any(as<View>(self)->ownIsAccessibilityElement()); });
  rt::addMethod(view, "superview", {rt::type::Object, {}},
                [](const rt::Id& self, const rt::Args&) { return rt::Any(as<View>(self)->superview()); });
  rt::addMethod(CollectionView::classObject(), "delegate", {rt::type::Object, {}},
                [](const rt::Id& self, const rt::Args&) { return rt::Any(as<CollectionView>(self)->delegate()); });
  rt::addMethod(CollectionView::classObject(), "indexPathForCell:", {rt::type::Object, {rt::type::Object}},
                [](const rt::Id& self, const rt::Args& a) {
                  return rt::Any(as<CollectionView>(self)->indexPathForCell(a.at(0).objectAs<CollectionViewCell>()));
                });
  rt::addMethod(IndexPath::classObject(), "item", {rt::type::Integer, {}},
                [](const rt::Id& self, const rt::Args&) { return rt::Any(as<IndexPath>(self)->item()); });
  rt::addMethod(IndexPath::classObject(), "section", {rt::type::Integer, {}},
                [](const rt::Id& self, const rt::Args&) { return rt::Any(as<IndexPath>(self)->section()); });
  return true;
}();

}  // namespace

void View::addSubview(const std::shared_ptr<View>& view) {
  // Only a view owned by a shared pointer can be a superview (subviews hold it weakly).
  auto self = std::static_pointer_cast<View>(weak_from_this().lock());
  if (!view || view.get() == this || !self) return;
  if (auto old = view->superview_.lock()) std::erase(old->subviews_, view);
  view->superview_ = self;
  subviews_.push_back(view);
}

void CollectionView::addCell(const std::shared_ptr<CollectionViewCell>& cell, int64_t section, int64_t item) {
  addSubview(cell);
  cells_.push_back({cell, std::make_shared<IndexPath>(section, item)});
}

std::shared_ptr<IndexPath> CollectionView::indexPathForCell(const std::shared_ptr<CollectionViewCell>& cell) const {
  if (!cell) return nullptr;
  for (const auto& e : cells_)
    if (e.cell.lock() == cell) return e.path;
  return nullptr;
}

}  // namespace velmo::ax
