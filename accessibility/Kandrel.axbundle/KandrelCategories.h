// The bundle's safe categories, one per service class.
#pragma once

#include <vector>

#include "accessibility/SafeCategory.h"

namespace kandrel {

#define KANDREL_SAFE_CATEGORY(Name, Target)                                  \
  class Name : public velmo::ax::AXSafeCategory {                            \
    VELMO_RT_CLASS                                                           \
    static const char* safeCategoryTargetClassName() { return Target; }      \
    static bool _accessibilityPerformValidations(velmo::ax::AXValidator& v); \
    static std::vector<velmo::rt::CategoryMethod> safeCategoryMethods();     \
  };

KANDREL_SAFE_CATEGORY(KNMSearchModuleAccessibility, "KNMSearchModule")
KANDREL_SAFE_CATEGORY(KNMNowPlayingModuleAccessibility, "KNMNowPlayingModule")
KANDREL_SAFE_CATEGORY(KNMSleepModuleAccessibility, "KNMSleepModule")
KANDREL_SAFE_CATEGORY(KNMPeoplePickerPersonModuleAccessibility, "KNMPeoplePickerPersonModule")
KANDREL_SAFE_CATEGORY(JQPStrevoRoutingModuleAccessibility, "JQPStrevoRoutingModule")
// Runtime name "_KNMViewControllerCellAccessibility".
KANDREL_SAFE_CATEGORY(KNMViewControllerCellAccessibility, "_KNMViewControllerCell")

#undef KANDREL_SAFE_CATEGORY

// The module a cell of the button grid hosts, or nil.
velmo::rt::Id _axPellmarkModule(const velmo::rt::Id& cell);

}  // namespace kandrel

namespace kandrel {
// A label from the string table and the button trait.
std::vector<velmo::rt::CategoryMethod> titledButtonMethods(const char* labelKey);
}  // namespace kandrel
