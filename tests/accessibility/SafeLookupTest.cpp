// Safe lookups, the safe block, speech joining, validator checks and
// safe-category installation errors, on classes of the test's own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "accessibility/Accessibility.h"
#include "accessibility/SafeCategory.h"
#include "accessibility/SafeLookup.h"
#include "accessibility/Validation.h"

namespace velmo::ax {
namespace {

class Probe : public rt::Object {
  VELMO_RT_CLASS
};
VELMO_RT_DEFINE_CLASS(Probe, "AXTestProbe", rt::Object)

[[maybe_unused]] const bool kProbeMethods = [] {
  const rt::Class* c = Probe::classObject();
  rt::addMethod(c, "name", {rt::type::Object, {}}, [](const rt::Id&, const rt::Args&) { return rt::Any("probe"); });
  rt::addMethod(c, "count", {rt::type::Integer, {}}, [](const rt::Id&, const rt::Args&) { return rt::Any(3); });
  rt::addMethod(c, "on", {rt::type::Bool, {}}, [](const rt::Id&, const rt::Args&) { return rt::Any(true); });
  rt::addMethod(c, "broken", {rt::type::Object, {}},
                [](const rt::Id&, const rt::Args&) -> rt::Any { throw std::runtime_error("raised"); });
  rt::addMethod(c, "takes:", {rt::type::Object, {rt::type::Object}},
                [](const rt::Id&, const rt::Args&) { return rt::Any("x"); });
  return true;
}();

TEST(SafeLookup, MissingKeysWrongTypesAndRaisingGettersReadAsNothing) {
  auto p = std::make_shared<Probe>();
  EXPECT_EQ(safeStringForKey(p, "name"), "probe");
  EXPECT_EQ(safeStringForKey(p, "count"), std::nullopt);  // not a string
  EXPECT_EQ(safeStringForKey(p, "missing"), std::nullopt);
  EXPECT_EQ(safeStringForKey(p, "broken"), std::nullopt);  // the exception stays inside
  EXPECT_EQ(safeStringForKey(p, "takes:"), std::nullopt);  // not a key: it takes an argument
  EXPECT_EQ(safeStringForKey(nullptr, "name"), std::nullopt);
  EXPECT_TRUE(safeBoolForKey(p, "on"));
  EXPECT_TRUE(safeBoolForKey(p, "count"));
  EXPECT_FALSE(safeBoolForKey(p, "name"));
  EXPECT_FALSE(safeBoolForKey(p, "missing"));
  EXPECT_EQ(safeObjectForKey(p, "name"), nullptr);
  EXPECT_EQ(safeClassForName("AXTestProbe"), Probe::classObject());
  EXPECT_EQ(safeClassForName("AXTestNoSuchClass"), nullptr);
}

TEST(SafeBlock, ContainsExceptions) {
  EXPECT_TRUE(AXPerformSafeBlock([] {}));
  EXPECT_FALSE(AXPerformSafeBlock([] { throw std::logic_error("no"); }));
  EXPECT_FALSE(AXPerformSafeBlock([] { throw 7; }));
}

TEST(Attributes, DefaultsJoiningAndTraitNames) {
  auto o = std::make_shared<rt::Object>();
  EXPECT_EQ(accessibilityLabel(o), std::nullopt);
  EXPECT_EQ(accessibilityTraits(o), kAXTraitNone);
  EXPECT_FALSE(isAccessibilityElement(o));
  EXPECT_EQ(accessibilityLabel(nullptr), std::nullopt);

  EXPECT_EQ(AXStringForVariables({"Song", "Artist"}), "Song, Artist");
  EXPECT_EQ(AXStringForVariables({std::nullopt, "Artist", ""}), "Artist");
  EXPECT_EQ(AXStringForVariables({std::nullopt, ""}), std::nullopt);
  EXPECT_EQ(describeTraits(kAXTraitButton | kAXTraitSelected), "button, selected");
  EXPECT_EQ(describeTraits(0), "none");
}

TEST(Validator, ChecksClassesMethodsAndFullSignatures) {
  auto v = std::make_shared<AXValidator>();
  EXPECT_TRUE(v->validateClass("AXTestProbe"));
  EXPECT_TRUE(v->validateClass("AXTestProbe", "takes:", {rt::type::Object, rt::type::Object, nullptr}));
  EXPECT_FALSE(v->hasFailures());
  EXPECT_FALSE(v->validateClass("AXTestMissing"));
  EXPECT_FALSE(v->validateClass("AXTestProbe", "count", {rt::type::Object, nullptr}));   // returns an int
  EXPECT_FALSE(v->validateClass("AXTestProbe", "takes:", {rt::type::Object, nullptr}));  // takes an argument
  EXPECT_FALSE(v->validateClass("AXTestProbe", "nothing", {rt::type::Object, nullptr}));
  EXPECT_FALSE(v->validateClass("AXTestProbe", "name", {rt::type::Object}));  // no end marker
  auto checks = v->checks();
  ASSERT_EQ(checks.size(), 7u);
  EXPECT_EQ(checks[3].failure, "its signature is int()");
  EXPECT_EQ(checks[5].failure, "no such instance method");
  EXPECT_TRUE(v->hasFailures());
}

class Category : public AXSafeCategory {
  VELMO_RT_CLASS
  static const char* safeCategoryTargetClassName() { return "AXTestProbe"; }
  static std::vector<rt::CategoryMethod> safeCategoryMethods() {
    return {attributeOverride(kAccessibilityLabel,
                              [](const rt::Id&, const rt::Args&, const rt::Imp&) { return rt::Any("probe label"); })};
  }
};
VELMO_RT_DEFINE_CLASS(Category, "AXTestProbeAccessibility", AXSafeCategory)
class Stray : public AXSafeCategory {
  VELMO_RT_CLASS
  static const char* safeCategoryTargetClassName() { return "AXTestNoTarget"; }
  static std::vector<rt::CategoryMethod> safeCategoryMethods() { return {}; }
};
VELMO_RT_DEFINE_CLASS(Stray, "AXTestStrayAccessibility", AXSafeCategory)
class Other : public rt::Object {
  VELMO_RT_CLASS
};
VELMO_RT_DEFINE_CLASS(Other, "AXTestOther", rt::Object)
class OtherCategory : public AXSafeCategory {
  VELMO_RT_CLASS
  static const char* safeCategoryTargetClassName() { return "AXTestOther"; }
  static std::vector<rt::CategoryMethod> safeCategoryMethods() {
    return {attributeOverride(kAccessibilityTraits, [](const rt::Id&, const rt::Args&, const rt::Imp&) {
      return rt::Any(static_cast<int64_t>(kAXTraitLink));
    })};
  }
};
VELMO_RT_DEFINE_CLASS(OtherCategory, "AXTestOtherAccessibility", AXSafeCategory)
[[maybe_unused]] const bool kCategories =
    registerSafeCategory<Category>() && registerSafeCategory<Stray>() && registerSafeCategory<OtherCategory>();

TEST(SafeCategories, InstallOnceOnAnExistingTarget) {
  auto p = std::make_shared<Probe>();
  EXPECT_EQ(accessibilityLabel(p), std::nullopt);
  ASSERT_TRUE(installSafeCategory("AXTestProbeAccessibility", true).ok());
  EXPECT_EQ(accessibilityLabel(p), "probe label");
  EXPECT_FALSE(installSafeCategory("AXTestProbeAccessibility", true).ok());
  EXPECT_EQ(installedSafeCategories(Probe::classObject()), std::vector<std::string>{"AXTestProbeAccessibility"});
  EXPECT_FALSE(installSafeCategory("AXTestStrayAccessibility", true).ok());  // no target class
  EXPECT_FALSE(installSafeCategory("AXTestProbe", true).ok());               // not a safe category
  EXPECT_FALSE(installSafeCategory("AXTestNothing", true).ok());
}

TEST(ValidationManager, AFailedCheckInstallsNothingAndSaysWhich) {
  AXValidationManager& m = AXValidationManager::sharedInstance();
  const auto before = installedSafeCategories(Probe::classObject());
  auto report = m.performValidations(
      [](AXValidator& v) {
        v.validateClass("AXTestProbe", "count", {rt::type::Object, nullptr});
        return true;
      },
      [](AXValidationManager& mm) {
        mm.setValidationTargetName("AXTestGlue");
        return true;
      },
      nullptr, [](AXSafeCategoryInstaller& i) { i.installSafeCategory("AXTestProbeAccessibility", true); });
  EXPECT_TRUE(report.performed);
  EXPECT_FALSE(report.passed);
  EXPECT_TRUE(report.installed.empty());
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0],
            "Validation failed: AXTestProbe has method count with signature object(): its signature is int()");
  EXPECT_EQ(installedSafeCategories(Probe::classObject()), before);
}

TEST(ValidationManager, WithoutChecksItInstallsAndAMissingTargetIsReported) {
  AXValidationManager& m = AXValidationManager::sharedInstance();
  bool postCalled = false;
  auto report = m.performValidations([](AXValidator&) { return false; },  // not run: checks are off
                                     [](AXValidationManager&) { return false; },
                                     [&](AXValidationManager&, bool passed) { postCalled = passed; },
                                     [](AXSafeCategoryInstaller& i) {
                                       i.installSafeCategory("AXTestStrayAccessibility", true);
                                       i.installSafeCategory("AXTestOtherAccessibility", true);
                                     });
  EXPECT_FALSE(report.performed);
  EXPECT_TRUE(postCalled);
  EXPECT_EQ(report.installed, std::vector<std::string>{"AXTestOtherAccessibility"});
  EXPECT_EQ(accessibilityTraits(std::make_shared<Other>()), kAXTraitLink);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors[0].find("no target class AXTestNoTarget"), std::string::npos) << report.errors[0];
}

}  // namespace
}  // namespace velmo::ax
