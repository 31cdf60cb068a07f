#include "ipc/EventLoop.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/Dispatch.h"
#include "foundation/SpinWait.h"

namespace velmo::ipc::detail {

namespace {

// Threads kept for running work after reads; beyond this a call hops
// through its queue as usual (one more may start so that one always waits).
constexpr size_t kMaxThreads = 64;
// A thread beyond the first that waited this long with nothing to read leaves.
constexpr int kIdleExitMillis = 10000;

struct ReadScope;
thread_local ReadScope* tRead = nullptr;

// The read handler running on this thread and the work it kept.
struct ReadScope {
  explicit ReadScope(const void* w, bool b = false) : watch(w), borrowed(b), previous(tRead) { tRead = this; }
  ~ReadScope() { tRead = previous; }
  const void* watch;
  bool borrowed;  // a waiting thread's read: nothing runs after it
  ReadScope* previous;
  std::function<void()> after;
};

constexpr uint32_t kArmed = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

uint64_t eventData(int fd, uint32_t id) { return (uint64_t(id) << 32) | uint32_t(fd); }

}  // namespace

EventLoop& EventLoop::shared() {
  // Never destroyed: connections may still be closing while statics go.
  static NeverDestroyed<EventLoop> loop;
  return *loop;
}

EventLoop::EventLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    std::perror("velmo_ipc: cannot create the I/O loop");
    std::abort();
  }
  std::lock_guard<std::mutex> g(m_);
  startThread();
}

void EventLoop::startThread() {
  ++threads_;
  ++waiting_;
  std::thread([this] { run(); }).detach();
}

bool EventLoop::onLoopThread() const { return tRead != nullptr; }

bool EventLoop::watch(int fd, std::function<void()> onReadable) {
  std::lock_guard<std::mutex> g(m_);
  auto w = std::make_shared<Watch>();
  w->id = nextID_++;
  w->onReadable = std::move(onReadable);
  struct epoll_event ev {};
  // One-shot: armed again only when its reader is done with it.
  ev.events = kArmed;
  ev.data.u64 = eventData(fd, w->id);
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  auto& slot = watches_[fd];
  // A number closed without unwatch() and reused: the old watch is over.
  if (slot) slot->removed = true;
  slot = std::move(w);
  return true;
}

void EventLoop::unwatch(int fd) {
  std::unique_lock<std::mutex> g(m_);
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  auto w = std::move(it->second);
  w->removed = true;
  watches_.erase(it);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  if (tRead && tRead->watch == w.get()) return;
  idle_.wait(g, [&] { return !w->reading; });
}

bool EventLoop::mayRunAfterRead() {
  std::lock_guard<std::mutex> g(m_);
  return tRead && !tRead->borrowed && !tRead->after && (waiting_ > 1 || threads_ < kMaxThreads);
}

void EventLoop::runAfterRead(std::function<void()> work) {
  if (tRead && !tRead->after)
    tRead->after = std::move(work);
  else
    DispatchQueue::global()->async(std::move(work));
}

std::optional<EventLoop::Borrowed> EventLoop::borrow(int fd) {
  std::lock_guard<std::mutex> g(m_);
  auto it = watches_.find(fd);
  if (it == watches_.end() || it->second->reading || it->second->borrowed) return std::nullopt;
  struct epoll_event ev {};
  // Disarmed: the reply must not wake an I/O thread as well.
  ev.events = EPOLLONESHOT;
  ev.data.u64 = eventData(fd, it->second->id);
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return std::nullopt;
  it->second->borrowed = true;
  return Borrowed{fd, it->second->id};
}

EventLoop::BorrowedRead EventLoop::read(const Borrowed& b, int timeoutMillis) {
  struct pollfd p {
    b.fd, POLLIN | POLLRDHUP, 0
  };
  thread_local SpinWait replyWait;
  int n = replyWait.poll(&p, 1, timeoutMillis);
  if (n == 0 || (n < 0 && errno == EINTR)) return BorrowedRead::TimedOut;
  if (n < 0) return BorrowedRead::Gone;
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = watches_.find(b.fd);
    if (it == watches_.end() || it->second->id != b.id || !it->second->borrowed) return BorrowedRead::Gone;
    w = it->second;
    w->reading = true;
  }
  {
    ReadScope scope(w.get(), true);
    w->onReadable();
  }
  {
    std::lock_guard<std::mutex> g(m_);
    w->reading = false;
  }
  idle_.notify_all();
  // The end of the stream is the I/O threads' to see through, not a waiter's
  // to poll for again and again.
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return BorrowedRead::Gone;
  return BorrowedRead::Read;
}

void EventLoop::giveBack(const Borrowed& b) {
  std::lock_guard<std::mutex> g(m_);
  auto it = watches_.find(b.fd);
  if (it == watches_.end() || it->second->id != b.id || !it->second->borrowed) return;
  it->second->borrowed = false;
  struct epoll_event ev {};
  ev.events = kArmed;
  ev.data.u64 = eventData(b.fd, b.id);
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, b.fd, &ev);
}

void EventLoop::run() {
  for (;;) {
    // One event at a time: what a thread takes, it reads before waiting
    // again, so a descriptor never waits behind work run after a read.
    struct epoll_event ev {};
    thread_local SpinWait eventWait;
    int n = eventWait.epollWait(epfd_, &ev, 1, kIdleExitMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("velmo_ipc: epoll_wait");
      std::abort();
    }
    if (n == 0) {
      std::lock_guard<std::mutex> g(m_);
      if (waiting_ > 1) {
        --waiting_;
        --threads_;
        return;
      }
      continue;
    }
    const int fd = int(uint32_t(ev.data.u64));
    const uint32_t id = uint32_t(ev.data.u64 >> 32);
    std::shared_ptr<Watch> w;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = watches_.find(fd);
      // Gone, or the number now names another descriptor (armed on its own),
      // or a waiting thread reads it (and arms it again when done).
      if (it == watches_.end() || it->second->id != id || it->second->borrowed) continue;
      w = it->second;
      w->reading = true;
    }
    std::function<void()> after;
    {
      ReadScope scope(w.get());
      w->onReadable();
      after = std::move(scope.after);
    }
    // Armed again outside the lock (a system call under it holds up every
    // other I/O thread). Safe while the read is not marked over: unwatch()
    // from another thread waits for that, so the descriptor is still open and
    // still this watch's; one from the handler itself set `removed` first.
    if (!w->removed.load()) {
      ev.events = kArmed;
      ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    }
    {
      std::lock_guard<std::mutex> g(m_);
      w->reading = false;
      if (after && --waiting_ == 0) startThread();
    }
    idle_.notify_all();
    w.reset();
    if (!after) continue;
    after();
    after = nullptr;
    std::lock_guard<std::mutex> g(m_);
    ++waiting_;
  }
}

}  // namespace velmo::ipc::detail
