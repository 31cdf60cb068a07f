/*
 * Turns one application's compatibility info and a launch request into a rendered window, or into
 * a stored error. The factory installs the web-view substitute, then initialization picks the
 * interface, and _configureNewWindow opens the bundle, instantiates the root controller, creates
 * the window and calls _update. Later requests go through updateLaunchRequest to the same _update
 * and reuse the window. Failures end in fail(), so callers look at error() and contextID(). The
 * application roots and the web-view exchange are process-wide; the remaining state belongs to one
 * wrapper.
 */
#include "PVLaunchImageContextWrapper.h"

#include <mutex>

#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"
#include "foundation/Format.h"
#include "PVLog.h"
#include "ui/AssetManager.h"
#include "ui/Exception.h"
#include "ui/InterfaceCoder.h"
#include "ui/InterfaceFile.h"
#include "ui/Locale.h"

namespace velmo::pravellod {

namespace {

std::mutex gRootsMutex;
std::optional<PVApplicationRoots> gRoots;

// The setting is read on first use and then kept, so a later change to the preference has no
// effect here unless setApplicationRoots replaces the value. Callers get a copy to use after the
// lock is released.
PVApplicationRoots applicationRoots() {
  std::lock_guard<std::mutex> g(gRootsMutex);
  if (!gRoots) gRoots = PVApplicationRoots::current();
  return *gRoots;
}

// Exceptions that leave the daemon sound: a key an interface sets that its
// class lacks, and an interface file that is missing or malformed (outside
// input, refused before anything of it took effect).
bool isNonFatalException(const std::string& name) {
  return name == ui::kUndefinedKeyException || name == ui::kInterfaceFileException;
}

// Stands in for the web view's own decoder. The receiver is ignored: a new View is allocated and
// decoded with View's implementation from the class table, so the interface still has a view in
// that place.
ui::ObjectPtr pv_initWithCoderSubstitute(const ui::ObjectPtr&, ui::InterfaceCoder& coder) {
  auto plain = ui::ClassTable::allocate("View");
  auto init = ui::ClassTable::method("View", ui::kInitWithCoder);
  auto view = std::dynamic_pointer_cast<ui::View>(init(plain, coder));
  if (!view) coder.fail("the plain view did not decode");
  view->setBackgroundColor(ui::Color::red());
  LogCommon().error(
      "Blocked WebView from loading in Pravello and replaced it with a View with red background. WebView is not "
      "allowed in launch interface files.");
  return view;
}

// The root is depth 0, so views at depth 128 are still set, but their subviews are not visited.
// The bound keeps a deeply nested interface from exhausting the stack through this recursion.
void forceRightToLeft(const ui::ViewPtr& view, int depth) {
  if (depth < kPVMaxRightToLeftDepth)
    for (auto& sub : view->subviews()) forceRightToLeft(sub, depth + 1);
  view->setSemanticContentAttribute(ui::kSemanticContentAttributeForceRightToLeft);
}

}  // namespace

std::shared_ptr<PVLaunchImageError> PVLaunchImageErrorWithCode(int64_t code,
                                                               const std::optional<std::string>& bundleIdentifier,
                                                               const std::string& failureReason, bool fatal) {
  Value::Dictionary info{
      {kLocalizedDescriptionKey, Value("Unable to generate launch image")},
      {kLocalizedFailureReasonKey, Value(failureReason)},
      {PVLaunchStoryboardClientBundleIdentifierKey, Value(bundleIdentifier.value_or("Unknown application"))}};
  return PVLaunchImageError::initWithDomain(PVLaunchStoryboardErrorDomain, code, std::move(info), fatal);
}

// Only 0 and 2 are special; 1 and any unknown value, negative ones included, get the default
// height.
double StatusBarHeightForState(int64_t state) {
  if (state == 0) return 0;
  if (state == 2) return ui::StatusBar::kDefaultDoubleHeight;
  return ui::StatusBar::kDefaultHeight;
}

void ForceRightToLeftLayout(const ui::ViewPtr& view) {
  if (view) forceRightToLeft(view, 0);
}

void pv_disableWebViewArchiveLoadingIfNeeded(std::string_view receiverClass) {
  if (receiverClass != "WebView") return;
  static std::once_flag once;
  std::call_once(once, [] {
    // The substitute has to be registered under its own selector first, because the exchange swaps
    // two entries of the class. The once flag matters as well: a second exchange would swap them
    // back and let web views decode again.
    ui::ClassTable::addMethod("WebView", kPVWebViewSubstituteSelector, pv_initWithCoderSubstitute);
    ui::ClassTable::exchangeImplementations("WebView", ui::kInitWithCoder, kPVWebViewSubstituteSelector);
  });
}

void PVLaunchImageContextWrapper::initialize() {
  static std::once_flag once;
  std::call_once(once, [] { pv_disableWebViewArchiveLoadingIfNeeded("WebView"); });
}

void PVLaunchImageContextWrapper::setApplicationRoots(PVApplicationRoots roots) {
  std::lock_guard<std::mutex> g(gRootsMutex);
  gRoots = std::move(roots);
}

std::shared_ptr<PVLaunchImageContextWrapper>
PVLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfo(
    std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info, std::shared_ptr<PVLaunchStateRequest> request) {
  // Must come before the wrapper loads anything, or a web view in this first interface would be
  // decoded by its own class.
  initialize();
  auto w = std::make_shared<PVLaunchImageContextWrapper>();
  w->initWithApplicationCompatibilityInfo(std::move(info), std::move(request));
  return w;
}

void PVLaunchImageContextWrapper::initWithApplicationCompatibilityInfo(
    std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info, std::shared_ptr<PVLaunchStateRequest> request) {
  appInfo_ = std::move(info);
  launchRequest_ = std::move(request);
  if (appInfo_ && launchRequest_)
    launchInterface_ = appInfo_->launchInterfaceWithIdentifier(launchRequest_->launchInterfaceIdentifier());
  _configureNewWindow();
}

uint32_t PVLaunchImageContextWrapper::contextID() const {
  return wrapperWindow_ ? wrapperWindow_->_contextId() : PVInvalidContextId;
}

void PVLaunchImageContextWrapper::updateLaunchRequest(std::shared_ptr<PVLaunchStateRequest> request) {
  // Compares pointers, not contents: an equal request in a new object renders again, the same
  // object does not. A null request is stored but leaves the last rendering in place.
  if (request == launchRequest_) return;
  launchRequest_ = std::move(request);
  if (!launchRequest_) return;
  try {
    _update();
  } catch (const ui::Exception& e) {
    fail(kPVErrorExceptionDuringLoad, format("Exception thrown during load: %s", e.description()),
         !isNonFatalException(e.name()));
  }
}

// Takes things down in order of dependency: the window is hidden and parted from its controller,
// both are released, and only then is the bundle that supplied the interface unloaded. Afterwards
// contextID() gives PVInvalidContextId. A repeated call only clears the caches again.
void PVLaunchImageContextWrapper::invalidate() {
  if (wrapperWindow_) {
    wrapperWindow_->setHidden(true);
    wrapperWindow_->setRootViewController(nullptr);
  }
  wrapperWindow_.reset();
  rootViewController_.reset();
  if (bundle_) bundle_->unload();
  bundle_.reset();
  ui::AssetManager::shared()._clearAllCachedImagesAndAssets();
}

void PVLaunchImageContextWrapper::fail(int64_t code, const std::string& reason, bool fatal) {
  std::optional<std::string> bundleID = appInfo_ ? appInfo_->bundleIdentifier() : std::nullopt;
  // Nothing here clears error_ again, so a wrapper that failed once keeps reporting it, and the
  // server discards that wrapper. An existing window stays until invalidate().
  error_ = PVLaunchImageErrorWithCode(code, bundleID, reason, fatal);
  rootViewController_.reset();
  LogCommon().error("%{public}@ generating launch image for %{public}@: %{public}@", fatal ? "Fatal error" : "Error",
                    bundleID ? *bundleID : std::string("(null)"), error_->succinctDescription());
}

void PVLaunchImageContextWrapper::_configureNewWindow() {
  if (!isMainThread())
    internalConsistencyFailure("PVLaunchImageContextWrapper", "_configureNewWindow",
                               "%@ must be called on the main thread",
                               "-[PVLaunchImageContextWrapper _configureNewWindow]");
  std::optional<std::string> bundleID = appInfo_ ? appInfo_->bundleIdentifier() : std::nullopt;
  std::string bundleName = bundleID ? *bundleID : "(null)";
  int64_t code = 0;
  std::string reason;
  bool fatal = false;
  try {
    ui::Screen::mainScreen()->_setInterfaceAlwaysProvidePeripheryInsets(true);
    std::string path = appInfo_ ? appInfo_->bundlePath() : "";
    auto resolved = applicationRoots().resolveBundlePath(path);
    if (!resolved && !path.empty())
      LogSnapshot().error("[%{public}@] refusing bundle path outside the application roots: %{public}@", bundleName,
                          path);
    // The path opened is the resolved one that was checked, not the one the client sent. If
    // opening fails, bundle_ stays null and the next test reports kPVErrorNoBundle.
    if (resolved) {
      if (auto opened = ui::Bundle::bundleWithPath(*resolved)) bundle_ = std::move(opened).value();
    }
    if (!bundle_) {
      code = kPVErrorNoBundle;
      reason =
          format("The bundle object for %s could not be constructed from the bundle path \"%s\".", bundleName, path);
    } else if (launchInterface_ && !ui::Bundle::isSafeResourceName(launchInterface_->name())) {
      LogSnapshot().error("[%{public}@] refusing launch interface name %{public}@", bundleName,
                          launchInterface_->name());
      code = kPVErrorNoSuchInterface;
    } else if (launchInterface_ && launchInterface_->isStoryboard()) {
      auto storyboard = ui::Storyboard::storyboardWithName(launchInterface_->name(), bundle_);
      rootViewController_ = storyboard->instantiateInitialViewController();
    } else if (launchInterface_ && launchInterface_->isInterfaceFile()) {
      auto file = ui::InterfaceFile::interfaceFileWithName(launchInterface_->name(), bundle_);
      // The first controller or view among the top-level objects becomes the content. With Window,
      // View, ViewController in that order, the Window is skipped, the View is put into a new
      // controller and the ViewController is never reached. A file with neither a view nor a
      // controller leaves rootViewController_ null, which ends in kPVErrorNoContent.
      for (auto& object : file->instantiateWithOwner(nullptr, nlohmann::json())) {
        if (object->isKindOfClass("Window")) {
          LogSnapshot().error("[%{public}@] unsupported configuration found in interface file - ignoring Window",
                              bundleName);
          continue;
        }
        if (auto vc = std::dynamic_pointer_cast<ui::ViewController>(object)) {
          rootViewController_ = vc;
          break;
        }
        if (auto view = std::dynamic_pointer_cast<ui::View>(object)) {
          rootViewController_ = ui::ViewController::create();
          rootViewController_->setView(view);
          break;
        }
      }
    } else {
      code = kPVErrorNoSuchInterface;
    }
    if (code == kPVErrorNoSuchInterface) reason = "No such interface found.";
    if (code == 0 && rootViewController_) {
      // Only the bundle's first preferred localization decides the direction. It is applied before
      // the window exists, so the first layout already runs right to left.
      auto preferred = bundle_->preferredLocalizations();
      if (!preferred.empty() &&
          ui::Locale::characterDirectionForLanguage(preferred.front()) == ui::CharacterDirection::RightToLeft) {
        if (auto view = rootViewController_->view()) ForceRightToLeftLayout(view);
      }
      ui::Size size = launchRequest_->naturalSize();
      wrapperWindow_ = ui::Window::make<PVWrapperWindow>(ui::Rect(ui::Point{}, size));
      wrapperWindow_->setBackgroundColor(appInfo_->launchesOpaque() ? ui::Color::black() : ui::Color::clear());
      wrapperWindow_->setRootViewController(rootViewController_);
      _update();
    }
  } catch (const ui::Exception& e) {
    code = kPVErrorExceptionDuringLoad;
    reason = format("Exception thrown during load: %s", e.description());
    fatal = !isNonFatalException(e.name());
  } catch (const std::exception& e) {
    // Not the framework's: nothing says what state it left behind.
    code = kPVErrorExceptionDuringLoad;
    reason = format("Exception thrown during load: %s", e.what());
    fatal = true;
  }
  // Reached with code 0 when loading raised nothing yet gave no controller; the test on code keeps
  // an earlier, more exact error from being overwritten.
  if (code == 0 && !wrapperWindow_) {
    code = kPVErrorNoContent;
    reason = format("Could not load any content for the interface named \"%s\".",
                    launchInterface_ ? launchInterface_->name() : std::string("(null)"));
  }
  if (code != 0) fail(code, reason, fatal);
}

// Brings the existing window in line with the current request: a change from 390x844 to 844x390
// resizes and lays out the same window. The order matters: idiom and orientation are set on the
// screen before traits are read from it, and the traits reach the window before it is laid out.
void PVLaunchImageContextWrapper::_update() {
  auto request = launchRequest_;
  auto window = wrapperWindow_;
  if (!request || !window) return;
  ++renders_;
  auto orientation = request->interfaceOrientation();
  ui::Rect bounds(ui::Point{}, request->naturalSize());
  auto style = request->userInterfaceStyle();
  auto screen = window->screen();
  screen->_updateUserInterfaceIdiom();
  screen->_setInterfaceOrientation(orientation);
  ui::StatusBar::setOrientation(orientation);
  ui::StatusBar::setHeight(StatusBarHeightForState(request->statusBarState()));
  auto traits = ui::TraitCollection::traitCollectionWithTraitsFromCollections(
      {screen->_launchImageTraitCollectionForInterfaceOrientation(orientation, bounds),
       ui::TraitCollection::traitCollectionWithUserInterfaceIdiom(screen->userInterfaceIdiom()),
       ui::TraitCollection::traitCollectionWithUserInterfaceStyle(style)});
  window->_setLocalOverrideTraitCollection(traits);
  window->setInterfaceOrientation(orientation);
  window->_setRotatableViewOrientation(orientation, false, 0, false);
  window->setHidden(false);
  window->setFrame(bounds);
  if (rootViewController_) rootViewController_->view()->setFrame(window->bounds());
  // Marking alone only schedules the work; layoutIfNeeded does the layout now, so that the flush
  // and the capture preparation get finished frames.
  window->setNeedsUpdateConstraints();
  window->setNeedsLayout();
  window->layoutIfNeeded();
  window->setNeedsDisplay();
  ui::LayerTransaction::flush();
  _PVPreparedLaunchInterfaceForCapture(contextID(), window, appInfo_, request, launchInterface_);
}

}  // namespace velmo::pravellod
