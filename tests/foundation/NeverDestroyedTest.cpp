#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "foundation/NeverDestroyed.h"

namespace velmo {
namespace {

std::atomic<int> gConstructed{0};

struct Counted {
  explicit Counted(int v) : value(v) {
    ++gConstructed;
    // Widens the window in which other threads reach the initialisation.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
  }
  // Exits with a code of its own: a destructor run at exit shows in the status.
  ~Counted() { std::_Exit(3); }
  int value;
};

Counted& shared() {
  static NeverDestroyed<Counted> c(42);
  return *c;
}

TEST(NeverDestroyed, ThreadsRacingToFirstUseShareOneInstance) {
  constexpr int kThreads = 16;
  std::atomic<bool> go{false};
  std::vector<const Counted*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      seen[t] = &shared();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(gConstructed.load(), 1);
  EXPECT_EQ(std::set<const Counted*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->value, 42);
}

TEST(NeverDestroyed, ObjectOutlivesProcessExit) {
  EXPECT_EXIT(
      {
        shared().value = 7;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmo
