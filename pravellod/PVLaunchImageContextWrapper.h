// One client's launch window: opens the application's bundle, loads its
// launch interface (storyboard or interface file), applies its writing
// direction and renders the root view into an off-screen window that draws
// into a remote layer context. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "PVApplicationRoots.h"
#include "ui/Bundle.h"
#include "ui/LaunchImage.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace velmo::pravellod {

// Error codes of PVLaunchStoryboardErrorDomain.
inline constexpr int64_t kPVErrorNoSuchInterface = 1;
inline constexpr int64_t kPVErrorExceptionDuringLoad = 2;
inline constexpr int64_t kPVErrorNoContent = 3;
inline constexpr int64_t kPVErrorNoBundle = 4;
// The right-to-left walk goes no deeper than this.
inline constexpr int kPVMaxRightToLeftDepth = 128;

// The error of a code, with the three user-info entries.
std::shared_ptr<PVLaunchImageError> PVLaunchImageErrorWithCode(int64_t code,
                                                               const std::optional<std::string>& bundleIdentifier,
                                                               const std::string& failureReason, bool fatal);

// The off-screen window: remote, hosted, always with a context, secure.
class PVWrapperWindow : public ui::Window {
 public:
  std::string className() const override { return "_PVWrapperWindow"; }
  bool _shouldUseRemoteContext() const override { return true; }
  bool _isWindowServerHostingManaged() const override { return true; }
  bool _alwaysGetsContexts() const override { return true; }
  bool _shouldResizeWithScene() const override { return false; }
  int64_t _orientationForViewTransform() const override { return 1; }
  int64_t _orientationForRootTransform() const override { return 1; }
  bool _isSecure() const override { return true; }
};

class PVLaunchImageContextWrapper {
 public:
  static std::shared_ptr<PVLaunchImageContextWrapper> contextWrapperForApplicationWithCompatibilityInfo(
      std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info, std::shared_ptr<PVLaunchStateRequest> request);
  // Puts the web-view exclusion in force (once).
  static void initialize();
  // The roots bundles must lie in (read from the setting when never set).
  static void setApplicationRoots(PVApplicationRoots roots);

  uint32_t contextID() const;
  void updateLaunchRequest(std::shared_ptr<PVLaunchStateRequest> request);
  void invalidate();

  const ui::ViewControllerPtr& rootViewController() const { return rootViewController_; }
  const std::shared_ptr<PVLaunchInterface>& launchInterface() const { return launchInterface_; }
  const std::shared_ptr<PVWrapperWindow>& wrapperWindow() const { return wrapperWindow_; }
  void setWrapperWindow(std::shared_ptr<PVWrapperWindow> w) { wrapperWindow_ = std::move(w); }
  const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& appInfo() const { return appInfo_; }
  void setAppInfo(std::shared_ptr<PVApplicationLaunchCompatibilityInfo> i) { appInfo_ = std::move(i); }
  const std::shared_ptr<PVLaunchStateRequest>& launchRequest() const { return launchRequest_; }
  void setLaunchRequest(std::shared_ptr<PVLaunchStateRequest> r) { launchRequest_ = std::move(r); }
  const std::shared_ptr<PVLaunchImageError>& error() const { return error_; }
  const ui::BundlePtr& bundle() const { return bundle_; }
  // Renders so far (tests).
  uint64_t renderCount() const { return renders_; }

  void initWithApplicationCompatibilityInfo(std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info,
                                            std::shared_ptr<PVLaunchStateRequest> request);

 private:
  void _configureNewWindow();
  void _update();
  void fail(int64_t code, const std::string& reason, bool fatal);

  ui::ViewControllerPtr rootViewController_;
  std::shared_ptr<PVLaunchInterface> launchInterface_;
  std::shared_ptr<PVWrapperWindow> wrapperWindow_;
  std::shared_ptr<PVApplicationLaunchCompatibilityInfo> appInfo_;
  std::shared_ptr<PVLaunchStateRequest> launchRequest_;
  ui::BundlePtr bundle_;
  std::shared_ptr<PVLaunchImageError> error_;
  uint64_t renders_ = 0;
};

double StatusBarHeightForState(int64_t state);
// Forces the view's tree right-to-left, children before their parent, no
// deeper than kPVMaxRightToLeftDepth below the view.
void ForceRightToLeftLayout(const ui::ViewPtr& view);

// Category PVExclusion on the web view class: acts only for exactly that
// class (not a subclass); once per process, exchanges its "initWithCoder:"
// with "pv_initWithCoderSubstitute:", which decodes a plain red view instead.
void pv_disableWebViewArchiveLoadingIfNeeded(std::string_view receiverClass);
inline constexpr const char* kPVWebViewSubstituteSelector = "pv_initWithCoderSubstitute:";

}  // namespace velmo::pravellod
