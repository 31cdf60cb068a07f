// The real brxd on a temporary root, driven through brxctl, velmo-cardreader
// and the IPC clients: token requests and watchers, the slot server, and
// card tokens made by the slot watcher through the test smart-card driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "DaemonHarness.h"
#include "TestTokenDriver.h"
#include "TestSupport.h"
#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "brellix/smartcard/BXSmartCardSlotProvider.h"
#include "ipc/Protocol.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "extensions/Manifest.h"
#include "ipc/Notify.h"

using namespace velmo;
using namespace velmo::brxd::test;
using namespace std::chrono_literals;

namespace {

using harness::selfExecutable;

class ServiceDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root.path() + "/entitlements").c_str(), 0700);
    ::mkdir((root.path() + "/launchevents").c_str(), 0700);
    // The first-slot post becomes the launch event that revives a watcher.
    write("launchevents/brxd.json", std::string("{\"stream\": \"com.velmo.hermid.matching\", \"events\": {\"") +
                                        BXNotifyNameFirstSlot + "\": {\"Notification\": \"" + BXNotifyNameFirstSlot +
                                        "\"}}}");
    // brxd's own grants, as installed with it: its slot watcher must be
    // admitted by its slot server.
    std::ifstream installed(std::string(VELMO_BIN_DIR) + "/../share/brxd/brxd.entitlements.json");
    ASSERT_TRUE(installed) << "no grants installed with brxd";
    write("entitlements/brxd.json", std::string(std::istreambuf_iterator<char>(installed), {}));
    grant("reader", bin("velmo-cardreader"), "{\"com.velmo.private.brx.slot-type\": [\"smartcard\", \"other\"]}");
    grant("brxctl", bin("brxctl"),
          "{\"com.velmo.security.smartcard\": true, \"com.velmo.private.brx.token-configuration\": "
          "[\"com.test.card.a\", \"com.test.card.b\"]}");
    ASSERT_TRUE(notifyd->start(harness::kNotifydService));
  }
  void TearDown() override {
    for (auto& c : ctls) c->finish();
    ctls.clear();
    daemon.stop();
    second.stop();
    notifyd->stop();
    // The daemons' and the extensions' stderr: no broken invariant, and no
    // sanitizer report in a sanitized build.
    std::string logs = daemon.log() + readFile(root.path() + "/velmo-cardreader.err") +
                       readFile(root.path() + "/brxctl.err") + readFile(root.path() + "/notifyd.log");
    for (const char* bad : {"Internal consistency failure", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                            "WARNING: ThreadSanitizer", "runtime error:"})
      EXPECT_EQ(countOf(logs, bad), 0u) << bad;
  }

  std::string bin(const std::string& name) const { return harness::bin(name); }
  bool exists(const std::string& rel) const { return ::access((root.path() + "/" + rel).c_str(), F_OK) == 0; }
  void write(const std::string& rel, const std::string& text) { std::ofstream(root.path() + "/" + rel) << text; }
  void grant(const std::string& file, const std::string& executable, const std::string& entitlements) {
    write("entitlements/" + file + ".json",
          "{\"executable\": \"" + executable + "\", \"entitlements\": " + entitlements + "}");
  }

  void installDriver(const std::string& identifier, const std::string& name, Value::Dictionary attributes) {
    extensions::ExtensionManifest m;
    m.identifier = identifier;
    m.extensionPoint = BXTokenExtensionPoint;
    m.executable = bin(testdriver::kExecutableName);
    m.principalClass = testdriver::kPrincipalClass;
    m.localizedName = name;
    m.attributes = std::move(attributes);
    m.attributes[BXTokenClassDriverClassIDKey] = Value(identifier);
    ASSERT_TRUE(extensions::installManifest(m));
  }
  void installCardDriver(const std::string& identifier, const std::string& name, Value aids,
                         Value::Dictionary more = {}) {
    more[BXTokenTypeKey] = Value("smartcard");
    more[testdriver::kCardTagKey] = Value(identifier.substr(identifier.rfind('.') + 1));
    if (!aids.isNull()) more[BXTokenClassDriverApplicationIDKey] = aids;
    installDriver(identifier, name, std::move(more));
  }

  void startDaemon(std::vector<std::string> flags) {
    std::vector<std::string> sockets;
    for (auto& f : flags) {
      if (f.find('s') != std::string::npos)
        sockets.insert(sockets.end(), {BXProtocolSlotRegistryName, BXProtocolSlotClientName});
      if (f.find('t') != std::string::npos)
        sockets.insert(sockets.end(), {BXClientTokenServerPortName, BXProtocolWatcherClientName});
      if (f.find_first_of("tw") != std::string::npos) sockets.push_back(BXTokenConfigurationProtocolName);
    }
    daemon.start(std::move(flags));
    ASSERT_TRUE(waitUntil([&] {
      for (auto& s : sockets)
        if (!exists("run/" + s + ".sock")) return false;
      return daemon.running();
    })) << daemon.log();
  }

  InteractiveCtl& ctl(const std::string& program) {
    ctls.push_back(std::make_unique<InteractiveCtl>(bin(program), root.path() + "/" + program + ".err"));
    return *ctls.back();
  }

  // Lines of a command's output, without the final "ok".
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l != "ok") v.push_back(l);
    return v;
  }
  static size_t eventCount(const std::string& line) {
    std::istringstream in(testdriver::readEvents());
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
      if (l == line) ++n;
    return n;
  }

  TempRoot root;
  DaemonHarness daemon{root.path()};
  DaemonHarness second{root.path()};
  std::unique_ptr<harness::Daemon> notifyd = harness::notifyd(root.dir());
  std::vector<std::unique_ptr<InteractiveCtl>> ctls;
};

