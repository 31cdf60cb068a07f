// Log lines under the service manager: which sink a process picks, and what
// a journal entry carries.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "foundation/ServiceManager.h"

namespace {

// Compares whole entries, so "PRIORITY=3" would not be found in a list that only holds
// "PRIORITY=30"; a field with extra text counts as missing.
bool hasField(const std::vector<std::string>& fields, const std::string& field) {
  for (const auto& f : fields)
    if (f == field) return true;
  return false;
}

// Runs one line per level through capture and journalFields, pinning the journal's numeric
// priority next to the level's own name. The numbers follow the syslog scale, where smaller is
// more severe: Fault gives 2 and Debug gives 7.
TEST(JournalFields, CarrySubsystemCategoryLevelAndTheRedactedMessage) {
  struct Row {
    velmo::LogLevel level;
    const char* name;
    int priority;
  };
  for (const Row& r : {Row{velmo::LogLevel::Debug, "Debug", 7}, Row{velmo::LogLevel::Info, "Info", 6},
                       Row{velmo::LogLevel::Default, "Default", 5}, Row{velmo::LogLevel::Error, "Error", 3},
                       Row{velmo::LogLevel::Fault, "Fault", 2}}) {
    // Made anew for each row, so entries() holds this row's line alone and the size check below
    // can demand exactly one.
    velmo::LogCapture capture;
    // The two arguments differ in their format: the bare %@ is replaced by <private>, while
    // %{public}s passes through as "reader 1".
    velmo::Log("com.velmo.test", "journal")
        .log(r.level, "pin %@ for %{public}s", std::string("4711-secret"), std::string("reader 1"));
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u) << r.name;
    auto fields = velmo::journalFields(entries[0]);
    EXPECT_TRUE(hasField(fields, "MESSAGE=pin <private> for reader 1")) << r.name;
    EXPECT_TRUE(hasField(fields, "PRIORITY=" + std::to_string(r.priority))) << r.name;
    EXPECT_TRUE(hasField(fields, "VELMO_SUBSYSTEM=com.velmo.test")) << r.name;
    EXPECT_TRUE(hasField(fields, "VELMO_CATEGORY=journal")) << r.name;
    EXPECT_TRUE(hasField(fields, std::string("VELMO_LEVEL=") + r.name)) << r.name;
    // Searches every field, not just MESSAGE, so a private argument that slipped into some other
    // field would also fail the row.
    for (const auto& f : fields) EXPECT_EQ(f.find("4711"), std::string::npos) << f;
  }
}

TEST(JournalFields, NameTheActivity) {
  velmo::LogCapture capture;
  velmo::LogActivity activity("sign");
  // The line is logged inside apply, which ties it to the activity; at(0) throws if nothing was
  // captured, so the test fails instead of reading past the end.
  activity.apply([] { velmo::Log("com.velmo.test", "journal").error("inside"); });
  auto fields = velmo::journalFields(capture.entries().at(0));
  EXPECT_TRUE(hasField(fields, "VELMO_ACTIVITY=sign"));
  EXPECT_TRUE(hasField(fields, "VELMO_ACTIVITY_ID=" + std::to_string(activity.id())));
}

// In a child: stderr pointed at a file or /dev/null, the variables set as
// the row says; the exit status is runsUnderServiceManager().
struct SinkCase {
  const char* label;
  bool stderrToNull;  // else a regular file
  int journalStream;  // 0 unset, 1 naming stderr, 2 naming something else
  bool invocationID;
  bool expected;
};

class ServiceManagerSink : public ::testing::TestWithParam<SinkCase> {};

// The environment and descriptor 2 are changed only in the forked child, so the rows cannot
// influence each other or the test runner's own output.
TEST_P(ServiceManagerSink, PicksTheJournalOnlyUnderTheServiceManager) {
  const SinkCase& c = GetParam();
  char path[] = "/tmp/velmo-journal-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int target = c.stderrToNull ? ::open("/dev/null", O_WRONLY) : file;
    ::dup2(target, 2);
    ::unsetenv("JOURNAL_STREAM");
    ::unsetenv("INVOCATION_ID");
    // Taken after the dup2, so descriptor 2 is already the row's target. Value 1 describes stderr
    // itself; value 2 describes stdin, whose device and inode differ from those of the temporary
    // file. With 0 the result goes unused.
    struct stat st;
    ::fstat(c.journalStream == 1 ? 2 : 0, &st);
    // The variable has the form "device:inode" in decimal, which a process can compare with fstat
    // of its own stderr.
    if (c.journalStream)
      ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    if (c.invocationID) ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    ::_exit(velmo::service::runsUnderServiceManager() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(file);
  ::unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) == 1, c.expected);
}

// The last two rows carry the same invocation ID and differ only in stderr: sent to /dev/null the
// journal is chosen, sent to a regular file it is not, so redirected output stays where the caller
// asked for it.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceManagerSink,
                         ::testing::Values(SinkCase{"ByHand", false, 0, false, false},
                                           SinkCase{"JournalStreamIsStderr", false, 1, true, true},
                                           SinkCase{"JournalStreamIsAnotherFile", false, 2, true, false},
                                           SinkCase{"InvocationWithDiscardedOutput", true, 0, true, true},
                                           SinkCase{"InvocationWithStderrToAFile", false, 0, true, false}),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.label); });

// A process under the service manager logs to the journal; where no journal
// listens, the line still reaches stderr, redacted the same way.
TEST(JournalSink, TakesTheLineOrLeavesItToStderr) {
  char path[] = "/tmp/velmo-journal-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // The process ID makes the marker specific to this run, and it is logged as public so that
  // redaction leaves it searchable.
  const std::string marker = "journal-sink-" + std::to_string(::getpid());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(file, 2);
    struct stat st;
    ::fstat(2, &st);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    velmo::setStderrLogLevel(velmo::LogLevel::Default);
    velmo::Log("com.velmo.test", "journal").error("%{public}s pin %@", marker, std::string("4711-secret"));
    // _exit runs no destructors or exit handlers, so the line has to be flushed before it.
    velmo::flushLogs();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  EXPECT_EQ(text.str().find("4711"), std::string::npos);
  struct stat journal;
  // The expected outcome depends on the host. With a journal socket present the marker must be
  // absent from the file; without one the file must hold the marker followed by "pin <private>".
  // The private argument is ruled out beforehand for both cases.
  if (::stat("/run/systemd/journal/socket", &journal) == 0) {
    EXPECT_EQ(text.str().find(marker), std::string::npos) << "the journal was there, but the line went to stderr";
  } else {
    EXPECT_NE(text.str().find(marker + " pin <private>"), std::string::npos) << text.str();
  }
}

}  // namespace
