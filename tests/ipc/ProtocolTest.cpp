// The typed protocol layer: declarations, Remote<P>, Receiver<P>, and the
// peer policies checked by the connection, with real peer processes
// (ipc_test_peer) and entitlement grants on a fresh platform root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "PeerProcess.h"
#include "TestProtocol.h"
#include "foundation/Log.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Protocol.h"
#include "../common/Harness.h"

using namespace velmo;
using namespace std::chrono_literals;
using velmo::ipctest::PeerProcess;
using velmo::ipctest::PolicyTestProtocol;

namespace {

// Counts calls of QuietRefusal::report, which is defined further down. The refusal is judged in
// this process, not in the peer, so the count can be read here.
std::atomic<int> gQuietReports{0};

// For effects that no reply announces, such as a oneway call having run.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return harness::waitUntil(done, timeout);
}

// Mixed into the test fixtures, which call makeRoot() from SetUp and removeRoot() from TearDown.
// The root lives as long as tempRoot_; root_ is just a copy of its path.
class ProtocolFixture {
 protected:
  void makeRoot() {
    tempRoot_ = std::make_unique<harness::TempRoot>("velmo-ipc-protocol");
    root_ = tempRoot_->path();
    std::filesystem::create_directories(root_ + "/entitlements");
    // The process id keeps test processes that run at the same time from claiming the same service
    // name.
    service_ = "com.velmo.test.policy" + std::to_string(::getpid());
  }
  void removeRoot() { tempRoot_.reset(); }
  void grantPeer(const std::string& entitlementsJSON) {
    harness::grant(root_, "peer.json", ipctest::testPeerPath(), entitlementsJSON);
  }
  std::unique_ptr<harness::TempRoot> tempRoot_;
  std::string root_;
  std::string service_;
};

// ------------------------------------------------------------ peer policies

struct PolicyCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  std::string name;
  // The method the peer calls. The test also compares it with "note", "strict" and "open" to
  // choose what to expect.
  std::string selector;
  std::string grant;  // the peer's entitlements
  // Echoed by the handler when the call is allowed. For listedArgument it is also the value the
  // policy looks up in the peer's list.
  std::string argument;
  bool allowed;
  // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
  // the struct.
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

class PeerPolicyTest : public ::testing::TestWithParam<PolicyCase>, public ProtocolFixture {
 protected:
  void SetUp() override { makeRoot(); }
  void TearDown() override { removeRoot(); }
};

