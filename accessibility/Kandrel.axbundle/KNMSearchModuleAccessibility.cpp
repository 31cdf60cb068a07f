// The search module: a titled button.
#include "KandrelCategories.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(KNMSearchModuleAccessibility, "KNMSearchModuleAccessibility", ax::AXSafeCategory)

namespace {
[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<KNMSearchModuleAccessibility>();
}

bool KNMSearchModuleAccessibility::_accessibilityPerformValidations(ax::AXValidator&) { return true; }

std::vector<rt::CategoryMethod> KNMSearchModuleAccessibility::safeCategoryMethods() {
  return titledButtonMethods("search.module.title");
}

}  // namespace kandrel
