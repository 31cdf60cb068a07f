// A cell of the button grid speaks for the module it hosts, and for itself
// where the module has nothing to say.
#include <mutex>

#include "KandrelCategories.h"
#include "accessibility/Accessibility.h"
#include "accessibility/SafeLookup.h"
#include "accessibility/Views.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(KNMViewControllerCellAccessibility, "_KNMViewControllerCellAccessibility", ax::AXSafeCategory)

namespace {

[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<KNMViewControllerCellAccessibility>();

const char* const kGridControllerClass = "KNMButtonGridCollectionViewController";

const rt::Class* gridControllerClass() {
  // Resolved once per process; a local static is initialised by one thread only.
  static const rt::Class* cls = ax::safeClassForName(kGridControllerClass);
  return cls;
}

}  // namespace

rt::Id _axPellmarkModule(const rt::Id& self) {
  const rt::Class* gridClass = gridControllerClass();
  auto cell = std::dynamic_pointer_cast<ax::CollectionViewCell>(self);
  if (!cell) return nullptr;
  std::shared_ptr<ax::CollectionView> collectionView;
  for (auto v = cell->superview(); v && !collectionView; v = v->superview())
    collectionView = std::dynamic_pointer_cast<ax::CollectionView>(v);
  if (!collectionView) return nullptr;
  rt::Id delegate = collectionView->delegate();
  if (!gridClass || !delegate || !delegate->isKindOfClass(gridClass)) return nullptr;
  auto indexPath = collectionView->indexPathForCell(cell);
  if (!indexPath || indexPath->item() == ax::kNotFound) return nullptr;
  rt::Id module;
  ax::AXPerformSafeBlock([&] {
    auto r = rt::send(delegate, "_moduleAtIndexPath:", {indexPath});
    if (r) module = r->object();
  });
  return module;
}

bool KNMViewControllerCellAccessibility::_accessibilityPerformValidations(ax::AXValidator& v) {
  v.validateClass(kGridControllerClass);
  v.validateClass(kGridControllerClass, "_moduleAtIndexPath:", {rt::type::Object, rt::type::Object, nullptr});
  return true;
}

std::vector<rt::CategoryMethod> KNMViewControllerCellAccessibility::safeCategoryMethods() {
  auto text = [](const std::optional<std::string>& s) { return s ? rt::Any(*s) : rt::Any(); };
  return {
      ax::attributeOverride(ax::kAccessibilityLabel,
                            [text](const rt::Id& self, const rt::Args& args, const rt::Imp& original) {
                              auto label = ax::accessibilityLabel(_axPellmarkModule(self));
                              return label && !label->empty() ? text(label) : original(self, args);
                            }),
      ax::attributeOverride(ax::kAccessibilityValue,
                            [text](const rt::Id& self, const rt::Args& args, const rt::Imp& original) {
                              auto value = ax::accessibilityValue(_axPellmarkModule(self));
                              return value && !value->empty() ? text(value) : original(self, args);
                            }),
      ax::attributeOverride(ax::kAccessibilityTraits,
                            [](const rt::Id& self, const rt::Args& args, const rt::Imp& original) {
                              ax::AXTraits traits = ax::accessibilityTraits(_axPellmarkModule(self));
                              return traits != 0 ? rt::Any(static_cast<int64_t>(traits)) : original(self, args);
                            }),
      ax::attributeOverride(ax::kIsAccessibilityElement,
                            [](const rt::Id&, const rt::Args&, const rt::Imp&) { return rt::Any(true); }),
      {"_axPellmarkModule",
       {rt::type::Object, {}},
       [](const rt::Id& self, const rt::Args&, const rt::Imp&) { return rt::Any(_axPellmarkModule(self)); }},
  };
}

}  // namespace kandrel
