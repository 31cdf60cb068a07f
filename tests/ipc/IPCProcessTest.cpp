// Cross-process tests of velmo_ipc: real peer processes (ipc_test_peer) and
// the real velmo-notifyd on a fresh platform root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "PeerProcess.h"
#include "TestProtocol.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "ipc/Notify.h"
#include "../common/Harness.h"

using namespace velmo;
using namespace std::chrono_literals;
using velmo::ipctest::PeerProcess;
using velmo::ipctest::testInterface;

namespace {

// A bounded wait for a flag set on another thread.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return harness::waitUntil(done, timeout);
}

class IPCProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/entitlements");
    service_ = "com.velmo.test.svc" + std::to_string(::getpid());
  }
  void TearDown() override { peers_.clear(); }

  PeerProcess& start(const std::vector<std::string>& args, const std::vector<int>& inherit = {}, bool waitReady = true,
                     const std::string& program = ipctest::testPeerPath()) {
    auto p = PeerProcess::spawn(program, args, inherit);
    EXPECT_TRUE(p) << "cannot spawn " << program;
    if (waitReady) {
      // Generous: a peer's first connect waits for our accept, which parses
      // every grant (slow under the sanitizers on a loaded machine).
      auto line = p->readLine(std::chrono::seconds(30));
      EXPECT_EQ(line.value_or("<nothing>"), "ready") << "peer " << args[0] << " did not start";
    }
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  PeerProcess& startNotifyd() {
    auto p = PeerProcess::spawn(ipctest::notifydPath(), {});
    EXPECT_TRUE(p);
    // Ready once its socket accepts.
    EXPECT_TRUE(eventually([&] {
      auto c = ipc::Connection::withServiceName(ipc::kNotifyServiceName);
      c->setRemoteInterface(ipc::interfaceOf<ipc::notifyprotocol::Broker>());
      c->resume();
      bool ok = false;
      c->synchronousRemoteObjectProxyWithErrorHandler([](const Error&) {
       })->call("post", {Value("com.velmo.test.probe")}, [&](ipc::Reply) { ok = true; });
      c->invalidate();
      return ok;
    }));
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  void grant(const std::string& file, const std::string& executable, const std::string& entitlementsJSON) {
    std::ofstream(root_ + "/entitlements/" + file)
        << "{\"executable\": \"" << executable << "\", \"entitlements\": " << entitlementsJSON << "}";
  }

  ipc::ConnectionPtr connect(const std::string& name) {
    auto c = ipc::Connection::withServiceName(name);
    c->setRemoteInterface(testInterface());
    c->resume();
    return c;
  }

  // Synchronous call; the reply values, or the error.
  Result<Value::Array> callSync(const ipc::ConnectionPtr& c, const std::string& sel, Value::Array args) {
    std::optional<Result<Value::Array>> out;
    int runs = 0;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const Error& e) {
       ++runs;
       out.emplace(e);
     })->call(sel, std::move(args), [&](ipc::Reply r) {
      ++runs;
      out.emplace(std::move(r.values));
    });
    EXPECT_EQ(runs, 1) << "reply and error handler ran " << runs << " times for " << sel;
    if (!out) return Error("test", 0);
    return std::move(*out);
  }

  harness::TempRoot tempRoot_{"velmo-ipc-test"};  // $VELMO_ROOT of this process and its peers
  std::string root_ = tempRoot_.path();
  std::string service_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
};

// ------------------------------------------------------------ calls, replies