const char* kATR = "3b021450";

}  // namespace

TEST_F(ServiceDaemonTest, TokenRequestsWatchersAndRelease) {
  installDriver("com.test.plain", "Plain Test Driver", {});
  startDaemon({"-t"});
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n") << "no token is connected yet";

  auto& client = ctl("brxctl");
  for (const char* bad : {"not-a-token", ":x"}) {
    EXPECT_NE(client.send(std::string("endpoint ") + bad).find("error: com.velmo.brellix -7"), std::string::npos);
    EXPECT_TRUE(daemon.waitForLog(std::string("refusing request for token with invalid tokenID ") + bad));
  }
  EXPECT_NE(daemon.log().find("<Fault> [com.velmo.Brellix:bxserver] refusing request"), std::string::npos);
  EXPECT_NE(client.send("endpoint com.test.unknown:x").find("error: com.velmo.brellix -7"), std::string::npos);

  std::string got = client.send("endpoint com.test.plain:t1");
  ASSERT_EQ(got.rfind("endpoint pid=", 0), 0u) << got;
  EXPECT_NE(std::stoi(got.substr(13)), daemon.pid()) << "the token is served by the extension";
  EXPECT_EQ(lines(watcher.send("events 10000 1")),
            std::vector<std::string>{"inserted\tcom.test.plain:t1\t\tPlain Test Driver"});
  auto& late = ctl("brxctl");
  EXPECT_EQ(lines(late.send("watch")), std::vector<std::string>{"token\tcom.test.plain:t1\t\tPlain Test Driver"});

  // The next request of the client replaces its handle: t1 is released.
  ASSERT_EQ(client.send("endpoint com.test.plain:t2").rfind("endpoint pid=", 0), 0u);
  EXPECT_EQ(
      lines(watcher.send("events 10000 2")),
      (std::vector<std::string>{"inserted\tcom.test.plain:t2\t\tPlain Test Driver", "removed\tcom.test.plain:t1"}));
  EXPECT_TRUE(waitUntil([] { return eventCount("com.test.plain release t1") == 1; }));

  // The client goes away: its token is released too.
  EXPECT_EQ(client.finish(), 1) << "some requests above failed";
  EXPECT_EQ(lines(watcher.send("events 10000 1")), std::vector<std::string>{"removed\tcom.test.plain:t2"});
  EXPECT_TRUE(waitUntil([] { return eventCount("com.test.plain release t2") == 1; }));
}

