// The real daemon, restarted on one platform root, driven through brxctl
// as a configuration client; the drivers it hosts are installed extensions
// of the scripted test token driver (tests/common).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "BXHostToken.h"
#include "BXHostTokenRegistry.h"
#include "extensions/Manifest.h"
#include "foundation/Archiver.h"
#include "foundation/Defaults.h"
#include "DaemonHarness.h"
#include "TestSupport.h"
#include "TestTokenDriver.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWrite = "Writing changes into tokenDB tokens";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() + "/entitlements");
    std::ofstream(root.path() + "/entitlements/brxctl.json")
        << R"({"executable": ")" << daemon.bin("brxctl")
        << R"(", "entitlements": {"com.velmo.private.brx.token-configuration": ["com.test.a", "com.test.b", "com.test.c"]}})";
  }

  void TearDown() override {
    daemon.stop();
    std::string log = daemon.log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internal consistency failure"), std::string::npos) << log;
  }

  // A driver extension of the class; the test token driver unless another executable is given.
  void install(const std::string& classID, Value::Dictionary extra = {}, const std::string& executable = "") {
    extensions::ExtensionManifest m;
    m.identifier = "com.test.driver." + classID;
    m.extensionPoint = "com.velmo.brx-tokens";
    m.executable = executable.empty() ? daemon.bin(testdriver::kExecutableName) : executable;
    m.principalClass = testdriver::kPrincipalClass;
    m.attributes = std::move(extra);
    m.attributes["com.velmo.brx.class-id"] = Value(classID);
    ASSERT_TRUE(extensions::installManifest(m));
  }
  void uninstall(const std::string& classID) {
    ASSERT_TRUE(extensions::uninstallManifest("com.test.driver." + classID));
  }

  // Starts the daemon and waits until it has finished starting (its class
  // list is what `expectedClasses` says).
  void startAndWait(const std::string& expectedClasses, std::vector<std::string> flags = {"-t"}) {
    daemon.start(std::move(flags));
    ASSERT_TRUE(waitUntil([&] { return daemon.ctl({"classes"}).out == expectedClasses; }, std::chrono::seconds(20)))
        << daemon.ctl({"classes"}).out << daemon.log();
  }
  void restart(const std::string& expectedClasses) {
    daemon.stop();
    startAndWait(expectedClasses);
  }
  void ok(const std::vector<std::string>& args, const std::string& out = "") {
    auto r = daemon.ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }

  TempRoot root;
  DaemonHarness daemon{root.path()};
};

