// Protection classes: when the private part of an item or key may be used.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

namespace BXProtection {
inline constexpr const char* WhenUnlocked = "whenUnlocked";
inline constexpr const char* AfterFirstUnlock = "afterFirstUnlock";
inline constexpr const char* Always = "always";  // private to the platform
inline constexpr const char* WhenUnlockedThisDeviceOnly = "whenUnlockedThisDeviceOnly";
inline constexpr const char* AfterFirstUnlockThisDeviceOnly = "afterFirstUnlockThisDeviceOnly";
inline constexpr const char* AlwaysThisDeviceOnly = "alwaysThisDeviceOnly";  // private to the platform
inline constexpr const char* WhenPasscodeSetThisDeviceOnly = "whenPasscodeSetThisDeviceOnly";
inline constexpr const char* UntilReboot = "untilReboot";

// True for exactly the eight classes above.
bool isProtection(std::string_view protection);
}  // namespace BXProtection

}  // namespace velmo
