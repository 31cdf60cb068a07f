// The I/O thread of velmo_ipc (internal). One per process: it waits on every
// socket of every connection and listener and reads what arrives, so that a
// thread blocked in a synchronous call never stops other connections from
// being served. Handlers only read and hand work to dispatch queues; they
// never write to a socket and never block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/NeverDestroyed.h"

namespace velmo::ipc::detail {

class EventLoop {
 public:
  static EventLoop& shared();

  // Calls onReadable on the I/O thread whenever fd is readable (or hung up).
  // Returns false when the descriptor cannot be watched.
  bool watch(int fd, std::function<void()> onReadable);
  // Stops watching. When it returns, the handler is not running (unless the
  // caller is that handler itself) and will not run again.
  void unwatch(int fd);
  bool onLoopThread() const { return std::this_thread::get_id() == threadID_; }

 private:
  friend class NeverDestroyed<EventLoop>;
  EventLoop();
  void run();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread::id threadID_;
  std::mutex m_;
  std::condition_variable idle_;
  std::map<int, std::shared_ptr<std::function<void()>>> handlers_;
  int running_ = -1;  // fd whose handler runs now
};

}  // namespace velmo::ipc::detail
