/*
 * Reads values from runtime objects by key after checking that the getter exists and takes no
 * arguments. The typed readers all go through safeValueForKey, so its checks, logging and
 * exception handling cover them too.
 */
#include "accessibility/SafeLookup.h"

#include "accessibility/Accessibility.h"
#include "foundation/Log.h"

namespace velmo::ax {

namespace {
const Log& lookupLog() {
  static const Log log("com.velmo.accessibility", "lookup");
  return log;
}
}  // namespace

rt::Any safeValueForKey(const rt::Id& object, std::string_view key) {
  if (!object) return {};
  auto method = object->isa()->instanceMethod(key);
  // The getter is called below with an empty argument list, so one that expects arguments is
  // treated as a missing key.
  if (!method || !method->signature.argumentTypes.empty()) {
    lookupLog().error("%{public}s has no key %{public}s", object->className().c_str(), std::string(key).c_str());
    return {};
  }
  rt::Any out;
  // The implementation just checked is called directly, without a second lookup; if it throws, the
  // result stays empty.
  AXPerformSafeBlock([&] { out = method->imp(object, {}); });
  return out;
}

std::optional<std::string> safeStringForKey(const rt::Id& object, std::string_view key) {
  rt::Any v = safeValueForKey(object, key);
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

bool safeBoolForKey(const rt::Id& object, std::string_view key) {
  return safeValueForKey(object, key).integerValue().value_or(0) != 0;
}

rt::Id safeObjectForKey(const rt::Id& object, std::string_view key) { return safeValueForKey(object, key).object(); }

const rt::Class* safeClassForName(std::string_view name) {
  const rt::Class* cls = rt::classNamed(name);
  if (!cls) lookupLog().error("no class named %{public}s", std::string(name).c_str());
  return cls;
}

}  // namespace velmo::ax
