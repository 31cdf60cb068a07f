// The driver cache and host drivers in this process, with real extension
// processes (velmo-test-token-driver) on a temporary platform root.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "TestExtensionProtocol.h"
#include "TestRoot.h"
#include "TestTokenDriver.h"
#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "BXHostTokenRegistry.h"
#include "hosting/BXHostTokenDriver.h"
#include "extensions/Extension.h"
#include "foundation/Defaults.h"
#include "foundation/Log.h"
#include "foundation/Transaction.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"

namespace velmo::brxd {
namespace {

using namespace std::chrono_literals;
using testext::eventually;

// Must match the driver's own transaction name to the letter: with a wrong name openCount would
// give 0, and the checks for a released keep-alive would pass without testing anything.
std::string holderName(const std::string& identifier) { return "extension holder for '" + identifier + "'"; }

// A missing counter file leaves n at 0, so an extension that was never started counts as zero
// starts.
int64_t startsOf(const std::string& identifier) {
  std::ifstream f(testext::startCounterPath(identifier));
  long long n = 0;
  f >> n;
  return n;
}

// The instance ID and pid a token endpoint's service reports.
Value tokenInfo(const ipc::EndpointPtr& ref) {
  // Each call opens its own connection and ends it again, so asking does not keep the token in
  // use. A failed call gives a null Value, which TokenAcquiredTwiceEndsOnlyWithTheSecondRelease
  // uses to see that the endpoint is gone.
  auto connection = ipc::Connection::withEndpoint(ref);
  ipc::Remote<testdriver::TokenProtocol> token(connection);
  connection->resume();
  auto info = token.callSync<testdriver::TokenProtocol::tokenInfo>(std::chrono::seconds(10));
  connection->invalidate();
  return info ? Value(info->get<0>()) : Value();
}

// The text must be a valid token ID, because the result is dereferenced without a check.
BXTokenID tid(const std::string& text) { return *BXTokenID::initWithTokenID(text); }

// Each test gets its own root, log capture and cache, while the registry stays null unless the
// test makes one. Drivers come from the cache, and the extension process starts when a driver's
// request is first begun, not when the driver is looked up.
class HostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extensions::Extension::setCheckInTimeout(10s);
    extensions::Extension::setTerminationGrace(500ms);
    // The cache exists before a test installs its extensions, so lookups have to find manifests
    // written later. Settings read at init, such as DisabledTokens, need a new cache instead.
    cache = BXHostTokenDriverCache::init();
    cache->setCallTimeout(20s);
  }

  void TearDown() override {
    // The registry was built on the cache and goes first. Drivers held by the test body are
    // already gone at this point, so with the cache released too, no extension process has a
    // reason to stay, and one still alive after 10 s is a leak.
    registry.reset();
    cache.reset();
    EXPECT_TRUE(eventually([] { return testext::liveChildren().empty(); }, 10s));
    EXPECT_FALSE(logs.contains("Internal consistency failure"));
  }

  // Installs the test driver for a class; returns the extension's identifier.
  std::string install(const std::string& identifier, const std::string& classID, Value::Dictionary attributes = {},
                      bool enabled = true) {
    extensions::ExtensionManifest m;
    m.identifier = identifier;
    m.extensionPoint = BXTokenExtensionPoint;
    m.executable = std::string(VELMO_BIN_DIR) + "/" + testdriver::kExecutableName;
    m.principalClass = testdriver::kPrincipalClass;
    m.enabled = enabled;
    m.attributes = std::move(attributes);
    // A non-empty classID replaces any value in attributes. An empty one leaves the attribute
    // missing, or keeps what the caller put there, as the discovery test does with the number 42.
    if (!classID.empty()) m.attributes[BXTokenClassDriverClassIDKey] = Value(classID);
    EXPECT_TRUE(extensions::installManifest(m));
    return identifier;
  }

  // A registry with its configuration service on the test root.
  void makeRegistry() {
    auto listener = ipc::Listener::withServiceName(BXTokenConfigurationProtocolName);
    ASSERT_TRUE(listener);
    registry = BXHostTokenRegistry::initWithDriverCache(cache, listener.value());
    // Resumed only once the registry owns the listener, so that no extension connects before there
    // is something to serve it. Tests call makeRegistry before they begin a driver that uses the
    // service.
    registry->resumeListener();
  }