TEST_F(IPCProcessTest, CallsAndRepliesAcrossProcesses) {
  auto& peer = start({"serve", service_});
  auto c = connect(service_);

  // Asynchronous: the reply runs once, on the connection's queue.
  std::atomic<int> replies{0};
  std::atomic<bool> onQueue{false};
  c->remoteObjectProxyWithErrorHandler([](const Error& e) {
     ADD_FAILURE() << e.description();
   })->call("echo", {Value("hello")}, [&](ipc::Reply r) {
    EXPECT_EQ(r.at(0), Value("hello"));
    onQueue = c->queue()->isCurrent() && ipc::Connection::current() == c;
    ++replies;
  });
  ASSERT_TRUE(eventually([&] { return replies.load() == 1; }));
  EXPECT_TRUE(onQueue);

  // Synchronous: the reply has run when call() returns.
  auto who = callSync(c, "whoami", {});
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who.value()[0], Value(int64_t(peer.pid())));

  // The kernel's view of the peer.
  EXPECT_EQ(c->processIdentifier(), peer.pid());
  EXPECT_EQ(c->peerIdentity().executablePath(), ipctest::realPath(ipctest::testPeerPath()));

  // A callee that drops the call without replying answers with an error.
  auto dropped = callSync(c, "neverReply", {});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code(), ipc::kConnectionReplyInvalid);

  // Calls outside the remote interface, or with arguments it does not allow,
  // fail locally and leave the connection usable.
  EXPECT_FALSE(callSync(c, "noSuchMethod", {}).ok());
  EXPECT_FALSE(callSync(c, "echo", {Value(int64_t(5))}).ok());
  EXPECT_FALSE(callSync(c, "echo", {}).ok());
  EXPECT_FALSE(callSync(c, "ping", {Value("one-way")}).ok());
  c->remoteObjectProxy()->send("ping", {Value("one-way")});
  EXPECT_TRUE(callSync(c, "echo", {Value("still fine")}).ok());

  // Without an error handler a failing call reaches the reply handler once, with the error.
  std::atomic<int> errorReplies{0};
  c->remoteObjectProxy()->call("neverReply", {}, [&](ipc::Reply r) {
    EXPECT_FALSE(r.ok());
    ++errorReplies;
  });
  ASSERT_TRUE(eventually([&] { return errorReplies.load() == 1; }));
}

TEST_F(IPCProcessTest, ServiceNamesNeverLeaveTheRunDirectory) {
  for (const char* bad : {"", "../escape", "a/b", ".hidden", "name with space"}) {
    EXPECT_FALSE(ipc::Listener::withServiceName(bad).ok()) << bad;
    auto c = ipc::Connection::withServiceName(bad);
    c->setRemoteInterface(testInterface());
    std::atomic<bool> invalidated{false};
    c->setInvalidationHandler([&] { invalidated = true; });
    c->resume();
    EXPECT_FALSE(callSync(c, "echo", {Value("x")}).ok()) << bad;
    EXPECT_TRUE(eventually([&] { return invalidated.load(); })) << bad;
  }
  auto l = ipc::Listener::withServiceName(service_);
  ASSERT_TRUE(l.ok());
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/run/" + service_ + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A second live listener on the same name is refused; after invalidation the name is free.
  EXPECT_FALSE(ipc::Listener::withServiceName(service_).ok());
  l.value()->invalidate();
  EXPECT_TRUE(ipc::Listener::withServiceName(service_).ok());
}

// A client that waits for the socket file and connects at once must never
// be refused: the file appears only once the socket listens.
TEST_F(IPCProcessTest, SocketFileAppearsOnlyOnceItListens) {
  const std::string path = root_ + "/run/" + service_ + ".sock";
  ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
  for (int round = 0; round < 400; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread watcher([&] {
      struct sockaddr_un a {};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      while (!stop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED) ++refused;
        ::close(fd);
        return;
      }
    });
    auto l = ipc::Listener::withServiceName(service_);
    ASSERT_TRUE(l.ok());
    stop = true;
    watcher.join();
    l.value()->invalidate();
    ASSERT_EQ(refused.load(), 0) << "round " << round;
  }
  // Nothing staged is left beside the socket.
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/run"))
    EXPECT_EQ(e.path().filename().string().find(".bind"), std::string::npos) << e.path();
}

TEST_F(IPCProcessTest, PrivilegedConnectionReachesAServiceOfOurOwnUser) {
  start({"serve", service_});
  auto c = ipc::Connection::withServiceName(service_, ipc::Connection::Privileged);
  c->setRemoteInterface(testInterface());
  c->resume();
  EXPECT_TRUE(callSync(c, "echo", {Value("x")}).ok());
  EXPECT_EQ(c->effectiveUserIdentifier(), ::getuid());
}

