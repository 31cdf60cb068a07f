// Launch window generation, in process on the main thread: each error code,
// the walk of an interface file's top-level objects, the web-view
// exclusion, the writing direction, re-rendering and teardown.
#include <gtest/gtest.h>

#include <filesystem>

#include "AppFixtures.h"
#include "foundation/Log.h"
#include "foundation/Runtime.h"
#include "PVLaunchImageContextWrapper.h"
#include "ui/AssetManager.h"
#include "ui/Exception.h"
#include "ui/InterfaceCoder.h"
#include "ui/InterfaceFile.h"

using namespace velmo;
using namespace velmo::pravellod;
using namespace velmo::pravellod::test;

namespace {

// Calls PVLaunchImageContextWrapper directly, with no daemon or connection between, so tests can
// inspect the window, views and bundle as well as the committed layers. SetUp writes the Fixture
// bundle under a new root and names its applications folder as the only application root. load
// combines info and request and hands back a wrapper whose error() holds a failure, so no
// exception reaches the test. The environment variable and application roots belong to the whole
// process, so each SetUp replaces what the previous test left.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempRoot("pv-wrapper");
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
    apps_ = root_ + "/applications";
    app_ = writeApp(apps_, "Fixture", "com.example.fixture", fixtureInterfaces());
    PVLaunchImageContextWrapper::setApplicationRoots(PVApplicationRoots({apps_}));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // An empty path means the fixture's own bundle, so a test cannot pass a truly empty bundle path
  // through here.
  std::shared_ptr<PVApplicationLaunchCompatibilityInfo> info(const std::string& name, PVLaunchInterface::Kind kind,
                                                             std::string path = "") {
    auto i = std::make_shared<PVApplicationLaunchCompatibilityInfo>();
    i->bundleIdentifier_ = "com.example.fixture";
    i->bundlePath_ = path.empty() ? app_ : path;
    i->launchInterfaces_.push_back(PVLaunchInterface::interfaceWithIdentifier("launch", name, kind));
    return i;
  }
  static std::shared_ptr<PVLaunchStateRequest> request(ui::UserInterfaceStyle style = ui::UserInterfaceStyle::Light,
                                                       std::string identifier = "launch") {
    auto r = std::make_shared<PVLaunchStateRequest>();
    r->launchInterfaceIdentifier_ = std::move(identifier);
    // This size comes back as the frame of the window and of a view that fills it, so the expected
    // trees contain (0,0,640,360).
    r->naturalSize_ = {640, 360};
    r->userInterfaceStyle_ = style;
    return r;
  }
  std::shared_ptr<PVLaunchImageContextWrapper> load(const std::string& name, PVLaunchInterface::Kind kind,
                                                    std::string path = "") {
    return PVLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfo(info(name, kind, path),
                                                                                          request());
  }

  std::string root_, apps_, app_;
};

constexpr auto SB = PVLaunchInterface::Kind::Storyboard;
constexpr auto IF = PVLaunchInterface::Kind::InterfaceFile;

// reasonPart need only occur somewhere in the failure reason, so rows can leave out wording they
// do not depend on.
struct ErrorCase {
  const char* name;
  const char* interface;
  PVLaunchInterface::Kind kind;
  int64_t code;
  bool fatal;
  const char* reasonPart;
};

class WrapperErrorTest : public WrapperTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WrapperErrorTest, ClassifiesTheFailure) {
  const auto& c = GetParam();
  // Has to exist before load, since the message checked at the end is logged during generation.
  LogCapture logs;
  auto w = load(c.interface, c.kind);
  // A failed generation still returns a wrapper, which carries the error in place of a view
  // controller.
  ASSERT_NE(w->error(), nullptr);
  EXPECT_EQ(w->error()->domain(), PVLaunchStoryboardErrorDomain);
  EXPECT_EQ(w->error()->code(), c.code);
  EXPECT_EQ(w->error()->isFatal(), c.fatal);
  EXPECT_NE(w->error()->localizedFailureReason().find(c.reasonPart), std::string::npos)
      << w->error()->localizedFailureReason();
  // The description is the same for every failure; what went wrong is told by the reason and the
  // code.
  EXPECT_EQ(w->error()->userInfo().at(kLocalizedDescriptionKey), Value("Unable to generate launch image"));
  EXPECT_EQ(w->error()->userInfo().at(PVLaunchStoryboardClientBundleIdentifierKey), Value("com.example.fixture"));
  EXPECT_EQ(w->rootViewController(), nullptr);
  EXPECT_TRUE(logs.contains(std::string(c.fatal ? "Fatal error" : "Error") +
                            " generating launch image for com.example.fixture"));
}

