// The accessibility bundle hosted in this process beside the system-menu
// service's classes: validations, installs, and the labels, values and
// traits of every module and of cells in the button grid.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <mutex>

#include "SystemMenuClasses.h"
#include "accessibility/Accessibility.h"
#include "accessibility/BundleLoader.h"
#include "accessibility/SafeCategory.h"
#include "accessibility/Validation.h"

namespace velmo::ax {
namespace {

using namespace velmo::systemmenu;

const std::string kBundle = std::string(VELMO_BUNDLE_DIR) + "/Kandrel.axbundle";

// The service registers its methods, then the runtime loads the bundle:
// once per process, as in the service.
void host() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerSystemMenuMethods();
    auto b = loadAccessibilityBundle(kBundle);
    ASSERT_TRUE(b.ok()) << b.error().description();
  });
}

struct Attributes {
  std::optional<std::string> label, value;
  AXTraits traits;
};
Attributes attributesOf(const rt::Id& o) {
  return {accessibilityLabel(o), accessibilityValue(o), accessibilityTraits(o)};
}
// The validation passes the bundle made (other tests may make their own).
std::vector<AXValidationReport> kandrelReports() {
  std::vector<AXValidationReport> out;
  for (auto& r : AXValidationManager::sharedInstance().reports())
    if (r.targetName == "AXKandrelGlue") out.push_back(r);
  return out;
}

void expectAttributes(const rt::Id& o, const Attributes& want, const std::string& what) {
  Attributes got = attributesOf(o);
  EXPECT_EQ(got.label, want.label) << what;
  EXPECT_EQ(got.value, want.value) << what;
  EXPECT_EQ(describeTraits(got.traits), describeTraits(want.traits)) << what;
}