TEST_F(IPCProcessTest, CalleeCallsBackWhileCallerWaitsSynchronously) {
  start({"serve", service_});
  auto c = connect(service_);
  auto mine = std::make_shared<ipc::MethodTable>();
  mine->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({Value("back:" + *inv->argument(0).string())}); });
  c->setExportedInterface(testInterface());
  c->setExportedObject(mine);
  auto r = callSync(c, "callBack", {Value("x")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0], Value("back:x"));
}

// ----------------------------------------------------------------- endpoints

TEST_F(IPCProcessTest, EndpointForwardedAcrossThreeProcesses) {
  auto& registry = start({"serve", service_});
  auto& owner = start({"publish-endpoint", service_});  // owner -> registry
  auto toRegistry = connect(service_);
  auto fetched = callSync(toRegistry, "fetchEndpoint", {});  // registry -> us
  ASSERT_TRUE(fetched.ok());
  auto endpoint = fetched.value()[0].objectAs<ipc::Endpoint>();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->ownerIdentity()->pid(), owner.pid());

  // Connectable many times; every connection reaches the owner.
  for (int i = 0; i < 3; ++i) {
    auto c = ipc::Connection::withEndpoint(endpoint);
    c->setRemoteInterface(testInterface());
    c->resume();
    auto who = callSync(c, "whoami", {});
    ASSERT_TRUE(who.ok());
    EXPECT_EQ(who.value()[0], Value(int64_t(owner.pid())));
    EXPECT_EQ(c->processIdentifier(), owner.pid());
    c->invalidate();
  }

  // One more hop: back to the registry process, which connects through it.
  auto echoed = callSync(toRegistry, "echoThroughEndpoint", {Value(endpoint), Value("via three")});
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.value()[0], Value("via three"));
  EXPECT_NE(registry.pid(), owner.pid());
}

TEST_F(IPCProcessTest, EndpointsOfOneListenerAreEqualAndDieWithIt) {
  start({"serve", service_});
  auto c = connect(service_);
  auto a = callSync(c, "makeEndpoint", {});
  ASSERT_TRUE(a.ok());
  auto endpoint = a.value()[0].objectAs<ipc::Endpoint>();
  ASSERT_TRUE(endpoint);
  // Stored and fetched again, the copy is the same capability.
  ASSERT_TRUE(callSync(c, "storeEndpoint", {Value(endpoint)}).ok());
  auto again = callSync(c, "fetchEndpoint", {});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value()[0].objectAs<ipc::Endpoint>()->isEqual(*endpoint));

  // An in-process anonymous listener's endpoint differs.
  auto mine = ipc::Listener::anonymous();
  EXPECT_FALSE(mine->endpoint()->isEqual(*endpoint));
  // Invalidating the listener makes its endpoint unusable.
  auto ep = mine->endpoint();
  mine->invalidate();
  auto dead = ipc::Connection::withEndpoint(ep);
  dead->setRemoteInterface(testInterface());
  std::atomic<bool> invalidated{false};
  dead->setInvalidationHandler([&] { invalidated = true; });
  dead->resume();
  EXPECT_FALSE(callSync(dead, "echo", {Value("x")}).ok());
  EXPECT_TRUE(eventually([&] { return invalidated.load(); }));
}

// --------------------------------------------------------------- peer death

