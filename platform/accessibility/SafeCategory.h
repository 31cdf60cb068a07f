// Safe categories: accessibility overrides for a class that exists only at
// run time, named by string. A safe category is a runtime class derived from
// AXSafeCategory that answers
//   +safeCategoryTargetClassName        the target's name
//   +safeCategoryBaseClass              "AXSafeCategory"
//   +_accessibilityPerformValidations:  its checks of the target's methods
// and carries the methods installed on the target (each may call the
// implementation it replaces).
#pragma once

#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Runtime.h"

namespace velmo::ax {

class AXValidator;

inline constexpr const char* kSafeCategoryTargetClassName = "safeCategoryTargetClassName";
inline constexpr const char* kSafeCategoryBaseClass = "safeCategoryBaseClass";
inline constexpr const char* kAccessibilityPerformValidations = "_accessibilityPerformValidations:";

class AXSafeCategory : public rt::Object {
  VELMO_RT_CLASS
  // Defaults for subclasses: no checks.
  static bool _accessibilityPerformValidations(AXValidator&) { return true; }
};

// Records the category's methods; called by registerSafeCategory.
void setSafeCategoryMethods(const rt::Class* category, std::vector<rt::CategoryMethod> methods);

// Gives category class C (derived from AXSafeCategory) its class methods and
// installable methods. C has
//   static const char* safeCategoryTargetClassName();
//   static bool _accessibilityPerformValidations(AXValidator&);   (optional)
//   static std::vector<rt::CategoryMethod> safeCategoryMethods();
template <class C>
bool registerSafeCategory();

// Installs the category's methods on its target class. Fails, installing
// nothing, when the category or its target is unknown, it is installed
// already, or a method's signature differs from the target's.
Result<void> installSafeCategory(std::string_view categoryName, bool canInteractWithTargetClass);
// Safe categories installed on the class, in order.
std::vector<std::string> installedSafeCategories(const rt::Class* target);

// An attribute override (signature from attributeSignature()).
rt::CategoryMethod attributeOverride(const char* selector, rt::CategoryImp imp);

}  // namespace velmo::ax

#include "accessibility/Validation.h"

namespace velmo::ax {

template <class C>
bool registerSafeCategory() {
  const rt::Class* cls = C::classObject();
  rt::addClassMethod(cls, kSafeCategoryTargetClassName, {rt::type::Object, {}},
                     [](const rt::Class&, const rt::Args&) -> rt::Any { return C::safeCategoryTargetClassName(); });
  rt::addClassMethod(
      cls, kSafeCategoryBaseClass, {rt::type::Object, {}},
      [](const rt::Class&, const rt::Args&) -> rt::Any { return AXSafeCategory::classObject()->name(); });
  rt::addClassMethod(cls, kAccessibilityPerformValidations, {rt::type::Bool, {rt::type::Object}},
                     [](const rt::Class&, const rt::Args& a) -> rt::Any {
                       auto v = a.at(0).objectAs<AXValidator>();
                       return v ? C::_accessibilityPerformValidations(*v) : false;
                     });
  setSafeCategoryMethods(cls, C::safeCategoryMethods());
  return true;
}

}  // namespace velmo::ax
