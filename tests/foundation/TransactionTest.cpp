/*
 * Follows the process-wide list of open transactions by count and by name as holds are begun,
 * ended and destroyed. Both tests compare with the count found at their start, so holds that were
 * already open do not upset them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/Transaction.h"

namespace velmo {
namespace {

TEST(ProcessTransaction, HoldsAreListedUntilEndedOrDestroyed) {
  size_t base = ProcessTransaction::openCount();
  auto a = ProcessTransaction::begin("slotwatch:reader 0");
  auto b = ProcessTransaction::begin("extension holder for 'com.x'");
  auto c = ProcessTransaction::begin("slotwatch:reader 0");
  EXPECT_EQ(ProcessTransaction::openCount(), base + 3);
  EXPECT_EQ(ProcessTransaction::openCount("slotwatch:reader 0"), 2u);
  auto names = ProcessTransaction::openNames();
  ASSERT_GE(names.size(), 3u);
  // Names are listed in the order of begin, duplicates included; only the last three are compared
  // because earlier holds may stand before them.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"slotwatch:reader 0", "extension holder for 'com.x'", "slotwatch:reader 0"}));

  b->end();
  b->end();  // ending twice releases once
  EXPECT_FALSE(b->isOpen());
  EXPECT_EQ(ProcessTransaction::openCount("extension holder for 'com.x'"), 0u);
  a.reset();
  EXPECT_EQ(ProcessTransaction::openCount("slotwatch:reader 0"), 1u);
  b.reset();
  c.reset();
  EXPECT_EQ(ProcessTransaction::openCount(), base);
}

TEST(ProcessTransaction, ConcurrentBeginAndEnd) {
  size_t base = ProcessTransaction::openCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      // The returned hold is discarded at once, so each pass both begins and ends a transaction.
      for (int i = 0; i < 1000; ++i) ProcessTransaction::begin("LaunchImageClient");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ProcessTransaction::openCount(), base);
}

}  // namespace
}  // namespace velmo