TEST_F(IPCProcessTest, ServiceConnectionIsInterruptedWhenThePeerDiesAndReconnects) {
  auto* peer = &start({"serve", service_});
  auto c = connect(service_);
  ASSERT_TRUE(callSync(c, "echo", {Value("up")}).ok());
  std::atomic<int> interruptions{0}, invalidations{0}, errors{0}, replies{0};
  std::atomic<int64_t> code{0};
  c->setInterruptionHandler([&] { ++interruptions; });
  c->setInvalidationHandler([&] { ++invalidations; });
  c->remoteObjectProxyWithErrorHandler([&](const Error& e) {
     code = e.code();
     ++errors;
   })->call("sleepFor", {Value(int64_t(20000))}, [&](ipc::Reply) { ++replies; });
  ASSERT_EQ(peer->readLine().value_or("<nothing>"), "sleeping 20000");  // the call is in progress there
  peer->kill();
  ASSERT_TRUE(eventually([&] { return errors.load() == 1 && interruptions.load() == 1; }));
  EXPECT_EQ(code.load(), FoundationError::ConnectionInterrupted);
  EXPECT_EQ(replies.load(), 0);
  // An absence has no event to wait for: a second error would come within this window.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(invalidations.load(), 0);

  // The service comes back; the same connection reaches the new process.
  peer = &start({"serve", service_});
  auto who = callSync(c, "whoami", {});
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who.value()[0], Value(int64_t(peer->pid())));
  // The handlers point into this frame; the peer's end in TearDown must not reach them.
  c->setInterruptionHandler(nullptr);
  c->setInvalidationHandler(nullptr);
  c->invalidate();
}

TEST_F(IPCProcessTest, EveryCallIsAnsweredExactlyOnceWhenThePeerDiesMidStream) {
  auto& peer = start({"serve", service_});
  auto c = connect(service_);
  constexpr int kThreads = 6, kCalls = 300;
  std::vector<std::atomic<int>> outcomes(kThreads * kCalls);
  std::atomic<int> total{0};
  auto proxy = c->remoteObjectProxy();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int slot = t * kCalls + i;
        proxy->call("echo", {Value("n")}, [&, slot](ipc::Reply) {
          ++outcomes[size_t(slot)];
          ++total;
        });
      }
    });
  // Killed mid-stream: once answers have begun to come back.
  ASSERT_TRUE(eventually([&] { return total.load() > 0; }));
  peer.kill();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(eventually([&] { return total.load() == kThreads * kCalls; }))
      << total.load() << " of " << kThreads * kCalls << " answered";
  // An absence has no event to wait for: a second answer would come within this window.
  std::this_thread::sleep_for(50ms);
  for (size_t i = 0; i < outcomes.size(); ++i) ASSERT_EQ(outcomes[i].load(), 1) << "call " << i;
}

TEST_F(IPCProcessTest, EndpointConnectionIsInvalidatedWhenTheOwnerDies) {
  auto& peer = start({"serve", service_});
  auto c = connect(service_);
  auto ep = callSync(c, "makeEndpoint", {});
  ASSERT_TRUE(ep.ok());
  auto viaEndpoint = ipc::Connection::withEndpoint(ep.value()[0].objectAs<ipc::Endpoint>());
  viaEndpoint->setRemoteInterface(testInterface());
  std::atomic<int> invalidations{0}, errors{0};
  std::atomic<int64_t> code{0};
  viaEndpoint->setInvalidationHandler([&] { ++invalidations; });
  viaEndpoint->resume();
  ASSERT_TRUE(callSync(viaEndpoint, "echo", {Value("up")}).ok());
  viaEndpoint
      ->remoteObjectProxyWithErrorHandler([&](const Error& e) {
        code = e.code();
        ++errors;
      })
      ->call("sleepFor", {Value(int64_t(20000))}, [](ipc::Reply) { ADD_FAILURE() << "reply after death"; });
  ASSERT_EQ(peer.readLine().value_or("<nothing>"), "sleeping 20000");  // the call is in progress there
  peer.kill();
  ASSERT_TRUE(eventually([&] { return invalidations.load() == 1 && errors.load() == 1; }));
  EXPECT_EQ(code.load(), FoundationError::ConnectionInvalid);
  EXPECT_TRUE(viaEndpoint->isInvalidated());
  // Later calls fail at once, exactly once.
  EXPECT_FALSE(callSync(viaEndpoint, "echo", {Value("x")}).ok());
}

