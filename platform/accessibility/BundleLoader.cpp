/*
 * Loads a bundle by path and has its principal class initialise it, returning the bundle only when
 * each step succeeded. The first failure ends the work and is returned as the error.
 */
#include "accessibility/BundleLoader.h"

#include "accessibility/Accessibility.h"
#include "foundation/Log.h"

namespace velmo::ax {

Result<std::shared_ptr<ui::Bundle>> loadAccessibilityBundle(const std::string& path) {
  static const Log log("com.velmo.accessibility", "loader");
  auto bundle = ui::Bundle::bundleWithPath(path);
  if (!bundle) return bundle.error();
  if (auto loaded = bundle.value()->load(); !loaded) return loaded.error();
  const rt::Class* principal = bundle.value()->principalClass();
  if (!principal)
    return Error::withDescription("com.velmo.accessibility", 2,
                                  bundle.value()->bundleIdentifier() + " has no principal class");
  // Further bundles are not loaded from here: only the runtime's own list
  // of bundle paths would be trusted, and there is none yet.
  if (auto more = rt::sendClass(principal, kAccessibilityBundles); more && !more->isNil())
    log.info("%{public}s names further bundles; they are not loaded", bundle.value()->bundleIdentifier().c_str());
  // An exception skips both assignments in the block, so ok stays false and failure keeps its
  // default value. The empty domain then tells an exception, reported as code 3, from an error
  // that the send itself returned.
  Error failure;
  bool ok = false;
  AXPerformSafeBlock([&] {
    auto r = rt::sendClass(principal, kAccessibilityInitializeBundle);
    if (r)
      ok = true;
    else
      failure = r.error();
  });
  if (!ok)
    return failure.domain().empty()
               ? Error::withDescription("com.velmo.accessibility", 3, "initialising the bundle raised an exception")
               : failure;
  return bundle;
}

}  // namespace velmo::ax
