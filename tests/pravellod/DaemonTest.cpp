// The real pravellod on a temporary root, asked through the launch-image
// protocol: replies for every error code, window reuse and teardown, the
// web-view exclusion, preheat and unknown messages, hostile requests,
// refused clients, memory records and pressure reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DaemonHarness.h"
#include "ipc/Notify.h"
#include "ui/Layer.h"
#include "ui/LaunchImageProtocol.h"
#include "ui/MemoryPressure.h"

using namespace velmo;
using namespace velmo::pravellod::test;
using namespace std::chrono_literals;

namespace {

// Drives a running daemon from outside: the fixture writes a bundle and starts the daemon, then
// tests send launch requests and check the reply, the committed layer tree and the log. info and
// request build the two halves of a message, joined by the identifier "launch", and get sends
// them. get checks only that a reply came; an error carried inside the reply is left to the test.
// Each test has its own harness, so log counts and windows start from nothing. Effects that can
// lag behind a reply are polled for, with kWait as the limit.
constexpr auto kWait = std::chrono::seconds(30);
constexpr auto SB = PVLaunchInterface::Kind::Storyboard;
constexpr auto IF = PVLaunchInterface::Kind::InterfaceFile;

// The harness is a member, so its constructor has already made the root and entitled this test
// program when SetUp runs.
class PravellodDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = writeApp(d_.apps(), "Fixture", "com.example.fixture", fixtureInterfaces());
    // A fatal failure here keeps the test body from running, so no test goes on to talk to a
    // daemon that never came up.
    ASSERT_TRUE(d_.start()) << d_.log();
  }

  // An empty path selects the fixture's bundle. The bundle identifier stays "com.example.fixture"
  // for any path, which is why errors about other bundles are still expected under that name.
  PVApplicationLaunchCompatibilityInfo info(const std::string& name, PVLaunchInterface::Kind kind,
                                            const std::string& path = "") const {
    PVApplicationLaunchCompatibilityInfo i;
    i.bundleIdentifier_ = "com.example.fixture";
    i.bundlePath_ = path.empty() ? app_ : path;
    // The identifier has to equal launchInterfaceIdentifier_ in request(); a request for an
    // identifier that is not listed fails with code 1.
    i.launchInterfaces_.push_back(PVLaunchInterface::interfaceWithIdentifier("launch", name, kind));
    return i;
  }
  static PVLaunchStateRequest request(ui::UserInterfaceStyle style = ui::UserInterfaceStyle::Light) {
    PVLaunchStateRequest r;
    r.launchInterfaceIdentifier_ = "launch";
    r.naturalSize_ = {800, 450};
    r.userInterfaceStyle_ = style;
    return r;
  }
  // The default request is built anew for each call, in light style, so a test can alter its own
  // copy without touching later calls.
  PVLaunchImageResult get(PVLaunchImageClient& c, const PVApplicationLaunchCompatibilityInfo& i,
                          const PVLaunchStateRequest& r = request()) {
    auto res = c.getLaunchImage(i, r, kWait);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(res.ok()) << res.error().description() << "\n" << d_.log();
    // ASSERT macros need a function returning void, so a helper with a result uses EXPECT and
    // hands back an empty result for the caller to go on with.
    return res.ok() ? res.value() : PVLaunchImageResult{};
  }
  // A good request still works (the daemon goes on serving).
  void expectServing() {
    // A new client has no wrapper in the daemon yet, so the result does not depend on what the
    // test's own client did before.
    PVLaunchImageClient other;
    auto r = get(other, info("Launch", SB));
    EXPECT_EQ(r.error, nullptr);
    EXPECT_NE(r.contextID, PVInvalidContextId);
  }

  DaemonHarness d_;
  std::string app_;
};

TEST_F(PravellodDaemonTest, LaterRequestsOfAClientReuseItsWindow) {
  PVLaunchImageClient a;
  auto first = get(a, info("Launch", SB));
  ASSERT_EQ(first.error, nullptr);
  ASSERT_NE(first.contextID, PVInvalidContextId);
  // The tree can be read here because the harness points VELMO_ROOT of this process at the
  // daemon's root too.
  auto tree = ui::RemoteLayerContext::committedTree(first.contextID);
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(tree->find("style=light"), std::string::npos) << *tree;
  EXPECT_NE(tree->find("text=\"Hello\""), std::string::npos) << *tree;

  // Same client, new style: the context ID must stay while the tree behind it changes from light
  // to dark.
  auto second = get(a, info("Launch", SB), request(ui::UserInterfaceStyle::Dark));
  EXPECT_EQ(second.contextID, first.contextID);
  tree = ui::RemoteLayerContext::committedTree(first.contextID);
  EXPECT_NE(tree->find("style=dark"), std::string::npos) << *tree;

  // Client a is still alive here, so its window still exists and b must be given another one.
  PVLaunchImageClient b;
  auto other = get(b, info("Launch", SB));
  EXPECT_NE(other.contextID, first.contextID);
  // Two requests from a and one from b make three completions; reuse of a window still counts as a
  // generation.
  EXPECT_TRUE(d_.waitForLog("launch image generation completed after", 3));
}

