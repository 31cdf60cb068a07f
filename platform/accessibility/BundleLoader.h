// How the accessibility runtime loads an accessibility bundle into a host:
// load the code, ask its principal class for further bundles, then
// +accessibilityInitializeBundle.
#pragma once

#include <memory>
#include <string>

#include "ui/Bundle.h"
#include "foundation/Error.h"

namespace velmo::ax {

inline constexpr const char* kAccessibilityBundles = "accessibilityBundles";
inline constexpr const char* kAccessibilityInitializeBundle = "accessibilityInitializeBundle";

Result<std::shared_ptr<ui::Bundle>> loadAccessibilityBundle(const std::string& path);

}  // namespace velmo::ax
