// Waiting for a descriptor without paying a wake-up for a short wait.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cstdint>

namespace velmo {

// A thread that sleeps in poll puts a wake-up on the path of whatever it
// waits for: the scheduler's, and on a virtual machine an exit to wake the
// idle processor, about 10 us here, which is more than a short reply takes.
// So a wait first polls without sleeping for a short window, and sleeps
// only after it. A site spins while most of its waits ended within the
// longest spin (a site whose waits are long, such as an idle connection or
// a client behind many others, does not spin), for about twice its usual
// short wait; and only one thread of a process spins at a time, so that
// spinners do not take the processors the work they wait for needs.
//
// One per waiting site and thread (thread_local), so threads do not share
// what they saw; not thread-safe.
class SpinWait {
 public:
  // As poll(2).
  int poll(pollfd* fds, nfds_t n, int timeoutMillis);
  // As epoll_wait(2).
  int epollWait(int epfd, epoll_event* events, int maxEvents, int timeoutMillis);

  // The longest a wait spins before it sleeps.
  static constexpr std::int64_t kMaxSpinNanos = 150'000;

 private:
  template <class Try, class Block>
  int wait(Try tryNow, Block block, int timeoutMillis);
  // Out of kHitScale, a moving average of the waits that ended within the
  // longest spin; a site spins while most of its waits do. A new site
  // starts out spinning.
  static constexpr int kHitScale = 1024, kHitsToSpin = kHitScale / 2;
  int hits_ = kHitScale;
  // A moving average of how long those short waits took.
  std::int64_t shortAverageNanos_ = kMaxSpinNanos / 2;
};

}  // namespace velmo
