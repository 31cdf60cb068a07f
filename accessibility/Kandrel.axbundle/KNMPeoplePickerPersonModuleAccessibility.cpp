// A person of the people picker: labelled with the person's name, selected
// when the module is.
#include "KandrelCategories.h"
#include "accessibility/Accessibility.h"
#include "accessibility/SafeLookup.h"

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(KNMPeoplePickerPersonModuleAccessibility, "KNMPeoplePickerPersonModuleAccessibility",
                      ax::AXSafeCategory)

namespace {
[[maybe_unused]] const bool kRegistered = ax::registerSafeCategory<KNMPeoplePickerPersonModuleAccessibility>();
}

bool KNMPeoplePickerPersonModuleAccessibility::_accessibilityPerformValidations(ax::AXValidator& v) {
  v.validateClass("KNMPeoplePickerPersonModule", "selected", {rt::type::Bool, nullptr});
  v.validateClass("KNMPeoplePickerPersonModule", "user", {rt::type::Object, nullptr});
  v.validateClass("TVPeoplePickerUser", "firstName", {rt::type::Object, nullptr});
  v.validateClass("TVPeoplePickerUser", "lastName", {rt::type::Object, nullptr});
  return true;
}

std::vector<rt::CategoryMethod> KNMPeoplePickerPersonModuleAccessibility::safeCategoryMethods() {
  return {ax::attributeOverride(ax::kAccessibilityLabel,
                                [](const rt::Id& self, const rt::Args&, const rt::Imp&) -> rt::Any {
                                  rt::Id user = ax::safeObjectForKey(self, "user");
                                  std::string first = ax::safeStringForKey(user, "firstName").value_or("");
                                  std::string last = ax::safeStringForKey(user, "lastName").value_or("");
                                  std::string label;
                                  if (!first.empty()) label += first + " ";
                                  if (!last.empty()) label += last;
                                  return label;
                                }),
          ax::attributeOverride(ax::kAccessibilityTraits, [](const rt::Id& self, const rt::Args&, const rt::Imp&) {
            return rt::Any(
                static_cast<int64_t>(ax::safeBoolForKey(self, "selected") ? ax::kAXTraitSelected : ax::kAXTraitNone));
          })};
}

}  // namespace kandrel
