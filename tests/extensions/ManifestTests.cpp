// Installed manifests: parsing, installing, querying by attributes, the
// plug-in UUID, and what happens to manifests that are not well formed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "TestRoot.h"
#include "extensions/Extension.h"
#include "extensions/Manifest.h"
#include "foundation/Log.h"

using namespace velmo;
using namespace velmo::extensions;
using velmo::testext::TempRoot;

namespace {

// Both manifestFor and the queries use this point, so filtering on it finds what a test installed,
// except a manifest whose extensionPoint the test overwrote, like com.example.c below.
constexpr const char* kPoint = "com.velmo.test-point";

// Builds a manifest in memory only; nothing is on disk until installManifest gets it. The default
// executable is absolute because a relative one is refused. The enabled flag keeps the struct's
// default, which queries treat as enabled. The display name is derived: com.example.a gets
// "com.example.a name", which QueryMatchesEveryKeyExactly checks.
ExtensionManifest manifestFor(const std::string& identifier, Value::Dictionary attributes = {},
                              const std::string& executable = "/bin/true") {
  ExtensionManifest m;
  m.identifier = identifier;
  m.extensionPoint = kPoint;
  m.executable = executable;
  m.principalClass = "Principal";
  m.localizedName = identifier + " name";
  m.attributes = std::move(attributes);
  return m;
}

// Sorted, so that expected lists do not depend on the order in which a query returns its matches.
// A failed result gives an empty list as well, so a test that expects no matches has to assert the
// result itself first.
std::vector<std::string> identifiers(const Result<std::vector<std::shared_ptr<Extension>>>& r) {
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& e : r.value()) out.push_back(e->identifier());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManifestParse, AcceptsFullManifestWithEveryValueKind) {
  // An object whose one key is $data stands for bytes, two hex digits each: "A000000308" becomes
  // the five bytes A0 00 00 03 08. The flag is false because a manifest that leaves it at its
  // default counts as enabled, so only false shows that the field was read.
  auto m = parseManifest(R"({
    "identifier": "com.example.a", "extensionPoint": "p", "executable": "/x/y",
    "principalClass": "C", "localizedName": "A", "enabled": false,
    "attributes": {"s": "v", "i": 7, "d": 1.5, "b": true, "n": null, "a": [1, "x"],
                   "o": {"k": -2}, "aid": {"$data": "A000000308"}}})");
  ASSERT_TRUE(m) << m.error().description();
  EXPECT_EQ(m->identifier, "com.example.a");
  EXPECT_EQ(m->principalClass, "C");
  EXPECT_FALSE(m->enabled);
  const auto& a = m->attributes;
  EXPECT_EQ(a.at("s"), Value("v"));
  EXPECT_EQ(a.at("i"), Value(7));
  EXPECT_EQ(a.at("d"), Value(1.5));
  EXPECT_EQ(a.at("b"), Value(true));
  EXPECT_TRUE(a.at("n").isNull());
  EXPECT_EQ(a.at("a"), Value(Value::Array{Value(1), Value("x")}));
  EXPECT_EQ(a.at("o"), Value(Value::Dictionary{{"k", Value(-2)}}));
  EXPECT_EQ(a.at("aid"), Value(Value::Bytes{0xA0, 0x00, 0x00, 0x03, 0x08}));
}

TEST(ManifestParse, RejectsMalformedManifests) {
  // The brackets balance, 100 open and 100 closed, so this is well-formed JSON and only a limit on
  // depth can turn it away.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Most texts are a usable manifest with one defect, so the printed name tells which rule no
  // longer holds. The large integer is 2^64 - 1, above the signed 64-bit maximum of 2^63 - 1.
  // "abc" has three hex digits, so its last byte is incomplete. Attributes written as $data would
  // be bytes where a dictionary is needed.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"identifier\": "},
      {"not an object", "[1, 2]"},
      {"missing identifier", R"({"extensionPoint": "p", "executable": "/x"})"},
      {"empty identifier", R"({"identifier": "", "extensionPoint": "p", "executable": "/x"})"},
      {"identifier not a string", R"({"identifier": 5, "extensionPoint": "p", "executable": "/x"})"},
      {"missing extension point", R"({"identifier": "a", "executable": "/x"})"},
      {"missing executable", R"({"identifier": "a", "extensionPoint": "p"})"},
      {"relative executable", R"({"identifier": "a", "extensionPoint": "p", "executable": "bin/x"})"},
      {"enabled not a bool", R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "enabled": "yes"})"},
      {"attributes not an object",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": []})"},
      {"attributes are data",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": {"$data": "00"}})"},
      {"bad hex",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": {"k": {"$data": "zz"}}})"},
      {"odd hex",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": {"k": {"$data": "abc"}}})"},
      {"integer too large",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": {"k": 18446744073709551615}})"},
      {"nesting too deep",
       R"({"identifier": "a", "extensionPoint": "p", "executable": "/x", "attributes": {"k": )" + deep + "}}"},
      {"invalid UTF-8", "{\"identifier\": \"a\xff\", \"extensionPoint\": \"p\", \"executable\": \"/x\"}"},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.text);
    ASSERT_FALSE(m) << c.name;
    // One code covers broken JSON, missing fields and wrong types alike, so a caller can recognise
    // a bad manifest without knowing which rule it broke.
    EXPECT_TRUE(m.error().is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt)) << c.name;
  }
}

