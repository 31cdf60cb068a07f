// Extension requests with real processes: the scriptable test extension is
// installed in a temporary root, spawned, called, cancelled and killed.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "TestExtensionProtocol.h"
#include "TestRoot.h"
#include "extensions/Extension.h"
#include "extensions/HandOver.h"
#include "extensions/Manifest.h"
#include "foundation/Log.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"

using namespace velmo;
using namespace velmo::extensions;
using namespace std::chrono_literals;
using velmo::testext::eventually;
using velmo::testext::liveChildren;
using velmo::testext::processGone;
using velmo::testext::TempRoot;

namespace {

// Links three places: the factory registered for the suite, the manifests that install() writes,
// and the choice of host context when a request begins.
constexpr const char* kPoint = "com.velmo.test-point";

// The host side exports hostEcho and talks to the test extension's protocol.
class TestHostContext : public HostContext {
 protected:
  // Sets up both directions of a new connection: the receiver answers calls from the extension,
  // and the remote interface describes calls to it. The callHost test goes through both, sending
  // "ping" out and getting "host:ping" back from hostEcho.
  void prepareConnection(const std::shared_ptr<ipc::Connection>& c) override {
    using H = testext::HostProtocol;
    auto methods = std::make_shared<ipc::Receiver<H>>();
    methods->on<H::hostEcho>([](ipc::Call<H::hostEcho> call, const std::string& text) { call.reply("host:" + text); });
    ipc::Receiver<H>::exportOn(c, methods);
    c->setRemoteInterface(testext::extensionInterface());
  }
};

// Calls the extension and waits (bounded) for the outcome.
std::optional<ipc::Reply> call(const std::shared_ptr<HostContext>& context, const std::string& selector,
                               Value::Array args, std::chrono::milliseconds timeout = 10s) {
  // Shared with the reply callback, because on a timeout this function returns while the call is
  // still open. A late reply then sets a promise that still exists.
  auto done = std::make_shared<std::promise<ipc::Reply>>();
  auto future = done->get_future();
  context->connection()->remoteObjectProxy()->call(selector, std::move(args),
                                                   [done](ipc::Reply r) { done->set_value(std::move(r)); });
  // An empty optional means that no outcome came in time. A failed call does have an outcome, a
  // Reply whose ok() is false, so callers check both.
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Records handler calls, which can arrive while the test thread is waiting or reading. Both lists
// share one mutex, so code that reads them directly has to hold it.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<UUID> interrupted;
  std::vector<UUID> cancelled;

  // The handlers keep a pointer to this object, so it has to outlive the extensions they are set
  // on.
  void install(Extension& e) {
    e.setRequestInterruptionHandler([this](const UUID& id) { add(interrupted, id); });
    e.setRequestCancellationHandler([this](const UUID& id) { add(cancelled, id); });
  }
  void add(std::vector<UUID>& list, const UUID& id) {
    std::lock_guard lock(mutex);
    list.push_back(id);
    changed.notify_all();
  }
  // Waits for a total, not for a new event: it returns at once if n entries are already there. To
  // wait for the next one, take count() beforehand and ask for one more.
  bool waitFor(std::vector<UUID>& list, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return list.size() >= n; });
  }
  size_t count(const std::vector<UUID>& list) {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

class Requests : public ::testing::Test {
 protected:
  // Registration is per extension point and needed just once for the suite. It makes requests on
  // kPoint get a TestHostContext.
  static void SetUpTestSuite() {
    registerHostContextClass(kPoint, [] { return std::make_shared<TestHostContext>(); });
  }

  // Both limits are static settings that outlast a test. Some tests shorten them, so each test
  // starts by setting them again.
  void SetUp() override {
    Extension::setCheckInTimeout(10s);
    Extension::setTerminationGrace(2s);
  }

  void TearDown() override {
    // Whatever a test did, no extension process may outlive it.
    extensions_.clear();
    // Dropping the last reference to an extension ends its processes, and the test's own local
    // references are gone by now. Exit takes a moment, hence the polling.
    EXPECT_TRUE(eventually([] { return liveChildren().empty(); }));
  }

  // Writes the manifest, finds it again through normal discovery and returns the record, or null
  // if that failed. Failures here are only EXPECTs because the function returns a value, so
  // callers assert the pointer. The attributes double as the script that tells the test extension
  // how to behave.
  std::shared_ptr<Extension> install(const std::string& identifier, Value::Dictionary attributes = {},
                                     std::string executable = std::string(VELMO_BIN_DIR) + "/" +
                                                              testext::kExecutableName,
                                     std::string principal = testext::kPrincipalClass) {
    ExtensionManifest m;
    m.identifier = identifier;
    m.extensionPoint = kPoint;
    m.executable = std::move(executable);
    m.principalClass = std::move(principal);
    m.attributes = std::move(attributes);
    auto path = installManifest(m);
    EXPECT_TRUE(path) << path.error().description();
    auto found = Extension::extensionWithIdentifier(identifier);
    EXPECT_TRUE(found);
    if (found) {
      // Handlers go on before the caller can begin a request, so that even an early death is
      // recorded.
      events_.install(*found);
      extensions_.push_back(found);
    }
    return found;
  }

  // Members are destroyed in reverse order: extension records first, then the events their
  // handlers point to, and the temporary root last.
  TempRoot root_;
  Events events_;
  std::vector<std::shared_ptr<Extension>> extensions_;
};

Value::Array driverInput() {
  return {Value(Value::Dictionary{{"idleTimeout", Value(5.0)}, {"avoidInitialKeepAlive", Value(false)}})};
}

TEST_F(Requests, BeginHandsOverAConnectionBothWays) {
  auto ext = install("com.example.serve");
  ASSERT_TRUE(ext);
  // Begin returns success only after the extension has checked in, so the context, its pid and its
  // connection can be used right away.
  auto id = ext->beginExtensionRequestWithOptions(0, driverInput());
  ASSERT_TRUE(id) << id.error().description();

  auto context = ext->hostContextForRequestIdentifier(id.value());
  ASSERT_TRUE(context);
  // The cast succeeds only if the factory registered for kPoint made the context.
  ASSERT_TRUE(std::dynamic_pointer_cast<TestHostContext>(context));
  EXPECT_EQ(context->requestIdentifier(), id.value());
  EXPECT_EQ(context->extension(), ext);
  EXPECT_EQ(context->inputItems(), driverInput());
  auto pid = ext->pidForRequestIdentifier(id.value());
  ASSERT_TRUE(pid);
  EXPECT_EQ(context->processIdentifier(), *pid);
  ASSERT_TRUE(context->connection());
  // The kernel's word on who connected back.
  EXPECT_EQ(context->connection()->processIdentifier(), *pid);
  EXPECT_EQ(ext->activeRequestIdentifiers(), std::vector<UUID>{id.value()});

  auto echo = call(context, "echo", {Value("hello")});
  ASSERT_TRUE(echo);
  ASSERT_TRUE(echo->ok()) << echo->error->description();
  EXPECT_EQ(echo->at(0), Value("hello"));

  auto info = call(context, "processInfo", {});
  ASSERT_TRUE(info && info->ok());
  const Value& d = info->at(0);
  EXPECT_EQ(d["pid"], Value(static_cast<int64_t>(*pid)));
  EXPECT_EQ(d["hostPid"], Value(static_cast<int64_t>(::getpid())));
  EXPECT_EQ(d["request"], Value(id->string()));
  EXPECT_EQ(d["identifier"], Value("com.example.serve"));
  // The items come back from the child's side, so this shows that they crossed the process
  // boundary unchanged.
  EXPECT_EQ(d["inputItems"], Value(driverInput()));

  // The extension reaches the object the host context exported.
  auto viaHost = call(context, "callHost", {Value("ping")});
  ASSERT_TRUE(viaHost && viaHost->ok());
  EXPECT_EQ(viaHost->at(0), Value("host:ping"));

  // An identifier that was never issued gives a null context.
  EXPECT_FALSE(ext->hostContextForRequestIdentifier(UUID::random()));
  EXPECT_EQ(events_.count(events_.interrupted), 0u);
}

TEST_F(Requests, ConcurrentRequestsHaveTheirOwnProcesses) {
  auto ext = install("com.example.two");
  ASSERT_TRUE(ext);
  auto a = ext->beginExtensionRequestWithOptions(0, {});
  auto b = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value(), b.value());
  EXPECT_NE(*ext->pidForRequestIdentifier(a.value()), *ext->pidForRequestIdentifier(b.value()));

  ASSERT_TRUE(ext->cancelExtensionRequestWithIdentifier(a.value()));
  // Waiting for the cancellation handler first means that the end of a is complete before b is
  // tried; a shared process or connection would show up as a failed echo.
  ASSERT_TRUE(events_.waitFor(events_.cancelled, 1));
  auto still = call(ext->hostContextForRequestIdentifier(b.value()), "echo", {Value("b")});
  ASSERT_TRUE(still && still->ok());
  EXPECT_EQ(still->at(0), Value("b"));
}

