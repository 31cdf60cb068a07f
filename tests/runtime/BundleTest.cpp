// Bundles: Info.json, resources, localizations, string tables and load failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/Bundle.h"

namespace velmo::ui {
namespace {

namespace fs = std::filesystem;

// Each test gets its own new directory, and VELMO_LANGUAGES starts out unset so that a developer's
// environment cannot change which localization is picked. The variable belongs to the whole
// process, so it is cleared on both sides of a test.
struct BundleTest : ::testing::Test {
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/velmo-bundle-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running. Otherwise write() would work with
    // an empty dir and turn rel into a path from the root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    unsetenv("VELMO_LANGUAGES");
  }
  void TearDown() override {
    fs::remove_all(dir);
    unsetenv("VELMO_LANGUAGES");
  }
  // Creates the parent directories first, because an ofstream does not make them. An existing file
  // is truncated.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string dir;
};

TEST_F(BundleTest, InfoNamesTheBundleAndTheSameDirectoryGivesTheSameObject) {
  write("A.bundle/Info.json", R"({"identifier": "com.example.a", "executable": "libA.so", "principalClass": "AGlue"})");
  auto b = Bundle::bundleWithPath(dir + "/A.bundle");
  ASSERT_TRUE(b.ok()) << b.error().description();
  EXPECT_EQ(b.value()->bundleIdentifier(), "com.example.a");
  EXPECT_EQ(b.value()->principalClassName(), "AGlue");
  // The expected path starts from the canonical form of dir, since the bundle reports a resolved
  // path. Where /tmp is a symbolic link, the raw dir would not match.
  EXPECT_EQ(b.value()->executablePath(), fs::canonical(dir).string() + "/A.bundle/libA.so");
  // Another spelling of the same directory must lead to the same object, not just to one with
  // equal contents.
  EXPECT_EQ(Bundle::bundleWithPath(dir + "/./A.bundle").value(), b.value());
}

struct BadInfo {
  const char* name;
  const char* info;  // nullptr: no Info.json
  // GoogleTest finds this through argument-dependent lookup and prints the case name in failure
  // messages instead of the raw bytes of the struct.
  friend void PrintTo(const BadInfo& b, std::ostream* os) { *os << b.name; }
};
// BundleTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class BadInfoTest : public BundleTest, public ::testing::WithParamInterface<BadInfo> {};

TEST_P(BadInfoTest, IsRefused) {
  // With no info the bundle directory is still created, so the refusal comes from the absent
  // Info.json and not from an absent directory.
  if (GetParam().info)
    write("B.bundle/Info.json", GetParam().info);
  else
    fs::create_directories(dir + "/B.bundle");
  auto b = Bundle::bundleWithPath(dir + "/B.bundle");
  EXPECT_FALSE(b.ok());
}
// An executable may be left out altogether, as N.bundle below shows, but one that is given must be
// non-empty and stay inside the bundle: "../x.so" would land beside B.bundle. The lambda's result
// becomes part of the test name, so case names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Bundle, BadInfoTest,
    ::testing::Values(BadInfo{"Missing", nullptr}, BadInfo{"NotJson", "{"}, BadInfo{"NotObject", "[1]"},
                      BadInfo{"NoIdentifier", R"({"executable": "x.so"})"},
                      BadInfo{"ExecutableOutside", R"({"identifier": "i", "executable": "../x.so"})"},
                      BadInfo{"ExecutableAbsolute", R"({"identifier": "i", "executable": "/bin/sh"})"},
                      BadInfo{"EmptyExecutable", R"({"identifier": "i", "executable": ""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleTest, AMissingExecutableFailsToLoadEveryTime) {
  write("C.bundle/Info.json", R"({"identifier": "com.example.c", "executable": "libC.so"})");
  auto b = Bundle::bundleWithPath(dir + "/C.bundle");
  // Opening succeeds although libC.so was never written. Only load() needs the file.
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b.value()->load().ok());
  // The repeated call makes sure that a failed load leaves nothing behind that would let the next
  // one pass.
  EXPECT_FALSE(b.value()->load().ok());
  EXPECT_FALSE(b.value()->isLoaded());
  EXPECT_EQ(b.value()->principalClass(), nullptr);

  // A bundle without code (an application's) opens, and refuses to load.
  write("N.bundle/Info.json", R"({"identifier": "com.example.n"})");
  auto n = Bundle::bundleWithPath(dir + "/N.bundle");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value()->executablePath(), "");
  EXPECT_FALSE(n.value()->load().ok());
  EXPECT_FALSE(n.value()->isLoaded());
  // Read afresh each time: an application updated in place is seen as it is.
  write("N.bundle/fr.lproj/Menu.strings.json", "{}");
  EXPECT_EQ(Bundle::bundleWithPath(dir + "/N.bundle").value()->localizations(), std::vector<std::string>{"fr"});
}