TEST_F(DaemonTest, RoleFlagsDecideWhetherTheRegistryRuns) {
  struct Case {
    std::vector<std::string> flags;
    bool registry;
  };
  const Case cases[] = {{{"-t"}, true},       {{"-w"}, true},  {{"-stw"}, true},
                        {{"-x", "-t"}, true}, {{"-s"}, false}, {{}, false}};
  for (const auto& c : cases) {
    std::string name;
    for (auto& f : c.flags) name += f + " ";
    SCOPED_TRACE(name);
    fs::remove_all(root.path() + "/defaults");
    fs::remove_all(root.path() + "/run");  // a stopped daemon leaves its socket file
    size_t loads = countOf(daemon.log(), "loading tokendb from suite brxd");
    daemon.start(c.flags);
    if (c.registry) {
      EXPECT_TRUE(waitUntil([&] { return daemon.ctl({"classes"}).status == 0; }));
      EXPECT_TRUE(fs::exists(root.path() + "/defaults"));
      EXPECT_EQ(countOf(daemon.log(), "loading tokendb from suite brxd"), loads + 1);  // one registry, loaded once
    } else {
      if (std::find(c.flags.begin(), c.flags.end(), "-s") != c.flags.end()) {
        // Its flags are handled in order: serving the slot sockets, it is past them all.
        EXPECT_TRUE(
            waitUntil([&] { return harness::socketAnswers(root.dir() / "run/com.velmo.brx.slot-client.sock"); }));
      } else {
        // Nothing to wait for without a role: a registry it started by mistake would show within this window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      EXPECT_TRUE(daemon.running());  // it only runs its loop
      EXPECT_FALSE(fs::exists(daemon.socketPath()));
      EXPECT_NE(daemon.ctl({"classes"}).status, 0);
      EXPECT_FALSE(fs::exists(root.path() + "/defaults"));  // no store access
    }
    daemon.stop();
  }
}

TEST_F(DaemonTest, PersistentTokensKeepDataAndItemsAndTransientOnesAreCleaned) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  ok({"create", "com.test.a:p", "--persistent", ";", "update", "com.test.a:p", "hello", ";", "set-items",
      "com.test.a:p", R"([{"label":"key","pubk":{"$data":"04ab"}}])"});
  ok({"create", "com.test.a:t", ";", "set-items", "com.test.a:t", R"([{"label":"gone"}])"});
  ok({"create", "com.test.a:", "--persistent"});  // the empty instance ID
  ok({"tokens", "com.test.a"}, "com.test.a:\ncom.test.a:p\ncom.test.a:t\n");
  ASSERT_EQ(vaultry::copyTokenItems("com.test.a:t")->size(), 1u);

  daemon.stop();
  daemon.start({"-t"});
  // The first answer already sees the loaded store: clients are let in only
  // after loading.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(daemon.socketPath()); }));
  ok({"tokens", "com.test.a"}, "com.test.a:\ncom.test.a:p\n");
  ok({"read", "com.test.a:p"}, "68656c6c6f\n");
  ok({"items", "com.test.a:p"}, R"([{"label":"key","pubk":{"$data":"04ab"}}])"
                                "\n");
  EXPECT_TRUE(daemon.waitForLog("Deleting vaultry items from token com.test.a:t"));
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.a:t")->empty());
  // The item store holds the persistent token's items without the public key.
  EXPECT_EQ(vaultry::copyTokenItems("com.test.a:p").value(),
            (Value::Array{Value(Value::Dictionary{{"label", Value("key")}})}));
}

// Data stored for a token before it is created belongs to the created token,
// which lives as long as its creation asked.
TEST_F(DaemonTest, IntroducedTokensKeepTheirDataAndTheRequestedPersistence) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  ok({"update", "com.test.a:pre", "early"});
  ok({"set-items", "com.test.a:pre", R"([{"label":"early"}])"});
  ok({"create", "com.test.a:pre", "--persistent"});
  ok({"read", "com.test.a:unknown"}, "<none>\n");  // leaves only a pending record
  restart("com.test.a\n");
  ok({"tokens", "com.test.a"}, "com.test.a:pre\n");
  ok({"read", "com.test.a:pre"}, "6561726c79\n");
  ok({"items", "com.test.a:pre"}, R"([{"label":"early"}])"
                                  "\n");
}

// A class whose driver extension cannot be hosted is not configured (nor
// listed), and the stored tokens stay.
TEST_F(DaemonTest, WithoutDriverHostingNothingIsConfiguredOrDeleted) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  ok({"create", "com.test.a:kept", "--persistent"});
  install("com.test.b", {}, "/bin/true");  // ends at once, never serving
  restart("com.test.a\n");
  EXPECT_TRUE(daemon.waitForLog("Configuration of token driver com.test.driver.com.test.b failed", 1,
                                std::chrono::seconds(60)))
      << daemon.log();
  ok({"classes"}, "com.test.a\n");  // b has no driver: not configured, not listed
  ok({"tokens", "com.test.a"}, "com.test.a:kept\n");
  install("com.test.b");
  restart("com.test.a\ncom.test.b\n");  // with a driver, b is new
  ok({"tokens", "com.test.a"}, "com.test.a:kept\n");
}

