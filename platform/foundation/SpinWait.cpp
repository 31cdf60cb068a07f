#include "foundation/SpinWait.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace velmo {

namespace {

std::int64_t nowNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Threads of this process spinning now. Beyond one, spinners slowed eight
// clients of the token road down: a spinning virtual processor takes host
// time from the ones doing the work.
std::atomic<int> gSpinning{0};
constexpr int kMaxSpinning = 1;

}  // namespace

template <class Try, class Block>
int SpinWait::wait(Try tryNow, Block block, int timeoutMillis) {
  if (timeoutMillis == 0) return tryNow();
  const std::int64_t start = nowNanos();
  std::int64_t window = 0;
  if (hits_ >= kHitsToSpin) {
    if (gSpinning.fetch_add(1, std::memory_order_relaxed) < kMaxSpinning)
      window = std::min(kMaxSpinNanos, 2 * shortAverageNanos_ + 2'000);
    else
      gSpinning.fetch_sub(1, std::memory_order_relaxed);
  }
  std::int64_t now = start;
  int r = 0;
  bool done = false;  // ready, or failed other than by a signal
  if (window > 0) {
    while (now - start < window) {
      r = tryNow();
      done = r > 0 || (r < 0 && errno != EINTR);
      if (done) break;
      relax();
      now = nowNanos();
    }
    gSpinning.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!done) {
    int left = timeoutMillis;
    if (timeoutMillis > 0) left = std::max(1, timeoutMillis - int((now - start) / 1'000'000));
    r = block(left);
  }
  // The caller reads errno after a failed wait.
  const int savedErrno = errno;
  now = nowNanos();
  errno = savedErrno;
  // What the site saw, whether or not it spun: the share of its waits that
  // a spin could have covered, and how long those took.
  const std::int64_t took = now - start;
  const bool hit = took <= kMaxSpinNanos;
  hits_ += ((hit ? kHitScale : 0) - hits_) / 8;
  if (hit) shortAverageNanos_ += (took - shortAverageNanos_) / 8;
  return r;
}

int SpinWait::poll(pollfd* fds, nfds_t n, int timeoutMillis) {
  return wait([&] { return ::poll(fds, n, 0); }, [&](int ms) { return ::poll(fds, n, ms); }, timeoutMillis);
}

int SpinWait::epollWait(int epfd, epoll_event* events, int maxEvents, int timeoutMillis) {
  return wait([&] { return ::epoll_wait(epfd, events, maxEvents, 0); },
              [&](int ms) { return ::epoll_wait(epfd, events, maxEvents, ms); }, timeoutMillis);
}

}  // namespace velmo