  // Finds or makes the driver without starting its process. The check is not fatal, so a null
  // driver can come back to the caller.
  std::shared_ptr<BXHostTokenDriver> driverFor(const std::string& classID) {
    Error e;
    auto d = cache->hostTokenDriverWithClassIDError(classID, &e);
    EXPECT_TRUE(d) << e.description();
    return d;
  }

  // Members are destroyed in reverse order, so the root directory and the log capture outlive the
  // cache and the registry.
  testext::TempRoot root;
  LogCapture logs;
  std::shared_ptr<BXHostTokenDriverCache> cache;
  std::shared_ptr<BXHostTokenRegistry> registry;
};

// Nine starts are the first attempt plus eight retries. With eight refusals the ninth start
// succeeds; with nine, the ninth refusal is returned as the error, again after eight logged
// retries. Code 4097, or code 4099 in another domain, ends the attempt after one start, so both
// domain and code have to match.
TEST_F(HostingTest, BeginIsRetriedOnlyForConnectionInvalidAtMostNineTimes) {
  struct Case {
    const char* name;
    Value::Dictionary script;
    bool begins;
    int64_t starts;
    size_t retries;
    const char* domain;
    int64_t code;
  };
  const Case cases[] = {
      {"eight", {{testext::kRefuseStartsKey, Value(int64_t{8})}}, true, 9, 8, "", 0},
      {"nine", {{testext::kRefuseStartsKey, Value(int64_t{9})}}, false, 9, 8, kFoundationErrorDomain, 4099},
      {"othercode",
       {{testext::kRefuseStartsKey, Value(int64_t{1})},
        {testext::kRefuseErrorKey,
         Value(Value::Dictionary{{"domain", Value(kFoundationErrorDomain)}, {"code", Value(int64_t{4097})}})}},
       false,
       1,
       0,
       kFoundationErrorDomain,
       4097},
      {"otherdomain",
       {{testext::kRefuseStartsKey, Value(int64_t{1})},
        {testext::kRefuseErrorKey,
         Value(Value::Dictionary{{"domain", Value("com.example.other")}, {"code", Value(int64_t{4099})}})}},
       false,
       1,
       0,
       "com.example.other",
       4099},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own class and identifier, because the captured log is not cleared between
    // cases and the start counter is kept per identifier.
    const std::string classID = std::string("com.test.retry.") + c.name;
    const std::string id = install("com.test.driver.retry." + std::string(c.name), classID, c.script);
    auto driver = driverFor(classID);
    ASSERT_TRUE(driver);
    Error error;
    // This call begins the request, so the refused starts and the retries all happen inside it.
    auto context = driver->contextWithError(&error);
    EXPECT_EQ(context != nullptr, c.begins) << error.description();
    EXPECT_EQ(startsOf(id), c.starts);
    const std::string retry = "beginExtensionRequest for " + id + " failed ";
    EXPECT_EQ(logs.count(retry), c.retries);
    for (size_t k = 1; k <= c.retries; ++k) EXPECT_TRUE(logs.contains(retry + std::to_string(k) + " time, retrying"));
    if (c.begins) {
      EXPECT_EQ(cache->cachedDriver(classID), driver);
      // A begun request holds one keep-alive transaction; a failed begin must leave none, or the
      // daemon would be kept busy for a process that is not there.
      EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 1u);
    } else {
      EXPECT_TRUE(error.is(c.domain, c.code)) << error.description();
      EXPECT_TRUE(logs.contains("Token driver extension " + id + " failed to start"));
      EXPECT_EQ(cache->cachedDriver(classID), nullptr);  // the next use makes a fresh driver
      EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
    }
  }
}