// Serves PolicyTestProtocol in this process, lets a real peer make one call under the case's
// grant, then compares three things: the line the peer printed, the log captured here, and the
// handler counts.
TEST_P(PeerPolicyTest, RefusedPeerGetsTheSharedErrorAndLogLineAndNoHandlerRuns) {
  const PolicyCase& k = GetParam();
  using P = PolicyTestProtocol;
  std::atomic<int> runs{0};
  // Counted apart from runs, because after a refused note the peer makes an open call on the same
  // connection. In a shared counter that call would look like the refused handler running.
  std::atomic<int> opens{0};
  auto receiver = std::make_shared<ipc::Receiver<P>>();
  // The generic call parameter lets one lambda serve five methods whose typed calls are different
  // types. It counts before it replies, so a peer that has its answer proves that the count is
  // already up.
  auto echo = [&runs](auto call, const std::string& text) {
    ++runs;
    call.reply(text);
  };
  receiver->on<P::open>([&opens](ipc::Call<P::open> call, const std::string& text) {
    ++opens;
    call.reply(text);
  });
  receiver->on<P::flagged>(echo).on<P::listed>(echo).on<P::listedArgument>(echo).on<P::leveled>(echo);
  receiver->on<P::strict>(echo);
  receiver->on<P::note>([&runs](ipc::Call<P::note>, const std::string&) { ++runs; });

  auto listener = ipc::Listener::withServiceName(service_);
  ASSERT_TRUE(listener.ok());
  // The receiver is exported before resume(), so that it is in place when the first call is read.
  listener.value()->setAcceptHandler([receiver](const ipc::ConnectionPtr& c) {
    ipc::Receiver<P>::exportOn(c, receiver);
    c->resume();
    return true;
  });
  listener.value()->resume();
  // Written before the peer starts, so that its first call is already judged by this grant.
  grantPeer(k.grant);
  // The counter belongs to the whole process, and cases run in one process would otherwise see
  // each other's reports.
  gQuietReports = 0;

  // Has to exist before the peer is spawned, or the refusal could be logged before anyone listens.
  LogCapture capture;
  auto peer = PeerProcess::spawn(ipctest::testPeerPath(), {"policy-call", service_, k.selector, k.argument});
  ASSERT_TRUE(peer);
  auto line = peer->readLine();
  ASSERT_TRUE(line) << "the peer printed nothing";
  // A refused call is still a normal exit for the peer. The -1 turns a timeout or a death by
  // signal, both of which wait() reports as nothing, into a failure.
  EXPECT_EQ(peer->wait().value_or(-1), 0);
  // For flagged and a peer with pid 321 this is "refusing 'flagged' of VelmoIPCPolicyTest from
  // pid=321:". The pid ties the log line to this very peer.
  const std::string refusal =
      "refusing '" + k.selector + "' of VelmoIPCPolicyTest from pid=" + std::to_string(peer->pid()) + ":";
  const bool oneway = k.selector == "note";
  const bool quiet = k.selector == "strict";
  if (k.allowed) {
    if (oneway) {
      EXPECT_EQ(*line, "sent");
      // The sender prints "sent" without knowing whether the handler ran, so the count has to be
      // polled for.
      EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
    } else {
      EXPECT_EQ(*line, "reply " + k.argument);
      // No polling here: the reply was sent after the count went up.
      EXPECT_EQ((k.selector == "open" ? opens : runs).load(), 1);
    }
    EXPECT_FALSE(capture.contains("refusing '"));
    return;
  }
  if (oneway) {
    // Dropped; the call after it on the same connection was still served.
    EXPECT_EQ(*line, "sent");
    // Calls of one connection run in order, so once open has run the note before it has been dealt
    // with, and the check of runs at the end does not come too early.
    EXPECT_EQ(opens.load(), 1);
  } else if (quiet) {
    // Its own report, and the connection ends instead of an answer.
    EXPECT_EQ(line->rfind("error " + std::string(kFoundationErrorDomain) + " ", 0), 0u) << *line;
    EXPECT_NE(*line, "error " + std::string(kFoundationErrorDomain) + " 4102");
    // Exactly one report for the one refused call. QuietRefusal takes the place of the shared
    // refusal, which is why the shared log line is expected zero times below.
    EXPECT_EQ(gQuietReports.load(), 1);
  } else {
    EXPECT_EQ(*line,
              "error " + std::string(kFoundationErrorDomain) + " " + std::to_string(ipc::kConnectionPeerRefused));
  }
  // One line per refusal, neither missing nor doubled; the trailing colon of the searched text
  // leaves the reason that follows it open.
  EXPECT_EQ(capture.count(refusal), quiet ? 0u : 1u) << refusal;
  EXPECT_EQ(runs.load(), 0) << "the handler of a refused call ran";
}