TEST_F(ServiceDaemonTest, ClientReachesTheTokenThroughItsEndpoint) {
  installDriver("com.test.plain", "Plain", {{testdriver::kServedInstancesKey, Value(Value::Array{Value("vks")})}});
  startDaemon({"-t"});
  auto client = BXTokenServerClient::withServiceName();
  client->setTimeout(20s);
  auto refused = client->getTokenEndpointForTokenID("com.test.plain:other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain(), BXErrorDomain) << refused.error().description();
  auto endpoint = client->getTokenEndpointForTokenID("com.test.plain:vks");
  ASSERT_TRUE(endpoint) << endpoint.error().description();
  auto token = ipc::Connection::withEndpoint(endpoint.value());
  ipc::Remote<testdriver::TokenProtocol> remote(token);
  token->resume();
  auto info = remote.callSync<testdriver::TokenProtocol::tokenInfo>(10s);
  ASSERT_TRUE(info) << info.error().description();
  const Value reported(info->get<0>());
  EXPECT_EQ(reported["instanceID"], Value("vks"));
  EXPECT_EQ(reported["pid"], Value(int64_t{endpoint.value()->ownerIdentity().value().pid()}));
  auto service = client->getEndpoint();
  EXPECT_TRUE(service);
  token->invalidate();
}

TEST_F(ServiceDaemonTest, SlotNamesListingAndFirstSlotNotification) {
  std::atomic<int> firstSlot{0};
  int token = 0;
  ASSERT_EQ(ipc::notify::registerDispatch(BXNotifyNameFirstSlot, &token, DispatchQueue::create("test.notify"),
                                          [&](int) { ++firstSlot; }),
            ipc::kNotifyStatusOK);
  startDaemon({"-s"});
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_TRUE(waitUntil([&] { return firstSlot == 1; }));
  EXPECT_EQ(reader.send("slot Reader"), "slot 1 Reader 01\nok\n");
  EXPECT_EQ(reader.send("slot Reader"), "slot 2 Reader 02\nok\n");
  EXPECT_EQ(reader.send("slot Other other"), "slot 3 Other\nok\n");
  EXPECT_EQ(reader.send("use 1"), "ok\n");
  EXPECT_EQ(reader.send("unplug"), "ok\n");
  EXPECT_TRUE(daemon.waitForLog("removing registration for slot Reader 01"));
  EXPECT_EQ(reader.send("slot Reader"), "slot 4 Reader 01\nok\n") << "a freed name is given again";

  auto& lister = ctl("brxctl");
  EXPECT_EQ(lines(lister.send("slots")),
            (std::vector<std::string>{"slot\tReader\tsmartcard", "slot\tReader 02\tsmartcard", "slot\tOther\tother",
                                      "slot\tReader 01\tsmartcard"}));
  EXPECT_EQ(lines(lister.send("slots other")), std::vector<std::string>{"slot\tOther\tother"});
  EXPECT_EQ(firstSlot, 1) << "only the first registration is announced";

  // A new user session announces the slots again.
  EXPECT_EQ(ipc::notify::post("com.velmo.system.gatelum.desktopUp"), ipc::kNotifyStatusOK);
  EXPECT_TRUE(waitUntil([&] { return firstSlot == 2; }));
  ipc::notify::cancel(token);
}

TEST_F(ServiceDaemonTest, EntitlementsOfProvidersAndClients) {
  startDaemon({"-s"});
  struct Case {
    const char* grant;
    const char* type;
    bool allowed;
  };
  const Case cases[] = {
      {"\"smartcard\"", "smartcard", true},   {"\"smartcard\"", "other", false},
      {"[\"a\", \"b\"]", "smartcard", false}, {"[\"a\", \"smartcard\"]", "smartcard", true},
      {"true", "smartcard", false},
  };
  for (const Case& c : cases) {
    grant("reader", bin("velmo-cardreader"), std::string("{\"com.velmo.private.brx.slot-type\": ") + c.grant + "}");
    auto& reader = ctl("velmo-cardreader");
    std::string got = reader.send(std::string("slot R ") + c.type);
    EXPECT_EQ(got.find("error: registration refused") == std::string::npos, c.allowed) << c.grant << " " << c.type;
    reader.send("unplug");
  }
  // The type and the entitlement name are not public in these lines.
  EXPECT_TRUE(daemon.waitForLog("slot type '<private>' not allowed by entitlement '<private>'", 3));
  EXPECT_EQ(countOf(daemon.log(), "refusing slot registration from pid="), 3u);

  // A slot client needs "com.velmo.security.smartcard" = true.
  grant("brxctl", bin("brxctl"), "{\"com.velmo.security.smartcard\": \"yes\"}");
  auto& lister = ctl("brxctl");
  EXPECT_NE(lister.send("slots").find("error:"), std::string::npos);
  EXPECT_TRUE(daemon.waitForLog("BXSmartCardSlot usage not allowed by entitlement '<private>'"));
  EXPECT_NE(daemon.log().find("refusing client pid="), std::string::npos);
}

TEST_F(ServiceDaemonTest, SecondRegistrationOnOneConnectionEndsIt) {
  grant("test", selfExecutable(), "{\"com.velmo.private.brx.slot-type\": \"smartcard\"}");
  startDaemon({"-s"});
  auto slot = BXSmartCardSlotProvider::create("Mine", "smartcard");
  auto c = ipc::Connection::withServiceName(BXProtocolSlotRegistryName);
  ipc::Remote<BXProtocolSlotRegistry> registry(c);
  c->resume();
  using M = BXProtocolSlotRegistry::addSlotWithEndpoint;
  auto first = registry.callSync<M>(10s, slot->endpoint(), "Mine", "smartcard");
  ASSERT_TRUE(first) << first.error().description();
  EXPECT_EQ(first->get<0>(), "Mine");
  auto again = registry.callSync<M>(10s, slot->endpoint(), "Mine", "smartcard");
  EXPECT_FALSE(again) << "no reply";
  EXPECT_TRUE(daemon.waitForLog("ignoring multiple registration attempt for slot type '<private>'"));
  EXPECT_TRUE(daemon.waitForLog("removing registration for slot Mine"));
  c->invalidate();
}

TEST_F(ServiceDaemonTest, CardTokensComeAndGoWithTheCard) {
  installCardDriver("com.test.card.a", "Card A", Value("A0 00 00 00 01"));
  installCardDriver("com.test.card.b", "Card B", Value(Value::Array{Value("A0000000FF"), Value("A0 00 00 00 02")}));
  installCardDriver("com.test.card.c", "Card C", Value("A0 00 00 00 03"));
  // "+f" is no hexadecimal pair: the attribute declares no AID at all, so
  // the card's application 0F A0 is not this driver's.
  installCardDriver("com.test.card.d", "Card D", Value("+fA0"));
  installDriver("com.test.plain", "Plain", {});  // not a smart-card driver: never probed
  startDaemon({"-stw"});
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_TRUE(daemon.waitForLog("added slot: type=smartcard, name=Reader"));
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n");

  const std::string a = std::string("com.test.card.a:a-") + kATR + "-a000000001";
  const std::string b = std::string("com.test.card.b:b-") + kATR + "-a000000002";
  EXPECT_EQ(reader.send(std::string("insert ") + kATR + " A000000001 A000000002 0FA0"), "ok\n");
  auto inserted = lines(watcher.send("events 15000 2"));
  std::sort(inserted.begin(), inserted.end());
  EXPECT_EQ(inserted,
            (std::vector<std::string>{"inserted\t" + a + "\tReader\tCard A", "inserted\t" + b + "\tReader\tCard B"}));
  EXPECT_TRUE(daemon.waitForLog("Reader: com.test.card.a is handling " + a));
  EXPECT_TRUE(daemon.waitForLog("Card does not contain any application handled by extension com.test.card.c"));
  EXPECT_TRUE(daemon.waitForLog("Card does not contain any application handled by extension com.test.card.d"));
  EXPECT_EQ(countOf(daemon.log(), "handled by extension com.test.plain"), 0u);
  EXPECT_EQ(countOf(daemon.log(), "acquiring token on driver com.test.plain through slot"), 0u);

  // Mute and back: the same tokens stay.
  EXPECT_EQ(reader.send("mute"), "ok\n");
  EXPECT_EQ(reader.send("unmute"), "ok\n");
  EXPECT_TRUE(daemon.waitForLog("answers again, keeping its 2 tokens"));
  EXPECT_EQ(watcher.send("events 500"), "ok\n");
  EXPECT_EQ(eventCount("com.test.card.a slot a-" + std::string(kATR) + "-a000000001"), 1u);

  EXPECT_EQ(reader.send("remove"), "ok\n");
  auto removed = lines(watcher.send("events 15000 2"));
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"removed\t" + a, "removed\t" + b}));
  EXPECT_TRUE(
      waitUntil([&] { return eventCount("com.test.card.a release a-" + std::string(kATR) + "-a000000001") == 1; }));

  // A card no driver handles is logged; the slot stays watched.
  EXPECT_EQ(reader.send("insert 3b00 A0FFFFFF01"), "ok\n");
  EXPECT_TRUE(
      daemon.waitForLog("No token driver found for card <BXSmartCardATR protocols: T=0 historical: > (ATR: 3b00)"));
}