TEST_F(Requests, CancelEndsTheProcessThenRunsTheCancellationHandler) {
  auto ext = install("com.example.cancel");
  ASSERT_TRUE(ext);
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id);
  // Pid and context are fetched before the cancel because the extension forgets the request
  // afterwards. The local pointer also keeps the context alive for the check on its connection.
  pid_t pid = *ext->pidForRequestIdentifier(id.value());
  auto context = ext->hostContextForRequestIdentifier(id.value());
  ASSERT_TRUE(context);

  ASSERT_TRUE(ext->cancelExtensionRequestWithIdentifier(id.value()));
  ASSERT_TRUE(events_.waitFor(events_.cancelled, 1));
  {
    // Direct access to the list needs the lock. The inner block releases it before count() below,
    // which takes the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.cancelled, std::vector<UUID>{id.value()});
  }
  // Checked once, without polling: the process must already be gone when the cancellation handler
  // runs.
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(context->connection()->isInvalidated());
  EXPECT_FALSE(ext->hostContextForRequestIdentifier(id.value()));
  EXPECT_TRUE(ext->activeRequestIdentifiers().empty());

  // The request is no longer known, so a second cancel is an invalid argument and must not run the
  // handler again.
  auto again = ext->cancelExtensionRequestWithIdentifier(id.value());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kFoundationErrorDomain, FoundationError::InvalidArgument));
  // An absence has no event to wait for: a stray interruption would come within this window.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.count(events_.interrupted), 0u);
  EXPECT_EQ(events_.count(events_.cancelled), 1u);
}

