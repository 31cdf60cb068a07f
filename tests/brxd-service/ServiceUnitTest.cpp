// The slot watch, AID parsing and the token service in one process: a
// virtual reader slot served in-process and drivers that count what they
// are asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "TestSupport.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXSmartCardProtocol.h"
#include "brellix/smartcard/BXSmartCardSlotProvider.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "service/BXSlotWatcher.h"
#include "service/BXTokenServer.h"
#include "extensions/Extension.h"
#include "foundation/Log.h"
#include "foundation/Transaction.h"
#include "ipc/Listener.h"
#include "../common/Harness.h"

using namespace velmo;
using namespace velmo::brxd;
using namespace velmo::brxd::test;
using namespace std::chrono_literals;

namespace {

Value::Bytes bytes(std::initializer_list<int> b) {
  Value::Bytes out;
  for (int v : b) out.push_back(uint8_t(v));
  return out;
}

const Value::Bytes kATR = bytes({0x3B, 0x02, 0x14, 0x50});  // T=0, two historical bytes
const Value::Bytes kAidA = bytes({0xA0, 0x00, 0x00, 0x00, 0x01});
const Value::Bytes kAidB = bytes({0xA0, 0x00, 0x00, 0x00, 0x02});
const Value::Bytes kAidC = bytes({0xA0, 0x00, 0x00, 0x00, 0x03});

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return harness::waitUntil(done, timeout);
}

std::shared_ptr<extensions::Extension> smartCardExtension(const std::string& identifier, Value aids) {
  extensions::ExtensionManifest m;
  m.identifier = identifier;
  m.extensionPoint = BXTokenExtensionPoint;
  m.executable = "/bin/false";
  m.attributes[BXTokenClassDriverClassIDKey] = Value("c." + identifier);
  m.attributes[BXTokenTypeKey] = Value("smartcard");
  if (!aids.isNull()) m.attributes[BXTokenClassDriverApplicationIDKey] = aids;
  return extensions::Extension::withManifest(m);
}

// Drivers by extension; a card token is "<class>:card". An optional gate
// holds acquisitions until it is opened.
class FakeSource : public BXSmartCardDriverSource {
 public:
  std::vector<std::shared_ptr<extensions::Extension>> extensions;
  std::map<std::string, std::shared_ptr<CountingDriver>> drivers;
  std::atomic<int> slotAcquires{0};

  void add(const std::string& identifier, Value aids) {
    auto ext = smartCardExtension(identifier, aids);
    extensions.push_back(ext);
    drivers[identifier] = std::make_shared<CountingDriver>("c." + identifier);
  }
  void holdAcquisitions() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void releaseAcquisitions() {
    std::lock_guard l(m_);
    held_ = false;
    cv_.notify_all();
  }
  bool waitForWaiter(std::chrono::milliseconds t) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, t, [&] { return waiting_ > 0; });
  }

  std::vector<std::shared_ptr<extensions::Extension>> smartCardExtensions() override { return extensions; }
  Result<std::shared_ptr<BXTokenDriverInterface>> hostTokenDriverFromExtension(
      const std::shared_ptr<extensions::Extension>& e) override {
    return std::shared_ptr<BXTokenDriverInterface>(drivers[e->identifier()]);
  }
  ipc::EndpointPtr acquireTokenWithSlot(const std::shared_ptr<BXTokenDriverInterface>& driver, const ipc::EndpointPtr&,
                                        const std::optional<Value::Bytes>&, BXTokenIDRef* tokenID, Error*) override {
    {
      std::unique_lock l(m_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(l, 10s, [&] { return !held_; });
      --waiting_;
    }
    ++slotAcquires;
    *tokenID = BXTokenID::initWithClassID(driver->classID(), "card");
    return test::placeholderEndpoint();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

class SlotWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<CountingDriverCache>();
    registry = BXHostTokenRegistry::initWithDriverCache(cache);
    source = std::make_shared<FakeSource>();
    watcher = BXSlotWatcher::initWithTokenRegistry(registry, source);
    provider = BXSmartCardSlotProvider::create("Reader", "smartcard");
  }
  void TearDown() override {
    if (watch) {
      watch->remove();
      watch->drain();
    }
    watch.reset();
    provider->unplug();
    EXPECT_FALSE(logs.contains("Internal consistency failure"));
  }

  void watchSlot() {
    watch = BXSlotWatch::initWithName("Reader", provider->endpoint(), "smartcard", watcher);
    ASSERT_TRUE(watch);
  }
  // Waits until the watch has acted on every state report so far.
  void settle() {
    auto slot = watch->smartCardSlot();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(eventually([&] { return slot->generation() == provider->generation(); }));
    slot->waitForReports();
    watch->drain();
  }
  std::vector<std::string> tokensInSystem() const {
    std::vector<std::string> out;
    for (auto& id : registry->tokens()) out.push_back(id.stringRepresentation());
    return out;
  }
  void insert(std::vector<Value::Bytes> aids) {
    std::vector<BXVirtualSmartCardApplication> apps;
    for (auto& a : aids) apps.push_back({a, {}});
    provider->insertCard(std::make_shared<BXVirtualSmartCard>(kATR, apps));
  }

  TempRoot root;
  LogCapture logs;
  std::shared_ptr<CountingDriverCache> cache;
  std::shared_ptr<BXHostTokenRegistry> registry;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<BXSlotWatcher> watcher;
  std::shared_ptr<BXSmartCardSlotProvider> provider;
  std::shared_ptr<BXSlotWatch> watch;
};

}  // namespace

