#include "ipc/EventLoop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velmo::ipc::detail {

EventLoop& EventLoop::shared() {
  // Never destroyed: connections may still be closing while statics go.
  static NeverDestroyed<EventLoop> loop;
  return *loop;
}

EventLoop::EventLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0) {
    std::perror("velmo_ipc: cannot create the I/O loop");
    std::abort();
  }
  struct epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  std::thread t([this] { run(); });
  threadID_ = t.get_id();
  t.detach();
}

bool EventLoop::watch(int fd, std::function<void()> onReadable) {
  std::lock_guard<std::mutex> g(m_);
  handlers_[fd] = std::make_shared<std::function<void()>>(std::move(onReadable));
  struct epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    handlers_.erase(fd);
    return false;
  }
  return true;
}

void EventLoop::unwatch(int fd) {
  std::unique_lock<std::mutex> g(m_);
  if (handlers_.erase(fd) == 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  if (onLoopThread()) return;
  idle_.wait(g, [&] { return running_ != fd; });
}

void EventLoop::run() {
  struct epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("velmo_ipc: epoll_wait");
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) continue;
      std::shared_ptr<std::function<void()>> h;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) continue;
        h = it->second;
        running_ = fd;
      }
      (*h)();
      {
        std::lock_guard<std::mutex> g(m_);
        running_ = -1;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace velmo::ipc::detail