TEST_F(Requests, CancelKillsAnExtensionThatIgnoresTermination) {
  // The extension ignores the polite request to terminate, so it ends only once the grace period
  // runs out and it is killed. 200 ms keeps that wait short.
  Extension::setTerminationGrace(200ms);
  auto ext = install("com.example.stubborn", {{testext::kIgnoreTermKey, Value(true)}});
  ASSERT_TRUE(ext);
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id);
  pid_t pid = *ext->pidForRequestIdentifier(id.value());
  ASSERT_TRUE(ext->cancelExtensionRequestWithIdentifier(id.value()));
  ASSERT_TRUE(events_.waitFor(events_.cancelled, 1));
  EXPECT_TRUE(processGone(pid));
}

TEST_F(Requests, DeathOfTheExtensionIsReportedAsInterruption) {
  struct Case {
    const char* name;
    Value::Dictionary script;
    bool killFromOutside;
  } cases[] = {
      {"killed with SIGKILL", {}, true},
      {"exits on its own", {{testext::kBehaviorKey, Value("die")}, {testext::kDieAfterKey, Value(50)}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new identifier for each case, com.example.death0 and then com.example.death1, keeps the
    // manifests and scripts apart.
    auto ext = install("com.example.death" + std::to_string(n++), c.script);
    ASSERT_TRUE(ext);
    // The event list carries over from case to case, so the wait below asks for one more than is
    // already there.
    size_t before = events_.count(events_.interrupted);
    auto id = ext->beginExtensionRequestWithOptions(0, {});
    ASSERT_TRUE(id) << c.name << ": " << id.error().description();
    pid_t pid = *ext->pidForRequestIdentifier(id.value());
    auto context = ext->hostContextForRequestIdentifier(id.value());
    if (c.killFromOutside) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }

    ASSERT_TRUE(events_.waitFor(events_.interrupted, before + 1)) << c.name;
    {
      std::lock_guard lock(events_.mutex);
      EXPECT_EQ(events_.interrupted.back(), id.value()) << c.name;
    }
    // Request and pid must be forgotten by the time the handler runs, so these checks do not poll.
    // The connection may be invalidated slightly later, so that one does.
    EXPECT_FALSE(ext->hostContextForRequestIdentifier(id.value())) << c.name;
    EXPECT_FALSE(ext->pidForRequestIdentifier(id.value())) << c.name;
    EXPECT_TRUE(eventually([&] { return context->connection()->isInvalidated(); })) << c.name;
    EXPECT_FALSE(ext->cancelExtensionRequestWithIdentifier(id.value())) << c.name;
  }
  // A death that the host did not ask for counts as an interruption only.
  EXPECT_EQ(events_.count(events_.cancelled), 0u);
}

TEST_F(Requests, RefusedStartsFailWithConnectionInvalidUntilTheScriptAllows) {
  // The script refuses two starts and accepts the third. Each start is a new process, so the tally
  // has to survive between them; the extension reports 3 at the end.
  auto ext = install("com.example.refuse", {{testext::kRefuseStartsKey, Value(2)}});
  ASSERT_TRUE(ext);
  LogCapture capture;
  for (int i = 0; i < 2; ++i) {
    auto id = ext->beginExtensionRequestWithOptions(0, {});
    ASSERT_FALSE(id) << "start " << i + 1;
    EXPECT_TRUE(id.error().is(kFoundationErrorDomain, FoundationError::ConnectionInvalid)) << id.error().description();
    // Besides the code, the text has to carry the child's exit status, which tells a refusal from
    // other ways of losing the connection.
    EXPECT_NE(id.error().localizedDescription().find("exited with status 3"), std::string::npos)
        << id.error().localizedDescription();
  }
  EXPECT_TRUE(ext->activeRequestIdentifiers().empty());
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id) << id.error().description();
  auto info = call(ext->hostContextForRequestIdentifier(id.value()), "processInfo", {});
  ASSERT_TRUE(info && info->ok());
  EXPECT_EQ(info->at(0)["starts"], Value(3));
  // Failed starts report no interruption: the host never had the request.
  EXPECT_EQ(events_.count(events_.interrupted), 0u);
  // Each of the two failed starts leaves one log line.
  EXPECT_EQ(capture.count("failed: Error Domain=com.velmo.foundation Code=4099"), 2u);
}