TEST(KandrelBundle, ValidatesNineChecksInOrderThenInstallsSix) {
  host();
  auto reports = kandrelReports();
  ASSERT_EQ(reports.size(), 1u);
  const AXValidationReport& r = reports[0];
  EXPECT_EQ(r.targetName, "AXKandrelGlue");
  EXPECT_EQ(AXValidationManager::sharedInstance().overrideProcessName(), "AXKandrelGlue");
  EXPECT_FALSE(AXValidationManager::sharedInstance().debugBuild());
  EXPECT_TRUE(r.performed);
  EXPECT_TRUE(r.passed);
  EXPECT_TRUE(r.errors.empty());
  std::vector<std::string> checks;
  for (const auto& c : r.checks) {
    checks.push_back(c.description());
    EXPECT_TRUE(c.passed) << c.description() << ": " << c.failure;
  }
  EXPECT_EQ(checks,
            (std::vector<std::string>{
                "KNMNowPlayingModule has method buttonViewController with signature object()",
                "KNMButtonViewController has method titleText with signature object()",
                "KNMButtonViewController has method secondaryText with signature object()",
                "KNMPeoplePickerPersonModule has method selected with signature bool()",
                "KNMPeoplePickerPersonModule has method user with signature object()",
                "TVPeoplePickerUser has method firstName with signature object()",
                "TVPeoplePickerUser has method lastName with signature object()",
                "KNMButtonGridCollectionViewController exists",
                "KNMButtonGridCollectionViewController has method _moduleAtIndexPath: with signature object(object)",
            }));
  const std::vector<std::string> order{
      "_KNMViewControllerCellAccessibility", "JQPStrevoRoutingModuleAccessibility",
      "KNMNowPlayingModuleAccessibility",    "KNMPeoplePickerPersonModuleAccessibility",
      "KNMSearchModuleAccessibility",        "KNMSleepModuleAccessibility"};
  EXPECT_EQ(r.requested, order);
  EXPECT_EQ(r.installed, order);

  // Each category on its target, through the runtime's own answers.
  for (const auto& name : order) {
    const rt::Class* category = rt::classNamed(name);
    ASSERT_TRUE(category) << name;
    auto target = rt::sendClass(category, kSafeCategoryTargetClassName);
    ASSERT_TRUE(target.ok() && target->string()) << name;
    EXPECT_EQ(*rt::sendClass(category, kSafeCategoryBaseClass)->string(), "AXSafeCategory");
    EXPECT_EQ(installedSafeCategories(rt::classNamed(*target->string())), std::vector<std::string>{name});
  }
  EXPECT_TRUE(rt::sendClass(rt::classNamed("AXKandrelGlue"), kAccessibilityBundles)->isNil());

  // The glue instance is in the exported global.
  void* handle = ::dlopen((kBundle + "/libKandrel.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(handle);
  auto* failover = static_cast<std::atomic<rt::Object*>*>(::dlsym(handle, "_Failover"));
  ASSERT_TRUE(failover);
  ASSERT_TRUE(failover->load());
  EXPECT_EQ(failover->load()->className(), "AXKandrelGlue");
  ::dlclose(handle);
}

TEST(KandrelBundle, ASecondInitialisationNeitherValidatesNorInstalls) {
  host();
  ASSERT_TRUE(rt::sendClass(rt::classNamed("AXKandrelGlue"), kAccessibilityInitializeBundle).ok());
  EXPECT_EQ(kandrelReports().size(), 1u);
  EXPECT_EQ(rt::categoriesOfClass(rt::classNamed("KNMSearchModule")).size(), 1u);
  EXPECT_EQ(rt::categoriesOfClass(rt::classNamed("_KNMViewControllerCell")).size(), 1u);
}

TEST(KandrelBundle, EveryModuleAndItsCellSpeak) {
  host();
  SystemMenu m = makeSystemMenu();
  struct Row {
    rt::Id module;
    Attributes want;
  };
  const Row rows[] = {
      {m.search, {"Search", std::nullopt, kAXTraitButton}},
      {m.nowPlaying, {"Now Playing", "Evening News, Channel 4", kAXTraitButton}},
      {m.sleep, {"Sleep", std::nullopt, kAXTraitButton}},
      {m.person, {"Ann Lee", std::nullopt, kAXTraitSelected}},
      {m.routing, {"Stream To", std::nullopt, kAXTraitButton}},
  };
  ASSERT_EQ(m.cells.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    expectAttributes(rows[i].module, rows[i].want, rows[i].module->className());
    expectAttributes(m.cells[i], rows[i].want, "cell " + std::to_string(i));
    EXPECT_TRUE(isAccessibilityElement(m.cells[i]));
    EXPECT_FALSE(isAccessibilityElement(rows[i].module));
    EXPECT_EQ(rt::send(m.cells[i], "_axPellmarkModule")->object(), rows[i].module);
  }
}

struct PersonCase {
  const char* name;
  std::optional<std::string> first, last;
  bool selected;
  std::string label;
};
void PrintTo(const PersonCase& c, std::ostream* os) { *os << c.name; }
class PersonTest : public ::testing::TestWithParam<PersonCase> {};
TEST_P(PersonTest, IsLabelledByNameAndSelectedOnlyWhenSelected) {
  host();
  SystemMenu m = makeSystemMenu();
  m.person->user->firstName = GetParam().first;
  m.person->user->lastName = GetParam().last;
  m.person->selected = GetParam().selected;
  const AXTraits traits = GetParam().selected ? kAXTraitSelected : kAXTraitNone;
  expectAttributes(m.person, {GetParam().label, std::nullopt, traits}, "module");
  // An empty label and no traits leave the cell its own.
  const rt::Id cell = m.cells[3];
  EXPECT_EQ(accessibilityLabel(cell), GetParam().label.empty() ? "Menu item 4" : GetParam().label);
  EXPECT_EQ(accessibilityTraits(cell), GetParam().selected ? kAXTraitSelected : kAXTraitStaticText);
}
INSTANTIATE_TEST_SUITE_P(Kandrel, PersonTest,
                         ::testing::Values(PersonCase{"FirstOnly", "Ann", std::nullopt, true, "Ann "},
                                           PersonCase{"Both", "Ann", "Lee", false, "Ann Lee"},
                                           PersonCase{"LastOnly", std::nullopt, "Lee", true, "Lee"},
                                           PersonCase{"EmptyFirst", "", "Lee", false, "Lee"},
                                           PersonCase{"Neither", std::nullopt, std::nullopt, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KandrelBundle, APersonWithoutAUserHasAnEmptyLabel) {
  host();
  SystemMenu m = makeSystemMenu();
  m.person->user = nullptr;
  m.person->selected = false;
  expectAttributes(m.person, {"", std::nullopt, kAXTraitNone}, "module");
  EXPECT_EQ(accessibilityLabel(m.cells[3]), "Menu item 4");
}

TEST(KandrelBundle, NowPlayingJoinsWhatItHasAndCellsFallBackWithoutIt) {
  host();
  SystemMenu m = makeSystemMenu();
  m.cells[1]->setAccessibilityValue("cell value");
  m.nowPlaying->buttonViewController->secondaryText = std::nullopt;
  EXPECT_EQ(accessibilityValue(m.nowPlaying), "Evening News");
  m.nowPlaying->buttonViewController->titleText = "";
  m.nowPlaying->buttonViewController->secondaryText = "Channel 4";
  EXPECT_EQ(accessibilityValue(m.nowPlaying), "Channel 4");
  m.nowPlaying->buttonViewController = nullptr;
  EXPECT_EQ(accessibilityValue(m.nowPlaying), std::nullopt);
  EXPECT_EQ(accessibilityValue(m.cells[1]), "cell value");
  EXPECT_EQ(accessibilityLabel(m.cells[1]), "Now Playing");
}

// Cells that host no module keep their own label, value and traits, and
// still count as elements.
struct CellCase {
  const char* name;
  std::function<std::shared_ptr<KNMViewControllerCell>(SystemMenu&)> make;
};
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }
class OrphanCellTest : public ::testing::TestWithParam<CellCase> {};
TEST_P(OrphanCellTest, KeepsItsOwnAttributes) {
  host();
  SystemMenu m = makeSystemMenu();
  auto cell = GetParam().make(m);
  cell->setAccessibilityLabel("Own label");
  cell->setAccessibilityValue("Own value");
  cell->setAccessibilityTraits(kAXTraitImage);
  expectAttributes(cell, {"Own label", "Own value", kAXTraitImage}, GetParam().name);
  EXPECT_TRUE(isAccessibilityElement(cell));
  EXPECT_TRUE(rt::send(cell, "_axPellmarkModule")->isNil());
}
INSTANTIATE_TEST_SUITE_P(
    Kandrel, OrphanCellTest,
    ::testing::Values(CellCase{"NotInACollectionView",
                               [](SystemMenu&) { return std::make_shared<KNMViewControllerCell>(); }},
                      CellCase{"DelegateIsNoButtonGrid",
                               [](SystemMenu& m) {
                                 static auto other = std::make_shared<rt::Object>();
                                 m.collectionView->setDelegate(other);
                                 return m.cells[0];
                               }},
                      CellCase{"DelegateGone",
                               [](SystemMenu& m) {
                                 m.controller.reset();  // the view holds its delegate weakly
                                 return m.cells[0];
                               }},
                      CellCase{"NotFoundItem",
                               [](SystemMenu& m) {
                                 auto cell = std::make_shared<KNMViewControllerCell>();
                                 m.collectionView->addCell(cell, 0, kNotFound);
                                 return cell;
                               }},
                      CellCase{"NotShownByTheView",
                               [](SystemMenu& m) {
                                 auto cell = std::make_shared<KNMViewControllerCell>();
                                 m.collectionView->addSubview(cell);
                                 return cell;
                               }},
                      CellCase{"ControllerThrows",
                               [](SystemMenu& m) {
                                 auto cell = std::make_shared<KNMViewControllerCell>();
                                 m.collectionView->addCell(cell, 0, 99);  // outside the grid: the controller throws
                                 return cell;
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KandrelBundle, TheNearestCollectionViewAncestorCounts) {
  host();
  SystemMenu m = makeSystemMenu();
  // The cell sits inside a plain view inside the grid.
  auto wrapper = std::make_shared<View>();
  auto cell = std::make_shared<KNMViewControllerCell>();
  m.collectionView->addSubview(wrapper);
  wrapper->addSubview(cell);
  EXPECT_EQ(m.collectionView->indexPathForCell(cell), nullptr);
  m.collectionView->addCell(cell, 0, 2);
  wrapper->addSubview(cell);  // back under the wrapper, still shown at item 2
  EXPECT_EQ(accessibilityLabel(cell), "Sleep");
}

}  // namespace
}  // namespace velmo::ax