// Names with "/" or ".." give code 1, while an acceptable name without a file, "Nowhere", gets as
// far as loading and gives code 2. TooDeep and Brackets both have code 2, one for 101 nested views
// and the other for 200,000 nested arrays. OnlyAWindow gives code 3 because windows are passed
// over and nothing else is left.
INSTANTIATE_TEST_SUITE_P(
    Codes, WrapperErrorTest,
    ::testing::Values(
        ErrorCase{"NeitherKind", "Launch", PVLaunchInterface::Kind::Unknown, 1, false, "No such interface found."},
        ErrorCase{"TraversalName", "../Launch", SB, 1, false, "No such interface found."},
        ErrorCase{"SeparatorName", "Base.lproj/Launch", SB, 1, false, "No such interface found."},
        ErrorCase{"UndefinedKey", "UndefinedKey", IF, 2, false, "Exception thrown during load: VUndefinedKeyException"},
        ErrorCase{"Inconsistency", "Cycle", IF, 2, true,
                  "Exception thrown during load: VInternalInconsistencyException"},
        ErrorCase{"MalformedFile", "Malformed", IF, 2, false, "VInterfaceFileException"},
        ErrorCase{"ObjectsNestTooDeep", "TooDeep", IF, 2, false, "objects nest too deep"},
        ErrorCase{"DeepJSON", "Brackets", IF, 2, false, "VInterfaceFileException"},
        ErrorCase{"UnknownClass", "UnknownClass", IF, 2, false, "unknown class \"NoSuchClass\""},
        ErrorCase{"MissingFile", "Nowhere", SB, 2, false, "Could not find a storyboard named \"Nowhere\""},
        ErrorCase{"NoInitialController", "Empty", SB, 3, false,
                  "Could not load any content for the interface named \"Empty\"."},
        ErrorCase{"OnlyAWindow", "NoContent", IF, 3, false, "\"NoContent\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrapperTest, NoInterfaceForTheIdentifierIsCodeOne) {
  // The compatibility info lists only "launch", so asking for "other" finds no interface although
  // the bundle is good.
  auto w = PVLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfo(
      info("Launch", SB), request(ui::UserInterfaceStyle::Light, "other"));
  ASSERT_NE(w->error(), nullptr);
  EXPECT_EQ(w->error()->code(), 1);
  EXPECT_EQ(w->contextID(), PVInvalidContextId);
}

TEST_F(WrapperTest, BundlesThatDoNotOpenAreCodeFour) {
  // A folder with the right name and place but no Info.json is no bundle either.
  std::filesystem::create_directories(apps_ + "/NoInfo.app");
  std::filesystem::create_symlink("/etc", apps_ + "/Escape.app");
  std::string outside = writeApp(root_ + "/elsewhere", "Outside", "com.example.outside", fixtureInterfaces());
  for (std::string path : {apps_ + "/Missing.app", apps_ + "/NoInfo.app", outside, apps_ + "/Escape.app",
                           apps_ + "/../elsewhere/Outside.app", std::string("relative/Fixture.app"), std::string()}) {
    // load would turn an empty path into the fixture's bundle, which opens, so "/" is used for it.
    auto w = load("Launch", SB, path.empty() ? "/" : path);
    ASSERT_NE(w->error(), nullptr) << path;
    EXPECT_EQ(w->error()->code(), 4) << path;
    EXPECT_FALSE(w->error()->isFatal());
    auto reason = w->error()->localizedFailureReason();
    // The reason must name the application before the path. If the identifier is absent, find
    // gives npos, the largest value, and the check fails.
    EXPECT_LT(reason.find("com.example.fixture"), reason.find(path.empty() ? "/" : path)) << reason;
  }
  auto i = info("Launch", SB, apps_ + "/Missing.app");
  // Without an identifier the error still needs a name for the client, so a fixed text takes its
  // place.
  i->bundleIdentifier_.reset();
  auto w = PVLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfo(i, request());
  EXPECT_EQ(w->error()->userInfo().at(PVLaunchStoryboardClientBundleIdentifierKey), Value("Unknown application"));
}

TEST_F(WrapperTest, StoryboardRendersIntoASecureRemoteContext) {
  auto w = load("Launch", SB);
  ASSERT_EQ(w->error(), nullptr);
  uint32_t id = w->contextID();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, PVInvalidContextId);
  ASSERT_NE(w->wrapperWindow(), nullptr);
  EXPECT_FALSE(w->wrapperWindow()->isHidden());
  auto tree = ui::RemoteLayerContext::committedTree(id);
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(tree->find("context " + std::to_string(id) + " secure"), std::string::npos) << *tree;
  // The window has the requested size and is opaque black; the interface's view covers it entirely
  // because of its "fill" setting.
  EXPECT_NE(tree->find("Window frame=(0,0,640,360) background=#000000ff"), std::string::npos) << *tree;
  // "systemBackground" comes out white in light style; the update test below expects black for the
  // same view in dark style.
  EXPECT_NE(tree->find("View frame=(0,0,640,360) background=#ffffffff"), std::string::npos) << *tree;
  EXPECT_NE(tree->find("text=\"Hello\""), std::string::npos) << *tree;
  // Comparing the whole permission set also rules out access by group and others.
  auto mode = std::filesystem::status(root_ + "/run/layer-contexts/" + std::to_string(id) + ".layers").permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(WrapperTest, InterfaceFileWalkSkipsWindowsAndStopsAtTheFirstMatch) {
  LogCapture logs;
  // The first object is a Window, which is logged and passed over; the View after it is the first
  // usable one.
  auto w = load("WindowFirst", IF);
  ASSERT_EQ(w->error(), nullptr);
  EXPECT_EQ(logs.count("unsupported configuration found in interface file - ignoring Window"), 1u);
  EXPECT_EQ(w->rootViewController()->view()->tag(), 7);
  // The file holds no controller, so one was made around the bare view.
  EXPECT_EQ(w->rootViewController()->className(), "ViewController");

  auto c = load("ControllerFirst", IF);
  ASSERT_EQ(c->error(), nullptr);
  // Title "first" and tag 1 belong to the controller. Tag 2 is on the view listed after it, which
  // the walk must not reach.
  EXPECT_EQ(c->rootViewController()->title(), "first");
  EXPECT_EQ(c->rootViewController()->view()->tag(), 1);
}

TEST_F(WrapperTest, WebViewsAreDecodedAsPlainRedViews) {
  LogCapture logs;
  auto w = load("Web", IF);
  ASSERT_EQ(w->error(), nullptr);
  auto sub = w->rootViewController()->view()->subviews().at(0);
  // The class is plain View, not a restyled web view, and its frame still comes from the file.
  EXPECT_EQ(sub->className(), "View");
  EXPECT_EQ(sub->backgroundColor(), ui::Color::red());
  EXPECT_EQ(sub->frame(), ui::Rect(0, 0, 50, 50));
  // One web view in the file, one log line.
  EXPECT_EQ(logs.count("Blocked WebView from loading in Pravello and replaced it with a View with red background. "
                       "WebView is not allowed in launch interface files."),
            1u);
  auto tree = *ui::RemoteLayerContext::committedTree(w->contextID());
  EXPECT_EQ(tree.find("web="), std::string::npos) << tree;
}

TEST_F(WrapperTest, ExclusionActsOnlyForTheWebViewClassItselfAndOnce) {
  // Decodes a single node with no file or bundle around it and tells which class came out.
  auto decode = [](const char* cls) {
    auto ctx = std::make_shared<ui::InterfaceCoder::Context>();
    nlohmann::json node = {{"class", cls}, {"url", "u"}};
    ui::InterfaceCoder coder(ctx, node);
    return coder.decodeObjectNode(node)->className();
  };
  // Run first so that the exchange does not depend on an earlier test having generated an image.
  PVLaunchImageContextWrapper::initialize();
  // The null argument gives the subclass no decoder of its own, so it uses the one it inherits
  // from WebView.
  ui::ClassTable::defineClass(
      "TestWebView", "WebView", [] { return ui::WebView::create(); }, nullptr);
  // A subclass is left alone (an exchange on it would give it the original decoder back).
  pv_disableWebViewArchiveLoadingIfNeeded("TestWebView");
  // The exchange made on WebView already reaches the subclass through inheritance, so its nodes
  // also decode as View.
  EXPECT_EQ(decode("TestWebView"), "View");
  // A second call does not exchange the methods back.
  pv_disableWebViewArchiveLoadingIfNeeded("WebView");
  // Exchanging two methods a second time restores the first state, so a repeated call has to be
  // recognized and do nothing.
  EXPECT_EQ(decode("WebView"), "View");
  // The exchange is the object runtime's: the classes are its classes.
  const rt::Class* web = rt::classNamed("WebView");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->superclass(), rt::classNamed("View"));
  // The substitute must belong to WebView itself; exchanging with a method found on View would
  // change how ordinary views decode.
  EXPECT_TRUE(web->hasOwnInstanceMethod(kPVWebViewSubstituteSelector));
}

// A runtime class of another layer that shares a name is no interface class,
// and defining a ui class by that name leaves it untouched.
TEST(UiClasses, ARuntimeClassFromOutsideTheUiIsLeftAlone) {
  // Static, so that the address handed to registerClass stays valid after the test returns.
  static int anchor;
  // Registered before defineClass is called, so the name is already taken when the ui table is
  // asked to define it.
  const rt::Class* other = rt::registerClass("VOutsideClass", rt::Object::classObject(), &anchor);
  ui::ClassTable::defineClass(
      "VOutsideClass", "View", [] { return ui::View::create(); }, ui::View::initWithCoder);
  // The definition is passed over without an exception, and the ui table then treats the name as
  // unknown.
  EXPECT_FALSE(ui::ClassTable::isDefined("VOutsideClass"));
  EXPECT_EQ(ui::ClassTable::allocate("VOutsideClass"), nullptr);
  EXPECT_EQ(ui::ClassTable::method("VOutsideClass", ui::kInitWithCoder), nullptr);
  // The existing class was not given the decoder passed to defineClass.
  EXPECT_FALSE(other->instanceMethod(ui::kInitWithCoder).has_value());
}

TEST_F(WrapperTest, RightToLeftApplicationsForceEveryViewLeavesFirst) {
  using nlohmann::json;
  json leaf = {{"class", "View"}, {"tag", 3}};
  json mid = {{"class", "View"}, {"tag", 2}, {"subviews", {leaf}}};
  // writeApp still sets "en" as the development region, but the bundle's only language folder is
  // ar.lproj. The direction therefore follows the localization that is used and not that setting.
  std::string rtl = writeApp(apps_, "Arabic", "com.example.ar",
                             {{"ar.lproj/Launch.interface.json",
                               interfaceFile(json::array({{{"class", "View"}, {"tag", 1}, {"subviews", {mid}}}}))}});
  auto w = load("Launch", IF, rtl);
  ASSERT_EQ(w->error(), nullptr);
  auto v = w->rootViewController()->view();
  // Goes down through the first subview at each level, from tag 1 over 2 to 3, and ends when a
  // view has none.
  for (int depth = 0; v; ++depth, v = v->subviews().empty() ? nullptr : v->subviews()[0])
    EXPECT_EQ(v->semanticContentAttribute(), ui::kSemanticContentAttributeForceRightToLeft) << depth;
  // The counterpart: an English bundle leaves the attribute unspecified and does not force
  // left-to-right.
  auto english = load("Plain", IF);
  EXPECT_EQ(english->rootViewController()->view()->semanticContentAttribute(),
            ui::kSemanticContentAttributeUnspecified);

  // Children come before their parent; the walk stops at its depth bound.
  auto top = ui::View::create();
  auto node = top;
  // Builds one chain that reaches ten levels past the bound; node ends up as the deepest view.
  for (int i = 0; i < kPVMaxRightToLeftDepth + 10; ++i) {
    auto child = ui::View::create();
    node->addSubview(child);
    node = child;
  }
  ForceRightToLeftLayout(top);
  EXPECT_EQ(top->semanticContentAttribute(), ui::kSemanticContentAttributeForceRightToLeft);
  // Views beyond the bound keep their old value, so a very deep tree costs bounded recursion and
  // still does not fail.
  EXPECT_EQ(node->semanticContentAttribute(), ui::kSemanticContentAttributeUnspecified);
}

TEST(StatusBarHeight, ForEachState) {
  EXPECT_EQ(StatusBarHeightForState(0), 0);
  EXPECT_EQ(StatusBarHeightForState(1), ui::StatusBar::kDefaultHeight);
  EXPECT_EQ(StatusBarHeightForState(2), ui::StatusBar::kDefaultDoubleHeight);
  // A state with no case of its own, such as 7, gets the default height; only 0 gives no bar at
  // all.
  EXPECT_EQ(StatusBarHeightForState(7), ui::StatusBar::kDefaultHeight);
}

TEST_F(WrapperTest, UpdateRendersANewRequestInTheSameWindow) {
  auto w = load("Launch", SB);
  ASSERT_EQ(w->error(), nullptr);
  uint32_t id = w->contextID();
  // Compared as a difference, so the test does not depend on how many renders the first load took.
  uint64_t renders = w->renderCount();
  w->updateLaunchRequest(w->launchRequest());  // the same object: nothing
  EXPECT_EQ(w->renderCount(), renders);
  // A new object is needed: passing the wrapper's current request again renders nothing, as the
  // step before shows.
  auto dark = request(ui::UserInterfaceStyle::Dark);
  dark->statusBarState_ = 0;
  w->updateLaunchRequest(dark);
  EXPECT_EQ(w->renderCount(), renders + 1);
  EXPECT_EQ(w->contextID(), id);
  // The height is a setting of the whole process, so the request rendered last decides it.
  EXPECT_EQ(ui::StatusBar::height(), 0);
  auto tree = *ui::RemoteLayerContext::committedTree(id);
  EXPECT_NE(tree.find("style=dark"), std::string::npos) << tree;
  // The same view was white in light style, so "systemBackground" is resolved at each render and
  // not fixed when the file is loaded.
  EXPECT_NE(tree.find("View frame=(0,0,640,360) background=#000000ff"), std::string::npos) << tree;
}

TEST_F(WrapperTest, InvalidateLeavesNothingBehind) {
  auto w = load("Launch", SB);
  // Copied first, because contextID() no longer gives this value after invalidate, and the ID is
  // needed to show that the tree is gone.
  uint32_t id = w->contextID();
  ASSERT_TRUE(ui::RemoteLayerContext::committedTree(id).has_value());
  // Held separately so that its state can still be asked for once the wrapper has let go of it.
  auto bundle = w->bundle();
  w->invalidate();
  EXPECT_EQ(w->wrapperWindow(), nullptr);
  EXPECT_EQ(w->rootViewController(), nullptr);
  EXPECT_EQ(w->bundle(), nullptr);
  EXPECT_FALSE(bundle->isLoaded());
  EXPECT_EQ(w->contextID(), PVInvalidContextId);
  // The asset manager is shared by the whole process, so an empty cache also requires that no
  // earlier wrapper left an entry.
  EXPECT_EQ(ui::AssetManager::shared().cachedCount(), 0u);
  EXPECT_FALSE(ui::RemoteLayerContext::committedTree(id).has_value());
}

}  // namespace