TEST(ManifestParse, SerialisedManifestReadsBackEqual) {
  // 2.25 has an exact binary form, so it can be compared for equality after the trip through text.
  // Value() puts a null inside the list, and 255 is a byte with its top bit set.
  auto m = manifestFor("com.example.round", {{"aid", Value(Value::Bytes{1, 2, 255})},
                                             {"list", Value(Value::Array{Value(true), Value(2.25), Value()})},
                                             {"nested", Value(Value::Dictionary{{"x", Value("y")}})}});
  m.enabled = false;
  auto text = serializeManifest(m);
  ASSERT_TRUE(text) << text.error().description();
  auto back = parseManifest(text.value());
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(back->identifier, m.identifier);
  EXPECT_EQ(back->executable, m.executable);
  EXPECT_EQ(back->principalClass, m.principalClass);
  EXPECT_EQ(back->localizedName, m.localizedName);
  EXPECT_EQ(back->enabled, false);
  // Wrapping both dictionaries in a Value compares them, nested entries included, in one step.
  EXPECT_EQ(Value(back->attributes), Value(m.attributes));

  // What JSON cannot carry is refused, not silently changed.
  for (const Value& v : {Value(UUID::random()), Value(Date{12}), Value(Value::Dictionary{{"$data", Value("00")}})}) {
    // JSON has no UUID or date type to read these back from. The dictionary is the subtle case:
    // written as it stands, {"$data": "00"} would come back as the single byte 00 instead of a
    // dictionary holding a string.
    auto bad = manifestFor("com.example.bad", {{"k", v}});
    EXPECT_FALSE(serializeManifest(bad)) << v.description();
  }
}

