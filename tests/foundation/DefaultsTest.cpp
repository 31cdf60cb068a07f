/*
 * Exercises the defaults store through suites, through preference domains, from other processes
 * and by damaging its SQLite file directly. Each fixture test works under its own temporary root,
 * which child processes and the direct SQLite connection use as well. Plain reads turn problems
 * into absence, while readObjectForKey keeps errors apart from missing keys. The last test covers
 * the root directory itself, its subdirectories and their modes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "TestSupport.h"
#include "foundation/Archiver.h"
#include "foundation/Defaults.h"
#include "foundation/Format.h"
#include "foundation/Root.h"

namespace velmo {
namespace {

class Defaults : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure and gives a null pointer, so a caller that goes on
  // must check the result. ASSERT macros cannot be used here because the function returns a value.
  std::shared_ptr<UserDefaults> open(const std::string& name) {
    auto s = UserDefaults::suite(name);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description());
    return s.ok() ? s.value() : nullptr;
  }
  // Google Test builds a new fixture for each test, so no stored value carries over from one to
  // the next.
  test::TempRoot root_;
};

TEST_F(Defaults, StoresValuesAndReadsWrongTypesAsAbsent) {
  auto d = open(format("com.velmo.security.%@-db", "brxd"));
  ASSERT_TRUE(d);
  Value tokens(Value::Dictionary{{"com.x:vks", Value::data("\x01\x02", 2)}});
  ASSERT_TRUE(d->setObject(tokens, "tokens").ok());
  ASSERT_TRUE(d->setObject(Value("not a dictionary"), "classes").ok());
  ASSERT_TRUE(d->setObject(Value(42), "n").ok());

  EXPECT_EQ(d->objectForKey("tokens"), tokens);
  EXPECT_EQ(d->dictionaryForKey("tokens"), *tokens.dictionary());
  EXPECT_FALSE(d->dictionaryForKey("classes"));
  EXPECT_EQ(d->stringForKey("classes"), "not a dictionary");
  EXPECT_FALSE(d->arrayForKey("n"));
  EXPECT_EQ(d->integerForKey("n"), 42);
  EXPECT_TRUE(d->objectForKey("missing").isNull());

  // Replacing and removing.
  ASSERT_TRUE(d->setObject(Value(Value::Dictionary{}), "tokens").ok());
  // An empty dictionary is a stored value and must not read back as absence.
  EXPECT_EQ(d->dictionaryForKey("tokens"), Value::Dictionary{});
  ASSERT_TRUE(d->removeObjectForKey("n").ok());
  EXPECT_TRUE(d->objectForKey("n").isNull());
  // Three keys were stored and "n" was removed, which leaves "tokens" and "classes".
  EXPECT_EQ(d->dictionaryRepresentation().size(), 2u);
}

TEST_F(Defaults, SuitesAreSeparateAndNamesNeverBecomePaths) {
  // The name with an embedded NUL is built with an explicit length of 3. Without it the string
  // would end at "a" and be the same suite as the first entry.
  const std::string names[] = {
      "a", "../../escape", "/etc/passwd", "a/b", std::string("a\0b", 3), "ä ✓", "a'; DROP TABLE defaults;--"};
  for (const auto& n : names) {
    auto d = open(n);
    ASSERT_TRUE(d) << n;
    ASSERT_TRUE(d->setObject(Value(n), "name").ok()) << n;
  }
  // Reading starts only after all suites are written, so two names that shared storage would show
  // up as an overwritten value.
  for (const auto& n : names) EXPECT_EQ(open(n)->stringForKey("name"), n);

  // Only the one database file (and its WAL companions) exists under the root.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.base()))
    if (!e.is_directory()) files.insert(std::filesystem::relative(e.path(), root_.base()).string());
  // rfind with position 0 is a prefix test, which also admits names that add a suffix to the
  // database file's name.
  for (const auto& f : files) EXPECT_EQ(f.rfind("root/defaults/defaults.sqlite", 0), 0u) << f;
  struct stat st;
  ASSERT_EQ(::stat((root_.root() + "/defaults/defaults.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& f : files) {
    ASSERT_EQ(::stat((root_.base() + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  ASSERT_EQ(::stat((root_.root() + "/defaults").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(UserDefaults::suite("").ok());
}

TEST_F(Defaults, RefusesObjects) {
  class Thing : public Codable {
   public:
    std::string className() const override { return "Thing"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
  };
  auto d = open("objects");
  // The object sits inside an array, so the refusal has to come from looking into the container
  // and not just at the outer value.
  auto r = d->setObject(Value(Value::Array{Value(std::make_shared<Thing>())}), "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), FoundationError::CoderInvalidValue);
  EXPECT_TRUE(d->objectForKey("k").isNull());
}

// A value kept in archived form is stored as it is and reads back as the
// value; bytes that are no archive are refused.
TEST_F(Defaults, StoresArchivedValuesAsTheyAre) {
  auto d = open("archived");
  const Value value(Value::Dictionary{{"a", Value::data("\x01\x02", 2)}});
  ASSERT_TRUE(d->setArchivedObject(KeyedArchiver::archivedData(value).value(), "k").ok());
  EXPECT_EQ(d->objectForKey("k"), value);
  auto r = d->setArchivedObject(Value::Bytes{'n', 'o', 'p', 'e', 1, 0}, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), FoundationError::CoderInvalidValue);
  // The refused write leaves the earlier value in place.
  EXPECT_EQ(d->objectForKey("k"), value);
}

TEST_F(Defaults, PreferenceDomainsAreReadPerKey) {
  EXPECT_TRUE(preferences::copyValue("DisabledTokens", "com.velmo.security.smartcard").isNull());
  Value list(Value::Array{Value("com.velmo.test.ext")});
  ASSERT_TRUE(preferences::setValue("DisabledTokens", list, "com.velmo.security.smartcard").ok());
  EXPECT_EQ(preferences::copyValue("DisabledTokens", "com.velmo.security.smartcard"), list);
  EXPECT_EQ(preferences::keyList("com.velmo.security.smartcard"), std::vector<std::string>{"DisabledTokens"});
  // A domain is the suite of the same name.
  EXPECT_EQ(open("com.velmo.security.smartcard")->arrayForKey("DisabledTokens"), *list.array());
}

// Runs sql on the store through a connection of its own.
void execOnStore(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root::pathOf(root::Dir::Defaults).append("/defaults.sqlite").c_str(), &db), SQLITE_OK);
  // Another connection may hold a lock on the file, so statements wait up to five seconds before
  // they report it as busy.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// readObjectForKey has three outcomes: a value, a successful null for a missing key, and an error
// for a row that cannot be decoded. objectForKey folds the last two into null.
TEST_F(Defaults, FailedReadsAreErrorsNotAbsence) {
  auto d = open("s");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->setObject(Value(1), "k").ok());
  auto absent = d->readObjectForKey("missing");
  ASSERT_TRUE(absent.ok()) << absent.error().description();
  EXPECT_TRUE(absent->isNull());
  EXPECT_EQ(d->readObjectForKey("k").value(), Value(1));

  // A single zero byte is not an archive. The statement selects by key alone, which is enough
  // because this root holds just one suite.
  execOnStore("UPDATE defaults SET value=x'00' WHERE key='k'");
  auto undecodable = d->readObjectForKey("k");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().code(), FoundationError::CoderReadCorrupt);
  EXPECT_TRUE(d->objectForKey("k").isNull());  // the plain read still reads it as absent
}

TEST_F(Defaults, ACorruptStoreIsAnError) {
  // A store whose table is damaged, made before this process opens it.
  ASSERT_TRUE(root::ensure(root::Dir::Defaults).ok());
  // A WITHOUT ROWID table keeps its rows in the primary key's B-tree, so this schema needs one
  // root page. In a new database that is page 2, right after the page with the header and schema.
  execOnStore(
      "CREATE TABLE defaults(domain TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
      " PRIMARY KEY(domain, key)) WITHOUT ROWID; INSERT INTO defaults VALUES('s', 'k', x'00')");
  std::string path = root::pathOf(root::Dir::Defaults) + "/defaults.sqlite";
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t header[100];
  ASSERT_EQ(::pread(fd, header, sizeof header, 0), 100);
  // SQLite stores the page size big-endian at offset 16. Bytes 0x10 0x00, for example, give 4096,
  // and page 2 then starts at offset 4096, where the junk is written.
  size_t pageSize = size_t{header[16]} << 8 | header[17];
  std::vector<uint8_t> junk(pageSize, 0xFF);  // the table's root page
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(pageSize)), static_cast<ssize_t>(pageSize));
  ::close(fd);

  // Page 1 is intact, so opening the suite still succeeds and the damage only appears when the
  // table is read.
  auto d = open("s");
  ASSERT_TRUE(d);
  auto r = d->readObjectForKey("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), FoundationError::DefaultsStore) << r.error().description();
}

TEST_F(Defaults, SurviveIntoAnotherProcess) {
  auto d = open("com.velmo.security.brxd-db");
  ASSERT_TRUE(d->setObject(Value("from parent"), "k1").ok());
  auto r =
      test::waitChild(test::spawn({test::helperPath(), "expect", "com.velmo.security.brxd-db", "k1", "from parent"}));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  r = test::waitChild(test::spawn({test::helperPath(), "write", "com.velmo.security.brxd-db", "k2", "from child"}));
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  // The handle was opened before the child wrote, so it has to see changes made by other
  // processes.
  EXPECT_EQ(d->stringForKey("k2"), "from child");
  // A fresh handle (as after a restart) sees both.
  EXPECT_EQ(open("com.velmo.security.brxd-db")->dictionaryRepresentation().size(), 2u);
}

// The three writers use separate key prefixes in one suite, so every write must survive. An
// implementation that rewrote the whole suite from its own copy would drop the others' keys. With
// 150 keys each, 450 must remain.
TEST_F(Defaults, TwoProcessesWritingOneSuiteLoseNothing) {
  constexpr int kPerWriter = 150;
  const char* suite = "com.velmo.shared";
  pid_t a = test::spawn({test::helperPath(), "writemany", suite, "a", std::to_string(kPerWriter)});
  pid_t b = test::spawn({test::helperPath(), "writemany", suite, "b", std::to_string(kPerWriter)});
  // This process writes too, at the same time.
  auto d = open(suite);
  for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(d->setObject(Value(i), "p" + std::to_string(i)).ok());
  auto ra = test::waitChild(a, std::chrono::seconds(120));
  auto rb = test::waitChild(b, std::chrono::seconds(120));
  ASSERT_TRUE(ra.exited && rb.exited);
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(rb.status, 0);
  auto all = d->dictionaryRepresentation();
  EXPECT_EQ(all.size(), 3u * kPerWriter);
  for (const char* p : {"a", "b", "p"})
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(all[p + std::to_string(i)], Value(i)) << p << i;
}

TEST(Root, LocationAndDirectoryModes) {
  test::TempRoot tmp;
  EXPECT_EQ(root::path(), tmp.root());
  struct Case {
    root::Dir dir;
    const char* name;
    mode_t mode;
  } cases[] = {
      {root::Dir::Run, "run", 0700},
      {root::Dir::Defaults, "defaults", 0700},
      {root::Dir::Vaultry, "vaultry", 0700},
      {root::Dir::Extensions, "extensions", 0755},
      {root::Dir::Entitlements, "entitlements", 0755},
      {root::Dir::Kernel, "kernel", 0700},
      {root::Dir::Diagnostics, "diagnostics", 0700},
  };
  ::umask(022);
  // Under a umask of 022 a directory created with mode 0777 would end up as 0755, so the 0700
  // entries show that the tighter mode is really applied.
  for (const auto& c : cases) {
    auto p = root::ensure(c.dir);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(*p, tmp.root() + "/" + c.name);
    struct stat st;
    // lstat does not follow links, so the directory check holds only for a real directory and not
    // for a link to one.
    ASSERT_EQ(::lstat(p->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    EXPECT_TRUE(root::ensure(c.dir).ok()) << "second call";
  }
  // A symlink planted in place of a directory is refused.
  std::filesystem::remove(tmp.root() + "/run");
  std::filesystem::create_directory_symlink(tmp.base(), tmp.root() + "/run");
  EXPECT_FALSE(root::ensure(root::Dir::Run).ok());

  ::unsetenv("VELMO_ROOT");
  const char* home = ::getenv("HOME");
  // Without VELMO_ROOT the path falls back to the home directory, which can be checked only when
  // HOME is set and not empty.
  if (home && *home) {
    EXPECT_EQ(root::path(), std::string(home) + "/.velmo");
  }
}

}  // namespace
}  // namespace velmo