TEST_F(ServiceDaemonTest, DriverWithoutAIDsTakesEveryCardAndTokensRemovedEarlierAreSkipped) {
  installCardDriver("com.test.card.a", "Any Card", Value());
  startDaemon({"-stw"});
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n");
  EXPECT_EQ(reader.send(std::string("insert ") + kATR), "ok\n");
  const std::string a = std::string("com.test.card.a:a-") + kATR;
  EXPECT_EQ(lines(watcher.send("events 15000 1")), std::vector<std::string>{"inserted\t" + a + "\tReader\tAny Card"});
  // A configuration client removes the card token first; the card's removal
  // then finds it gone and leaves the registry alone.
  auto& config = ctl("brxctl");
  EXPECT_EQ(config.send("remove " + a), "ok\n");
  EXPECT_EQ(lines(watcher.send("events 10000 1")), std::vector<std::string>{"removed\t" + a});
  EXPECT_EQ(reader.send("remove"), "ok\n");
  EXPECT_TRUE(daemon.waitForLog("card removed from slot: Reader"));
  EXPECT_TRUE(waitUntil([&] { return eventCount("com.test.card.a release a-" + std::string(kATR)) == 1; }));
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(watcher.send("events 300"), "ok\n");
}

TEST_F(ServiceDaemonTest, ACardTokenWithABadInstanceIDIsGivenBack) {
  // The daemon refuses the token, and must release it so the driver is not
  // left holding it for good.
  installCardDriver("com.test.card.a", "Odd Card", Value(), {{testdriver::kCardInstanceIDKey, Value("bad\x01id")}});
  startDaemon({"-stw"});
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_EQ(reader.send(std::string("insert ") + kATR), "ok\n");
  EXPECT_TRUE(waitUntil([&] { return eventCount("com.test.card.a slot bad\x01id") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return eventCount("com.test.card.a release bad\x01id") == 1; }));
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n") << "no token is listed for the refused answer";
  EXPECT_TRUE(daemon.running());
}