TEST_F(HostingTest, EndedExtensionLeavesTheCacheAndIsBegunAfresh) {
  // Killed from outside, or dying by itself after its check-in.
  struct Case {
    const char* name;
    Value::Dictionary script;
  };
  const Case cases[] = {
      {"killed", {}},
      {"dies", {{testext::kBehaviorKey, Value("die")}, {testext::kDieAfterKey, Value(int64_t{1500})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string classID = std::string("com.test.ended.") + c.name;
    const std::string id = install("com.test.driver.ended." + std::string(c.name), classID, c.script);
    auto first = driverFor(classID);
    Error error;
    auto endpoint = first->acquireTokenWithTokenID(tid(classID + ":a"), &error);
    ASSERT_TRUE(endpoint) << error.description();
    // Read while the process runs: once the request has ended, the driver reports 0 instead.
    const pid_t pid = first->hostedProcessIdentifier();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(tokenInfo(endpoint)["instanceID"], Value("a"));
    EXPECT_EQ(tokenInfo(endpoint)["pid"], Value(int64_t{pid}));
    EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 1u);
    // Copied now, to find this request's log line and to tell it from the request of the second
    // driver.
    const UUID request = *first->requestIdentifier();

    // The "dies" case needs no signal, since its script ends the process by itself. The acquire
    // and the checks above have to finish before that happens.
    if (std::string(c.name) == "killed") ::kill(pid, SIGKILL);
    // The end of the process is noticed asynchronously, so the cache entry is polled for.
    ASSERT_TRUE(eventually([&] { return cache->cachedDriver(classID) == nullptr; }, 10s));
    EXPECT_TRUE(logs.waitFor(
        classID + " extension request " + request.string() + " invalidated, removing driver from cache", 5s));
    EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
    EXPECT_TRUE(eventually([&] { return !first->valid(); }));  // invalidated right after leaving the cache
    // An ended driver does not begin again; it fails with 4097, and the caller has to get a new
    // driver from the cache.
    EXPECT_EQ(first->contextWithError(&error), nullptr);
    EXPECT_TRUE(error.is(kFoundationErrorDomain, 4097));

    if (std::string(c.name) == "dies") {
      // Begun afresh the script applies again; a calm process is enough here.
      ASSERT_TRUE(extensions::uninstallManifest(id));
      // Same identifier and class but no script, so the second driver finds an extension that
      // stays alive.
      install(id, classID);
    }
    auto second = driverFor(classID);
    ASSERT_NE(second, first);
    auto again = second->acquireTokenWithTokenID(tid(classID + ":a"), &error);
    ASSERT_TRUE(again) << error.description();
    EXPECT_NE(second->hostedProcessIdentifier(), pid);
    EXPECT_NE(*second->requestIdentifier(), request);
    EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 1u);
    // Removal closes the keep-alive at once, even though second still refers to the driver.
    cache->removeDriverWithClassID(classID);
    EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
  }
}

// Handles of one token share a single acquire: two connections give a count of 2 but one "acquire
// a" event. Ending the first handle sends nothing, and ending the second sends the one release.
TEST_F(HostingTest, ReleaseIsSentOnceWhenTheLastHandleEnds) {
  const std::string id = install("com.test.driver.release", "com.test.release");
  // No listener is passed, as nothing in this test declares tokens through the configuration
  // service.
  registry = BXHostTokenRegistry::initWithDriverCache(cache);
  auto token = registry->tokenWithTokenID(tid("com.test.release:a"));
  Error error;
  auto h1 = token->connectionWithError(&error);
  ASSERT_TRUE(h1) << error.description();
  auto h2 = token->connectionWithError(&error);
  ASSERT_TRUE(h2);
  EXPECT_EQ(token->connectionCount(), 2);
  EXPECT_EQ(testdriver::countEvents(id, "acquire a"), 1u);
  h1.reset();
  EXPECT_EQ(testdriver::countEvents(id, "release a"), 0u);
  h2.reset();  // the release call is synchronous
  EXPECT_EQ(testdriver::countEvents(id, "release a"), 1u);
  // After the last release the token lets go of its driver, so an idle token does not keep the
  // driver object alive.
  EXPECT_EQ(token->driver(), nullptr);
  // The driver stays cached and the extension keeps running after a release.
  EXPECT_NE(cache->cachedDriver("com.test.release"), nullptr);
  EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 1u);
}

// The daemon may acquire the same live token twice (a replaced record still
// in use); the endpoint it handed out lives until the matching last release.
TEST_F(HostingTest, TokenAcquiredTwiceEndsOnlyWithTheSecondRelease) {
  const std::string id = install("com.test.driver.twice", "com.test.twice");
  auto driver = driverFor("com.test.twice");
  Error error;
  // Goes to the driver directly, because a registry token would share one acquire between its
  // handles and the second call would not reach the driver.
  auto first = driver->acquireTokenWithTokenID(tid("com.test.twice:a"), &error);
  ASSERT_TRUE(first) << error.description();
  auto second = driver->acquireTokenWithTokenID(tid("com.test.twice:a"), &error);
  ASSERT_TRUE(second) << error.description();
  EXPECT_EQ(testdriver::countEvents(id, "acquire a"), 1u);  // the same live token

  driver->releaseTokenWithTokenID(tid("com.test.twice:a"));
  EXPECT_EQ(testdriver::countEvents(id, "release a"), 0u);
  // After two acquires and one release a use is still open, so the endpoint must answer.
  EXPECT_EQ(tokenInfo(second)["instanceID"], Value("a"));

  driver->releaseTokenWithTokenID(tid("com.test.twice:a"));
  EXPECT_EQ(testdriver::countEvents(id, "release a"), 1u);
  // The service is gone, so the call fails and tokenInfo returns null.
  EXPECT_TRUE(tokenInfo(second).isNull());
}

