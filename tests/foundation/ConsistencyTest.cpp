/*
 * Runs code that must end the process in a child and checks its exit status and what it prints to
 * stderr. The cases cover direct reports, a report made while a worker is busy, and one raised by
 * the dispatch code itself.
 */
#include <gtest/gtest.h>

#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"

namespace velmo {
namespace {

// Death tests re-run the binary rather than fork a process full of workers.
class ConsistencyDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConsistencyDeathTest, ReportsAndExitsWithItsOwnStatus) {
  EXPECT_EXIT(reportInternalConsistencyFailure("An attempt to double-commit registry transaction",
                                               "BXHostTokenRegistry", "commit"),
              ::testing::ExitedWithCode(kInternalConsistencyExitStatus),
              "<Fault> .*Internal consistency failure in BXHostTokenRegistry commit: An attempt to double-commit "
              "registry transaction");
  // Formatted messages show their arguments (they are not log redactions).
  EXPECT_EXIT(internalConsistencyFailure("BXHostTokenRegistry", "removeTokenWithTokenID",
                                         "Attempting to remove non-existent token %@ from registry", Value("c:i")),
              ::testing::ExitedWithCode(kInternalConsistencyExitStatus),
              "Attempting to remove non-existent token c:i from registry");
}

// The queued item never returns, so the exit cannot depend on workers finishing. Waiting for the
// semaphore ensures that the item is already running when the failure is reported.
TEST_F(ConsistencyDeathTest, ExitsEvenWithWorkersBusy) {
  EXPECT_EXIT(
      {
        auto q = DispatchQueue::create("busy");
        DispatchSemaphore started;
        q->async([&] {
          started.signal();
          for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        started.wait();
        reportInternalConsistencyFailure("stop", "BXHostTokenDriver", "keepAlive");
      },
      ::testing::ExitedWithCode(kInternalConsistencyExitStatus), "BXHostTokenDriver keepAlive: stop");
}

// The inner sync would wait for the item that is making the call, which can never finish. The
// report names the queue by its label, 'self'.
TEST_F(ConsistencyDeathTest, SyncOntoTheQueueItselfIsReportedNotHung) {
  EXPECT_EXIT(
      {
        auto q = DispatchQueue::create("self");
        q->sync([&] { q->sync([] {}); });
      },
      ::testing::ExitedWithCode(kInternalConsistencyExitStatus), "sync on queue 'self'");
}

}  // namespace
}  // namespace velmo
