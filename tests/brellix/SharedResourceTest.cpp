// The shared resource slot: one object while held, kept for the idle
// time-out after the last release, then dropped; time from a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brellix/token/BXSharedResource.h"
#include "../common/Harness.h"

using namespace velmo;

namespace {

struct Counted {
  explicit Counted(int n, std::atomic<int>* alive) : number(n), alive_(alive) { ++*alive_; }
  ~Counted() { --*alive_; }
  int number;
  std::atomic<int>* alive_;
};

class SlotTest : public ::testing::Test {
 protected:
  std::shared_ptr<BXManualClock> clock = std::make_shared<BXManualClock>();
  std::atomic<int> made{0};
  std::atomic<int> alive{0};
  bool failNext = false;
  std::shared_ptr<BXSharedResourceSlot> slot = std::make_shared<BXSharedResourceSlot>(
      "test slot", 3.0,
      [this](Error* error) -> std::shared_ptr<void> {
        if (failNext) {
          setError(error, Error(kFoundationErrorDomain, 42));
          return nullptr;
        }
        return std::make_shared<Counted>(++made, &alive);
      },
      clock);

  int numberOf(const BXSharedResourceRef& r) { return r->objectAs<Counted>()->number; }
};

TEST_F(SlotTest, HoldersShareOneObject) {
  auto a = slot->resourceWithError(nullptr);
  auto b = slot->resourceWithError(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->object(), b->object());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(slot->holderCount(), 2u);
  a.reset();
  clock->advanceSeconds(10);  // one holder left: nothing expires
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(numberOf(b), 1);
}

// Reuse within the idle time-out, a fresh object after it.
struct IdleCase {
  double gap;
  bool reused;
};
class SlotIdleTest : public SlotTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(SlotIdleTest, ReleaseThenClaimAfterGap) {
  slot->resourceWithError(nullptr).reset();
  EXPECT_TRUE(slot->hasObject());
  clock->advanceSeconds(GetParam().gap);
  EXPECT_EQ(slot->hasObject(), GetParam().reused);
  EXPECT_EQ(alive, GetParam().reused ? 1 : 0);
  auto again = slot->resourceWithError(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(numberOf(again), GetParam().reused ? 1 : 2);
  EXPECT_EQ(made, GetParam().reused ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SlotIdleTest,
                         ::testing::Values(IdleCase{0.0, true}, IdleCase{1.0, true}, IdleCase{2.999, true},
                                           IdleCase{3.0, false}, IdleCase{4.0, false}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           const auto ms = static_cast<long>(info.param.gap * 1000.0 + 0.5);
                           return "After" + std::to_string(ms) + "ms" + (info.param.reused ? "Reused" : "Fresh");
                         });

TEST_F(SlotTest, EachReleaseRestartsTheIdleClock) {
  slot->resourceWithError(nullptr).reset();
  clock->advanceSeconds(2);
  slot->resourceWithError(nullptr).reset();  // reused; the clock starts again here
  clock->advanceSeconds(2);
  EXPECT_TRUE(slot->hasObject());
  clock->advanceSeconds(1);
  EXPECT_FALSE(slot->hasObject());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(alive, 0);
}

// A busy slot keeps one expiry pending, not one per release, and still
// drops the object a full time-out after the last release.
TEST_F(SlotTest, OneTimerPerIdlePeriod) {
  for (int i = 0; i < 50; ++i) {
    slot->resourceWithError(nullptr).reset();
    clock->advanceSeconds(0.1);
  }
  EXPECT_EQ(clock->pendingCount(), 1u);
  clock->advanceSeconds(2.8);  // 3 s after the first release, 2.9 s after the last
  EXPECT_TRUE(slot->hasObject());
  EXPECT_EQ(clock->pendingCount(), 1u);  // re-armed for the later idle start
  clock->advanceSeconds(0.1);
  EXPECT_FALSE(slot->hasObject());
  EXPECT_EQ(clock->pendingCount(), 0u);
  // Held when the timer runs: the next release arms a timer of its own.
  auto held = slot->resourceWithError(nullptr);
  clock->advanceSeconds(10);
  EXPECT_TRUE(slot->hasObject());
  held.reset();
  EXPECT_EQ(clock->pendingCount(), 1u);
  clock->advanceSeconds(3);
  EXPECT_FALSE(slot->hasObject());
  EXPECT_EQ(made, 2);
}

TEST_F(SlotTest, ClaimAfterTheDeadlineBeforeTheTimerRanGetsANewObject) {
  slot->resourceWithError(nullptr).reset();
  // Another clock that does not run the pending expiry, but whose time has passed it.
  auto late = std::make_shared<BXManualClock>();
  slot->setClock(late);
  late->advanceSeconds(100);
  auto r = slot->resourceWithError(nullptr);
  EXPECT_EQ(numberOf(r), 2);
  EXPECT_EQ(alive, 1);
}

TEST_F(SlotTest, CreateFailureGivesTheBlocksErrorAndNoClaim) {
  failNext = true;
  Error error;
  EXPECT_EQ(slot->resourceWithError(&error), nullptr);
  EXPECT_TRUE(error.is(kFoundationErrorDomain, 42));
  EXPECT_EQ(slot->holderCount(), 0u);
  failNext = false;
  EXPECT_NE(slot->resourceWithError(&error), nullptr);
}

TEST_F(SlotTest, ConcurrentClaimsMakeOneObject) {
  std::vector<std::thread> threads;
  std::atomic<int> distinct{0};
  std::shared_ptr<void> first;
  auto keep = slot->resourceWithError(nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto r = slot->resourceWithError(nullptr);
        if (r->object() != keep->object()) ++distinct;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(distinct, 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(slot->holderCount(), 1u);
}

TEST(SlotSystemClock, DropsTheObjectAfterTheIdleTimeout) {
  std::atomic<int> alive{0};
  int made = 0;
  auto slot = std::make_shared<BXSharedResourceSlot>(
      "short", 0.05, [&](Error*) -> std::shared_ptr<void> { return std::make_shared<Counted>(++made, &alive); });
  slot->resourceWithError(nullptr).reset();
  EXPECT_EQ(alive, 1);
  harness::waitUntil([&] { return alive == 0; });
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(slot->hasObject());
}

}  // namespace
