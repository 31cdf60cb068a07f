// The real daemon killed (SIGKILL) at random points of a loop of batched
// commits: after each restart the store holds exactly the last acknowledged
// commit, or the one whose acknowledgement the kill cut off, records and
// secure items alike, never a mix.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "extensions/Manifest.h"
#include "DaemonHarness.h"
#include "TestSupport.h"
#include "TestTokenDriver.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd::test {
namespace {

namespace fs = std::filesystem;

// Persistent tokens: ID -> (configuration text, item label or empty).
struct Token {
  std::string data, label;
  bool operator==(const Token&) const = default;
};
using Model = std::map<std::string, Token>;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() + "/entitlements");
    std::ofstream(root.path() + "/entitlements/brxctl.json")
        << R"({"executable": ")" << daemon.bin("brxctl")
        << R"(", "entitlements": {"com.velmo.private.brx.token-configuration": ["com.test.a"]}})";
    extensions::ExtensionManifest m;
    m.identifier = "com.test.driver.com.test.a";
    m.extensionPoint = "com.velmo.brx-tokens";
    m.executable = daemon.bin(testdriver::kExecutableName);
    m.principalClass = testdriver::kPrincipalClass;
    m.attributes["com.velmo.brx.class-id"] = Value("com.test.a");
    ASSERT_TRUE(extensions::installManifest(m));
  }

  void startAndWait() {
    daemon.start({"-t"});
    ASSERT_TRUE(waitUntil([&] { return daemon.ctl({"classes"}).out == "com.test.a\n"; }, std::chrono::seconds(20)))
        << daemon.log();
  }

  // What the restarted daemon and the item store hold.
  Model observed() {
    Model m;
    auto ids = daemon.ctl({"tokens", "com.test.a"});
    EXPECT_EQ(ids.status, 0) << ids.err;
    std::istringstream lines(ids.out);
    for (std::string id; std::getline(lines, id);) {
      auto r = daemon.ctl({"read", id, ";", "items", id});
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream out(r.out);
      std::string hex, items;
      std::getline(out, hex);
      std::getline(out, items);
      Token t;
      if (hex != "<none>") {
        for (size_t i = 0; i + 1 < hex.size(); i += 2) t.data += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
      }
      if (items != "[]") t.label = items;
      m[id] = t;
    }
    return m;
  }
  // The item store must hold the items of exactly these tokens.
  static bool itemStoreMatches(const Model& m) {
    auto ids = vaultry::tokenIDsWithItems();
    if (!ids) return false;
    std::vector<std::string> expected;
    for (const auto& [id, t] : m)
      if (!t.label.empty()) expected.push_back(id);
    if (ids.value() != expected) return false;
    for (const auto& [id, t] : m) {
      if (t.label.empty()) continue;
      auto items = vaultry::copyTokenItems(id);
      if (!items || items.value().size() != 1) return false;
      if ("[{\"label\":\"" + *items.value()[0]["label"].string() + "\"}]" != t.label) return false;
    }
    return true;
  }

  TempRoot root;
  DaemonHarness daemon{root.path()};
};

TEST_F(CrashTest, KilledDaemonKeepsExactlyTheLastAcknowledgedCommit) {
  const unsigned seed = 2612;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  startAndWait();
  Model acknowledged;
  int serial = 0, kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kills < 12 && std::chrono::steady_clock::now() < deadline) {
    // A killer that strikes after a random delay, while batches are running.
    const int delayMs = std::uniform_int_distribution<int>(20, 400)(rng);
    const pid_t victim = daemon.pid();
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // a kill at a random moment is under test
      ::kill(victim, SIGKILL);
      killed = true;
    });
    std::optional<Model> inFlight;
    {
      InteractiveCtl ctl(daemon.bin("brxctl"), root.path() + "/crash-ctl.err");
      for (int batch = 0; batch < 200 && !killed; ++batch) {
        Model next = acknowledged;
        std::vector<std::string> lines{"begin"};
        const int ops = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int k = 0; k < ops; ++k) {
          const std::string fresh = "com.test.a:t" + std::to_string(serial++);
          std::vector<std::string> ids;
          for (const auto& [id, t] : next) ids.push_back(id);
          const int kind = ids.empty() ? 0 : std::uniform_int_distribution<int>(0, 4)(rng);
          const std::string some =
              ids.empty() ? fresh : ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
          const std::string value = "v" + std::to_string(serial);
          switch (kind) {
            case 0:  // a new token with items in the same transaction
              lines.push_back("create " + fresh + " --persistent");
              lines.push_back("set-items " + fresh + " [{\"label\":\"" + value + "\"}]");
              next[fresh] = Token{"", "[{\"label\":\"" + value + "\"}]"};
              break;
            case 1:
              lines.push_back("set-items " + some + " [{\"label\":\"" + value + "\"}]");
              next[some].label = "[{\"label\":\"" + value + "\"}]";
              break;
            case 2:
              lines.push_back("update " + some + " " + value);
              next[some].data = value;
              break;
            case 3:
              lines.push_back("set-items " + some + " []");
              next[some].label.clear();
              break;
            default:
              lines.push_back("remove " + some);
              next.erase(some);
              break;
          }
        }
        lines.push_back("end");
        bool allOk = true;
        for (const auto& line : lines) {
          // Only a batch whose "end" went out may have committed unacknowledged.
          if (line == "end") inFlight = next;
          std::string got = ctl.send(line);
          if (got.size() < 3 || got.compare(got.size() - 3, 3, "ok\n") != 0) {
            allOk = false;
            break;
          }
        }
        if (!allOk) break;
        acknowledged = next;  // "end" answered: this commit is acknowledged
        inFlight.reset();
      }
      ctl.finish();
    }
    killer.join();
    ++kills;
    daemon.stop();  // reaps the killed daemon and drops its socket
    startAndWait();
    Model now = observed();
    bool isAcknowledged = now == acknowledged && itemStoreMatches(acknowledged);
    bool isInFlight = inFlight && now == *inFlight && itemStoreMatches(*inFlight);
    ASSERT_TRUE(isAcknowledged || isInFlight)
        << "after kill " << kills << " (" << now.size() << " tokens, " << acknowledged.size() << " acknowledged)\n"
        << daemon.log().substr(0, 4000);
    if (isInFlight && !isAcknowledged) acknowledged = *inFlight;
  }
  EXPECT_GE(kills, 3);
}

}  // namespace
}  // namespace velmo::brxd::test
