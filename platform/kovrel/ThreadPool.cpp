/*
 * Runs one indexed job at a time by letting threads pull indexes from a shared atomic counter, so
 * a thread with quick items takes more. parallelFor publishes the job under m_ and advances
 * generation_; workers wake and drain beside the caller, and the last to finish wakes it.
 */
#include "kovrel/ThreadPool.h"

namespace kovrel {

ThreadPool::ThreadPool(unsigned threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  {
    // Setting the flag under m_ keeps a worker from missing the wake-up between testing its
    // predicate and going to sleep.
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::drain(unsigned participant) {
  for (;;) {
    // Relaxed order is enough: the counter only has to give out each index once, and m_ already
    // published job_ and count_.
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    (*job_)(i, participant);
  }
}

void ThreadPool::workerLoop(unsigned participant) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_);
      wake_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    drain(participant);
    {
      std::lock_guard<std::mutex> g(m_);
      if (++finished_ == workers_.size()) done_.notify_all();
    }
  }
}

void ThreadPool::parallelFor(size_t count, const std::function<void(size_t, unsigned)>& job) {
  if (count == 0) return;
  std::lock_guard<std::mutex> run(runLock_);
  if (workers_.empty() || count == 1) {
    for (size_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    job_ = &job;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  // Every worker takes part in every generation (late ones find no index
  // left), so none can still hold this job once all have reported.
  std::unique_lock<std::mutex> l(m_);
  done_.wait(l, [&] { return finished_ == workers_.size(); });
  job_ = nullptr;
}

}  // namespace kovrel