TEST_F(IPCProcessTest, AcceptedConnectionIsInvalidatedWhenTheClientDies) {
  auto listener = ipc::Listener::withServiceName(service_);
  ASSERT_TRUE(listener.ok());
  std::atomic<int> invalidations{0};
  std::atomic<pid_t> clientPid{0};
  std::atomic<bool> entitled{false};
  listener.value()->setAcceptHandler([&](const ipc::ConnectionPtr& c) {
    clientPid = c->processIdentifier();
    entitled = c->valueForEntitlement("com.velmo.test.peer") == Value("yes");
    auto t = std::make_shared<ipc::MethodTable>();
    t->on("storeEndpoint", [](const ipc::InvocationPtr& inv) { inv->reply({}); });
    c->setExportedInterface(testInterface());
    c->setExportedObject(t);
    c->setInvalidationHandler([&] { ++invalidations; });
    c->resume();
    return true;
  });
  listener.value()->resume();
  grant("peer.json", ipctest::testPeerPath(), R"({"com.velmo.test.peer": "yes"})");
  auto& peer = start({"publish-endpoint", service_});
  EXPECT_EQ(clientPid.load(), peer.pid());
  EXPECT_TRUE(entitled.load());
  EXPECT_EQ(invalidations.load(), 0);
  peer.kill();
  EXPECT_TRUE(eventually([&] { return invalidations.load() == 1; }));
}

// -------------------------------------------------------------- entitlements

TEST_F(IPCProcessTest, EntitlementsComeFromTheRegistryForTheKernelsExecutable) {
  start({"serve", service_});
  grant("self.json", ipctest::realPath("/proc/self/exe"), R"({"com.velmo.test.granted": true})");
  grant("peer.json", ipctest::testPeerPath(),
        R"({"com.velmo.test.peer": "yes", "com.velmo.private.brx.slot-type": ["smartcard", "nfc"]})");
  grant("broken.json", ipctest::testPeerPath(), "not json");

  // Our own executable.
  auto c = connect(service_);
  auto own = callSync(c, "entitlement", {Value("com.velmo.test.granted")});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value()[0], Value(true));
  auto other = callSync(c, "entitlement", {Value("com.velmo.test.peer")});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.value()[0].isNull());

  struct Case {
    std::string program;
    std::string key;
    std::string seen;
  };
  // A copy of the granted program is another executable and holds nothing.
  std::string copy = root_ + "/copy_of_peer";
  std::filesystem::copy_file(ipctest::testPeerPath(), copy);
  ::chmod(copy.c_str(), 0755);
  std::vector<Case> cases = {
      {ipctest::testPeerPath(), "com.velmo.test.peer", "yes"},
      {ipctest::testPeerPath(), "com.velmo.private.brx.slot-type", "(\"smartcard\", \"nfc\")"},
      {ipctest::testPeerPath(), "com.velmo.test.granted", "(null)"},
      {copy, "com.velmo.test.peer", "(null)"},
  };
  for (const auto& k : cases) {
    auto p = PeerProcess::spawn(k.program, {"client-entitlement", service_, k.key});
    ASSERT_TRUE(p);
    auto line = p->readLine();
    ASSERT_TRUE(line) << k.program << " " << k.key;
    // Compare through the Value's description of a null as printed by the peer.
    if (k.seen == "(null)")
      EXPECT_TRUE(*line == Value().description()) << k.program << " " << k.key << " saw " << *line;
    else if (k.seen == "yes")
      EXPECT_EQ(*line, "yes") << k.program << " " << k.key;
    else
      EXPECT_NE(line->find("smartcard"), std::string::npos) << *line;
    EXPECT_EQ(p->wait().value_or(-1), 0);
  }
}