TEST_F(Requests, BeginFailuresCarryTheirCause) {
  // Shortens the wait for the case that never checks in.
  Extension::setCheckInTimeout(1500ms);
  // An empty executable or principal stands for the test extension's own; domain and code are the
  // expected error. The scripted refusal must arrive with the domain chosen by the extension and
  // not be replaced by a general connection error.
  struct Case {
    const char* name;
    Value::Dictionary script;
    std::string executable;
    std::string principal;
    std::string domain;
    int64_t code;
  } cases[] = {
      {"refusal with a scripted error",
       {{testext::kRefuseStartsKey, Value(1)},
        {testext::kRefuseErrorKey,
         Value(Value::Dictionary{{"domain", Value("com.velmo.test")}, {"code", Value(4099)}})}},
       "",
       "",
       "com.velmo.test",
       4099},
      {"no check-in in time",
       {{testext::kBehaviorKey, Value("hangBeforeCheckIn")}},
       "",
       "",
       kPOSIXErrorDomain,
       ETIMEDOUT},
      {"unknown principal class", {}, "", "NoSuchClass", kFoundationErrorDomain, FoundationError::InvalidArgument},
      {"not an extension program", {}, "/bin/true", "", kFoundationErrorDomain, FoundationError::ConnectionInvalid},
      {"missing executable", {}, "/nonexistent/velmo-extension", "", kPOSIXErrorDomain, ENOENT},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string exe = c.executable.empty() ? std::string(VELMO_BIN_DIR) + "/" + testext::kExecutableName : c.executable;
    std::string principal = c.principal.empty() ? testext::kPrincipalClass : c.principal;
    auto ext = install("com.example.fail" + std::to_string(n++), c.script, exe, principal);
    ASSERT_TRUE(ext);
    auto id = ext->beginExtensionRequestWithOptions(0, {});
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().is(c.domain, c.code)) << c.name << ": " << id.error().description();
    EXPECT_TRUE(ext->activeRequestIdentifiers().empty()) << c.name;
    // A failed start must leave no child behind, including the one that hangs and would never exit
    // by itself.
    EXPECT_TRUE(eventually([] { return liveChildren().empty(); })) << c.name;
  }

  // A disabled extension is not started at all.
  ExtensionManifest off;
  // Filled in by hand because install() has no way to clear the enabled flag.
  off.identifier = "com.example.disabled";
  off.extensionPoint = kPoint;
  off.executable = std::string(VELMO_BIN_DIR) + "/" + testext::kExecutableName;
  off.principalClass = testext::kPrincipalClass;
  off.enabled = false;
  ASSERT_TRUE(installManifest(off));
  auto disabled = Extension::extensionWithIdentifier("com.example.disabled");
  ASSERT_TRUE(disabled);
  auto id = disabled->beginExtensionRequestWithOptions(0, {});
  ASSERT_FALSE(id);
  // The refusal comes at begin: lookup by identifier does return disabled extensions.
  EXPECT_TRUE(id.error().is(kFoundationErrorDomain, FoundationError::InvalidArgument));
  EXPECT_EQ(events_.count(events_.interrupted), 0u);
}