TEST(SlotWatchAIDs, ParsesAttributeValues) {
  struct Case {
    const char* name;
    Value attribute;
    std::vector<Value::Bytes> expected;
  };
  const Case cases[] = {
      {"five blank-separated pairs", Value("A0 00 00 00 03"), {bytes({0xA0, 0, 0, 0, 3})}},
      {"lower case", Value("a0ff"), {bytes({0xA0, 0xFF})}},
      {"five digits: last one dropped", Value("A0000"), {bytes({0xA0, 0x00})}},
      {"non-hex digit rejects the string", Value("A0 0G"), {}},
      {"minus sign and digit", Value("-1A0"), {}},
      {"plus sign and digit", Value("+fA0"), {}},
      {"hex prefix", Value("0xA0"), {}},
      {"a tab is not a blank", Value("A0\t00"), {}},
      {"blanks only give empty data", Value("   "), {Value::Bytes{}}},
      {"data as it is", Value(bytes({1, 2, 3})), {bytes({1, 2, 3})}},
      {"a number is ignored", Value(int64_t(5)), {}},
  };
  for (const Case& c : cases) {
    std::vector<Value::Bytes> got;
    BXSlotWatch::parseAIDForAttribute(c.attribute, got);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SlotWatchAIDs, SupportedAIDsOfExtension) {
  EXPECT_FALSE(BXSlotWatch::supportedAIDsOfExtension(*smartCardExtension("none", Value())));
  auto list = BXSlotWatch::supportedAIDsOfExtension(*smartCardExtension(
      "list", Value(Value::Array{Value("A000000001"), Value(kAidB), Value(int64_t(7)), Value("zz")})));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Value::Bytes>{kAidA, kAidB}));
  auto single = BXSlotWatch::supportedAIDsOfExtension(*smartCardExtension("single", Value("A0 00 00 00 03")));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<Value::Bytes>{kAidC});
  auto empty = BXSlotWatch::supportedAIDsOfExtension(*smartCardExtension("empty", Value(Value::Array{})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SlotWatchTest, OneTokenPerAcceptingDriverRemovedWithTheCard) {
  source->add("a", Value("A0 00 00 00 01"));
  source->add("b", Value(Value::Array{Value(kAidC), Value(kAidB)}));
  source->add("c", Value(kAidC));  // not on the card
  source->add("any", Value());     // takes every card, with no AID
  insert({kAidA, kAidB});
  watchSlot();  // the card is already there: the initial report attaches it
  settle();
  EXPECT_EQ(tokensInSystem(), (std::vector<std::string>{"c.a:card", "c.any:card", "c.b:card"}));
  EXPECT_EQ(registry->tokenInSystem(tid("c.a:card"))->slotName(), "Reader");
  EXPECT_TRUE(logs.contains("Reader: a is handling c.a:card"));
  EXPECT_TRUE(logs.contains("Card does not contain any application handled by extension c"));

  provider->removeCard();
  settle();
  EXPECT_TRUE(tokensInSystem().empty());
  EXPECT_TRUE(watch->tokenIDs().empty());
  for (const char* d : {"a", "b", "any"}) EXPECT_EQ(source->drivers[d]->releases, 1) << d;
}

TEST_F(SlotWatchTest, CardWithoutHandlingDriverIsLoggedAndRetriedNextTime) {
  source->add("c", Value(kAidC));
  watchSlot();
  insert({kAidA});
  settle();
  EXPECT_TRUE(tokensInSystem().empty());
  EXPECT_TRUE(
      logs.contains("No token driver found for card <BXSmartCardATR protocols: T=0 historical: 1450> (ATR: "
                    "3b021450)"));
  provider->removeCard();
  insert({kAidC});
  settle();
  EXPECT_EQ(tokensInSystem(), std::vector<std::string>{"c.c:card"});
}

TEST_F(SlotWatchTest, MuteCardThatAnswersAgainKeepsItsTokens) {
  source->add("a", Value(kAidA));
  watchSlot();
  insert({kAidA});
  settle();
  auto before = registry->tokenInSystem(tid("c.a:card"));
  ASSERT_TRUE(before);
  provider->setMute(true);
  settle();
  EXPECT_EQ(registry->tokenInSystem(tid("c.a:card")), before) << "a mute card keeps its tokens";
  provider->setMute(false);
  settle();
  EXPECT_EQ(registry->tokenInSystem(tid("c.a:card")), before) << "the same record, not a new one";
  EXPECT_EQ(source->slotAcquires, 1);
  EXPECT_EQ(source->drivers["a"]->releases, 0);
}

TEST_F(SlotWatchTest, SlotGoneDuringCardArrivalLeavesNoToken) {
  source->add("a", Value(kAidA));
  watchSlot();
  source->holdAcquisitions();
  insert({kAidA});
  ASSERT_TRUE(source->waitForWaiter(10s));  // the arrival is inside the driver now
  provider->unplug();
  ASSERT_TRUE(eventually([&] { return watch->previousSlotState() == 0; }));
  source->releaseAcquisitions();
  watch->drain();
  ASSERT_TRUE(eventually([&] { return watcher->slots().empty(); }));
  watch->drain();
  EXPECT_TRUE(tokensInSystem().empty());
  EXPECT_TRUE(watch->tokenIDs().empty());
  EXPECT_EQ(ProcessTransaction::openCount("slotwatch:Reader"), 0u);
}

TEST_F(SlotWatchTest, RemovalChecksEachTokenIsStillOurs) {
  source->add("a", Value(kAidA));
  source->add("b", Value(kAidB));
  watchSlot();
  insert({kAidA, kAidB});
  settle();
  ASSERT_EQ(tokensInSystem().size(), 2u);
  // One token removed by a configuration client, the other replaced by a
  // new record of the same ID: neither may be removed by the card.
  registry->removeTokenWithTokenID(tid("c.a:card"));
  auto replacement = registry->createTokenWithTokenID(tid("c.b:card"), true);
  provider->removeCard();
  settle();
  EXPECT_EQ(tokensInSystem(), std::vector<std::string>{"c.b:card"});
  EXPECT_EQ(registry->tokenInSystem(tid("c.b:card")), replacement);
}

TEST_F(SlotWatchTest, WatchOfSlotThatIsAlreadyGoneIsNotKept) {
  // A provider whose slot reports "gone" from the start.
  auto listener = ipc::Listener::anonymous();
  listener->setAcceptHandler([](const ipc::ConnectionPtr& c) {
    using P = BXSmartCardSlotProtocol;
    auto table = std::make_shared<ipc::Receiver<P>>();
    table->on<P::getSlotState>(
        [](ipc::Call<P::getSlotState> call) { call.reply("Gone", int64_t(0), nullptr, int64_t(1)); });
    ipc::Receiver<P>::exportOn(c, table);
    c->resume();
    return true;
  });
  listener->resume();
  watcher->setSlotWithName("Gone", listener->endpoint(), "smartcard");
  EXPECT_TRUE(watcher->slots().empty());
  EXPECT_TRUE(eventually([] { return ProcessTransaction::openCount("slotwatch:Gone") == 0; }));
  listener->invalidate();
}

TEST_F(SlotWatchTest, SlotThatCannotBeOpenedIsNotWatched) {
  auto listener = ipc::Listener::anonymous();
  auto endpoint = listener->endpoint();
  listener->invalidate();
  watcher->setSlotWithName("Dead", endpoint, "smartcard");
  EXPECT_TRUE(watcher->slots().empty());
  EXPECT_TRUE(logs.contains("failed to start watching state of new slot, abandoning the slot"));
}

// --- token service -------------------------------------------------------------

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<CountingDriverCache>();
    registry = BXHostTokenRegistry::initWithDriverCache(cache);
    auto a = ipc::Listener::withServiceName(BXClientTokenServerPortName);
    auto b = ipc::Listener::withServiceName(BXProtocolWatcherClientName);
    ASSERT_TRUE(a && b);
    server = BXTokenServer::initWithTokenServer(a.value(), b.value(), registry);
    server->start();
    client = BXTokenServerClient::withServiceName();
    client->setTimeout(10s);
  }
  void TearDown() override {
    client->invalidate();
    EXPECT_FALSE(logs.contains("Internal consistency failure"));
  }

  TempRoot root;
  LogCapture logs;
  std::shared_ptr<CountingDriverCache> cache;
  std::shared_ptr<BXHostTokenRegistry> registry;
  std::shared_ptr<BXTokenServer> server;
  std::shared_ptr<BXTokenServerClient> client;
};

