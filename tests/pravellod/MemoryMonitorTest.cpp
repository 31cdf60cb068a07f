// The memory monitor: the ring of ten records, pressure transitions and the
// reports they file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "AppFixtures.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "PVMemoryMonitor.h"
#include "ui/TaskMemory.h"
#include "../common/Harness.h"

using namespace velmo;
using namespace velmo::pravellod;
using namespace std::chrono_literals;

namespace {

// A monitor whose memory reading and reporter the test controls.
class ScriptedMonitor : public PVMemoryMonitor {
 public:
  // Made has an implicit public constructor that can reach a protected one in a base class, which
  // make_shared could not do by itself.
  static std::shared_ptr<ScriptedMonitor> make() {
    struct Made : ScriptedMonitor {};
    auto m = std::make_shared<Made>();
    // Called on the finished object, so virtual calls made in it can reach the overrides here;
    // from a base class constructor they would not.
    m->_setupProcessMemoryPressureMonitor();
    return m;
  }
  // An empty value plays the part of a failed reading.
  std::optional<uint64_t> _getProcessMemoryUsed() override { return next; }
  std::optional<uint64_t> next = 1000;
};

// Answers every report with a refusal and writes no file.
class DecliningReporter : public ui::DiagnosticReporter {
 public:
  bool snapshotWithSignature(const Value::Dictionary&, double, const Value::Array&, const Value&,
                             const Value::Dictionary&, std::function<void(const Value::Dictionary&)> reply) override {
    // The reply is called before the method returns and gives no reason; the test expects the log
    // to show that as code 0.
    reply({{ui::kDiagnosticReplySuccess, Value(false)}});
    return true;
  }
};

class DecliningMonitor : public ScriptedMonitor {
 public:
  // Repeats the base version because Made has to derive from this class; an object made by
  // ScriptedMonitor::make would lack the reporter() override.
  static std::shared_ptr<DecliningMonitor> make() {
    struct Made : DecliningMonitor {};
    auto m = std::make_shared<Made>();
    m->_setupProcessMemoryPressureMonitor();
    return m;
  }
  ui::DiagnosticReporter& reporter() override { return declining; }
  // A member, so the reference that reporter() returns stays valid as long as the monitor does.
  DecliningReporter declining;
};

class MemoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test has its own root, so reports() finds only files filed by that test.
    root_ = test::makeTempRoot("pv-memory");
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::vector<std::filesystem::path> reports() const {
    std::vector<std::filesystem::path> out;
    // The folder may not exist before a first report; the error code turns that into an empty
    // list.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(root_ + "/diagnostics", ec)) out.push_back(e.path());
    return out;
  }
  // Delivers the levels in order and waits until n reports are logged.
  static void deliver(PVMemoryMonitor& m, std::initializer_list<uint32_t> levels) {
    for (uint32_t l : levels) m.memoryPressureSource()->deliver(l);
    // This waits for the main queue only: the block is queued after the levels and runs behind
    // work they had already put there. Reports are filed on another queue and may come later, so
    // callers also wait for the log line.
    bool done = false;
    DispatchQueue::main()->async([&] { done = true; });
    MainLoop::runUntil([&] { return done; }, 10s);
  }
  std::string root_;
};

TEST_F(MemoryMonitorTest, TheEleventhRecordDisplacesTheFirst) {
  auto m = ScriptedMonitor::make();
  for (int i = 1; i <= 11; ++i) {
    m->next = uint64_t(i);
    // The fifth record has no bundle identifier, to show how such an entry is stored.
    m->recordMemoryForBundleID(i == 5 ? std::nullopt : std::optional<std::string>("app" + std::to_string(i)));
  }
  auto r = m->memoryRecords();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r.front()["bundleID"], Value("app2"));
  EXPECT_EQ(r.front()["memory"], Value(int64_t(2)));
  // With record 1 pushed out, index k holds record k + 2, so index 3 is the fifth record, stored
  // as "<nil>".
  EXPECT_EQ(r[3]["bundleID"], Value("<nil>"));
  EXPECT_EQ(r.back()["bundleID"], Value("app11"));
}

TEST_F(MemoryMonitorTest, AFailedReadingIsLoggedAndRecordsNothing) {
  LogCapture logs;
  auto m = ScriptedMonitor::make();
  // From here on the reading fails; the failure must not leave an entry with a made-up size.
  m->next.reset();
  m->recordMemoryForBundleID(std::string("com.example.a"));
  EXPECT_TRUE(m->memoryRecords().empty());
  EXPECT_TRUE(logs.contains("Error getting process memory while processing bundleID: com.example.a"));
}

// levels are delivered in order; published lists the reports expected from them, also in order.
struct PressureCase {
  const char* name;
  std::vector<uint32_t> levels;
  std::vector<std::string> published;
};

