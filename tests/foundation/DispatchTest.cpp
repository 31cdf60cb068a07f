#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <thread>

#include "foundation/Dispatch.h"
#include "foundation/DispatchHandOff.h"
#include "../common/Harness.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueIsFifoAndOneAtATime) {
  auto q = DispatchQueue::create("hosttoken:c:i");
  constexpr int kProducers = 4, kPerProducer = 500;
  std::mutex m;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        q->async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlaps++;
          EXPECT_TRUE(q->isCurrent());
          {
            std::lock_guard<std::mutex> g(m);
            seen[p].push_back(i);
          }
          inside.fetch_sub(1);
          done++;
        });
    });
  for (auto& t : producers) t.join();
  DispatchSemaphore last;
  q->async([&] { last.signal(); });
  ASSERT_TRUE(last.waitFor(30s));
  EXPECT_EQ(done.load(), kProducers * kPerProducer);
  EXPECT_EQ(overlaps.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(q->label(), "hosttoken:c:i");
}

TEST(Dispatch, BlockedQueuesDoNotStarveOthers) {
  // Many queues each block in their item; one more queue must still run.
  constexpr int kBlocked = 64;
  DispatchSemaphore release;
  std::vector<DispatchQueuePtr> blocked;
  std::atomic<int> entered{0};
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(DispatchQueue::create("blocked"));
    blocked.back()->async([&] {
      entered++;
      release.wait();
    });
  }
  auto free = DispatchQueue::create("free");
  DispatchSemaphore ran;
  free->async([&] { ran.signal(); });
  EXPECT_TRUE(ran.waitFor(10s));
  for (int i = 0; i < kBlocked; ++i) release.signal();
  DispatchGroup g;
  for (auto& q : blocked) g.async(q, [] {});
  EXPECT_TRUE(g.waitFor(30s));
  EXPECT_EQ(entered.load(), kBlocked);
}