// Releasing a token on a driver that has begun no request has nothing to undo. Beginning one just
// to send the release would start a process for nothing, so the request identifier, the start
// counter, the event file and the process list must all stay empty.
TEST_F(HostingTest, ReleaseWithoutABegunRequestStartsNothing) {
  const std::string id = install("com.test.driver.norelease", "com.test.norelease");
  auto driver = driverFor("com.test.norelease");
  driver->releaseTokenWithTokenID(tid("com.test.norelease:a"));
  EXPECT_FALSE(driver->requestIdentifier());
  EXPECT_EQ(startsOf(id), 0);
  EXPECT_EQ(testdriver::readEvents(id), "");
  EXPECT_TRUE(testext::liveChildren().empty());
}

// An extension is left out when it is disabled by its manifest or by the DisabledTokens setting,
// marked test-only with a true value, or lacks a string class ID. For the test-only mark, true, 1
// and 0.5 count as true; false, 0 and the text "yes" do not, so c.tof, c.zero and c.text stay
// listed.
TEST_F(HostingTest, DiscoveryLeavesOutDisabledTestOnlyAndBrokenExtensions) {
  install("com.test.plain", "c.plain");
  install("com.test.disabled", "c.disabled");
  install("com.test.testonly", "c.testonly", {{BXTokenTestOnlyKey, Value(true)}});
  install("com.test.testonlyfalse", "c.tof", {{BXTokenTestOnlyKey, Value(false)}});
  // Every true value marks the extension, as for entitlements: non-zero numbers too.
  install("com.test.testonlyone", "c.one", {{BXTokenTestOnlyKey, Value(int64_t{1})}});
  install("com.test.testonlyhalf", "c.half", {{BXTokenTestOnlyKey, Value(0.5)}});
  install("com.test.testonlyzero", "c.zero", {{BXTokenTestOnlyKey, Value(int64_t{0})}});
  install("com.test.testonlytext", "c.text", {{BXTokenTestOnlyKey, Value("yes")}});
  install("com.test.off", "c.off", {}, false);
  install("com.test.noclass", "");
  install("com.test.badclass", "", {{BXTokenClassDriverClassIDKey, Value(int64_t{42})}});

  ASSERT_TRUE(preferences::setValue("DisabledTokens", Value(Value::Array{Value("com.test.disabled")}),
                                    "com.velmo.security.smartcard"));
  // The setting was written after SetUp made its cache, so a new cache is needed to pick it up and
  // log it.
  cache = BXHostTokenDriverCache::init();
  EXPECT_TRUE(logs.contains("Following token extensions disabled by configuration"));
  std::vector<std::string> classes;
  for (const auto& [classID, ext] : cache->tokenExtensionsWithAttributes({})) classes.push_back(classID);
  EXPECT_EQ(classes, (std::vector<std::string>{"c.plain", "c.text", "c.tof", "c.zero"}));
  for (const char* broken : {"com.test.noclass", "com.test.badclass"})
    EXPECT_TRUE(
        logs.contains(std::string("Invalid or missing attribute 'com.velmo.brx.class-id' of extension ") + broken));
  // Looking a class up directly must hide the same extensions as the listing, or a caller who
  // knows the class ID could still start one.
  for (const char* absent : {"c.disabled", "c.testonly", "c.one", "c.half", "c.off"}) {
    Error e;
    EXPECT_EQ(cache->hostTokenDriverWithClassIDError(absent, &e), nullptr) << absent;
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::ObjectNotFound));
  }
  // No driver for an extension without a class ID, and no stop either.
  auto noClass =
      cache->hostTokenDriverFromExtension(extensions::Extension::extensionWithIdentifier("com.test.noclass"));
  ASSERT_FALSE(noClass);
  // The extension itself was handed over, so the failure is a bad parameter and not the
  // ObjectNotFound of a lookup by class.
  EXPECT_TRUE(noClass.error().is(BXErrorDomain, BXErrorCode::BadParameter)) << noClass.error().description();
  auto refused = logs.matching(" has no ");
  ASSERT_EQ(refused.size(), 1u);
  // The format is compared with its placeholders unfilled; the single match shows that the refusal
  // is logged once.
  EXPECT_EQ(refused[0].format, "token extension %@ has no %@ attribute");
  EXPECT_EQ(refused[0].level, LogLevel::Error);  // logged, not a stop

  // A string instead of an array disables nothing, silently.
  logs.clear();
  ASSERT_TRUE(preferences::setValue("DisabledTokens", Value("com.test.disabled"), "com.velmo.security.smartcard"));
  // The log was cleared first because it still held the line from the previous cache, which would
  // fail the next check.
  cache = BXHostTokenDriverCache::init();
  EXPECT_FALSE(logs.contains("disabled by configuration"));
  EXPECT_EQ(cache->tokenExtensionsWithAttributes({}).count("c.disabled"), 1u);
}

