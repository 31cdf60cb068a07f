// The bundle's glue: its entry point for the accessibility runtime.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Runtime.h"

namespace kandrel {

class AXKandrelGlue : public velmo::rt::Object {
  VELMO_RT_CLASS
  // None: the bundle names no further bundles.
  static velmo::rt::Any accessibilityBundles();
  // Validates the service's classes and installs the safe categories, once
  // per process however many threads call it.
  static void accessibilityInitializeBundle();
};

// The localised text for key from this bundle's "Accessibility" table (empty
// for a missing key); nothing without the bundle.
std::optional<std::string> accessibilityLocalizedString(std::string_view key);

}  // namespace kandrel

// The glue instance, empty until the bundle has been initialised. Exported
// under the name "_Failover".
extern "C" std::atomic<kandrel::AXKandrelGlue*> Failover __asm__("_Failover");
