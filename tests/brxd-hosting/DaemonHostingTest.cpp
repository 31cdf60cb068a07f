// The real brxd on a temporary root hosting the test token-driver
// extension: configuration at start through the configuration service,
// the retry rule, and the extension ending when idle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DaemonHarness.h"
#include "TestExtensionProtocol.h"
#include "TestRoot.h"
#include "TestTokenDriver.h"
#include "brellix/BXServiceNames.h"
#include "extensions/Manifest.h"

namespace velmo::brxd::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonHostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() + "/entitlements");
    std::ofstream(root.path() + "/entitlements/brxctl.json")
        << R"({"executable": ")" << daemon.bin("brxctl")
        << R"(", "entitlements": {"com.velmo.private.brx.token-configuration": ["com.test.hosted", "com.test.refusing"]}})";
  }

  void TearDown() override {
    daemon.stop();
    std::string log = daemon.log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internal consistency failure"), std::string::npos) << log;
  }

  std::string install(const std::string& classID, Value::Dictionary attributes) {
    extensions::ExtensionManifest m;
    m.identifier = "com.test.driver." + classID;
    m.extensionPoint = BXTokenExtensionPoint;
    m.executable = daemon.bin(testdriver::kExecutableName);
    m.principalClass = testdriver::kPrincipalClass;
    m.attributes = std::move(attributes);
    m.attributes[BXTokenClassDriverClassIDKey] = Value(classID);
    EXPECT_TRUE(extensions::installManifest(m));
    return m.identifier;
  }

  std::string ctlOut(const std::vector<std::string>& args) { return daemon.ctl(args).out; }

  testext::TempRoot root;
  DaemonHarness daemon{root.path()};
};

TEST_F(DaemonHostingTest, NewDriverIsConfiguredAtStartAndDeclaresItsTokens) {
  const std::string id =
      install("com.test.hosted", {{testdriver::kInstancesKey, Value(Value::Array{Value("vks"), Value("")})}});
  daemon.start({"-t"});
  ASSERT_TRUE(waitUntil([&] { return ctlOut({"classes"}) == "com.test.hosted\n"; }, 20s)) << daemon.log();
  // The extension writes its declarations through the configuration service after answering.
  EXPECT_TRUE(waitUntil(
      [&] {
        return ctlOut({"tokens", "com.test.hosted"}) == "com.test.hosted:\ncom.test.hosted:vks\n";
      },
      10s))
      << ctlOut({"tokens", "com.test.hosted"}) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("beginRequest succeeded"));
  EXPECT_TRUE(daemon.waitForLog("New token driver " + id + " successfully configured"));
  EXPECT_EQ(testdriver::countEvents(id, "configure"), 1u);

  // Idle for the 5 s the daemon asks for: the extension ends, its driver leaves the cache.
  EXPECT_TRUE(daemon.waitForLog("invalidated, removing driver from cache", 1, 15s)) << daemon.log();
  EXPECT_TRUE(daemon.running());

  // A restart with the same extension configures nothing; the tokens stay.
  daemon.stop();
  daemon.start({"-t"});
  ASSERT_TRUE(waitUntil([&] { return ctlOut({"classes"}) == "com.test.hosted\n"; }, 20s)) << daemon.log();
  EXPECT_EQ(ctlOut({"tokens", "com.test.hosted"}), "com.test.hosted:\ncom.test.hosted:vks\n");
  EXPECT_EQ(testdriver::countEvents(id, "configure"), 1u);
}

TEST_F(DaemonHostingTest, KnownClassesAreListedWhileNewDriversAreConfigured) {
  install("com.test.hosted", {});
  daemon.start({"-t"});
  ASSERT_TRUE(waitUntil([&] { return ctlOut({"classes"}) == "com.test.hosted\n"; }, 20s)) << daemon.log();
  daemon.stop();
  // A new driver that never answers its configuration keeps the start-up
  // busy for the whole call time-out; the class known from the last start
  // is listed meanwhile, the new one not yet.
  const std::string hanging = install("com.test.hanging", {{testext::kBehaviorKey, Value("hang")}});
  daemon.start({"-t"});
  ASSERT_TRUE(daemon.waitForLog("configuring extension " + hanging, 1, 20s)) << daemon.log();
  EXPECT_EQ(ctlOut({"classes"}), "com.test.hosted\n");
  EXPECT_EQ(countOf(daemon.log(), "Configuration of token driver " + hanging), 0u) << "still configuring";
}

TEST_F(DaemonHostingTest, DriverThatNeverStartsIsTriedNineTimesAndNotRecorded) {
  const std::string id = install("com.test.refusing", {{testext::kRefuseStartsKey, Value(int64_t{100})}});
  daemon.start({"-t"});
  ASSERT_TRUE(daemon.waitForLog("Token driver extension " + id + " failed to start", 1, 30s)) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("Configuration of token driver " + id + " failed"));
  EXPECT_EQ(countOf(daemon.log(), "beginExtensionRequest for " + id + " failed"), 8u);
  EXPECT_TRUE(waitUntil([&] { return daemon.ctl({"classes"}).status == 0; }));
  EXPECT_EQ(ctlOut({"classes"}), "");
  std::ifstream starts(testext::startCounterPath(id));
  long long n = 0;
  starts >> n;
  EXPECT_EQ(n, 9);
}

// Waits given to brxctl: bad ones are refused plainly, huge ones are cut to a
// bound the clocks can hold. No daemon is needed for these.
TEST_F(DaemonHostingTest, BrxctlRefusesBadWaitsAndBoundsHugeOnes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{"--timeout", "nan", "sleep", "0"}, 2, "bad --timeout value 'nan'"},
      {{"--timeout", "inf", "sleep", "0"}, 2, "bad --timeout value 'inf'"},
      {{"--timeout", "-1", "sleep", "0"}, 2, "bad --timeout value '-1'"},
      {{"--timeout", "soon", "sleep", "0"}, 2, "bad --timeout value 'soon'"},
      {{"--timeout", "1e300", "sleep", "0"}, 0, ""},
      {{"events", "-5"}, 1, "error: bad milliseconds: -5"},
      {{"events", "nan"}, 1, "error: bad milliseconds: nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    CtlResult r = daemon.ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velmo::brxd::test