TEST_F(ServiceDaemonTest, SlotGoneWhileTheCardIsBeingAttached) {
  installCardDriver("com.test.card.a", "Slow Card", Value(), {{testdriver::kSlotDelayKey, Value(int64_t(1500))}});
  startDaemon({"-stw"});
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_TRUE(daemon.waitForLog("added slot: type=smartcard, name=Reader"));
  EXPECT_EQ(reader.send(std::string("insert ") + kATR), "ok\n");
  EXPECT_TRUE(daemon.waitForLog("acquiring token on driver com.test.card.a through slot"));
  // Unplug only once the driver has read the card, however slow the build.
  EXPECT_TRUE(waitUntil([&] { return eventCount("com.test.card.a card read a-" + std::string(kATR)) == 1; }));
  EXPECT_EQ(reader.send("unplug"), "ok\n");
  // The arrival finishes (the token attaches), then the slot's removal runs
  // after it on the same queue and takes the token away again.
  const std::string id = std::string("com.test.card.a:a-") + kATR;
  EXPECT_TRUE(daemon.waitForLog("Reader: com.test.card.a is handling " + id, 1, 20s));
  EXPECT_TRUE(daemon.waitForLog("Removing token " + id + " from system", 1, 20s));
  EXPECT_TRUE(daemon.waitForLog("removing slot name=Reader: - remaining 0 slots", 1, 20s));
  std::string log = daemon.log();
  EXPECT_LT(log.find("is handling " + id), log.find("removing slot name=Reader"));
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n") << "no card token outlives its slot";
}