TEST_F(Requests, AHangingExtensionsPendingCallFailsWhenCancelled) {
  auto ext = install("com.example.hang", {{testext::kBehaviorKey, Value("hang")}});
  ASSERT_TRUE(ext);
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id);
  auto context = ext->hostContextForRequestIdentifier(id.value());
  ASSERT_TRUE(context);

  // Written out instead of using call(), which would block here: the reply has to stay pending
  // while the request is cancelled.
  auto done = std::make_shared<std::promise<ipc::Reply>>();
  auto future = done->get_future();
  context->connection()->remoteObjectProxy()->call("echo", {Value("x")},
                                                   [done](ipc::Reply r) { done->set_value(std::move(r)); });
  // The extension has checked in but does not answer. Seeing the call still open shows that the
  // later reply is caused by the cancel.
  EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);

  ASSERT_TRUE(ext->cancelExtensionRequestWithIdentifier(id.value()));
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto reply = future.get();
  ASSERT_FALSE(reply.ok());
  // A pending call is not dropped when its connection goes away; its callback runs once with an
  // error, so nobody waits forever.
  EXPECT_TRUE(reply.error->is(kFoundationErrorDomain, FoundationError::ConnectionInvalid))
      << reply.error->description();
  EXPECT_TRUE(events_.waitFor(events_.cancelled, 1));
}

TEST_F(Requests, DroppingTheExtensionRecordEndsItsProcesses) {
  auto ext = install("com.example.dropped");
  ASSERT_TRUE(ext);
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id);
  pid_t pid = *ext->pidForRequestIdentifier(id.value());
  // The fixture and the local variable both hold the record, and its processes end only when both
  // let go.
  extensions_.clear();
  ext.reset();
  EXPECT_TRUE(eventually([pid] { return processGone(pid); }));
  // An absence has no event to wait for: a stray handler call would come within this window.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.count(events_.interrupted), 0u);
  EXPECT_EQ(events_.count(events_.cancelled), 0u);
}