TEST_F(IPCProcessTest, TooDeeplyNestedGrantIsSkippedAndTheAcceptSurvives) {
  LogCapture capture;
  auto listener = ipc::Listener::withServiceName(service_);
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> accepted{false}, entitled{false}, deepKey{true};
  listener.value()->setAcceptHandler([&](const ipc::ConnectionPtr& c) {
    entitled = c->valueForEntitlement("com.velmo.test.peer") == Value("yes");
    deepKey = !c->valueForEntitlement("k").isNull() || !c->valueForEntitlement("com.velmo.test.deep").isNull();
    auto t = std::make_shared<ipc::MethodTable>();
    t->on("storeEndpoint", [](const ipc::InvocationPtr& inv) { inv->reply({}); });
    c->setExportedInterface(testInterface());
    c->setExportedObject(t);
    c->resume();
    accepted = true;
    return true;
  });
  listener.value()->resume();
  // 400k levels: far more than any stack holds when converted recursively.
  const size_t depth = 400000;
  grant("a-deep.json", ipctest::testPeerPath(),
        R"({"com.velmo.test.deep": true, "k": )" + std::string(depth, '[') + std::string(depth, ']') + "}");
  grant("b-fine.json", ipctest::testPeerPath(), R"({"com.velmo.test.peer": "yes"})");
  start({"publish-endpoint", service_});
  EXPECT_TRUE(eventually([&] { return accepted.load(); }));
  EXPECT_TRUE(entitled.load());
  EXPECT_FALSE(deepKey.load()) << "a part of the too-deep grant applied";
  EXPECT_TRUE(capture.waitFor("ignoring malformed entitlement grant a-deep.json", 5s));
  // Nesting up to the limit is still a grant.
  std::string ok = std::string(60, '[') + std::string(60, ']');
  grant("a-deep.json", ipctest::testPeerPath(), R"({"com.velmo.test.deep": )" + ok + "}");
  accepted = false;
  start({"publish-endpoint", service_});
  EXPECT_TRUE(eventually([&] { return accepted.load(); }));
  EXPECT_TRUE(deepKey.load());
}

TEST_F(IPCProcessTest, SocketMadeByAnotherProcessIsRefusedByTheEndpoint) {
  // We are entitled; a socket pair we make carries our identity. A peer that
  // offers it to an endpoint as its own connection must be refused.
  grant("self.json", ipctest::realPath("/proc/self/exe"), R"({"com.velmo.test.granted": true})");
  start({"serve", service_});
  auto c = connect(service_);
  auto ep = callSync(c, "makeEndpoint", {});
  ASSERT_TRUE(ep.ok());
  auto endpoint = ep.value()[0].objectAs<ipc::Endpoint>();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int efd = endpoint->descriptor();
  auto& relay =
      start({"relay", std::to_string(efd), std::to_string(sv[0]), std::to_string(sv[1])}, {efd, sv[0], sv[1]}, false);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(relay.wait().value_or(-1), 0) << "the relayed socket was served";
}

TEST_F(IPCProcessTest, DataFromAProcessOtherThanTheConnectorClosesTheConnection) {
  start({"serve", service_});
  auto p = PeerProcess::spawn(ipctest::testPeerPath(), {"fork-speak", service_});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait().value_or(-1), 0) << "a forked child spoke for its parent";
  // The service goes on serving everyone else.
  EXPECT_TRUE(callSync(connect(service_), "echo", {Value("x")}).ok());
}

// ------------------------------------------------------------- bad messages

TEST_F(IPCProcessTest, MalformedMessageClosesOnlyThatConnection) {
  start({"serve", service_});
  auto steady = connect(service_);
  ASSERT_TRUE(callSync(steady, "echo", {Value("before")}).ok());
  for (const char* kind : {"magic", "oversized", "truncated", "selector", "class", "descriptors"}) {
    auto p = PeerProcess::spawn(ipctest::testPeerPath(), {"garbage", service_, kind});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait().value_or(-1), 0) << "service did not close the connection after: " << kind;
    auto r = callSync(steady, "echo", {Value(kind)});
    ASSERT_TRUE(r.ok()) << "other connection hurt by: " << kind;
    EXPECT_EQ(r.value()[0], Value(kind));
  }
  EXPECT_TRUE(callSync(connect(service_), "echo", {Value("new")}).ok());
}