TEST_F(DaemonTest, BatchedChangesAreWrittenOnceAtTheOutermostCommit) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  size_t before = countOf(daemon.log(), kWrite);
  ok({"begin",
      ";",
      "begin",
      ";",
      "create",
      "com.test.a:1",
      "--persistent",
      ";",
      "update",
      "com.test.a:1",
      "x",
      ";",
      "set-items",
      "com.test.a:1",
      R"([{"a":1}])",
      ";",
      "end",
      ";",
      "create",
      "com.test.a:2",
      "--persistent",
      ";",
      "end"});
  EXPECT_EQ(countOf(daemon.log(), kWrite), before + 1);
  ok({"update", "com.test.a:1", "y"});  // a single change writes by itself
  EXPECT_EQ(countOf(daemon.log(), kWrite), before + 2);
  restart("com.test.a\n");
  ok({"tokens", "com.test.a"}, "com.test.a:1\ncom.test.a:2\n");
  ok({"read", "com.test.a:1"}, "79\n");
}

// A change whose store write fails (another process holds the store's write
// lock past the busy timeout) is refused and taken back: neither a read nor a
// later commit shows it.
TEST_F(DaemonTest, UpdateWhoseStoreWriteFailsIsTakenBack) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  ok({"create", "com.test.a:u", "--persistent", ";", "update", "com.test.a:u", "old"});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() + "/defaults/defaults.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Past the store's 15 s busy timeout, within the client's own.
    auto r = harness::runProgram({daemon.bin("brxctl"), "--timeout", "60", "update", "com.test.a:u", "new"}, {},
                                 std::chrono::seconds(90));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("the token store could not be written"), std::string::npos) << r.err;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ok({"read", "com.test.a:u"}, "6f6c64\n");
  ok({"create", "com.test.a:v", "--persistent"});
  restart("com.test.a\n");
  ok({"read", "com.test.a:u"}, "6f6c64\n");
}

TEST_F(DaemonTest, TransactionsBelongToTheirConnectionAndEndWithIt) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  size_t before = countOf(daemon.log(), kWrite);
  {
    InteractiveCtl holder(daemon.bin("brxctl"), root.path() + "/holder.err");
    ASSERT_EQ(holder.send("begin"), "ok\n");
    ASSERT_EQ(holder.send("create com.test.a:held --persistent"), "ok\n");
    // Another client's end does not end this transaction.
    ok({"end"});
    ok({"create", "com.test.a:other", "--persistent"});
    EXPECT_EQ(countOf(daemon.log(), kWrite), before);
    EXPECT_EQ(holder.finish(), 0);  // the connection goes away
  }
  EXPECT_TRUE(daemon.waitForLog(kWrite, before + 1));
  restart("com.test.a\n");
  ok({"tokens", "com.test.a"}, "com.test.a:held\ncom.test.a:other\n");
}

TEST_F(DaemonTest, ReconcilesWithAddedUpdatedAndRemovedExtensions) {
  install("com.test.a");
  install("com.test.b");
  install("com.test.c", {{testdriver::kConfigureFailsKey, Value(true)}});
  startAndWait("com.test.a\ncom.test.b\n");
  EXPECT_TRUE(daemon.waitForLog("New token driver com.test.driver.com.test.a successfully configured"));
  EXPECT_TRUE(daemon.log().find("Configuration of token driver com.test.driver.com.test.c failed") !=
              std::string::npos);
  ok({"create", "com.test.a:1", "--persistent", ";", "create", "com.test.b:1", "--persistent", ";", "set-items",
      "com.test.b:1", R"([{"b":1}])"});

  // Same extensions: only the failed class is tried again.
  size_t configured = countOf(daemon.log(), "Detected new token classID");
  restart("com.test.a\ncom.test.b\n");
  EXPECT_EQ(countOf(daemon.log(), "Detected new token classID"), configured + 1);
  EXPECT_EQ(countOf(daemon.log(), "Detected new token classID com.test.c"), 2u);

  // a updated in place, b removed, c fixed.
  install("com.test.a", {{"version", Value(2)}});
  uninstall("com.test.b");
  install("com.test.c");
  configured = countOf(daemon.log(), "Detected new token classID");
  restart("com.test.a\ncom.test.c\n");
  EXPECT_EQ(countOf(daemon.log(), "Detected new token classID"), configured + 2);
  EXPECT_TRUE(daemon.log().find("Token driver com.test.b disappeared, deleting its 1 tokens") != std::string::npos);
  ok({"tokens", "com.test.a"}, "com.test.a:1\n");
  ok({"tokens", "com.test.b"}, "");
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.b:1")->empty());

  restart("com.test.a\ncom.test.c\n");  // the removal was stored
  ok({"tokens", "com.test.b"}, "");
}