TEST_F(PravellodDaemonTest, AClientThatGoesAwayTakesItsWindowWithIt) {
  // Declared outside the block, because the ID is needed after the client is gone.
  uint32_t id;
  {
    // Leaving the block destroys the client. The test sends nothing more, so the window has to go
    // as a result of that alone.
    PVLaunchImageClient a;
    id = get(a, info("Launch", SB)).contextID;
    ASSERT_TRUE(ui::RemoteLayerContext::committedTree(id).has_value());
  }
  // The daemon tears the window down in its own time, so its disappearance is polled for and not
  // checked at once.
  EXPECT_TRUE(waitUntil([&] { return !ui::RemoteLayerContext::committedTree(id).has_value(); }, kWait));
  // A client whose last request failed goes away cleanly too.
  {
    PVLaunchImageClient failed;
    EXPECT_NE(get(failed, info("Empty", SB)).error, nullptr);
  }
  expectServing();
}

// One row of the error table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct ErrorCase {
  const char* name;
  const char* interface;
  PVLaunchInterface::Kind kind;
  int64_t code;
};

// Each row runs as a test of its own, with its own root and daemon.
class PravellodErrorTest : public PravellodDaemonTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PravellodErrorTest, ReplyCarriesTheClassifiedErrorAndTheNextRequestStartsAfresh) {
  const auto& c = GetParam();
  PVLaunchImageClient client;
  // A row with code 4 always asks for Missing.app, which is never written; every other row passes
  // an empty path and so gets the fixture's bundle.
  auto r = get(client, info(c.interface, c.kind, c.code == 4 ? d_.apps() + "/Missing.app" : ""));
  EXPECT_EQ(r.contextID, PVInvalidContextId);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->domain(), PVLaunchStoryboardErrorDomain);
  EXPECT_EQ(r.error->code(), c.code);
  EXPECT_FALSE(r.error->isFatal());
  // The identifier comes from the request and not from a bundle's Info.json, so it is there even
  // when no bundle could be opened.
  EXPECT_EQ(r.error->userInfo().at(PVLaunchStoryboardClientBundleIdentifierKey), Value("com.example.fixture"));
  // The failure dropped the client's wrapper: the same client gets a fresh window.
  auto again = get(client, info("Launch", SB));
  EXPECT_EQ(again.error, nullptr);
  EXPECT_NE(again.contextID, PVInvalidContextId);
  EXPECT_TRUE(d_.running());
}

// Code 1 means that no usable interface was named, 2 that loading it threw, 3 that it loaded but
// had nothing to show, and 4 that the bundle did not open. The three rows with code 2 get there by
// an undefined key, JSON that breaks off, and a file that does not exist.
INSTANTIATE_TEST_SUITE_P(Codes, PravellodErrorTest,
                         ::testing::Values(ErrorCase{"NoSuchInterface", "Launch", PVLaunchInterface::Kind::Unknown, 1},
                                           ErrorCase{"UndefinedKeyException", "UndefinedKey", IF, 2},
                                           ErrorCase{"MalformedInterfaceFile", "Malformed", IF, 2},
                                           ErrorCase{"MissingInterfaceFile", "Nowhere", IF, 2},
                                           ErrorCase{"NoContent", "Empty", SB, 3},
                                           ErrorCase{"NoBundle", "Launch", SB, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The order matters: the client must have its error reply before the daemon ends, or it would see
// only a broken connection.
TEST_F(PravellodDaemonTest, AFatalExceptionIsRepliedThenTheDaemonStops) {
  PVLaunchImageClient client;
  // In the Cycle interface the view "top" is listed as a subview of its own child.
  auto r = get(client, info("Cycle", IF));
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->code(), 2);
  // The code is 2, as for an undefined key, so only this flag tells the two kinds of exception
  // apart.
  EXPECT_TRUE(r.error->isFatal());
  EXPECT_NE(r.error->localizedFailureReason().find("VInternalInconsistencyException"), std::string::npos);
  int status = d_.waitExit();
  // Zero would be an ordinary exit and -1 a death by signal; the daemon has to exit by itself with
  // a failure status.
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "killed, not stopped";
  EXPECT_NE(d_.log().find("PVLaunchImageProviderServer encountered a fatal error with code: 2 during launch image "
                          "generation for bundleID:"),
            std::string::npos);
}

TEST_F(PravellodDaemonTest, WebViewsAreReplacedByRedViews) {
  PVLaunchImageClient client;
  auto r = get(client, info("Web", IF));
  ASSERT_EQ(r.error, nullptr);
  auto tree = *ui::RemoteLayerContext::committedTree(r.contextID);
  // The replacement keeps the web view's frame, (0,0,50,50), and is opaque red.
  EXPECT_NE(tree.find("View frame=(0,0,50,50) background=#ff0000ff"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("web="), std::string::npos) << tree;
  EXPECT_TRUE(
      d_.waitForLog("Blocked WebView from loading in Pravello and replaced it with a View with red background. "
                    "WebView is not allowed in launch interface files."));
}

TEST_F(PravellodDaemonTest, PreheatAndUnknownMessagesGetNoReply) {
  PVLaunchImageClient client;
  client.preheat();
  // A preheat has no reply to wait for, so the log is the only sign that it arrived.
  EXPECT_TRUE(d_.waitForLog("Warming up."));
  // A successful call would mean that the daemon had answered a type it does not know.
  auto unknown = client.sendMessage({{PVLaunchImageProviderMessageKeyMessageType, Value(int64_t(2))}}, kWait);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), ipc::kConnectionReplyInvalid);
  // Counted before the next message, which is meant to be handled as an image request.
  EXPECT_EQ(countOf(d_.log(), "Running image request"), 0u);
  // Without a type, a message is a get-launch-image request.
  auto message = PVLaunchImageClient::getLaunchImageMessage(info("Launch", SB), request()).value();
  message.erase(PVLaunchImageProviderMessageKeyMessageType);
  auto reply = client.sendMessage(message, kWait);
  ASSERT_TRUE(reply.ok()) << reply.error().description();
  auto result = PVLaunchImageClient::resultFromReply(reply.value());
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->contextID, PVInvalidContextId);
  // Still one: neither the unknown type nor the message without a type was taken for a preheat.
  EXPECT_EQ(countOf(d_.log(), "Warming up."), 1u);
}