TEST_F(IPCProcessTest, MalformedMessageIsLogged) {
  LogCapture capture;
  auto listener = ipc::Listener::withServiceName(service_);
  ASSERT_TRUE(listener.ok());
  listener.value()->setAcceptHandler([](const ipc::ConnectionPtr& c) {
    c->setExportedInterface(testInterface());
    c->setExportedObject(std::make_shared<ipc::MethodTable>());
    c->resume();
    return true;
  });
  listener.value()->resume();
  auto p = PeerProcess::spawn(ipctest::testPeerPath(), {"garbage", service_, "magic"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait().value_or(-1), 0);
  EXPECT_TRUE(capture.waitFor("bad magic", 5s));
}

// ------------------------------------------------------ synchronous waiting

TEST_F(IPCProcessTest, SynchronousCallDoesNotBlockOtherConnections) {
  auto& peer = start({"serve", service_});
  auto slow = connect(service_);
  auto fast = connect(service_);
  std::atomic<bool> slowDone{false};
  std::thread waiter([&] {
    EXPECT_TRUE(callSync(slow, "sleepFor", {Value(int64_t(1500))}).ok());
    slowDone = true;
  });
  ASSERT_EQ(peer.readLine().value_or("<nothing>"), "sleeping 1500");  // the slow call is under way
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(callSync(fast, "echo", {Value("quick")}).ok());
  EXPECT_FALSE(slowDone.load()) << "the fast calls waited for the slow one";
  waiter.join();
}

TEST_F(IPCProcessTest, ProcessWaitingInSynchronousCallStillServesItsListeners) {
  // Our thread blocks in a call whose callee connects back to our own
  // anonymous listener: only if we go on serving does the call complete.
  start({"serve", service_});
  auto mine = ipc::Listener::anonymous();
  mine->setAcceptHandler([](const ipc::ConnectionPtr& c) {
    auto t = std::make_shared<ipc::MethodTable>();
    t->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({Value("served:" + *inv->argument(0).string())}); });
    c->setExportedInterface(testInterface());
    c->setExportedObject(t);
    c->resume();
    return true;
  });
  mine->resume();
  auto c = connect(service_);
  auto r = callSync(c, "echoThroughEndpoint", {Value(mine->endpoint()), Value("x")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0], Value("served:x"));
}

// ------------------------------------------------------------ notifications

TEST_F(IPCProcessTest, NotificationsBetweenProcesses) {
  startNotifyd();
  // Theirs: a peer waits, we post.
  auto& waiter = start({"notify-wait", "com.velmo.test.ping"});
  EXPECT_EQ(ipc::notify::post("com.velmo.test.ping"), ipc::kNotifyStatusOK);
  EXPECT_EQ(waiter.readLine().value_or(""), "got com.velmo.test.ping");

  // Ours: we register, a peer posts; after cancel nothing more arrives.
  std::atomic<int> got{0}, after{0};
  int token = -1, afterToken = -1;
  auto queue = DispatchQueue::create("t");
  ASSERT_EQ(ipc::notify::registerDispatch("com.velmo.test.pong", &token, queue,
                                          [&](int t) {
                                            EXPECT_EQ(t, token);
                                            ++got;
                                          }),
            ipc::kNotifyStatusOK);
  // Posted behind the cancelled name and delivered on the same queue: once
  // it is here, a stray pong would have been too.
  ASSERT_EQ(ipc::notify::registerDispatch("com.velmo.test.pong.after", &afterToken, queue, [&](int) { ++after; }),
            ipc::kNotifyStatusOK);
  auto poster = PeerProcess::spawn(ipctest::testPeerPath(), {"notify-post", "com.velmo.test.pong"});
  EXPECT_EQ(poster->wait().value_or(-1), 0);
  EXPECT_TRUE(eventually([&] { return got.load() == 1; }));
  EXPECT_EQ(ipc::notify::cancel(token), ipc::kNotifyStatusOK);
  EXPECT_EQ(ipc::notify::cancel(token), ipc::kNotifyStatusInvalidToken);
  EXPECT_EQ(ipc::notify::post("com.velmo.test.pong"), ipc::kNotifyStatusOK);
  EXPECT_EQ(ipc::notify::post("com.velmo.test.pong.after"), ipc::kNotifyStatusOK);
  EXPECT_TRUE(eventually([&] { return after.load() == 1; }));
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(ipc::notify::cancel(afterToken), ipc::kNotifyStatusOK);
  EXPECT_EQ(ipc::notify::post(""), ipc::kNotifyStatusInvalidName);
}

