// The media-streaming routing module: a titled button.
#include "KandrelCategories.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(JQPStrevoRoutingModuleAccessibility, "JQPStrevoRoutingModuleAccessibility", ax::AXSafeCategory)

namespace {
[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<JQPStrevoRoutingModuleAccessibility>();
}

bool JQPStrevoRoutingModuleAccessibility::_accessibilityPerformValidations(ax::AXValidator&) { return true; }

std::vector<rt::CategoryMethod> JQPStrevoRoutingModuleAccessibility::safeCategoryMethods() {
  return titledButtonMethods("strevo.routing.module.title");
}

}  // namespace kandrel
