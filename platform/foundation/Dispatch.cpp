#include "foundation/Dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "foundation/Consistency.h"
#include "foundation/DispatchHandOff.h"
#include "foundation/NeverDestroyed.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

// ---- worker pool ------------------------------------------------------------

// Up to one worker per CPU starts at once; beyond that a monitor adds a
// worker whenever jobs wait for a few milliseconds with no worker taking
// any, so a job that blocks never holds up the others for long and a burst
// of short jobs does not start a thread each. Idle workers leave after a while.
class Pool {
 public:
  static Pool& shared() {
    // Never destroyed: detached workers may outlive main().
    static NeverDestroyed<Pool> p;
    return *p;
  }

  // An idle worker is woken for the job; only when none is idle (and no
  // eager worker may start) does the monitor hear of it. Both are signalled
  // after the lock is let go, so the woken thread does not block on it.
  void submit(Work job) {
    bool wakeWorker = false, wakeMonitor = false;
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(std::move(job));
      if (!monitorStarted_) {
        monitorStarted_ = true;
        startThread([this] { monitor(); });
      }
      if (jobs_.size() <= idle_) {
        wakeWorker = true;
      } else if (threads_ < eager_) {
        ++threads_;
        if (!startThread([this] { worker(); })) {
          --threads_;
          wakeMonitor = true;
        }
      } else {
        wakeWorker = idle_ > 0;
        wakeMonitor = true;
      }
    }
    if (wakeWorker) cv_.notify_one();
    if (wakeMonitor) monitorCv_.notify_one();
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  static constexpr auto kIdleExit = std::chrono::seconds(10);
  static constexpr auto kStall = std::chrono::milliseconds(3);
  static constexpr size_t kGrowBatch = 16;

  friend class NeverDestroyed<Pool>;
  Pool() {
    unsigned n = std::thread::hardware_concurrency();
    eager_ = n < 2 ? 2 : n;
  }

