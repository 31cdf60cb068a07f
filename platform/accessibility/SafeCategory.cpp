/*
 * Keeps the methods recorded for each safe category and installs them on a target class found by
 * name. Recording has to come before installing, which looks the methods up by category class.
 * Both steps and the query share one registry behind one mutex.
 */
#include "accessibility/SafeCategory.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "accessibility/Accessibility.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::ax {

VELMO_RT_DEFINE_CLASS(AXSafeCategory, "AXSafeCategory", rt::Object)

namespace {

struct Registry {
  std::mutex m;
  std::map<const rt::Class*, std::vector<rt::CategoryMethod>> methods;
  std::map<const rt::Class*, std::vector<std::string>> installed;  // by target
};
Registry& registry() {
  // Created on first use and not destroyed at exit, so categories can register from static
  // initialisers in any order.
  static NeverDestroyed<Registry> r;
  return *r;
}

Error installError(std::string text) { return Error::withDescription("com.velmo.accessibility", 1, std::move(text)); }

}  // namespace

void setSafeCategoryMethods(const rt::Class* category, std::vector<rt::CategoryMethod> methods) {
  std::lock_guard lock(registry().m);
  // Recording a category again replaces its earlier methods; targets it is already installed on
  // are not touched.
  registry().methods[category] = std::move(methods);
}

Result<void> installSafeCategory(std::string_view categoryName, bool canInteractWithTargetClass) {
  (void)canInteractWithTargetClass;  // every override here may call the target's own code
  const rt::Class* category = rt::classNamed(categoryName);
  if (!category || !category->isSubclassOfClass(AXSafeCategory::classObject()))
    return installError("no safe category " + std::string(categoryName));
  // This runs the category's own code, so it happens before the lock is taken: a std::mutex must
  // not be locked again by the thread that holds it.
  auto target = rt::sendClass(category, kSafeCategoryTargetClassName);
  if (!target || !target->string()) return installError(std::string(categoryName) + " names no target class");
  const rt::Class* targetClass = rt::classNamed(*target->string());
  if (!targetClass) return installError(std::string(categoryName) + ": no target class " + *target->string());

  Registry& r = registry();
  std::lock_guard lock(r.m);  // also keeps two installs of one category apart
  auto& installed = r.installed[targetClass];
  if (std::ranges::find(installed, categoryName) != installed.end())
    return installError(std::string(categoryName) + " is installed already");
  auto it = r.methods.find(category);
  // A category with no recorded methods is still installed, with an empty method list.
  rt::Category c{std::string(categoryName), it == r.methods.end() ? std::vector<rt::CategoryMethod>{} : it->second};
  if (auto added = rt::addCategory(targetClass, c); !added) return added.error();
  // Recorded only after the methods were added, so a failed installation can be tried again.
  installed.emplace_back(categoryName);
  return {};
}

std::vector<std::string> installedSafeCategories(const rt::Class* target) {
  std::lock_guard lock(registry().m);
  // A lookup with find() does not create an entry for a class that was merely asked about.
  auto it = registry().installed.find(target);
  return it == registry().installed.end() ? std::vector<std::string>{} : it->second;
}

rt::CategoryMethod attributeOverride(const char* selector, rt::CategoryImp imp) {
  return {selector, attributeSignature(selector), std::move(imp)};
}

}  // namespace velmo::ax