// A flag passes as true or as a non-zero number such as 2; the string "true" does not. A listing
// may be an array or a single string. For listedArgument with the list a and b, the argument b
// passes and c is refused. For leveled, 3 passes and 1 is refused, since LevelPolicy wants at
// least 2.
INSTANTIATE_TEST_SUITE_P(
    Policies, PeerPolicyTest,
    ::testing::Values(
        PolicyCase{"NoneAllowsAnyone", "open", "{}", "hello", true},
        PolicyCase{"EntitlementTrue", "flagged", R"({"com.velmo.test.flag": true})", "x", true},
        PolicyCase{"EntitlementNonZeroNumber", "flagged", R"({"com.velmo.test.flag": 2})", "x", true},
        PolicyCase{"EntitlementFalse", "flagged", R"({"com.velmo.test.flag": false})", "x", false},
        PolicyCase{"EntitlementZero", "flagged", R"({"com.velmo.test.flag": 0})", "x", false},
        PolicyCase{"EntitlementString", "flagged", R"({"com.velmo.test.flag": "true"})", "x", false},
        PolicyCase{"EntitlementMissing", "flagged", "{}", "x", false},
        PolicyCase{"ListingArray", "listed", R"({"com.velmo.test.list": ["beta", "alpha"]})", "x", true},
        PolicyCase{"ListingString", "listed", R"({"com.velmo.test.list": "alpha"})", "x", true},
        PolicyCase{"ListingOther", "listed", R"({"com.velmo.test.list": ["beta"]})", "x", false},
        PolicyCase{"ListingArgumentListed", "listedArgument", R"({"com.velmo.test.list": ["a", "b"]})", "b", true},
        PolicyCase{"ListingArgumentNotListed", "listedArgument", R"({"com.velmo.test.list": ["a", "b"]})", "c", false},
        PolicyCase{"CallbackAllows", "leveled", R"({"com.velmo.test.level": 3})", "x", true},
        PolicyCase{"CallbackRefuses", "leveled", R"({"com.velmo.test.level": 1})", "x", false},
        PolicyCase{"OwnRefusalInvalidates", "strict", "{}", "x", false},
        PolicyCase{"OnewayAllowed", "note", R"({"com.velmo.test.flag": true})", "x", true},
        PolicyCase{"OnewayRefusedIsDropped", "note", "{}", "x", false}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// ------------------------------------------------- typed client and receiver

struct TypedProtocol {
  static constexpr const char* name = "VelmoIPCTypedTest";
  using describe =
      ipc::Method<"describe", ipc::Returns<std::string, ipc::Nullable<Error>>,
                  ipc::Args<std::string, int64_t, ipc::Nullable<ipc::EndpointPtr>, ipc::ArrayOf<std::string>>>;
  using identity = ipc::Method<"identity", ipc::Returns<bool>, ipc::Args<std::string>>;
  using silent = ipc::Method<"silent", ipc::Returns<>, ipc::Args<>>;
  using count = ipc::Oneway<"count", ipc::Args<int64_t>>;
  using methods = ipc::Methods<describe, identity, silent, count>;
};

// Another declaration of the same selector, answering it wrongly.
struct Liar {
  // Same interface name and selector as TypedProtocol, so that a client typed by TypedProtocol can
  // call it and meets a difference only in the type of the reply.
  static constexpr const char* name = "VelmoIPCTypedTest";
  using identity = ipc::Method<"identity", ipc::Returns<ipc::PropertyList>, ipc::Args<std::string>>;
  using methods = ipc::Methods<identity>;
};

// The handlers behind TypedProtocol. The fixture holds the shared pointer, and the receiver is
// bound to a weak one.
class Service : public std::enable_shared_from_this<Service> {
 public:
  void describe(ipc::Call<TypedProtocol::describe> call, const std::string& text, int64_t n,
                const ipc::EndpointPtr& endpoint, const Value::Array& tags) {
    // The error travels as the second reply value, so the call itself succeeds. The code 7 is what
    // the test looks for on the other side.
    if (n < 0) return call.reply("negative", Error(kFoundationErrorDomain, 7));
    // Spells out what arrived: "x", 3, an endpoint and two tags give "x 3 endpoint 2". The nullptr
    // fills the nullable error.
    call.reply(text + " " + std::to_string(n) + (endpoint ? " endpoint" : " none") + " " + std::to_string(tags.size()),
               nullptr);
  }
  void identity(ipc::Call<TypedProtocol::identity> call, const std::string& text) {
    // The handler sees the received value itself, not a copy of it.
    call.reply(&text == call.invocation()->arguments()[0].string());
  }
  // Never answers. Keeping the invocation leaves the call open, so its caller can only time out;
  // held_ keeps just the latest one.
  void silent(ipc::Call<TypedProtocol::silent> call) { held_ = std::move(call.invocation()); }
  // Adds up instead of storing, so a call delivered twice would show: one call with 5 has to leave
  // 5, not 10.
  void count(ipc::Call<TypedProtocol::count>, int64_t n) { counted += n; }
  std::atomic<int64_t> counted{0};

 private:
  ipc::InvocationPtr held_;
};

// Client and server both live in this process and talk through an anonymous listener, so these
// tests need neither a peer program nor a grant.
class TypedProtocolTest : public ::testing::Test, public ProtocolFixture {
 protected:
  using P = TypedProtocol;
  void SetUp() override {
    makeRoot();
    service_obj = std::make_shared<Service>();
    auto receiver = std::make_shared<ipc::Receiver<P>>();
    // The accept handler keeps the receiver alive. A strong pointer in the receiver would keep the
    // service alive with it, past the fixture that owns it.
    std::weak_ptr<Service> weak = service_obj;
    receiver->on<P::describe>(weak, &Service::describe)
        .on<P::identity>(weak, &Service::identity)
        .on<P::silent>(weak, &Service::silent)
        .on<P::count>(weak, &Service::count);
    listener = ipc::Listener::anonymous();
    listener->setAcceptHandler([receiver](const ipc::ConnectionPtr& c) {
      ipc::Receiver<P>::exportOn(c, receiver);
      c->resume();
      return true;
    });
    listener->resume();
    auto c = ipc::Connection::withEndpoint(listener->endpoint());
    remote = ipc::Remote<P>(c);
    // Resumed last, after the typed wrapper is on the connection, in the same order as on the
    // server side.
    c->resume();
  }
  void TearDown() override {
    // The connection ends before its listener, and both before the root goes. service_obj is a
    // member and outlives this, so a late handler still finds it.
    remote.connection()->invalidate();
    listener->invalidate();
    removeRoot();
  }
  std::shared_ptr<Service> service_obj;
  ipc::ListenerPtr listener;
  ipc::Remote<P> remote;
};

TEST_F(TypedProtocolTest, InterfaceComesFromTheDeclaration) {
  // Nothing is registered by hand: the run-time interface is built from the template declaration,
  // and the checks below compare the two.
  const auto& iface = ipc::interfaceOf<P>();
  EXPECT_EQ(iface->name(), "VelmoIPCTypedTest");
  const ipc::MethodSpec* d = iface->find("describe");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->arguments.size(), 4u);
  // Nullable adds the null class to the class of the value itself.
  EXPECT_EQ(d->arguments[2], (ClassSet{ipc::kEndpointClassName, kClassNull}));
  // ArrayOf puts the class of the container and the class of its elements into one set.
  EXPECT_EQ(d->arguments[3], (ClassSet{kClassArray, kClassString}));
  EXPECT_TRUE(d->hasReply);
  // The second reply value is the nullable error, so it accepts an error as well as null.
  EXPECT_TRUE(d->reply[1].count(kErrorClassName) && d->reply[1].count(kClassNull));
  EXPECT_FALSE(iface->find("count")->hasReply);
  EXPECT_TRUE(d->policy.isNone());
}

TEST_F(TypedProtocolTest, SyncAndAsyncCallsCarryTypedValues) {
  auto r =
      remote.callSync<P::describe>(10s, "x", int64_t{3}, listener->endpoint(), Value::Array{Value("a"), Value("b")});
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_EQ(r->get<0>(), "x 3 endpoint 2");
  EXPECT_FALSE(r->get<1>().has_value());

  // A negative number makes the service answer with an error value. The call is still ok(), as
  // only a failed call would fill the Result's own error.
  auto failed = remote.callSync<P::describe>(10s, "x", int64_t{-1}, nullptr, Value::Array{});
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed->get<1>().has_value());
  EXPECT_EQ(failed->get<1>()->code(), 7);

  std::atomic<int> runs{0};
  // Not atomic, yet safe to read below: the callback writes it before it raises runs, and the test
  // reads it after it has seen runs at 1.
  std::string got;
  remote.call<P::describe>("y", int64_t{0}, nullptr, Value::Array{}, [&](Result<ipc::TypedReply<P::describe>> reply) {
    if (reply) got = reply->get<0>();
    ++runs;
  });
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(got, "y 0 none 0");

  // The handler answers whether its argument is the received value itself, so true means that the
  // typed layer passed a reference through.
  auto same = remote.callSync<P::identity>(10s, "no copy");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->get<0>());

  // Oneway, so there is no reply to wait for and the counter is polled.
  remote.send<P::count>(int64_t{5});
  EXPECT_TRUE(eventually([&] { return service_obj->counted.load() == 5; }));
}