// A slot server that refuses the watcher ends its connection at once: the
// watcher waits for the first slot instead of subscribing again and again.
TEST_F(ServiceDaemonTest, WatcherTheSlotServerRefusesDoesNotRetryWithoutEnd) {
  write("entitlements/brxd.json", "{\"executable\": \"" + bin("brxd") + "\", \"entitlements\": {}}");
  startDaemon({"-stw"});
  EXPECT_TRUE(daemon.waitForLog("failed to register slot list notifications"));
  // A window for retries to show: each took about 10 ms before.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countOf(daemon.log(), "failed to register slot list notifications"), 1u) << daemon.log();
}

TEST_F(ServiceDaemonTest, WatcherWithoutSlotsIsRevivedByTheFirstSlot) {
  installCardDriver("com.test.card.a", "Card A", Value());
  second.start({"-s"});
  ASSERT_TRUE(waitUntil([&] { return exists("run/com.velmo.brx.slot-client.sock"); }));
  startDaemon({"-tw"});
  EXPECT_TRUE(daemon.waitForLog("start watching 0 slots"));
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_TRUE(daemon.waitForLog("start watching 1 slots"));
  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n");
  EXPECT_EQ(reader.send(std::string("insert ") + kATR), "ok\n");
  EXPECT_EQ(lines(watcher.send("events 15000 1")),
            std::vector<std::string>{"inserted\tcom.test.card.a:a-" + std::string(kATR) + "\tReader\tCard A"});
}

TEST_F(ServiceDaemonTest, WatchingTwiceOnOneConnectionReportsEachChangeOnce) {
  installDriver("com.test.plain", "Plain", {});
  startDaemon({"-t"});
  std::mutex m;
  std::vector<std::string> seen;
  auto watcher = BXTokenWatcherClient::withServiceName(
      [&](const BXTokenWatcherEntry& e) {
        std::lock_guard l(m);
        seen.push_back("inserted " + e.tokenID);
      },
      [&](const std::string& id) {
        std::lock_guard l(m);
        seen.push_back("removed " + id);
      });
  watcher->setTimeout(20s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(watcher->startWatching());
  auto& client = ctl("brxctl");
  ASSERT_EQ(client.send("endpoint com.test.plain:t1").rfind("endpoint pid=", 0), 0u);
  client.finish();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard l(m);
        return std::count(seen.begin(), seen.end(), "removed com.test.plain:t1") > 0;
      },
      15s));
  // A second watcher, added after the changes, proves the fan-out has run.
  auto& late = ctl("brxctl");
  EXPECT_EQ(late.send("watch"), "ok\n");
  std::lock_guard l(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"inserted com.test.plain:t1", "removed com.test.plain:t1"}));
  watcher->invalidate();
}