TEST_F(TokenServiceTest, FailedRequestsLeaveNoRecordBehind) {
  cache->install("c.refusing")->refuse = true;
  struct Case {
    const char* tokenID;
    bool parsable;
  };
  for (const Case& c : {Case{"", false}, Case{"no-colon", false}, Case{"c.none:x", true}, Case{"c.refusing:x", true}}) {
    auto r = client->getTokenEndpointForTokenID(c.tokenID);
    ASSERT_FALSE(r) << c.tokenID;
    if (c.parsable) {
      EXPECT_FALSE(registry->isPendingAutomatic(tid(c.tokenID))) << c.tokenID;
    } else {
      EXPECT_TRUE(r.error().is(BXErrorDomain, BXErrorCode::ObjectNotFound)) << c.tokenID;
      EXPECT_TRUE(logs.contains(std::string("refusing request for token with invalid tokenID ") + c.tokenID));
    }
  }
  auto unknown = client->getTokenEndpointForTokenID("c.none:x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(BXErrorDomain, BXErrorCode::ObjectNotFound));
  EXPECT_TRUE(registry->tokens().empty());
}

TEST_F(TokenServiceTest, InsertedEntryDescribesTheTokenAsItWasAdded) {
  cache->install("c.a");
  std::mutex m;
  std::vector<std::string> seen;
  auto watcher = BXTokenWatcherClient::withServiceName(
      [&](const BXTokenWatcherEntry& e) {
        std::lock_guard l(m);
        seen.push_back("inserted " + e.tokenID + " [" + e.slotName + "] [" + e.driverName + "]");
      },
      [&](const std::string& id) {
        std::lock_guard l(m);
        seen.push_back("removed " + id);
      });
  watcher->setTimeout(10s);
  ASSERT_TRUE(watcher->startWatching());
  auto token = registry->tokenWithTokenID(tid("c.a:x"));
  {
    // The token connects and, before the watchers are written to,
    // disconnects again and loses its driver.
    std::lock_guard l(token->lock());
    Error e;
    auto handle = token->connectionWithError(&e);
    ASSERT_TRUE(handle) << e.description();
    handle.reset();
    EXPECT_EQ(token->driver(), nullptr);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return seen.size() == 2;
  }));
  std::lock_guard l(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"inserted c.a:x [] [c.a]", "removed c.a:x"}));
  watcher->invalidate();
}
