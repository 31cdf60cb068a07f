#include "AXKandrelGlue.h"

#include <mutex>

#include "accessibility/SafeCategory.h"
#include "accessibility/Validation.h"
#include "ui/Bundle.h"

__attribute__((visibility("default"))) std::atomic<kandrel::AXKandrelGlue*> Failover{nullptr};

namespace kandrel {

using namespace velmo;

VELMO_RT_DEFINE_CLASS(AXKandrelGlue, "AXKandrelGlue", rt::Object)

namespace {
[[maybe_unused]] const bool kGlueRegistered = [] {
  const rt::Class* cls = AXKandrelGlue::classObject();
  rt::addClassMethod(cls, "accessibilityBundles", {rt::type::Object, {}},
                     [](const rt::Class&, const rt::Args&) { return AXKandrelGlue::accessibilityBundles(); });
  rt::addClassMethod(cls, "accessibilityInitializeBundle", {rt::type::Void, {}}, [](const rt::Class&, const rt::Args&) {
    AXKandrelGlue::accessibilityInitializeBundle();
    return rt::Any();
  });
  return true;
}();
}  // namespace

rt::Any AXKandrelGlue::accessibilityBundles() { return rt::Any(); }

void AXKandrelGlue::accessibilityInitializeBundle() {
  // A flag alone would let two first callers both validate and install.
  static std::once_flag once;
  std::call_once(once, [] {
    if (Failover.load()) return;
    ax::AXValidationManager::sharedInstance().performValidations(
        [](ax::AXValidator&) { return true; },
        [](ax::AXValidationManager& manager) {
          manager.setValidationTargetName("AXKandrelGlue");
          manager.setOverrideProcessName("AXKandrelGlue");
          manager.setDebugBuild(false);
          return manager.shouldPerformValidationChecks();
        },
        nullptr,
        [](ax::AXSafeCategoryInstaller& installer) {
          installer.installSafeCategory("_KNMViewControllerCellAccessibility", true);
          installer.installSafeCategory("JQPStrevoRoutingModuleAccessibility", true);
          installer.installSafeCategory("KNMNowPlayingModuleAccessibility", true);
          installer.installSafeCategory("KNMPeoplePickerPersonModuleAccessibility", true);
          installer.installSafeCategory("KNMSearchModuleAccessibility", true);
          installer.installSafeCategory("KNMSleepModuleAccessibility", true);
        });
    // Lives as long as the process: the bundle is never unloaded.
    Failover.store(new AXKandrelGlue());
  });
}

std::optional<std::string> accessibilityLocalizedString(std::string_view key) {
  auto bundle = ui::Bundle::bundleForClass(AXKandrelGlue::classObject());
  if (!bundle) return std::nullopt;
  return bundle->localizedStringForKey(std::string(key), "", "Accessibility");
}

}  // namespace kandrel

#include "KandrelCategories.h"
#include "accessibility/Accessibility.h"

namespace kandrel {

std::vector<rt::CategoryMethod> titledButtonMethods(const char* labelKey) {
  return {ax::attributeOverride(ax::kAccessibilityLabel,
                                [labelKey](const rt::Id&, const rt::Args&, const rt::Imp&) -> rt::Any {
                                  auto s = accessibilityLocalizedString(labelKey);
                                  return s ? rt::Any(*s) : rt::Any();
                                }),
          ax::attributeOverride(ax::kAccessibilityTraits, [](const rt::Id&, const rt::Args&, const rt::Imp&) {
            return rt::Any(static_cast<int64_t>(ax::kAXTraitButton));
          })};
}

}  // namespace kandrel