TEST_F(PravellodDaemonTest, HostileRequestsAreRefusedAndOthersStillServed) {
  // The link itself lies in the applications folder but leads out of it, so comparing path text
  // alone would accept it.
  std::filesystem::create_symlink("/etc", d_.apps() + "/Escape.app");
  // This bundle holds the same interfaces as the fixture's, so code 4 has to come from where it
  // lies and not from what is in it.
  std::string outside = writeApp(d_.root() + "/elsewhere", "Outside", "com.example.outside", fixtureInterfaces());
  PVLaunchImageClient client;
  struct PathCase {
    std::string path, interface;
    int64_t code;
  };
  // The first four rows have a bad bundle path and give code 4; the last three keep the good path
  // but use a bad interface name and give code 1. The second row begins with the applications
  // folder as text, yet resolves to elsewhere/Outside.app beside it.
  for (auto& c : std::vector<PathCase>{{outside, "Launch", 4},
                                       {d_.apps() + "/../elsewhere/Outside.app", "Launch", 4},
                                       {d_.apps() + "/Escape.app", "Launch", 4},
                                       {"/", "Launch", 4},
                                       {app_, "../Fixture.app/Base.lproj/Launch", 1},
                                       {app_, "Base.lproj/Launch", 1},
                                       {app_, "..", 1}}) {
    // One client sends every row, so each refusal must also leave the connection usable for the
    // next.
    auto r = get(client, info(c.interface, SB, c.path));
    ASSERT_NE(r.error, nullptr) << c.path << " " << c.interface;
    EXPECT_EQ(r.error->code(), c.code) << c.path << " " << c.interface;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // NaN needs its own entry: it compares false with every number, so a check of the form "too
  // small or too large" lets it through. Zero and negative sides are refused as well as huge ones.
  for (double side : {1e9, inf, -inf, -1.0, 0.0, std::nan("")}) {
    auto big = request();
    big.naturalSize_ = {side, 450};
    auto r = get(client, info("Launch", SB), big);
    ASSERT_NE(r.error, nullptr) << side;
    EXPECT_EQ(r.error->code(), 1) << side;
    EXPECT_EQ(r.contextID, PVInvalidContextId);
  }
  // Each variant below is a copy of this good message with one entry damaged, so the resulting
  // code belongs to that entry.
  auto good = PVLaunchImageClient::getLaunchImageMessage(info("Launch", SB), request()).value();
  auto garbage = good;
  garbage[PVLaunchImageProviderMessageKeyCompatibilityInfo] = Value::data("not an archive");
  auto swapped = good;
  // A well-formed archive under the wrong key: it holds a launch request where compatibility info
  // is expected, so the type of the decoded object has to be checked too.
  swapped[PVLaunchImageProviderMessageKeyCompatibilityInfo] = good[PVLaunchImageProviderMessageKeyLaunchRequest];
  auto noRequest = good;
  noRequest.erase(PVLaunchImageProviderMessageKeyLaunchRequest);
  auto notData = good;
  notData[PVLaunchImageProviderMessageKeyLaunchRequest] = Value("a string");
  // Unreadable compatibility info gives code 4, as a bundle that does not open does; a request
  // that is absent or is not data gives code 1.
  for (auto& [message, code] :
       std::vector<std::pair<Value::Dictionary, int64_t>>{{garbage, 4}, {swapped, 4}, {noRequest, 1}, {notData, 1}}) {
    auto reply = client.sendMessage(message, kWait);
    // Even a malformed message is answered with an error, not met with silence or a closed
    // connection.
    ASSERT_TRUE(reply.ok()) << reply.error().description();
    auto r = PVLaunchImageClient::resultFromReply(reply.value());
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r->error, nullptr);
    EXPECT_EQ(r->error->code(), code);
    EXPECT_FALSE(r->error->isFatal());
  }
  EXPECT_TRUE(d_.running());
  expectServing();
}

