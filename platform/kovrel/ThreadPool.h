// Fixed pool of worker threads that runs one indexed job at a time; the
// calling thread takes part, so a pool of n threads starts n - 1 workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovrel {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threadCount() const { return unsigned(workers_.size()) + 1; }
  // Runs job(index, participant) for index in [0, count); participant is in
  // [0, threadCount()) and no two concurrent calls share one. Returns when
  // all are done. Calls from different threads are serialised.
  void parallelFor(size_t count, const std::function<void(size_t, unsigned)>& job);

 private:
  void workerLoop(unsigned participant);
  void drain(unsigned participant);

  std::mutex runLock_;  // one job at a time
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  const std::function<void(size_t, unsigned)>* job_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  size_t finished_ = 0;
  bool stop_ = false;
};

}  // namespace kovrel