  static bool startThread(std::function<void()> fn) {
    try {
      std::thread(std::move(fn)).detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  void worker() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(g, kIdleExit, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Work job = std::move(jobs_.front());
      jobs_.pop_front();
      ++taken_;
      g.unlock();
      job();
      job = nullptr;
      g.lock();
    }
  }

  void monitor() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      monitorCv_.wait(g, [&] { return !jobs_.empty(); });
      uint64_t before = taken_;
      monitorCv_.wait_for(g, kStall, [&] { return jobs_.empty(); });
      if (!jobs_.empty() && taken_ == before && jobs_.size() > idle_) {
        // Stalled: add workers for the waiting jobs, a bounded batch per tick.
        size_t want = std::min<size_t>(jobs_.size() - idle_, kGrowBatch);
        for (size_t i = 0; i < want && threads_ < kMaxThreads; ++i) {
          ++threads_;
          if (!startThread([this] { worker(); })) {
            --threads_;
            break;
          }
        }
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<Work> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t eager_ = 2;
  uint64_t taken_ = 0;
  bool monitorStarted_ = false;
};

// ---- timer thread -------------------------------------------------------------

class TimerThread {
 public:
  static TimerThread& shared() {
    static NeverDestroyed<TimerThread> t;
    return *t;
  }

  void schedule(Clock::time_point when, Work fire) {
    {
      std::lock_guard<std::mutex> g(m_);
      entries_.emplace(std::make_pair(when, seq_++), std::move(fire));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(g);
        continue;
      }
      auto it = entries_.begin();
      if (it->first.first > Clock::now()) {
        cv_.wait_until(g, it->first.first);
        continue;
      }
      Work fire = std::move(it->second);
      entries_.erase(it);
      g.unlock();
      fire();
      fire = nullptr;
      g.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, Work> entries_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

// Queues the current thread is running, innermost last (sync nests).
thread_local std::vector<DispatchQueue*> tQueueStack;

struct StackEntry {
  explicit StackEntry(DispatchQueue* q) { tQueueStack.push_back(q); }
  ~StackEntry() { tQueueStack.pop_back(); }
};

bool onStack(const DispatchQueue* q) {
  return std::find(tQueueStack.begin(), tQueueStack.end(), q) != tQueueStack.end();
}

struct SyncHandoff {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  bool done = false;
};

constexpr int kDrainBatch = 16;

}  // namespace

struct DispatchQueue::Impl {
  struct Item {
    Work work;
    std::shared_ptr<SyncHandoff> sync;  // a sync caller waiting for its turn
  };
  std::mutex m;
  std::condition_variable cv;  // main queue: wakes the main loop
  std::deque<Item> items;
  bool scheduled = false;  // serial: a drainer owns the queue
  bool main = false;
  // Main loop state (main queue only).
  bool loopRunning = false;
  bool stopRequested = false;
  uint64_t wakeups = 0;
};

namespace {

void runItem(DispatchQueue* q, Work& w) {
  StackEntry e(q);
  w();
}

void drain(std::shared_ptr<DispatchQueue> q) {
  auto& impl = q->impl();
  for (int n = 0; n < kDrainBatch; ++n) {
    DispatchQueue::Impl::Item item;
    {
      std::lock_guard<std::mutex> g(impl.m);
      if (impl.items.empty()) {
        impl.scheduled = false;
        return;
      }
      item = std::move(impl.items.front());
      impl.items.pop_front();
    }
    if (item.sync) {
      // Lend the queue to the waiting sync caller until it is done.
      std::unique_lock<std::mutex> h(item.sync->m);
      item.sync->go = true;
      item.sync->cv.notify_all();
      item.sync->cv.wait(h, [&] { return item.sync->done; });
      continue;
    }
    runItem(q.get(), item.work);
  }
  // Let other queues' jobs in before going on.
  Pool::shared().submit([q] { drain(q); });
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, bool serial, bool main)
    : label_(std::move(label)), serial_(serial), impl_(std::make_unique<Impl>()) {
  impl_->main = main;
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  return std::make_shared<DispatchQueue>(std::move(label), true, false);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static NeverDestroyed<std::shared_ptr<DispatchQueue>> q(
      std::make_shared<DispatchQueue>("com.velmo.main-thread", true, true));
  return *q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static NeverDestroyed<std::shared_ptr<DispatchQueue>> q(
      std::make_shared<DispatchQueue>("com.velmo.global", false, false));
  return *q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::current() {
  if (tQueueStack.empty()) return nullptr;
  return tQueueStack.back()->shared_from_this();
}

bool DispatchQueue::isMain() const { return impl_->main; }

bool DispatchQueue::isCurrent() const { return onStack(this); }

void DispatchQueue::async(Work work) {
  if (!work) return;
  if (!serial_) {
    auto self = shared_from_this();
    Pool::shared().submit([self, w = std::move(work)]() mutable { runItem(self.get(), w); });
    return;
  }
  bool schedule = false;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->items.push_back({std::move(work), nullptr});
    if (!impl_->main && !impl_->scheduled) {
      impl_->scheduled = true;
      schedule = true;
    }
  }
  if (impl_->main) {
    impl_->cv.notify_all();
  } else if (schedule) {
    auto self = shared_from_this();
    Pool::shared().submit([self] { drain(self); });
  }
}

void DispatchQueue::sync(const Work& work) {
  if (!work) return;
  if (!serial_) {
    StackEntry e(this);
    work();
    return;
  }
  if (onStack(this))
    internalConsistencyFailure("DispatchQueue", "sync", "sync on queue '%s' already run by the current thread", label_);
  if (impl_->main) {
    auto done = std::make_shared<DispatchSemaphore>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    async([&work, done, ran] {
      work();
      ran->store(true);
      done->signal();
    });
    if (isMainThread() && !MainLoop::isRunning()) {
      // Nobody else runs the main queue now: run the loop here until the
      // item (and everything queued before it) has run.
      MainLoop::runUntil([&] { return ran->load(); }, std::chrono::hours(24 * 365));
    }
    done->wait();
    return;
  }
  std::shared_ptr<SyncHandoff> h;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (!impl_->scheduled && impl_->items.empty()) {
      impl_->scheduled = true;  // the queue is ours until work returns
    } else {
      h = std::make_shared<SyncHandoff>();
      impl_->items.push_back({nullptr, h});
    }
  }
  if (h) {
    std::unique_lock<std::mutex> l(h->m);
    h->cv.wait(l, [&] { return h->go; });
  }
  {
    StackEntry e(this);
    work();
  }
  if (h) {
    std::lock_guard<std::mutex> l(h->m);
    h->done = true;
    h->cv.notify_all();
    return;
  }
  bool more;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    more = !impl_->items.empty();
    if (!more) impl_->scheduled = false;
  }
  if (more) {
    auto self = shared_from_this();
    Pool::shared().submit([self] { drain(self); });
  }
}

void DispatchQueue::after(std::chrono::nanoseconds delay, Work work) {
  if (!work) return;
  auto self = shared_from_this();
  TimerThread::shared().schedule(Clock::now() + delay,
                                 [self, w = std::move(work)]() mutable { self->async(std::move(w)); });
}

void DispatchQueue::after(double seconds, Work work) {
  after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), std::move(work));
}

