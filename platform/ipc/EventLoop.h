// The I/O threads of velmo_ipc (internal). They wait together on every
// socket of every connection and listener of the process; each readable
// descriptor goes to one of them, which reads it and hands work to dispatch
// queues. While a thread reads a descriptor no other thread reads it (it is
// armed again only when that read is over), and read handlers never write to
// a socket and never block.
//
// A read handler may instead keep one piece of work for its own thread
// (runAfterRead: a call for a connection whose queue is idle, run as that
// queue's item). It runs once the descriptor is watched again, and a thread
// is always left waiting on the sockets meanwhile (started when none is), so
// work that blocks, or waits for a reply read here, stops no other
// connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/NeverDestroyed.h"

namespace velmo::ipc::detail {

class EventLoop {
 public:
  static EventLoop& shared();

  // Calls onReadable on an I/O thread whenever fd is readable (or hung up),
  // never on two threads at once. Returns false when the descriptor cannot
  // be watched.
  bool watch(int fd, std::function<void()> onReadable);
  // Stops watching. When it returns, the handler is not running (unless the
  // caller is that handler itself) and will not run again.
  void unwatch(int fd);
  // True inside a read handler.
  bool onLoopThread() const;

  // From a read handler: whether this thread may keep work for after the
  // read (false when that would take one thread too many).
  bool mayRunAfterRead();
  // From a read handler: runs work on this thread once the read is over.
  // Outside one, the work goes to the global queue.
  void runAfterRead(std::function<void()> work);

  // A thread waiting for a reply may read the socket itself meanwhile, so
  // that the reply wakes it and no I/O thread on the way: borrow() takes the
  // descriptor from the I/O threads (empty when one reads it now), read()
  // waits for it and runs its handler here, giveBack() returns it.
  struct Borrowed {
    int fd;
    uint32_t id;
  };
  enum class BorrowedRead { Read, TimedOut, Gone };
  std::optional<Borrowed> borrow(int fd);
  // Gone: no longer watched (the handler does not run).
  BorrowedRead read(const Borrowed& b, int timeoutMillis);
  void giveBack(const Borrowed& b);

 private:
  friend class NeverDestroyed<EventLoop>;
  struct Watch {
    uint32_t id = 0;
    std::function<void()> onReadable;
    bool reading = false;   // its handler runs
    bool borrowed = false;  // a waiting thread reads it, not the I/O threads
    // Set (with m_ held) when unwatched; read without m_ by the thread whose
    // read is running, to re-arm outside the lock.
    std::atomic<bool> removed{false};
  };

  EventLoop();
  void startThread();  // with m_ held
  void run();

  int epfd_ = -1;
  std::mutex m_;
  std::condition_variable idle_;  // a read is over
  std::map<int, std::shared_ptr<Watch>> watches_;
  uint32_t nextID_ = 1;
  size_t threads_ = 0;
  size_t waiting_ = 0;  // threads not running work after a read
};

}  // namespace velmo::ipc::detail
