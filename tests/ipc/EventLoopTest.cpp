#include "ipc/EventLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using velmo::ipc::detail::EventLoop;

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
};

void drain(int fd) {
  char b[64];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

// A handler that ends its own watch and closes its descriptor, whose number
// a new descriptor takes at once and is watched under: the I/O thread that
// ran the old handler must not arm the number again for the old watch, or
// the new one never hears of its data.
TEST(EventLoop, ANumberReusedFromInsideTheHandlerStillDelivers) {
  auto& loop = EventLoop::shared();
  std::mutex m;
  std::condition_variable cv;
  int deliveredNew = 0;
  bool opened = false;
  for (int round = 0; round < 20; ++round) {
    Pipe first, second;
    ASSERT_TRUE(first.open());
    const int number = first.r;
    std::atomic<bool> reused{false};
    ASSERT_TRUE(loop.watch(first.r, [&, fd = first.r] {
      drain(fd);
      loop.unwatch(fd);
      ::close(fd);
      // The lowest free number: the one just closed.
      const bool ok = second.open();
      reused = ok && second.r == number;
      if (ok)
        loop.watch(second.r, [&, fd2 = second.r] {
          drain(fd2);
          std::lock_guard<std::mutex> g(m);
          ++deliveredNew;
          cv.notify_all();
        });
      std::lock_guard<std::mutex> g(m);
      opened = true;
      cv.notify_all();
    }));
    ASSERT_EQ(::write(first.w, "x", 1), 1);
    {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return opened; }));
      opened = false;
    }
    // Give the old handler's thread time to finish its read (and any re-arm).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int before = deliveredNew;
    ASSERT_EQ(::write(second.w, "y", 1), 1);
    {
      std::unique_lock<std::mutex> g(m);
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return deliveredNew > before; }))
          << "round " << round << (reused ? " (number reused)" : "");
    }
    loop.unwatch(second.r);
    for (int fd : {first.w, second.r, second.w}) ::close(fd);
  }
}

}  // namespace