TEST_F(ServiceDaemonTest, WatcherSubscribesAgainWhenTheSlotServerRestarts) {
  installCardDriver("com.test.card.a", "Card A", Value());
  second.start({"-s"});
  ASSERT_TRUE(waitUntil([&] { return exists("run/com.velmo.brx.slot-client.sock"); }));
  auto& reader = ctl("velmo-cardreader");
  EXPECT_EQ(reader.send("slot Reader"), "slot 0 Reader\nok\n");
  startDaemon({"-tw"});
  EXPECT_TRUE(daemon.waitForLog("start watching 1 slots"));

  // The reader goes, the slot server ends and comes back, and a reader
  // registers with the new one.
  reader.finish();
  EXPECT_TRUE(daemon.waitForLog("removing slot name=Reader"));
  second.stop();
  for (const char* name : {BXProtocolSlotRegistryName, BXProtocolSlotClientName})
    ::unlink((root.path() + "/run/" + name + ".sock").c_str());
  second.start({"-s"});
  ASSERT_TRUE(waitUntil([&] {
    return exists(std::string("run/") + BXProtocolSlotRegistryName + ".sock") &&
           exists(std::string("run/") + BXProtocolSlotClientName + ".sock");
  }));
  auto& again = ctl("velmo-cardreader");
  EXPECT_EQ(again.send("slot Reader"), "slot 0 Reader\nok\n");
  EXPECT_TRUE(daemon.waitForLog("added slot: type=smartcard, name=Reader", 2, 20s)) << daemon.log();

  auto& watcher = ctl("brxctl");
  EXPECT_EQ(watcher.send("watch"), "ok\n");
  EXPECT_EQ(again.send(std::string("insert ") + kATR), "ok\n");
  EXPECT_EQ(lines(watcher.send("events 15000 1")),
            std::vector<std::string>{"inserted\tcom.test.card.a:a-" + std::string(kATR) + "\tReader\tCard A"});
}

TEST_F(ServiceDaemonTest, ClientChangingItsFilterWhileSlotsAreRegistered) {
  grant("test", selfExecutable(), "{\"com.velmo.security.smartcard\": true}");
  startDaemon({"-s"});
  using Notification = BXProtocolSlotClientNotification;
  std::mutex m;
  std::vector<std::string> told;
  auto notifications = std::make_shared<ipc::Receiver<Notification>>();
  notifications->on<Notification::setSlotWithName>([&](ipc::Call<Notification::setSlotWithName> call,
                                                       const std::string& name, const ipc::EndpointPtr& endpoint,
                                                       const std::string&) {
    {
      std::lock_guard l(m);
      told.push_back(name + (endpoint ? " added" : " gone"));
    }
    call.reply();
  });
  auto c = ipc::Connection::withServiceName(BXProtocolSlotClientName);
  ipc::Receiver<Notification>::exportOn(c, notifications);
  ipc::Remote<BXProtocolSlotClient> server(c);
  c->resume();
  auto& reader = ctl("velmo-cardreader");
  // The filter changes on the client's queue while registrations read it
  // on theirs; every slot is told to the client once its filter takes it.
  const std::string other = "other";
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(server.callSync<BXProtocolSlotClient::reportChangesForSlotType>(10s, i % 2 ? &other : nullptr));
    EXPECT_EQ(reader.send("slot R" + std::to_string(i)).find("error"), std::string::npos);
  }
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(m);
    return std::count(told.begin(), told.end(), "R2 added") == 1;
  }));
  std::lock_guard l(m);
  EXPECT_EQ(std::count(told.begin(), told.end(), "R3 added"), 0) << "a smartcard slot, and the filter is other";
  c->invalidate();
}
