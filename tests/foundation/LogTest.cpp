/*
 * Logs through a Log while a LogCapture collects the entries, then checks each entry's redacted
 * message, raw format, level, subsystem, category and activity. The in-process tests create their
 * capture before they log and read it afterwards; the last one matches real stderr text written by
 * a child process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/Log.h"

namespace velmo {
namespace {

class Secret {
 public:
  std::string description() const { return "hunter2"; }
};

// Plain %s and %@ arguments come out as <private> while plain %d and %x show their value. A
// {public} or {private} mark overrides either default, so "%{private}d %{public}d" with 5 and 6
// gives "<private> 6".
TEST(Log, RedactsWhatIsNotPublic) {
  const Log log("com.velmo.Brellix", "tokenhost");
  LogCapture cap;
  Secret s;
  struct Case {
    std::function<void()> emit;
    const char* want;
  } cases[] = {
      {[&] { log.info("Adding token %{public}@ to system", Value("com.x:vks")); }, "Adding token com.x:vks to system"},
      {[&] { log.error("Failed to archive data of token %@, error: %@", s, Error("D", 1)); },
       "Failed to archive data of token <private>, error: <private>"},
      {[&] { log.notice("%s and %{public}s", "hidden", "shown"); }, "<private> and shown"},
      {[&] { log.debug("%d tokens, err=%d (%08x)", 3, -9, 0xE00002CE); }, "3 tokens, err=-9 (e00002ce)"},
      {[&] { log.fault("%{private}d %{public}d", 5, 6); }, "<private> 6"},
      {[&] { log.info("%{public}@ / %@", s, s); }, "hunter2 / <private>"},
  };
  for (const auto& c : cases) {
    // Without this the second case would find two entries and e[0] would still be the first
    // case's.
    cap.clear();
    c.emit();
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 1u) << c.want;
    EXPECT_EQ(e[0].message, c.want);
    EXPECT_EQ(e[0].subsystem, "com.velmo.Brellix");
    EXPECT_EQ(e[0].category, "tokenhost");
  }
}

TEST(Log, LevelsFormatsAndActivities) {
  const Log log("com.velmo.Pravello", "Snapshot");
  LogCapture cap;
  log.debug("d");
  log.info("i");
  log.notice("n");
  log.error("e");
  log.fault("f");
  LogActivity act("token inserted");
  {
    // The activity stays current while this scope object lives, so the closing brace of the block
    // ends it.
    auto scope = act.enter();
    log.info("inside %{public}s", "x");
    LogActivity inner("inner");
    // The inner activity covers only the callable; "back" is logged under the outer one again.
    inner.apply([&] { log.info("nested"); });
    log.info("back");
  }
  log.info("outside");
  auto e = cap.entries();
  // Indexes 0 to 4 are the level calls, 5 "inside", 6 "nested", 7 "back" and 8 "outside".
  ASSERT_EQ(e.size(), 9u);
  const LogLevel want[] = {LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error, LogLevel::Fault};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e[i].level, want[i]);
  EXPECT_EQ(e[5].activityName, "token inserted");
  EXPECT_EQ(e[5].activityID, act.id());
  EXPECT_EQ(e[5].format, "inside %{public}s");
  EXPECT_EQ(e[6].activityName, "inner");
  EXPECT_EQ(e[7].activityName, "token inserted");
  EXPECT_EQ(e[8].activityID, 0u);
  EXPECT_EQ(LogActivity::current(), nullptr);
}

TEST(Log, CaptureIsThreadSafe) {
  const Log log("t", "threads");
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log.info("thread %d line %d", t, i);
    });
  // This proves only that thread 7 reached its last line; the totals below need the joins first.
  EXPECT_TRUE(cap.waitFor("thread 7 line 499", std::chrono::seconds(30)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.count("line"), 8u * 500);
  EXPECT_EQ(cap.count("line 499"), 8u);
  EXPECT_FALSE(cap.waitFor("never logged", std::chrono::milliseconds(20)));
}

TEST(Log, StderrLinesCarryLevelSubsystemAndCategory) {
  // The stderr sink runs in a child so that its output can be matched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit skips the exit handlers and stdio flushing, so the child calls flushLogs itself. The
  // expected text is a regular expression, hence the escaped brackets.
  EXPECT_EXIT(
      {
        setStderrLogLevel(LogLevel::Info);
        Log("com.velmo.Brellix", "quorbel").info("visible %{public}s %s", "yes", "secret");
        Log("com.velmo.Brellix", "quorbel").debug("below the threshold");
        flushLogs();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "<Info> \\[com.velmo.Brellix:quorbel\\] visible yes <private>");
}

}  // namespace
}  // namespace velmo
