// The now-playing module: a button titled from the string table whose value
// is what plays, as its button controller shows it.
#include "KandrelCategories.h"
#include "accessibility/Accessibility.h"
#include "accessibility/SafeLookup.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(KNMNowPlayingModuleAccessibility, "KNMNowPlayingModuleAccessibility", ax::AXSafeCategory)

namespace {
[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<KNMNowPlayingModuleAccessibility>();
}

bool KNMNowPlayingModuleAccessibility::_accessibilityPerformValidations(ax::AXValidator& v) {
  v.validateClass("KNMNowPlayingModule", "buttonViewController", {rt::type::Object, nullptr});
  v.validateClass("KNMButtonViewController", "titleText", {rt::type::Object, nullptr});
  v.validateClass("KNMButtonViewController", "secondaryText", {rt::type::Object, nullptr});
  return true;
}

std::vector<rt::CategoryMethod> KNMNowPlayingModuleAccessibility::safeCategoryMethods() {
  auto methods = titledButtonMethods("now.playing.module.title");
  methods.push_back(
      ax::attributeOverride(ax::kAccessibilityValue, [](const rt::Id& self, const rt::Args&, const rt::Imp&) {
        rt::Id controller = ax::safeObjectForKey(self, "buttonViewController");
        auto joined = ax::AXStringForVariables(
            {ax::safeStringForKey(controller, "titleText"), ax::safeStringForKey(controller, "secondaryText")});
        return joined ? rt::Any(*joined) : rt::Any();
      }));
  return methods;
}

}  // namespace kandrel