TEST_F(Requests, ExtensionExitsWhenTheHostConnectionEnds) {
  auto ext = install("com.example.orphan");
  ASSERT_TRUE(ext);
  auto id = ext->beginExtensionRequestWithOptions(0, {});
  ASSERT_TRUE(id);
  // Ending only the connection (no signal): the extension main notices and exits.
  ext->hostContextForRequestIdentifier(id.value())->connection()->invalidate();
  // The request was not cancelled, so the exit of the process reaches the host as an interruption
  // even though the host itself closed the connection.
  ASSERT_TRUE(events_.waitFor(events_.interrupted, 1));
}

}  // namespace

// The endpoint left for a spawned child accepts one connection, and only
// from the pid it was told to expect.
namespace handover {

using velmo::extensions::detail::HandOver;

// The promise is shared with the invalidation handler, so moving or dropping a Client does not
// leave the handler with a dangling reference. endedFuture is initialised from ended and must stay
// declared after it.
struct Client {
  ipc::ConnectionPtr connection;
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::future<void> endedFuture = ended->get_future();
};

// Plays the child's part inside this process. Adopting takes over the descriptor, so a duplicate
// is handed in; the original stays with h, and a second connect can go through the same endpoint.
Client connect(HandOver& h) {
  Client c;
  auto endpoint = ipc::Endpoint::adoptDescriptor(UniqueFd::duplicate(h.childDescriptor()).release());
  EXPECT_TRUE(endpoint);
  c.connection = ipc::Connection::withEndpoint(endpoint.value());
  auto ended = c.ended;
  // Set before resume(), so that a refusal that arrives at once is still noticed.
  c.connection->setInvalidationHandler([ended] { ended->set_value(); });
  c.connection->resume();
  return c;
}

TEST(HandOver, AcceptsOnlyTheExpectedPidAndOnlyOnce) {
  TempRoot root;
  // A function and not a fixed time, so the five seconds start when each wait begins.
  auto deadline = [] { return std::chrono::steady_clock::now() + 5s; };
  // Two questions, four cases: does the peer have the expected pid, and does it connect before or
  // after that pid is known.
  struct Case {
    const char* name;
    bool connectFirst;  // arrives before the pid is known
    bool expectOwnPid;
  } cases[] = {
      {"expected pid", false, true},
      {"expected pid, early arrival", true, true},
      {"other pid", false, false},
      {"other pid, early arrival", true, false},
  };
  for (const auto& c : cases) {
    // Atomic because the callback may run on another thread, and declared before h so that it is
    // still there while h is being destroyed.
    std::atomic<int> attached{0};
    auto h = HandOver::create([&attached](const ipc::ConnectionPtr&) { ++attached; });
    ASSERT_TRUE(h) << c.name;
    // The connection always comes from this process, so its own pid is a match and the parent's
    // pid is a real one that does not match.
    pid_t expected = c.expectOwnPid ? ::getpid() : ::getppid();
    std::optional<Client> first;
    if (c.connectFirst) {
      first = connect(*h.value());
      // Without this wait, expectPeer could run before the connection has arrived, and the case
      // would test the same order as the late one.
      ASSERT_TRUE(eventually([&] { return h.value()->earlyArrivals() == 1; })) << c.name;
    }
    h.value()->expectPeer(expected);
    if (!c.connectFirst) first = connect(*h.value());

    if (c.expectOwnPid) {
      EXPECT_TRUE(h.value()->waitForPeer(deadline())) << c.name;
      EXPECT_EQ(attached.load(), 1) << c.name;
      // A second connection through the same endpoint is refused.
      auto second = connect(*h.value());
      // The extra client sees its connection end, while the first one must stay usable.
      EXPECT_EQ(second.endedFuture.wait_for(5s), std::future_status::ready) << c.name;
      EXPECT_FALSE(first->connection->isInvalidated()) << c.name;
    } else {
      EXPECT_EQ(first->endedFuture.wait_for(5s), std::future_status::ready) << c.name;
      // The refusal has already been seen, so a short deadline is enough to show that a wrong peer
      // does not satisfy the wait.
      EXPECT_FALSE(h.value()->waitForPeer(std::chrono::steady_clock::now() + 100ms)) << c.name;
      EXPECT_EQ(attached.load(), 0) << c.name;
    }
    h.value()->close();
    first->connection->invalidate();
  }
}

}  // namespace handover