TEST_F(TypedProtocolTest, SyncCallTimesOutWithETIMEDOUT) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = remote.callSync<P::silent>(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain(), kPOSIXErrorDomain);
  EXPECT_EQ(r.error().code(), ETIMEDOUT);
  // Only the lower bound is checked; an upper bound would fail on a machine under load.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // callWithin gives an empty optional on a timeout instead of an error.
  EXPECT_FALSE(remote.callWithin<P::silent>(50ms).has_value());
}

TEST_F(TypedProtocolTest, SyncCallFromTheConnectionsOwnQueueGetsItsReplyAndItsTimeOut) {
  auto queue = remote.connection()->queue();
  ASSERT_TRUE(queue);
  std::atomic<int> step{0};
  // Plain bools are enough, because step is stored after them and the test reads them after it has
  // seen step at 1.
  bool answered = false, timedOut = false;
  // The block occupies the connection's own queue while it waits. A reply that had to be delivered
  // through that queue would never arrive, so the synchronous call must get it, and notice its
  // timeout, without the queue.
  queue->async([&] {
    auto r = remote.callSync<P::identity>(10s, "x");
    answered = r.ok() && r->get<0>();
    auto late = remote.callSync<P::silent>(100ms);
    timedOut = !late.ok() && late.error().code() == ETIMEDOUT;
    step = 1;
  });
  ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(timedOut);
  // The connection survived the abandoned call.
  EXPECT_TRUE(remote.callSync<P::identity>(10s, "y").ok());
}

