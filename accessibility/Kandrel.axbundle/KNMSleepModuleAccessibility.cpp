// The sleep module: a titled button.
#include "KandrelCategories.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(KNMSleepModuleAccessibility, "KNMSleepModuleAccessibility", ax::AXSafeCategory)

namespace {
[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<KNMSleepModuleAccessibility>();
}

bool KNMSleepModuleAccessibility::_accessibilityPerformValidations(ax::AXValidator&) { return true; }

std::vector<rt::CategoryMethod> KNMSleepModuleAccessibility::safeCategoryMethods() {
  return titledButtonMethods("sleep.module.title");
}

}  // namespace kandrel