TEST_F(HostingTest, DuplicateClassIDsUseTheLastExtensionAndLogTheCount) {
  install("com.test.dup.one", "c.dup");
  install("com.test.dup.two", "c.dup");
  auto all = extensions::Extension::extensionsWithMatchingAttributes({{BXTokenClassDriverClassIDKey, Value("c.dup")}});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Taken from the query's own order and not assumed from the order of installation, since the
  // cache must agree with the query.
  const std::string last = all->back()->identifier();
  auto driver = driverFor("c.dup");
  EXPECT_EQ(driver->extensionIdentifier(), last);
  EXPECT_TRUE(
      logs.contains("detected 2 drivers implementing 'c.dup' token class, using '" + last + "' and ignoring the rest"));
  EXPECT_EQ(driverFor("c.dup"), driver);  // one driver per class until it is removed
  cache->removeDriverWithClassID("c.dup");
  // The removed driver is still held in this test, so a new one cannot reuse its address, and
  // different pointers do mean different drivers.
  EXPECT_NE(driverFor("c.dup"), driver);
}

// Twelve threads use one driver at once. Odd instances, i1 to i11, are scripted to fail and even
// ones to succeed, so a reply handed to the wrong caller shows as a wrong outcome or as an error
// text naming another instance.
TEST_F(HostingTest, ConcurrentCallsKeepTheirOwnOutcome) {
  Value::Array failing;
  for (int i = 1; i < 12; i += 2) failing.emplace_back("i" + std::to_string(i));
  // The delay in each acquire makes the calls overlap; without it they might run one after another
  // and prove little.
  install("com.test.driver.concurrent", "com.test.concurrent",
          {{testdriver::kFailInstancesKey, Value(failing)}, {testdriver::kAcquireDelayKey, Value(int64_t{20})}});
  auto driver = driverFor("com.test.concurrent");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      Error e;
      const std::string instance = "i" + std::to_string(i);
      auto endpoint = driver->acquireTokenWithTokenID(tid("com.test.concurrent:" + instance), &e);
      bool shouldFail = i % 2 == 1;
      if (shouldFail != (endpoint == nullptr)) ++wrong;
      if (shouldFail && e.localizedDescription() != "scripted refusal of '" + instance + "'") ++wrong;
      // A successful call must leave the caller's error empty, even while its neighbours fail.
      if (!shouldFail && !e.domain().empty()) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A reply may arrive without a result and without an error. The driver has to fill in an error of
// its own then, because a failure with an empty error would tell the caller nothing.
TEST_F(HostingTest, ReplyWithNeitherResultNorErrorIsAnError) {
  install("com.test.driver.bare", "com.test.bare", {{testdriver::kBareRepliesKey, Value(true)}});
  auto driver = driverFor("com.test.bare");
  Error e;
  EXPECT_EQ(driver->acquireTokenWithTokenID(tid("com.test.bare:a"), &e), nullptr);
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::ObjectNotFound)) << e.description();
  Error c;
  EXPECT_FALSE(driver->configureWithError(&c));
  EXPECT_FALSE(c.domain().empty());
}