TEST_F(TypedProtocolTest, ArgumentOfTheWrongTypeEndsTheConnectionBeforeAnyHandler) {
  // A double passes the class check (Number) but is not an int64_t.
  auto c = remote.connection();
  std::atomic<bool> invalidated{false};
  c->setInvalidationHandler([&] { invalidated = true; });
  // Goes through the untyped proxy, since the typed send would take an int64_t and could not carry
  // 2.5.
  c->remoteObjectProxy()->send("count", {Value(2.5)});
  EXPECT_TRUE(eventually([&] { return invalidated.load(); }));
  // The sum is still at its initial 0, so the handler did not run with a rounded number either.
  EXPECT_EQ(service_obj->counted.load(), 0);
}

TEST_F(TypedProtocolTest, ReplyOfTheWrongTypeIsAnError) {
  auto receiver = std::make_shared<ipc::Receiver<Liar>>();
  // Declared to return a property list, so the server side may send a string where the client
  // expects a bool.
  receiver->on<Liar::identity>([](ipc::Call<Liar::identity> call, const std::string&) { call.reply(Value("no")); });
  auto l = ipc::Listener::anonymous();
  l->setAcceptHandler([receiver](const ipc::ConnectionPtr& c) {
    ipc::Receiver<Liar>::exportOn(c, receiver);
    c->resume();
    return true;
  });
  l->resume();
  auto c = ipc::Connection::withEndpoint(l->endpoint());
  // Typed by TypedProtocol although the server speaks Liar; this mismatch is the point of the
  // test.
  ipc::Remote<P> liar(c);
  c->resume();
  // The reply class check lets numbers through; the typed check refuses the string.
  auto r = liar.callSync<P::identity>(10s, "x");
  EXPECT_FALSE(r.ok());
  c->invalidate();
  l->invalidate();
}

}  // namespace

// Outside the unnamed namespace because the header declares it in velmo::ipctest. It can still
// reach the counter, which is in the same source file.
void velmo::ipctest::QuietRefusal::report(const ipc::Connection&, const Value::Array&) { ++gQuietReports; }

// ------------------------------------------- reply after the peer's calls

class ReplyOrderTest : public ::testing::Test, public ProtocolFixture {
 protected:
  void SetUp() override { makeRoot(); }
  void TearDown() override { removeRoot(); }
};