TEST(ManifestInstall, QueryMatchesEveryKeyExactly) {
  // No call below passes a path: installing and querying use the current root, which a TempRoot
  // sets by default. It therefore has to exist before the first install.
  TempRoot root;
  ASSERT_TRUE(installManifest(
      manifestFor("com.example.a", {{"class", Value("A")}, {"type", Value("smartcard")}, {"n", Value(1)}})));
  ASSERT_TRUE(installManifest(manifestFor(
      "com.example.b",
      {{"class", Value("B")}, {"type", Value("smartcard")}, {"aids", Value(Value::Array{Value("A000")})}})));
  // Shares class "A" with com.example.a but sits on another point, so the table can tell a match
  // by attribute from a match by point.
  auto other = manifestFor("com.example.c", {{"class", Value("A")}});
  other.extensionPoint = "com.velmo.other-point";
  ASSERT_TRUE(installManifest(other));

  Value point(kPoint);
  // Conditions combine with "and": type "smartcard" fits a and b, and adding class "B" leaves only
  // b. Types must agree too, so the stored number 1 matches neither "1" nor true. Asking for null
  // under an absent key finds nothing. Identifier and point are fields outside the attributes,
  // reached through their reserved keys.
  struct Case {
    const char* name;
    Value::Dictionary query;
    std::vector<std::string> expected;
  } cases[] = {
      {"point only", {{kExtensionPointNameAttribute, point}}, {"com.example.a", "com.example.b"}},
      {"no query", {}, {"com.example.a", "com.example.b", "com.example.c"}},
      {"point and class", {{kExtensionPointNameAttribute, point}, {"class", Value("A")}}, {"com.example.a"}},
      {"class across points", {{"class", Value("A")}}, {"com.example.a", "com.example.c"}},
      {"two attributes", {{"type", Value("smartcard")}, {"class", Value("B")}}, {"com.example.b"}},
      {"array equal", {{"aids", Value(Value::Array{Value("A000")})}}, {"com.example.b"}},
      {"array differs", {{"aids", Value(Value::Array{Value("A0")})}}, {}},
      {"string is not a number", {{"n", Value("1")}}, {}},
      {"bool is not a number", {{"n", Value(true)}}, {}},
      {"number matches", {{"n", Value(1)}}, {"com.example.a"}},
      {"missing key", {{"absent", Value()}}, {}},
      {"identifier", {{kExtensionIdentifierAttribute, Value("com.example.c")}}, {"com.example.c"}},
      {"other point", {{kExtensionPointNameAttribute, Value("com.velmo.other-point")}}, {"com.example.c"}},
      {"unknown point", {{kExtensionPointNameAttribute, Value("nope")}}, {}},
  };
  for (const auto& c : cases) {
    auto found = Extension::extensionsWithMatchingAttributes(c.query);
    // A query without matches, such as the unknown point, is still a success holding an empty
    // list.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(identifiers(found), c.expected) << c.name;
  }

  auto a = Extension::extensionWithIdentifier("com.example.a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->localizedName(), "com.example.a name");
  EXPECT_EQ(a->principalClass(), "Principal");
  EXPECT_EQ(a->executablePath(), "/bin/true");
  EXPECT_EQ(a->attribute("class"), Value("A"));
  // Reading an absent attribute gives null and no error, although a query for null under that key
  // does not match.
  EXPECT_TRUE(a->attribute("absent").isNull());
}

TEST(ManifestInstall, DisabledExtensionsOnlyWhenAsked) {
  TempRoot root;
  auto off = manifestFor("com.example.off");
  off.enabled = false;
  ASSERT_TRUE(installManifest(off));
  ASSERT_TRUE(installManifest(manifestFor("com.example.on")));
  Value::Dictionary q{{kExtensionPointNameAttribute, Value(kPoint)}};
  EXPECT_EQ(identifiers(Extension::extensionsWithMatchingAttributes(q)), std::vector<std::string>{"com.example.on"});
  QueryOptions all;
  // Queries leave disabled extensions out unless this is set.
  all.includeDisabled = true;
  EXPECT_EQ(identifiers(Extension::extensionsWithMatchingAttributes(q, all)),
            (std::vector<std::string>{"com.example.off", "com.example.on"}));
  // Lookup by identifier ignores the filter: it returns the disabled extension without any option,
  // so the caller has to look at isEnabled().
  auto found = Extension::extensionWithIdentifier("com.example.off");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->isEnabled());
}

TEST(ManifestInstall, ReinstallReplacesAndUninstallRemoves) {
  TempRoot root;
  // The identifier is data: it never becomes the file name.
  auto m = manifestFor("../../escape");
  // Used as a file name, this identifier would lead two levels above the extensions directory. The
  // returned path shows where the manifest really went.
  auto path = installManifest(m);
  ASSERT_TRUE(path) << path.error().description();
  EXPECT_EQ(std::filesystem::path(path.value()).parent_path(), std::filesystem::path(root.extensionsDir()));
  // The name depends on the identifier alone, which is why a reinstall lands on the same file and
  // uninstallManifest needs nothing but the identifier.
  EXPECT_EQ(std::filesystem::path(path.value()).filename(), manifestFileName("../../escape"));

  m.attributes["v"] = Value(2);
  ASSERT_TRUE(installManifest(m));
  // Counts every directory entry, whatever its name, so a temporary file left behind by the second
  // install would fail the test as well as a second manifest.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.extensionsDir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  auto ext = Extension::extensionWithIdentifier("../../escape");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->attribute("v"), Value(2));

  EXPECT_TRUE(uninstallManifest("../../escape"));
  EXPECT_FALSE(Extension::extensionWithIdentifier("../../escape"));
  // Removing twice is an error, not a silent success: the second call finds no file and reports
  // ENOENT in the POSIX domain.
  auto again = uninstallManifest("../../escape");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kPOSIXErrorDomain, ENOENT));

  // An invalid manifest is not installed.
  auto bad = manifestFor("com.example.relative", {}, "relative/path");
  EXPECT_FALSE(installManifest(bad));
}