// Both drivers serve one class, so the end of the older request must be matched to its own driver
// and not just to the class ID. Removing by class alone would drop the newer, healthy driver from
// the cache.
TEST_F(HostingTest, HandlerOfAnEndedOlderRequestLeavesTheNewerDriverCached) {
  const std::string id = install("com.test.driver.stale", "com.test.stale");
  auto older = driverFor("com.test.stale");
  Error e;
  ASSERT_TRUE(older->acquireTokenWithTokenID(tid("com.test.stale:a"), &e)) << e.description();
  const pid_t olderPid = older->hostedProcessIdentifier();
  const UUID olderRequest = *older->requestIdentifier();
  cache->removeDriverWithClassID("com.test.stale");  // still held here, so its process lives on
  auto newer = driverFor("com.test.stale");
  ASSERT_NE(newer, older);
  ASSERT_TRUE(newer->acquireTokenWithTokenID(tid("com.test.stale:a"), &e)) << e.description();

  ::kill(olderPid, SIGKILL);
  ASSERT_TRUE(logs.waitFor("extension request " + olderRequest.string() + " invalidated", 10s));
  // The log line can come before the handler has finished, so this waits until the older driver
  // has given up its process.
  ASSERT_TRUE(eventually([&] { return older->hostedProcessIdentifier() == 0; }));
  // The handler's removal step shows nothing when it rightly keeps the newer
  // driver: a wrong removal would show within this window.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cache->cachedDriver("com.test.stale"), newer);
  EXPECT_TRUE(newer->valid());
  // Both drivers use the same holder name, so a count of 1 means the older keep-alive has closed
  // and the newer one is still open.
  EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 1u);
}

// Copies the manifest, path and UUID of a real extension, so its process starts as usual, but the
// lookup of the host context finds nothing. That reaches the failure that follows a successful
// start.
class UnresolvableExtension : public extensions::Extension {
 public:
  explicit UnresolvableExtension(const Extension& e) : Extension(e.manifest(), e.manifestPath(), e.pluginUUID()) {}
  std::shared_ptr<extensions::HostContext> hostContextForRequestIdentifier(const UUID&) const override {
    return nullptr;
  }
};

TEST_F(HostingTest, UnresolvableRequestIsCancelledAndTheDriverLeavesTheCache) {
  const std::string id = install("com.test.driver.unresolvable", "com.test.unresolvable");
  auto ext = std::make_shared<UnresolvableExtension>(*extensions::Extension::extensionWithIdentifier(id));
  // The altered extension has to be passed in by hand, since a lookup by class would find the
  // ordinary one.
  auto found = cache->hostTokenDriverFromExtension(ext);
  ASSERT_TRUE(found);
  auto driver = found.value();
  ASSERT_TRUE(driver);
  Error e;
  EXPECT_EQ(driver->contextWithError(&e), nullptr);
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::ObjectNotFound)) << e.description();
  EXPECT_TRUE(logs.contains(id + " failed to resolve requestIdentifier"));
  EXPECT_EQ(cache->cachedDriver("com.test.unresolvable"), nullptr);
  EXPECT_FALSE(driver->valid());
  EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
  EXPECT_TRUE(eventually([] { return testext::liveChildren().empty(); }));  // the request was cancelled

  // This lookup goes through the installed manifest again, so the new driver gets an ordinary
  // extension and works. The earlier failure must leave nothing behind that blocks it.
  auto fresh = driverFor("com.test.unresolvable");
  ASSERT_NE(fresh, driver);
  EXPECT_TRUE(fresh->acquireTokenWithTokenID(tid("com.test.unresolvable:a"), &e)) << e.description();
}

// The extension asks for the service while the host is still waiting for its check-in. If the
// answer depended on the begun request, each side would wait for the other and the begin would
// fail.
TEST_F(HostingTest, ExtensionMayAskForTheConfigurationServiceBeforeItChecksIn) {
  makeRegistry();
  const std::string id =
      install("com.test.driver.early", "com.test.early", {{testdriver::kAskHostAtStartKey, Value(true)}});
  Error e;
  ASSERT_TRUE(driverFor("com.test.early")->contextWithError(&e)) << e.description();
  // The extension writes its events in its own process, so they are polled for and not expected as
  // soon as the begin returns.
  EXPECT_TRUE(eventually([&] { return testdriver::countEvents(id, "config-service ok") == 1; }))
      << testdriver::readEvents(id);
  EXPECT_EQ(testdriver::countEvents(id, "host-endpoint ok"), 1u);
}