// The peer calls back into us before it answers: when the synchronous call
// returns, that call has run on our connection's queue, every time (the
// reply may skip the pool only when nothing waits on the queue).
TEST_F(ReplyOrderTest, SyncCallReturnsAfterThePeersEarlierCallsRan) {
  // Each side exports one interface and calls the other: ask is served by the listener's side,
  // note by the client's side.
  auto serverSide = std::make_shared<ipc::Interface>("VelmoIPCOrderServer");
  serverSide->method("ask", {{kClassNumber}}, ipc::Interface::Reply{{kClassNumber}});
  auto clientSide = std::make_shared<ipc::Interface>("VelmoIPCOrderClient");
  clientSide->oneway("note", {{kClassNumber}});

  auto listener = ipc::Listener::anonymous();
  listener->setAcceptHandler([&](const ipc::ConnectionPtr& c) {
    auto table = std::make_shared<ipc::MethodTable>();
    table->on("ask", [](const ipc::InvocationPtr& inv) {
      auto peer = ipc::Connection::current();
      // Sent before the reply on the same connection, so the note is ahead of the answer when the
      // client reads them.
      peer->remoteObjectProxy()->send("note", {inv->argument(0)});
      inv->reply({inv->argument(0)});
    });
    c->setExportedInterface(serverSide);
    c->setRemoteInterface(clientSide);
    c->setExportedObject(table);
    c->resume();
    return true;
  });
  listener->resume();

  std::atomic<int64_t> noted{0};
  std::atomic<bool> offQueue{false};
  auto c = ipc::Connection::withEndpoint(listener->endpoint());
  auto notes = std::make_shared<ipc::MethodTable>();
  notes->on("note", [&](const ipc::InvocationPtr& inv) {
    // Handlers must run on their connection's queue, whichever thread lends itself to it.
    if (!c->queue()->isCurrent()) offQueue = true;
    // The fallback -1 matches no round, as they count from 1, so a malformed argument fails the
    // comparison below.
    noted = inv->argument(0).integerValue().value_or(-1);
  });
  c->setExportedInterface(clientSide);
  c->setRemoteInterface(serverSide);
  c->setExportedObject(notes);
  c->resume();
  // Repeated because an overtaking reply would be a race and might show only now and then. In
  // round 5 the note has to have stored 5 when syncCall returns; a reply that came first would
  // find 4.
  for (int64_t i = 1; i <= 200; ++i) {
    auto r = ipc::detail::syncCall(c, "ask", {Value(i)}, std::chrono::seconds(20));
    ASSERT_FALSE(r.timedOut);
    ASSERT_FALSE(r.error) << r.error->description();
    ASSERT_EQ(noted.load(), i) << "reply ran before the peer's earlier call";
  }
  EXPECT_FALSE(offQueue);
  c->invalidate();
  listener->invalidate();
}

// ------------------------------------------ calls run by the I/O threads

// A call for an idle connection queue may run on the I/O thread that read it;
// these hold whichever thread runs it.
class CallThreadsTest : public ::testing::Test {
 protected:
  // One interface is used in both directions, so a handler can call its caller back. A test's
  // table fills in just the selectors it needs.
  void SetUp() override {
    auto i = std::make_shared<ipc::Interface>("VelmoIPCThreads");
    i->method("hold", {{kClassNumber}}, ipc::Interface::Reply{{kClassNumber}});
    i->method("release", {}, ipc::Interface::Reply{{kClassNumber}});
    i->method("echo", {{kClassNumber}}, ipc::Interface::Reply{{kClassNumber}});
    i->method("askBack", {{kClassNumber}}, ipc::Interface::Reply{{kClassNumber}});
    i->oneway("note", {{kClassNumber}});
    iface_ = i;
  }
  // The listener may already be gone: the last test ends and clears it itself in each round.
  void TearDown() override {
    for (auto& c : clients_) c->invalidate();
    if (listener_) listener_->invalidate();
  }

  // Serves the table on an anonymous listener.
  void serve(std::shared_ptr<ipc::MethodTable> table) {
    // Replaces the listener of an earlier call, and TearDown ends just the current one. A test
    // that serves twice therefore has to invalidate the first itself.
    listener_ = ipc::Listener::anonymous();
    listener_->setAcceptHandler([this, table](const ipc::ConnectionPtr& c) {
      c->setExportedInterface(iface_);
      c->setRemoteInterface(iface_);
      c->setExportedObject(table);
      c->resume();
      return true;
    });
    listener_->resume();
  }
  // Needs serve() first, as it connects to listener_. The default empty table suits clients that
  // are never called back.
  ipc::ConnectionPtr connect(std::shared_ptr<ipc::MethodTable> table = std::make_shared<ipc::MethodTable>()) {
    auto c = ipc::Connection::withEndpoint(listener_->endpoint());
    c->setExportedInterface(iface_);
    c->setRemoteInterface(iface_);
    c->setExportedObject(std::move(table));
    c->resume();
    clients_.push_back(c);
    return c;
  }

  ipc::InterfacePtr iface_;
  ipc::ListenerPtr listener_;
  std::vector<ipc::ConnectionPtr> clients_;
};

