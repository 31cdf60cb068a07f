// Checked lookups: a key is read only when the receiver implements it as a
// method without arguments; a missing key, a wrong type or an exception in
// the getter reads as nil, empty or false, never a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Runtime.h"

namespace velmo::ax {

rt::Any safeValueForKey(const rt::Id& object, std::string_view key);
// The string under key, or nothing.
std::optional<std::string> safeStringForKey(const rt::Id& object, std::string_view key);
// The boolean (or non-zero integer) under key; false otherwise.
bool safeBoolForKey(const rt::Id& object, std::string_view key);
rt::Id safeObjectForKey(const rt::Id& object, std::string_view key);
// The class by name, or nullptr (logged) when the process has none.
const rt::Class* safeClassForName(std::string_view name);

}  // namespace velmo::ax
