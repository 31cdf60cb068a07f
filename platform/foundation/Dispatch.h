// Dispatch: serial queues on a shared worker pool, the main queue with its
// main loop, a concurrent global queue, delayed work, timers, once,
// semaphores and groups.
//
// Serial queues run their work items one at a time in FIFO order. Work
// runs on a pool of worker threads that grows whenever no worker is idle,
// so a queue whose item blocks never starves another queue. The main queue
// runs only inside the main loop (MainLoop::run*), on the thread running it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmo {

using Work = std::function<void()>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // A new serial queue.
  static std::shared_ptr<DispatchQueue> create(std::string label);
  static std::shared_ptr<DispatchQueue> main();
  // Concurrent: items may run in parallel, in no set order.
  static std::shared_ptr<DispatchQueue> global();
  // The queue running the current work item (innermost sync included), or
  // an empty pointer outside any queue.
  static std::shared_ptr<DispatchQueue> current();

  virtual ~DispatchQueue();
  const std::string& label() const { return label_; }
  bool isSerial() const { return serial_; }
  bool isMain() const;

  void async(Work work);
  // Runs work on this queue, after the items queued before it, and waits.
  // The work runs on the calling thread, except on the main queue, whose
  // work always runs in the main loop (called on the main thread while no
  // loop runs, sync runs the loop itself until the work is done). Calling
  // sync on a serial queue that the current thread is already running is an
  // internal-consistency failure.
  void sync(const Work& work);
  // Queues work after the delay.
  void after(std::chrono::nanoseconds delay, Work work);
  void after(double seconds, Work work);

  // True while the current thread runs an item of this queue.
  bool isCurrent() const;

  struct Impl;
  DispatchQueue(std::string label, bool serial, bool main);
  Impl& impl() { return *impl_; }

 private:
  std::string label_;
  bool serial_;
  std::unique_ptr<Impl> impl_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// True on the process's initial thread.
bool isMainThread();

// The main loop runs the main queue's items on the calling thread (normally
// the main thread). Only one thread runs it at a time.
namespace MainLoop {
// Runs until stop(); returns after the item that called stop().
void run();
// Runs for the duration (or until stop()).
void runFor(std::chrono::nanoseconds duration);
void runFor(double seconds);
// Runs until done() is true (checked after every item and wake-up) or the
// timeout passes; returns done().
bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);
// Ends the current run*() call (or the next one, when none runs now).
void stop();
// Wakes the loop (runUntil re-checks its predicate).
void wakeUp();
bool isRunning();
}  // namespace MainLoop

// Counting semaphore.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0) : value_(value) {}
  void signal();
  // Waits without a time limit.
  void wait();
  // False when the timeout passed first.
  bool waitFor(std::chrono::nanoseconds timeout);
  bool waitFor(double seconds);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
};

// Runs a function once per object, even under concurrent callers; they
// wait until the first call returns.
class DispatchOnce {
 public:
  template <class F>
  void operator()(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

// Tracks a set of work items.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter();
  void leave();
  void async(const DispatchQueuePtr& queue, Work work);
  // Runs work on queue once the group is empty (at once if it is now).
  void notify(const DispatchQueuePtr& queue, Work work);
  void wait();
  bool waitFor(std::chrono::nanoseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A one-shot or repeating timer whose handler runs on a queue. Created
// stopped; start() arms it. cancel() (or destroying the timer) stops
// further firings; a handler that is already running finishes. A
// repeating timer does not queue a second firing while one is pending.
class DispatchTimer {
 public:
  // interval zero: one-shot, fires once after `delay`.
  static std::shared_ptr<DispatchTimer> create(DispatchQueuePtr queue, std::chrono::nanoseconds delay,
                                               std::chrono::nanoseconds interval, Work handler);
  static std::shared_ptr<DispatchTimer> create(DispatchQueuePtr queue, double delaySeconds, double intervalSeconds,
                                               Work handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void start();
  void cancel();
  bool isCancelled() const;
  // Number of times the handler has run.
  uint64_t fireCount() const;

  struct State;
  explicit DispatchTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velmo