TEST(Dispatch, SyncRunsAfterEarlierItemsOnTheCallingThread) {
  auto q = DispatchQueue::create("sync");
  std::vector<int> order;
  DispatchSemaphore gate;
  q->async([&] {
    gate.wait();
    order.push_back(1);
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);  // opens late on purpose: the caller must be waiting meanwhile
    gate.signal();
  });
  long caller = ::syscall(SYS_gettid), ranOn = 0;
  bool current = false;
  q->sync([&] {
    order.push_back(2);
    ranOn = ::syscall(SYS_gettid);
    current = q->isCurrent() && DispatchQueue::current() == q;
  });
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(current);
  // Items queued during a sync run after it.
  q->sync([&] { q->async([&] { order.push_back(3); }); });
  q->sync([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // Nested sync onto another queue and back is fine.
  auto other = DispatchQueue::create("other");
  q->sync([&] { other->sync([&] { EXPECT_TRUE(q->isCurrent() && other->isCurrent()); }); });
}

// An idle queue lent to the calling thread runs the work as its own item;
// a busy one is refused, and what was queued meanwhile runs afterwards.
TEST(Dispatch, IdleQueueRunsHandedOffWorkInOrder) {
  auto q = DispatchQueue::create("test.handoff");
  EXPECT_FALSE(dispatch::tryAcquire(*DispatchQueue::global()));
  EXPECT_FALSE(dispatch::tryAcquire(*DispatchQueue::main()));

  DispatchSemaphore running, release, done;
  q->async([&] {
    running.signal();
    release.wait();
  });
  running.wait();
  EXPECT_FALSE(dispatch::tryAcquire(*q));  // an item is running
  release.signal();

  std::vector<int> order;
  std::mutex m;
  auto record = [&](int n) {
    std::lock_guard l(m);
    order.push_back(n);
  };
  // Wait until the queue is idle again, then take it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool acquired = false;
  while (!(acquired = dispatch::tryAcquire(*q)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(acquired);
  const auto self = std::this_thread::get_id();
  bool onQueue = false, onThisThread = false;
  dispatch::runAcquired(*q, [&] {
    onQueue = q->isCurrent();
    onThisThread = std::this_thread::get_id() == self;
    q->async([&] { record(2); });  // queued while the queue is lent
    EXPECT_FALSE(dispatch::tryAcquire(*q));
    record(1);
  });
  q->async([&] {
    record(3);
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(onThisThread);
  std::lock_guard l(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, MainQueueRunsInTheMainLoop) {
  auto main = DispatchQueue::main();
  EXPECT_TRUE(main->isMain());
  EXPECT_TRUE(isMainThread());
  std::vector<int> order;
  main->async([&] { order.push_back(1); });
  std::atomic<bool> workerSaw{false};
  std::thread worker([&] {
    // Sync from a worker is served by the main loop, on its thread.
    main->sync([&] {
      workerSaw = isMainThread() && main->isCurrent();
      order.push_back(2);
    });
    main->async([] { MainLoop::stop(); });
  });
  auto t0 = std::chrono::steady_clock::now();
  MainLoop::run();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(workerSaw);
  EXPECT_FALSE(MainLoop::isRunning());

  // runFor returns after its duration with nothing queued; runUntil stops early.
  t0 = std::chrono::steady_clock::now();
  MainLoop::runFor(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  bool flag = false;
  main->after(20ms, [&] { flag = true; });
  EXPECT_TRUE(MainLoop::runUntil([&] { return flag; }, 10s));
  EXPECT_FALSE(MainLoop::runUntil([] { return false; }, 10ms));

  // On the main thread with no loop running, sync runs the queue in order.
  order.clear();
  main->async([&] { order.push_back(3); });
  main->sync([&] { order.push_back(isMainThread() && main->isCurrent() ? 4 : -4); });
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
}

TEST(Dispatch, AfterWaitsAtLeastItsDelay) {
  auto q = DispatchQueue::create("after");
  DispatchSemaphore done;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  q->after(0.05, [&] {
    took = std::chrono::steady_clock::now() - t0;
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(10s));
  EXPECT_GE(took, 50ms);
}

TEST(Dispatch, TimersFireAndStopWhenCancelled) {
  auto q = DispatchQueue::create("timers");
  std::atomic<int> oneShot{0}, repeating{0};
  auto once = DispatchTimer::create(q, 10ms, 0ns, [&] { oneShot++; });
  auto rep = DispatchTimer::create(q, 5ms, 5ms, [&] { repeating++; });
  auto never = DispatchTimer::create(q, 1ms, 1ms, [] { ADD_FAILURE() << "timer never started fired"; });
  auto dropped = DispatchTimer::create(q, 30ms, 0ns, [] { ADD_FAILURE() << "destroyed timer fired"; });
  once->start();
  rep->start();
  dropped->start();
  dropped.reset();
  harness::waitUntil([&] { return repeating.load() >= 5; });
  EXPECT_GE(repeating.load(), 5);
  rep->cancel();
  EXPECT_TRUE(rep->isCancelled());
  q->sync([] {});  // a firing queued before cancel has run or been dropped
  int afterCancel = repeating.load();
  // An absence has no event to wait for: a firing after cancel would come within this window.
  std::this_thread::sleep_for(60ms);
  q->sync([] {});
  EXPECT_EQ(repeating.load(), afterCancel);
  EXPECT_EQ(oneShot.load(), 1);
  EXPECT_EQ(once->fireCount(), 1u);
  (void)never;
}

TEST(Dispatch, SemaphoreTimeoutsAndCounting) {
  DispatchSemaphore s(2);
  EXPECT_TRUE(s.waitFor(0ns));
  EXPECT_TRUE(s.waitFor(0ns));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);  // a late signal is what the wait is tested against
    s.signal();
  });
  EXPECT_TRUE(s.waitFor(10s));
  t.join();
}

TEST(Dispatch, OnceRunsExactlyOnceUnderContention) {
  DispatchOnce once;
  std::atomic<int> calls{0}, sawDone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      once([&] {
        std::this_thread::sleep_for(10ms);  // a slow first call, for the others to contend with
        calls++;
      });
      // Every caller returns only after the initialiser finished.
      if (calls.load() == 1) sawDone++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sawDone.load(), 16);
}

TEST(Dispatch, GroupsWaitAndNotify) {
  DispatchGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 20; ++i) g.async(DispatchQueue::create("g"), [&] { n++; });
  g.async(DispatchQueue::global(), [&] { n++; });
  ASSERT_TRUE(g.waitFor(10s));
  EXPECT_EQ(n.load(), 21);
  DispatchSemaphore notified;
  g.enter();
  g.notify(DispatchQueue::create("n"), [&] { notified.signal(); });
  EXPECT_FALSE(notified.waitFor(20ms));
  g.leave();
  EXPECT_TRUE(notified.waitFor(10s));
}

}  // namespace
}  // namespace velmo