TEST_F(IPCProcessTest, LaunchEventStreams) {
  std::filesystem::create_directories(root_ + "/launchevents");
  std::ofstream(root_ + "/launchevents/test.json")
      << R"({"stream": "com.velmo.test.matching", "events": {"FirstSlot": {"Notification": "com.velmo.test.first"}}})";
  startNotifyd();
  // A notification mapped onto the stream becomes a named event.
  auto& waiter = start({"stream-wait", "com.velmo.test.matching"});
  EXPECT_EQ(ipc::notify::post("com.velmo.test.first"), ipc::kNotifyStatusOK);
  EXPECT_EQ(waiter.readLine().value_or(""), "event FirstSlot");

  // An event posted before anyone handles the stream waits for the handler.
  EXPECT_EQ(ipc::notify::postEvent("com.velmo.test.other", {{ipc::kEventKeyName, Value("Early")}}),
            ipc::kNotifyStatusOK);
  auto& late = start({"stream-wait", "com.velmo.test.other"});
  EXPECT_EQ(late.readLine().value_or(""), "event Early");
}

TEST_F(IPCProcessTest, EventsHeldForUnhandledStreamsAreBounded) {
  startNotifyd();
  auto post = [](const std::string& stream, Value::Dictionary event) { return ipc::notify::postEvent(stream, event); };
  struct Case {
    const char* what;
    int streams;     // distinct streams posted to after the first
    size_t padding;  // bytes of data in every event
  };
  // More streams than the broker holds; more bytes than it holds.
  const Case cases[] = {{"streams", 300, 0}, {"bytes", 6, 3u << 20}};
  for (const auto& k : cases) {
    std::string prefix = std::string("com.velmo.test.flood.") + k.what + ".";
    Value::Dictionary event{{ipc::kEventKeyName, Value("Held")}, {"pad", Value::data(std::string(k.padding, 'x'))}};
    ASSERT_EQ(post(prefix + "first", event), ipc::kNotifyStatusOK) << k.what;
    for (int i = 0; i < k.streams; ++i)
      ASSERT_EQ(post(prefix + std::to_string(i), event), ipc::kNotifyStatusOK) << k.what;
    // The oldest was dropped, the newest is still held, and the broker answers.
    struct Seen {
      std::mutex m;
      std::vector<std::string> streams;
    };
    auto seen = std::make_shared<Seen>();  // handlers outlive this loop
    auto q = DispatchQueue::create("flood");
    for (const std::string& s : {prefix + "first", prefix + std::to_string(k.streams - 1)})
      ASSERT_EQ(ipc::notify::setEventStreamHandler(s, q,
                                                   [seen, s](const Value::Dictionary&) {
                                                     std::lock_guard<std::mutex> g(seen->m);
                                                     seen->streams.push_back(s);
                                                   }),
                ipc::kNotifyStatusOK);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(seen->m);
      return !seen->streams.empty();
    })) << k.what;
    // An absence has no event to wait for: the dropped event would come within this window.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> g(seen->m);
    EXPECT_EQ(seen->streams, std::vector<std::string>{prefix + std::to_string(k.streams - 1)}) << k.what;
  }
  EXPECT_EQ(ipc::notify::post("com.velmo.test.after"), ipc::kNotifyStatusOK);
}

TEST_F(IPCProcessTest, NotificationsSurviveABrokerRestart) {
  auto* broker = &startNotifyd();
  auto got = std::make_shared<std::atomic<int>>(0);
  int token = -1;
  ASSERT_EQ(ipc::notify::registerDispatch("com.velmo.test.restart", &token, DispatchQueue::create("t"),
                                          [got](int) { ++*got; }),
            ipc::kNotifyStatusOK);
  broker->kill();
  broker = &startNotifyd();
  // The first post after the restart reconnects us, and we register again.
  EXPECT_TRUE(eventually([&] {
    ipc::notify::post("com.velmo.test.restart");
    return got->load() >= 1;
  }));
  EXPECT_EQ(ipc::notify::cancel(token), ipc::kNotifyStatusOK);
}

}  // namespace