TEST(ManifestInstall, MissingRootMeansNoExtensions) {
  TempRoot root;
  // Nothing has been installed in this root. The query must answer with an empty list and not with
  // an error, so a fresh system needs no setup.
  auto found = Extension::extensionsWithMatchingAttributes({});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(ManifestInstall, MalformedManifestsAreSkippedWithALogLine) {
  TempRoot root;
  ASSERT_TRUE(installManifest(manifestFor("com.example.good")));
  root.writeFile("extensions/broken.json", "{\"identifier\": ");
  root.writeFile("extensions/relative.json",
                 R"({"identifier": "com.example.rel", "extensionPoint": "com.velmo.test-point", "executable": "x"})");
  root.writeFile("extensions/huge.json", std::string(kMaxManifestSize + 10, ' '));
  // A directory whose name ends like a manifest passes the name filter and fails only when it is
  // read. It must cost one log line, not the whole query.
  std::filesystem::create_directories(root.extensionsDir() + "/dir.json");
  // Not manifests: ignored without a word.
  root.writeFile("extensions/notes.txt", "hello");
  root.writeFile("extensions/.hidden.json", "{");
  // The same identifier twice: the first file (by name) wins.
  auto dup = manifestFor("com.example.good", {{"second", Value(true)}});
  // Written directly because installManifest would derive the same file name for the same
  // identifier and overwrite the first manifest, leaving no duplicate to find.
  root.writeFile("extensions/zzz-duplicate.json", serializeManifest(dup).value());

  // Started after the setup and just before the query, so the counts below cover a single scan.
  LogCapture capture;
  auto found = Extension::extensionsWithMatchingAttributes({{kExtensionPointNameAttribute, Value(kPoint)}});
  ASSERT_TRUE(found);
  ASSERT_EQ(identifiers(found), std::vector<std::string>{"com.example.good"});
  // Only the duplicate carries "second", so null here proves which of the two files was used.
  EXPECT_TRUE(found->front()->attribute("second").isNull());

  EXPECT_EQ(capture.count("Skipping malformed extension manifest broken.json: "), 1u);
  // The full reason is checked for this file alone; for the other malformed ones the test fixes
  // the prefix with the file name and leaves the wording after the colon open.
  EXPECT_EQ(
      capture.count("Skipping malformed extension manifest relative.json: \"executable\" must be an absolute path"),
      1u);
  EXPECT_EQ(capture.count("Skipping malformed extension manifest huge.json: "), 1u);
  EXPECT_EQ(capture.count("Skipping malformed extension manifest dir.json: "), 1u);
  EXPECT_EQ(capture.count("Skipping extension manifest zzz-duplicate.json: com.example.good is already installed"), 1u);
  EXPECT_EQ(capture.count("notes.txt"), 0u);
  EXPECT_EQ(capture.count(".hidden.json"), 0u);
  for (const auto& e : capture.matching("Skipping")) {
    EXPECT_EQ(e.level, LogLevel::Error);
    EXPECT_EQ(e.subsystem, "com.velmo.extensions");
    EXPECT_EQ(e.category, "discovery");
  }
}

// Gives each test one installed extension whose executable is a private copy of /bin/true, so that
// its time, size and inode can be changed without touching the system's file.
class PluginUUID : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = root_.path() + "/bin/driver";
    // copy_file does not create parent directories, so bin has to be made first.
    std::filesystem::create_directories(root_.path() + "/bin");
    std::filesystem::copy_file("/bin/true", exe_);
    ASSERT_TRUE(installManifest(manifestFor("com.example.uuid", {{"class", Value("X")}}, exe_)));
  }
  // Looks the extension up afresh on each call, so the result reflects the files as they are now.
  // EXPECT is used since ASSERT can only return from a void function; when the lookup fails the
  // caller gets a nil UUID.
  UUID current() {
    auto e = Extension::extensionWithIdentifier("com.example.uuid");
    EXPECT_TRUE(e);
    return e ? e->pluginUUID() : UUID();
  }

  TempRoot root_;
  std::string exe_;
};

TEST_F(PluginUUID, StableWhileNothingChanges) {
  UUID first = current();
  EXPECT_FALSE(first.isNil());
  EXPECT_EQ(current(), first);
  // Version 8 (derived), RFC 4122 variant.
  EXPECT_EQ(first.bytes()[6] >> 4, 8);
  // The variant sits in the top two bits of byte 8, which must be binary 10: any value from 0x80
  // to 0xBF shifted right by six gives 2. The version is the upper half of byte 6.
  EXPECT_EQ(first.bytes()[8] >> 6, 2);
  // Reinstalling the same manifest writes the same bytes.
  ASSERT_TRUE(installManifest(manifestFor("com.example.uuid", {{"class", Value("X")}}, exe_)));
  EXPECT_EQ(current(), first);
}