// Handlers of many connections block at once until a call on yet another
// connection lets them go: that call is still read and run.
TEST_F(CallThreadsTest, BlockedHandlersLeaveAThreadReadingTheOtherConnections) {
  // Twelve blocked handlers, one for each connection. If they used up the threads that read
  // sockets, the releasing call would never be read.
  constexpr int kHeld = 12;
  // Shared with the handlers, which may still be returning after the test.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int holding = 0;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  auto table = std::make_shared<ipc::MethodTable>();
  table->on("hold", [hold](const ipc::InvocationPtr& inv) {
    std::unique_lock<std::mutex> g(hold->m);
    ++hold->holding;
    hold->cv.notify_all();
    // The limit lets the handler threads go even when the test fails before the release.
    hold->cv.wait_for(g, 30s, [&] { return hold->released; });
    inv->reply({inv->argument(0)});
  });
  table->on("release", [hold](const ipc::InvocationPtr& inv) {
    std::unique_lock<std::mutex> g(hold->m);
    // Taken under the lock, before the handlers are let go. holding only goes up, so this is the
    // number of handlers that have started.
    const int held = hold->holding;
    hold->released = true;
    hold->cv.notify_all();
    inv->reply({Value(int64_t(held))});
  });
  serve(table);
  auto replies = std::make_shared<std::atomic<int>>(0);
  // A new connection for each call: the calls of one connection run one at a time, so a second
  // hold on the same one would wait behind the first.
  for (int i = 0; i < kHeld; ++i)
    connect()->remoteObjectProxy()->call("hold", {Value(int64_t(i))}, [replies](const ipc::Reply& r) {
      if (!r.error) ++*replies;
    });
  {
    std::unique_lock<std::mutex> g(hold->m);
    // Shorter than the 30 seconds the handlers wait, so a missing handler is reported while the
    // others are still blocked.
    ASSERT_TRUE(hold->cv.wait_for(g, 20s, [&] { return hold->holding == kHeld; }))
        << hold->holding << " handlers running";
  }
  // Comes in on a thirteenth connection, while the other twelve are still held.
  auto r = ipc::detail::syncCall(connect(), "release", {}, 20s);
  ASSERT_FALSE(r.timedOut) << "nothing read the releasing call";
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_EQ(r.values.at(0).integerValue().value_or(-1), kHeld);
  EXPECT_TRUE(eventually([&] { return replies->load() == kHeld; }));
}

// Calls sent back to back, some run where they were read and some queued
// behind them: one at a time, in order, on the connection's queue.
TEST_F(CallThreadsTest, CallsOfOneConnectionRunInOrderOneAtATimeOnItsQueue) {
  constexpr int64_t kCalls = 2000;
  std::atomic<int> inside{0};
  std::atomic<int64_t> last{0};
  std::atomic<bool> outOfOrder{false}, overlapped{false}, offQueue{false};
  auto table = std::make_shared<ipc::MethodTable>();
  table->on("note", [&](const ipc::InvocationPtr& inv) {
    // fetch_add returns the count before the call, so anything but 0 means that another handler is
    // still inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    auto c = ipc::Connection::current();
    if (!c || !c->queue()->isCurrent()) offQueue = true;
    const int64_t n = inv->argument(0).integerValue().value_or(-1);
    // last starts at 0 and the numbers at 1, so a lost, doubled or swapped call breaks the step of
    // one. A malformed argument, read as -1, breaks it too.
    if (n != last.load() + 1) outOfOrder = true;
    last = n;
    if (n % 97 == 0) std::this_thread::sleep_for(1ms);  // let calls pile up behind it
    // Comes last, so that a handler still asleep counts as inside.
    inside.fetch_sub(1);
  });
  table->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({inv->argument(0)}); });
  serve(table);
  auto c = connect();
  auto proxy = c->remoteObjectProxy();
  for (int64_t i = 1; i <= kCalls; ++i) {
    proxy->send("note", {Value(i)});
    // Now and then a pause, so that the server's queue runs dry and the
    // next call finds it idle.
    if (i % 50 == 0) {
      // Runs behind the notes already sent, so its reply means that the queue has worked them off.
      // The first sleep falls on note 97 and the sync on 100, the next on 194 and 200, so the pile
      // behind a sleep differs in length.
      auto r = ipc::detail::syncCall(c, "echo", {Value(i)}, 20s);
      ASSERT_FALSE(r.timedOut);
      ASSERT_FALSE(r.error) << r.error->description();
    }
  }
  // A barrier: its reply comes after the last note has run, so the flags below can be read without
  // polling.
  auto r = ipc::detail::syncCall(c, "echo", {Value(int64_t(0))}, 20s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(last.load(), kCalls);
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offQueue);
}