TEST_F(HostingTest, UnresponsiveDriverCallFailsAndEndsTheRequest) {
  // Shortens the fixture's 20 s before the driver is made.
  cache->setCallTimeout(1s);
  const std::string id = install("com.test.driver.hang", "com.test.hang", {{testext::kBehaviorKey, Value("hang")}});
  auto driver = driverFor("com.test.hang");
  Error e;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver->acquireTokenWithTokenID(tid("com.test.hang:a"), &e), nullptr);
  // The bound of 8 s leaves room for starting the process on top of the 1 s time-out, yet is well
  // below the 20 s default, so it shows that the shorter value is in use.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(e.is(kPOSIXErrorDomain, ETIMEDOUT)) << e.description();
  EXPECT_TRUE(logs.contains("Failed to communicate with driver " + id));
  // A time-out ends the whole request and not just the call: the driver leaves the cache, the
  // keep-alive closes and the process goes, so the next use starts with a fresh extension.
  EXPECT_EQ(cache->cachedDriver("com.test.hang"), nullptr);
  EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
  EXPECT_TRUE(eventually([] { return testext::liveChildren().empty(); }));
}

TEST_F(HostingTest, IdleExtensionEndsItselfAndReleasesTheKeepAlive) {
  cache->setIdleTimeout(0.3);
  const std::string id = install("com.test.driver.idle", "com.test.idle");
  auto driver = driverFor("com.test.idle");
  Error e;
  ASSERT_TRUE(driver->acquireTokenWithTokenID(tid("com.test.idle:a"), &e)) << e.description();
  // Twice the idle time of 0.3 s, so an extension that ignored its held token would have ended by
  // now.
  std::this_thread::sleep_for(600ms);  // past the idle time: the idling is under test
  EXPECT_TRUE(driver->valid());        // a held token keeps it running
  driver->releaseTokenWithTokenID(tid("com.test.idle:a"));
  // Waits for both effects, as the driver leaves the cache first and is invalidated after that.
  EXPECT_TRUE(eventually([&] { return cache->cachedDriver("com.test.idle") == nullptr && !driver->valid(); }, 10s));
  EXPECT_EQ(ProcessTransaction::openCount(holderName(id)), 0u);
  EXPECT_TRUE(eventually([] { return testext::liveChildren().empty(); }));
}

TEST_F(HostingTest, ConfigureDeclaresTokensThroughTheConfigurationService) {
  // The service must be there before configuring, because the extension declares its tokens
  // through it.
  makeRegistry();
  install("com.test.driver.conf", "com.test.conf",
          {{testdriver::kInstancesKey, Value(Value::Array{Value(""), Value("vks")})}});
  install(
      "com.test.driver.conffail", "com.test.conffail",
      {{testdriver::kConfigureFailsKey, Value(true)}, {testdriver::kInstancesKey, Value(Value::Array{Value("x")})}});
  Error e;
  ASSERT_TRUE(driverFor("com.test.conf")->configureWithError(&e)) << e.description();
  // The declarations travel apart from the reply to configureWithError, so they may arrive after
  // it has returned.
  ASSERT_TRUE(eventually([&] {
    return registry->tokenInSystem(tid("com.test.conf:")) && registry->tokenInSystem(tid("com.test.conf:vks"));
  })) << logs.matching("").size();
  auto empty = registry->tokenInSystem(tid("com.test.conf:"));
  EXPECT_TRUE(empty->persistent());
  // Configuring again keeps the existing records.
  ASSERT_TRUE(driverFor("com.test.conf")->configureWithError(&e));
  // An absence has no event to wait for: replaced records would show within this window.
  std::this_thread::sleep_for(300ms);
  // Compares pointers: an equal record made anew would fail here, which shows that the second
  // configuration left the first record in place.
  EXPECT_EQ(registry->tokenInSystem(tid("com.test.conf:")), empty);

  EXPECT_FALSE(driverFor("com.test.conffail")->configureWithError(&e));
  EXPECT_EQ(e.localizedDescription(), "scripted configuration failure");
  // An absence has no event to wait for: a record of the failed class would show within this window.
  std::this_thread::sleep_for(200ms);
  // The failing extension also lists instance "x", so this shows that a failed configuration
  // declares none of its tokens.
  EXPECT_EQ(registry->tokenInSystem(tid("com.test.conffail:x")), nullptr);
}

}  // namespace
}  // namespace velmo::brxd