TEST_F(PluginUUID, ChangesWithManifestOrExecutable) {
  std::vector<UUID> seen{current()};
  // Compares with every UUID seen so far, not just the previous one, so a change that falls back
  // to an earlier value fails too.
  auto expectNew = [&](const char* what) {
    UUID now = current();
    for (const auto& u : seen) EXPECT_NE(now, u) << what;
    seen.push_back(now);
  };

  ASSERT_TRUE(installManifest(manifestFor("com.example.uuid", {{"class", Value("X")}, {"v", Value(2)}}, exe_)));
  expectNew("attribute added");

  // Access time first, modification time second. The same fixed pair is applied again after each
  // later edit, so that size and then inode are the only things that differ in their steps.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe_.c_str(), times, 0), 0);
  expectNew("executable modification time");

  // The temporary stream closes at the end of this statement, so the extra byte is written before
  // the time is reset. In the other order the write would move the modification time and the step
  // would no longer test size alone.
  std::ofstream(exe_, std::ofstream::app) << "x";
  ::utimensat(AT_FDCWD, exe_.c_str(), times, 0);
  expectNew("executable size");

  // Replaced by a new file (new inode) with the same size and time.
  std::string fresh = exe_ + ".new";
  // Both files exist side by side until the rename, so they cannot share an inode number. The
  // rename then keeps the new file's inode, size and modification time under the old name.
  std::filesystem::copy_file(exe_, fresh);
  ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
  std::filesystem::rename(fresh, exe_);
  expectNew("executable replaced");

  // The documented derivation.
  auto bytes = readManifestFile(root_.extensionsDir() + "/" + manifestFileName("com.example.uuid"));
  ASSERT_TRUE(bytes);
  // Recomputes the UUID from the raw manifest bytes and the identity of the executable, the two
  // inputs changed one by one above.
  EXPECT_EQ(pluginUUIDFor(bytes.value(), ExecutableIdentity::of(exe_)), current());
}

TEST(ExtensionTool, InstallsListsAndRemoves) {
  TempRoot root;
  std::string tool = std::string(VELMO_BIN_DIR) + "/velmo-extctl";
  // The value of --attr may be JSON: the single quotes keep the shell from eating the double ones,
  // so class is the string T, and true becomes a boolean. The word plain is not JSON and is taken
  // as a string.
  std::string install = tool + " install --identifier com.example.tool --point " + kPoint +
                        " --executable /bin/true --principal P --attr 'class=\"T\"' --attr testonly=true"
                        " --attr word=plain >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  auto e = Extension::extensionWithIdentifier("com.example.tool");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attribute("class"), Value("T"));
  EXPECT_EQ(e->attribute("testonly"), Value(true));
  EXPECT_EQ(e->attribute("word"), Value("plain"));

  std::string listing;
  // If popen fails, the listing stays empty and the search below reports it.
  if (FILE* p = ::popen((tool + " list --point " + kPoint).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) listing += buf;
    EXPECT_EQ(::pclose(p), 0);
  }
  // Tabs separate identifier, point and UUID. The tool works the UUID out in its own process, so
  // this also checks that both processes derive the same one.
  EXPECT_NE(listing.find("com.example.tool\t" + std::string(kPoint) + "\t" + e->pluginUUID().string()),
            std::string::npos)
      << listing;

  // From a manifest file, into an explicit root.
  TempRoot other(/*asCurrent=*/false);
  // Placed at the top of the root and not in its extensions directory, so the file is only input
  // for the tool and not itself an installed manifest.
  root.writeFile("m.json", serializeManifest(manifestFor("com.example.file")).value());
  std::string fromFile = tool + " --root " + other.path() + " install " + root.path() + "/m.json >/dev/null";
  ASSERT_EQ(std::system(fromFile.c_str()), 0);
  // The current root is still the first one, so the lookup has to name the other root explicitly.
  EXPECT_TRUE(Extension::extensionWithIdentifier("com.example.file", other.path()));

  ASSERT_EQ(std::system((tool + " uninstall com.example.tool").c_str()), 0);
  EXPECT_FALSE(Extension::extensionWithIdentifier("com.example.tool"));
  // The executable is relative, so the tool must refuse it and exit with a nonzero status; its
  // message is kept out of the test output.
  EXPECT_NE(std::system((tool + " install --identifier x --point p --executable rel 2>/dev/null").c_str()), 0);
}

}  // namespace