// A driver configured at start calls the configuration service from its own
// process; it may touch its own class only. Other processes need an
// entitlement.
TEST_F(DaemonTest, HostedDriversConfigureTheirOwnClassThroughTheService) {
  const std::string driverctl = root.path() + "/driverctl";  // brxctl, but not entitled
  fs::copy_file(daemon.bin("brxctl"), driverctl);
  fs::permissions(driverctl, fs::perms::owner_all);
  auto command = [](std::vector<std::string> a) {
    Value::Array v;
    for (auto& s : a) v.emplace_back(s);
    return Value(v);
  };
  install("com.test.c", {{testdriver::kConfigureCommandsKey,
                          Value(Value::Array{command({"create", "com.test.c:fromdriver", "persistent"}),
                                             command({"update", "com.test.c:fromdriver", "cfg"})})}});
  install("com.test.d",
          {{testdriver::kConfigureCommandsKey, Value(Value::Array{command({"create", "com.test.a:intruder"})})}});
  startAndWait("com.test.c\n");
  ok({"tokens", "com.test.c"}, "com.test.c:fromdriver\n");
  ok({"read", "com.test.c:fromdriver"}, "636667\n");
  EXPECT_TRUE(daemon.log().find("Configuration of token driver com.test.driver.com.test.d failed") !=
              std::string::npos);
  ok({"tokens", "com.test.a"}, "");

  // Not started by the daemon and not entitled: refused.
  auto r = daemon.ctl({"classes"}, driverctl);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(daemon.waitForLog("refusing configuration client pid="));
  // Entitled, but not for this class.
  r = daemon.ctl({"create", "com.test.z:1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("-5"), std::string::npos) << r.err;
}

TEST_F(DaemonTest, BadRequestsAreAnsweredWithErrorsAndTheDaemonGoesOn) {
  install("com.test.a");
  startAndWait("com.test.a\n");
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {{"remove", "com.test.a:unknown"}, "com.velmo.brellix -7"},
      {{"set-items", "com.test.a:1", R"(["not a dictionary"])"}, "com.velmo.brellix -8"},
      {{"set-items", "com.test.a:1", R"([{"a":1}, 5])"}, "com.velmo.brellix -8"},
      {{"tokens", "com.test.other"}, "com.velmo.brellix -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = daemon.ctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
    EXPECT_TRUE(daemon.running());
  }
  ok({"items", "com.test.a:1"}, "[]\n");
  ok({"classes"}, "com.test.a\n");
}

TEST_F(DaemonTest, BadStoreEntriesAreSkippedWithTheirLogLine) {
  BXHostToken::registerClass();
  auto good = BXHostToken::initWithTokenID(tid("com.test.a:good"), true, false);
  good->setConfigurationData(Value::Bytes{0xab});
  auto suite = UserDefaults::suite("com.velmo.security.brxd-db");
  ASSERT_TRUE(suite);
  ASSERT_TRUE(suite.value()->setObject(
      Value(Value::Dictionary{{"com.test.a:bad", Value::data("garbage")},
                              {"com.test.a:good", Value(KeyedArchiver::archivedData(Value(good)).value())}}),
      "tokens"));
  install("com.test.a");
  startAndWait("com.test.a\n");
  EXPECT_TRUE(daemon.waitForLog("Failed to read data of token com.test.a:bad - skipping. Error:"));
  ok({"tokens", "com.test.a"}, "com.test.a:good\n");
  ok({"read", "com.test.a:good"}, "ab\n");
}

}  // namespace
}  // namespace velmo::brxd::test