// A handler calls its caller back synchronously on the same connection and
// waits on that connection's queue: the answer is read by another thread.
TEST_F(CallThreadsTest, HandlerCallingItsCallerBackSynchronouslyGetsTheAnswer) {
  auto table = std::make_shared<ipc::MethodTable>();
  table->on("askBack", [](const ipc::InvocationPtr& inv) {
    auto peer = ipc::Connection::current();
    // Blocks the connection's queue inside a handler, while the answer has to arrive over that
    // same connection.
    auto r = ipc::detail::syncCall(peer, "echo", {inv->argument(0)}, 20s);
    // No expected result is negative, so -1 shows the caller that the inner call failed.
    if (r.timedOut || r.error) return inv->reply({Value(int64_t(-1))});
    inv->reply({r.values.at(0)});
  });
  serve(table);
  auto clientTable = std::make_shared<ipc::MethodTable>();
  clientTable->on("echo", [](const ipc::InvocationPtr& inv) {
    // Doubling proves that the answer came from the client: for 7 the client returns 14, and the
    // server passes 14 on.
    inv->reply({Value(inv->argument(0).integerValue().value_or(0) * 2)});
  });
  auto c = connect(clientTable);
  for (int64_t i = 1; i <= 50; ++i) {
    auto r = ipc::detail::syncCall(c, "askBack", {Value(i)}, 20s);
    ASSERT_FALSE(r.timedOut) << "call " << i;
    ASSERT_FALSE(r.error) << r.error->description();
    ASSERT_EQ(r.values.at(0).integerValue().value_or(0), 2 * i);
  }
}

// A caller waiting for its reply (and reading its socket meanwhile) hears at
// once when another thread ends the connection, whichever way it waits.
TEST_F(CallThreadsTest, WaitingCallerHearsOfTheEndOfItsConnection) {
  for (bool typedHelper : {true, false}) {
    SCOPED_TRACE(typedHelper ? "syncCall" : "synchronous proxy");
    // Shared with the handler, which may still be returning after the case.
    struct Hold {
      std::mutex m;
      std::condition_variable cv;
      bool holding = false, released = false;
    };
    auto hold = std::make_shared<Hold>();
    auto table = std::make_shared<ipc::MethodTable>();
    table->on("hold", [hold](const ipc::InvocationPtr& inv) {
      std::unique_lock<std::mutex> g(hold->m);
      hold->holding = true;
      hold->cv.notify_all();
      hold->cv.wait_for(g, 30s, [&] { return hold->released; });
      inv->reply({inv->argument(0)});
    });
    serve(table);
    auto c = connect();
    std::optional<Error> error;
    bool timedOut = false;
    // The caller gets a thread of its own, so that this one can end the connection while it waits.
    // error and timedOut are read only after join().
    std::thread caller([&] {
      if (typedHelper) {
        // Far longer than the 20 seconds allowed below, so a caller that woke only on its own
        // timeout would fail the test.
        auto r = ipc::detail::syncCall(c, "hold", {Value(int64_t(1))}, 60s);
        timedOut = r.timedOut;
        error = r.error;
      } else {
        // This way of waiting reports the failure to the error handler, which is why the reply
        // block is empty.
        auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([&](const Error& e) { error = e; }, 60s);
        proxy->call("hold", {Value(int64_t(1))}, [](const ipc::Reply&) {});
        timedOut = proxy->timedOut();
      }
    });
    {
      std::unique_lock<std::mutex> g(hold->m);
      // A running handler proves that the call was sent and that its caller has no reply yet.
      ASSERT_TRUE(hold->cv.wait_for(g, 20s, [&] { return hold->holding; }));
    }
    const auto ended = std::chrono::steady_clock::now();
    c->invalidate();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 20s);
    EXPECT_FALSE(timedOut);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), FoundationError::ConnectionInvalid);
    {
      std::lock_guard<std::mutex> g(hold->m);
      // Set only after the caller has returned, so a normal answer cannot be what woke it.
      hold->released = true;
    }
    hold->cv.notify_all();
    listener_->invalidate();
    // The next round serves a new table and makes its own listener; after the last round TearDown
    // finds nothing left to end.
    listener_.reset();
    clients_.clear();
  }
}