TEST_F(BundleTest, ResourcesArePlainNamesInsideTheBundle) {
  write("D.bundle/Info.json", R"({"identifier": "com.example.d", "executable": "libD.so"})");
  write("D.bundle/Knob.pam", "x");
  write("secret", "x");
  auto b = Bundle::bundleWithPath(dir + "/D.bundle").value();
  EXPECT_TRUE(b->pathForResource("Knob", "pam").has_value());
  // The extension is part of the match: Knob.pam does not answer for "ppm".
  EXPECT_FALSE(b->pathForResource("Knob", "ppm").has_value());
  EXPECT_FALSE(b->pathForResource("../../secret", "").has_value());
  // ".." exists on disk, so a bare existence check would accept it.
  EXPECT_FALSE(b->pathForResource("..", "").has_value());
  EXPECT_FALSE(b->pathForResource("", "").has_value());
}

TEST_F(BundleTest, StringTablesFallBackToEnglishThenToTheGivenValue) {
  write("E.bundle/Info.json", R"({"identifier": "com.example.e", "executable": "libE.so"})");
  // "only.en" has no French counterpart, and "number" holds a value that is not a string. Both are
  // looked up below.
  write("E.bundle/en.lproj/Menu.strings.json", R"({"title": "Title", "only.en": "English", "number": 3})");
  write("E.bundle/fr.lproj/Menu.strings.json", R"({"title": "Titre"})");
  write("E.bundle/en.lproj/Broken.strings.json", "{nope");
  auto b = Bundle::bundleWithPath(dir + "/E.bundle").value();
  EXPECT_EQ(b->localizedStringForKey("title", "", "Menu"), "Title");
  // The bundle is already open here, so the languages have to be read at lookup time and not kept
  // from when it was opened.
  setenv("VELMO_LANGUAGES", "fr", 1);
  EXPECT_EQ(b->localizedStringForKey("title", "", "Menu"), "Titre");
  // The fallback works key by key: the French table exists, but lacks this key, so the English one
  // is asked.
  EXPECT_EQ(b->localizedStringForKey("only.en", "", "Menu"), "English");
  EXPECT_EQ(b->localizedStringForKey("missing", "", "Menu"), "");
  EXPECT_EQ(b->localizedStringForKey("missing", "fallback", "Menu"), "fallback");
  EXPECT_EQ(b->localizedStringForKey("number", "", "Menu"), "");  // not a string
  // A table that does not parse acts like one that is absent: the given value comes back and no
  // error is raised.
  EXPECT_EQ(b->localizedStringForKey("title", "", "Broken"), "");
  EXPECT_EQ(b->localizedStringForKey("title", "", "NoTable"), "");
  EXPECT_EQ(b->localizedStringForKey("title", "", "../Menu"), "");
  setenv("VELMO_LANGUAGES", "../fr", 1);  // not a language name: English only
  EXPECT_EQ(b->localizedStringForKey("title", "", "Menu"), "Title");
}

// Resources come from the preferred localization, then the development one,
// then Base.lproj, then the top of the bundle.
TEST_F(BundleTest, ResourcesFollowThePreferredLocalizationThenBaseThenTheTop) {
  write("F.bundle/Info.json", R"({"identifier": "com.example.f", "developmentRegion": "en"})");
  // Each name also exists one step further down the search order, except D: A in fr and en, B in
  // en and Base, C in Base and the top. A wrong order therefore returns a different path. The
  // files are empty because only their place matters.
  write("F.bundle/fr.lproj/A.json", "");
  write("F.bundle/en.lproj/A.json", "");
  write("F.bundle/en.lproj/B.json", "");
  write("F.bundle/Base.lproj/B.json", "");
  write("F.bundle/Base.lproj/C.json", "");
  write("F.bundle/C.json", "");
  write("F.bundle/D.json", "");
  auto b = Bundle::bundleWithPath(dir + "/F.bundle").value();
  std::string top = fs::canonical(dir).string() + "/F.bundle/";
  setenv("VELMO_LANGUAGES", "fr-CA:en", 1);
  // Base.lproj is not listed as a localization, though resources are still found in it.
  EXPECT_EQ(b->localizations(), (std::vector<std::string>{"en", "fr"}));
  // There is no fr-CA.lproj, so "fr-CA" is matched by its language part and gives "fr".
  EXPECT_EQ(b->preferredLocalizations(), (std::vector<std::string>{"fr", "en"}));
  EXPECT_EQ(b->pathForResource("A", "json"), top + "fr.lproj/A.json");
  EXPECT_EQ(b->pathForResource("B", "json"), top + "en.lproj/B.json");
  EXPECT_EQ(b->pathForResource("C", "json"), top + "Base.lproj/C.json");
  EXPECT_EQ(b->pathForResource("D", "json"), top + "D.json");
  EXPECT_FALSE(b->pathForResource(".hidden", "").has_value());
}

}  // namespace
}  // namespace velmo::ui