namespace dispatch {

bool tryAcquire(DispatchQueue& queue) {
  if (!queue.isSerial() || queue.isMain()) return false;
  auto& impl = queue.impl();
  std::lock_guard<std::mutex> g(impl.m);
  if (impl.scheduled || !impl.items.empty()) return false;
  impl.scheduled = true;
  return true;
}

void runAcquired(DispatchQueue& queue, const Work& work) {
  {
    StackEntry e(&queue);
    work();
  }
  auto& impl = queue.impl();
  bool more;
  {
    std::lock_guard<std::mutex> g(impl.m);
    more = !impl.items.empty();
    if (!more) impl.scheduled = false;
  }
  if (more) {
    auto self = queue.shared_from_this();
    Pool::shared().submit([self] { drain(self); });
  }
}

}  // namespace dispatch

bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// ---- main loop ----------------------------------------------------------------

namespace MainLoop {

namespace {
// Runs main-queue items until stop, the deadline or done().
bool loop(Clock::time_point deadline, const std::function<bool()>& done) {
  auto q = DispatchQueue::main();
  auto& impl = q->impl();
  std::unique_lock<std::mutex> g(impl.m);
  if (impl.loopRunning)
    internalConsistencyFailure("MainLoop", "run", "the main loop is already running on another thread");
  impl.loopRunning = true;
  bool result = false;
  for (;;) {
    if (impl.stopRequested) {
      impl.stopRequested = false;
      break;
    }
    if (done) {
      g.unlock();
      bool d = done();
      g.lock();
      if (d) {
        result = true;
        break;
      }
    }
    if (impl.items.empty()) {
      uint64_t w = impl.wakeups;
      auto pred = [&] { return !impl.items.empty() || impl.stopRequested || impl.wakeups != w; };
      if (deadline == Clock::time_point::max())
        impl.cv.wait(g, pred);
      else if (!impl.cv.wait_until(g, deadline, pred))
        break;
      continue;
    }
    auto item = std::move(impl.items.front());
    impl.items.pop_front();
    g.unlock();
    runItem(q.get(), item.work);
    item.work = nullptr;
    g.lock();
    if (Clock::now() >= deadline) break;
  }
  impl.loopRunning = false;
  return result;
}
}  // namespace

void run() { loop(Clock::time_point::max(), nullptr); }

void runFor(std::chrono::nanoseconds duration) { loop(Clock::now() + duration, nullptr); }

void runFor(double seconds) {
  runFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  return loop(Clock::now() + timeout, done) || (done && done());
}

void stop() {
  auto& impl = DispatchQueue::main()->impl();
  {
    std::lock_guard<std::mutex> g(impl.m);
    impl.stopRequested = true;
  }
  impl.cv.notify_all();
}

void wakeUp() {
  auto& impl = DispatchQueue::main()->impl();
  {
    std::lock_guard<std::mutex> g(impl.m);
    ++impl.wakeups;
  }
  impl.cv.notify_all();
}

bool isRunning() {
  auto& impl = DispatchQueue::main()->impl();
  std::lock_guard<std::mutex> g(impl.m);
  return impl.loopRunning;
}

}  // namespace MainLoop

// ---- semaphore ------------------------------------------------------------------

void DispatchSemaphore::signal() {
  // Notify under the lock: a woken waiter may destroy the semaphore as soon
  // as it can take the lock.
  std::lock_guard<std::mutex> g(m_);
  ++value_;
  cv_.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return value_ > 0; });
  --value_;
}