TEST_F(PravellodDaemonTest, ClientsWithoutTheEntitlementAreRefused) {
  std::string out = d_.root() + "/ctl.out", err = d_.root() + "/ctl.err";
  // Entitlements are granted per executable, so the grant held by this test program does not cover
  // the tool. Its own limit of 20 seconds is shorter than the 30 seconds of waitChild, so it can
  // report a timeout before the test gives up on it.
  pid_t p = spawn({bin("velmo-launchctl"), "--timeout", "20", "get", "--bundle", app_, "--storyboard", "Launch"}, {},
                  out, err);
  EXPECT_EQ(waitChild(p, std::chrono::seconds(30)), 1) << readFile(err);
  EXPECT_EQ(readFile(out).find("context ID"), std::string::npos);
  EXPECT_TRUE(d_.waitForLog("refusing"));
  EXPECT_EQ(countOf(d_.log(), "Running image request"), 0u);
  // Entitled, the same program gets its image.
  d_.grant(bin("velmo-launchctl"));
  // The daemon was not restarted, so it has to pick up the new grant while running. spawn empties
  // the output file first, so the checks below see only this run.
  p = spawn({bin("velmo-launchctl"), "--timeout", "20", "get", "--bundle", app_, "--storyboard", "Launch"}, {}, out,
            err);
  EXPECT_EQ(waitChild(p, std::chrono::seconds(30)), 0) << readFile(err);
  EXPECT_NE(readFile(out).find("context ID: "), std::string::npos);
  EXPECT_NE(readFile(out).find("Label frame="), std::string::npos) << readFile(out);
}

TEST_F(PravellodDaemonTest, PressureReportsCarryTheMemoryRecords) {
  PVLaunchImageClient client;
  get(client, info("Launch", SB));
  // A request without a bundle identifier is still served and recorded, with "<nil>" in place of
  // the name.
  auto nil = info("Launch", SB);
  nil.bundleIdentifier_.reset();
  PVLaunchImageClient second;
  get(second, nil);
  // Both records must exist before pressure is posted, or the report could be filed with fewer
  // than two events.
  EXPECT_TRUE(d_.waitForLog("Recorded process memory: ", 2));
  EXPECT_TRUE(d_.waitForLog("while processing bundleID: <nil>"));

  // With the error code argument, a diagnostics folder that does not exist yet gives an empty list
  // and no exception.
  auto reports = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(d_.root() + "/diagnostics", ec)) out.push_back(e.path());
    return out;
  };
  // The notification name contains the daemon's process ID and the level.
  auto post = [&](const char* level) {
    EXPECT_EQ(ipc::notify::post(ui::memoryStatusNotificationName(d_.pid(), level)), ipc::kNotifyStatusOK);
  };
  post("warning");
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 1; }, kWait)) << d_.log();
  auto path = reports()[0];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(j["signature"]["subtype"], "ProcessMemoryWarning");
  // The events come oldest first, one for each of the two requests above.
  ASSERT_EQ(j["events"].size(), 2u);
  EXPECT_EQ(j["events"][0]["bundleID"], "com.example.fixture");
  EXPECT_EQ(j["events"][1]["bundleID"], "<nil>");
  EXPECT_GT(j["events"][0]["memory"].get<int64_t>(), 0);
  // The same level again files nothing; critical files the second report.
  post("warning");
  post("critical");
  // The critical report marks the point to count from: two files in all and a single Warning line
  // show that the repeated warning filed nothing.
  ASSERT_TRUE(d_.waitForLog("Memory pressure event: ProcessMemoryCritical. Published with sessionID:"));
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(countOf(d_.log(), "Memory pressure event: ProcessMemoryWarning. Published"), 1u);
}

}  // namespace