class PressureTest : public MemoryMonitorTest, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(PressureTest, PublishesOnEntryIntoWarningOrCritical) {
  LogCapture logs;
  auto m = ScriptedMonitor::make();
  // Gives each report one event to carry, which the loop at the end looks for.
  m->recordMemoryForBundleID(std::string("com.example.served"));
  // One level per call, so the main queue has moved past each level before the next is delivered.
  for (uint32_t l : GetParam().levels) deliver(*m, {l});
  const auto& want = GetParam().published;
  ASSERT_TRUE(want.empty() || logs.waitFor("Memory pressure event", 10s));
  // Reports are filed on the reporter's queue; wait for all of them.
  harness::waitUntil([&] { return logs.count("Published with sessionID") >= want.size(); });
  // An absence has no event to wait for: a stray report would show within this window.
  std::this_thread::sleep_for(50ms);
  auto published = logs.matching("Published with sessionID");
  ASSERT_EQ(published.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NE(published[i].message.find("Memory pressure event: " + want[i] + "."), std::string::npos);
  ASSERT_EQ(reports().size(), want.size());
  // A directory is listed in no fixed order, so only what holds for every report is checked here;
  // the order of the subtypes was checked on the log.
  for (auto& p : reports()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = nlohmann::json::parse(test::readFile(p.string()));
    EXPECT_EQ(j["signature"]["domain"], "Pravello");
    EXPECT_EQ(j["signature"]["type"], "MemoryPressure");
    EXPECT_EQ(j["signature"]["detectedProcess"], "pravellod");
    EXPECT_EQ(j["actions"][ui::kDiagnosticActionGetNetworkInfo], false);
    EXPECT_EQ(j["events"][0]["bundleID"], "com.example.served");
    EXPECT_EQ(j["duration"], 0);
  }
}

// A report follows a change into a level, not each delivery. 0x10 twice gives one report, while
// 0x10, 0x01, 0x10 gives two, because returning to normal makes the second warning a new entry.
// 0x20 after 0x10 is a change as well, and 0x01 alone reports nothing.
INSTANTIATE_TEST_SUITE_P(
    Levels, PressureTest,
    ::testing::Values(
        PressureCase{"WarningTwice", {0x10, 0x10}, {"ProcessMemoryWarning"}},
        PressureCase{"WarningNormalWarning", {0x10, 0x01, 0x10}, {"ProcessMemoryWarning", "ProcessMemoryWarning"}},
        PressureCase{"WarningThenCritical", {0x10, 0x20}, {"ProcessMemoryWarning", "ProcessMemoryCritical"}},
        PressureCase{"NormalOnly", {0x01}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryMonitorTest, AReportBeforeAnyRequestHasNoEvents) {
  LogCapture logs;
  auto m = ScriptedMonitor::make();
  deliver(*m, {0x20});
  ASSERT_TRUE(logs.waitFor("Published with sessionID", 10s));
  ASSERT_EQ(reports().size(), 1u);
  auto j = nlohmann::json::parse(test::readFile(reports()[0].string()));
  // This is the check that counts: operator[] yields null for an absent key, and null also passes
  // empty().
  EXPECT_TRUE(j["events"].is_array());
  EXPECT_TRUE(j["events"].empty());
}

TEST_F(MemoryMonitorTest, ADeclinedReportLogsReasonZeroAndTheHistory) {
  LogCapture logs;
  auto m = DecliningMonitor::make();
  // This record is the history that has to appear in the log when the report is declined.
  m->recordMemoryForBundleID(std::string("com.example.h"));
  deliver(*m, {0x10});
  ASSERT_TRUE(logs.waitFor("Not published for reason code: 0. Memory history:", 10s));
  EXPECT_TRUE(logs.contains("com.example.h"));
}

TEST(TaskMemory, ReadsTheProcessAccounting) {
  // internal is RssAnon, 200 kB. external is RssFile plus RssShmem, 90 + 10 = 100 kB. The
  // footprint is RssAnon plus VmSwap, 200 + 5 = 205 kB, so file-backed pages do not count towards
  // it.
  auto parsed = ui::parseTaskStatus(
      "VmSize:\t 1000 kB\nVmRSS:\t 300 kB\nRssAnon:\t 200 kB\nRssFile:\t 90 kB\n"
      "RssShmem:\t 10 kB\nVmSwap:\t 5 kB\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->internal, 200u * 1024);
  EXPECT_EQ(parsed->external, 100u * 1024);
  EXPECT_EQ(parsed->physFootprint, 205u * 1024);
  // Text without the needed fields is an error and is not read as zero usage.
  EXPECT_FALSE(ui::parseTaskStatus("VmSize: 3 kB\n").ok());
  auto live = ui::taskVMInfo();
  ASSERT_TRUE(live.ok());
  EXPECT_GT(live->internal, 0u);
}

}  // namespace