bool DispatchSemaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> g(m_);
  if (!cv_.wait_for(g, timeout, [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

bool DispatchSemaphore::waitFor(double seconds) {
  return waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// ---- group ------------------------------------------------------------------------

struct DispatchGroup::State {
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<DispatchQueuePtr, Work>> notifies;
};

DispatchGroup::DispatchGroup() : s_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard<std::mutex> g(s_->m);
  ++s_->count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<DispatchQueuePtr, Work>> fire;
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->count <= 0) internalConsistencyFailure("DispatchGroup", "leave", "unbalanced leave on a dispatch group");
    if (--s_->count == 0) fire.swap(s_->notifies);
    s_->cv.notify_all();
  }
  for (auto& [q, w] : fire) q->async(std::move(w));
}

void DispatchGroup::async(const DispatchQueuePtr& queue, Work work) {
  enter();
  DispatchGroup self = *this;
  queue->async([self, w = std::move(work)]() mutable {
    w();
    self.leave();
  });
}

void DispatchGroup::notify(const DispatchQueuePtr& queue, Work work) {
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->count > 0) {
      s_->notifies.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

void DispatchGroup::wait() {
  std::unique_lock<std::mutex> g(s_->m);
  s_->cv.wait(g, [&] { return s_->count == 0; });
}

bool DispatchGroup::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> g(s_->m);
  return s_->cv.wait_for(g, timeout, [&] { return s_->count == 0; });
}

// ---- timer ------------------------------------------------------------------------

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
  std::mutex m;
  DispatchQueuePtr queue;
  Work handler;
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds interval{0};
  bool started = false;
  bool cancelled = false;
  bool pending = false;
  std::atomic<uint64_t> fires{0};

  static void arm(const std::shared_ptr<State>& s, Clock::time_point when) {
    std::weak_ptr<State> weak = s;
    TimerThread::shared().schedule(when, [weak, when] {
      if (auto st = weak.lock()) st->fire(when);
    });
  }

  // On the timer thread.
  void fire(Clock::time_point when) {
    std::lock_guard<std::mutex> g(m);
    if (cancelled) return;
    if (!pending) {
      pending = true;
      auto self = shared_from_this();
      queue->async([self] { self->run(); });
    }
    if (interval.count() > 0) {
      auto next = when + interval;
      auto now = Clock::now();
      if (next <= now) next = now + interval;
      arm(shared_from_this(), next);
    }
  }

  // On the timer's queue.
  void run() {
    Work h;
    {
      std::lock_guard<std::mutex> g(m);
      pending = false;
      if (cancelled) return;
      h = handler;
    }
    h();
    fires.fetch_add(1);
  }
};

std::shared_ptr<DispatchTimer> DispatchTimer::create(DispatchQueuePtr queue, std::chrono::nanoseconds delay,
                                                     std::chrono::nanoseconds interval, Work handler) {
  auto s = std::make_shared<State>();
  s->queue = queue ? std::move(queue) : DispatchQueue::main();
  s->delay = delay.count() < 0 ? std::chrono::nanoseconds(0) : delay;
  s->interval = interval.count() < 0 ? std::chrono::nanoseconds(0) : interval;
  s->handler = handler ? std::move(handler) : Work([] {});
  return std::make_shared<DispatchTimer>(std::move(s));
}

std::shared_ptr<DispatchTimer> DispatchTimer::create(DispatchQueuePtr queue, double delaySeconds,
                                                     double intervalSeconds, Work handler) {
  auto ns = [](double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  };
  return create(std::move(queue), ns(delaySeconds), ns(intervalSeconds), std::move(handler));
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start() {
  std::lock_guard<std::mutex> g(s_->m);
  if (s_->started || s_->cancelled) return;
  s_->started = true;
  State::arm(s_, Clock::now() + s_->delay);
}

void DispatchTimer::cancel() {
  std::lock_guard<std::mutex> g(s_->m);
  s_->cancelled = true;
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->cancelled;
}

uint64_t DispatchTimer::fireCount() const { return s_->fires.load(); }

}  // namespace velmo
