#include "foundation/SpinWait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace velmo;
using clock_type = std::chrono::steady_clock;

namespace {

enum class Via { Poll, Epoll };
enum class Data { Before, Later, Never };

struct Case {
  const char* name;
  Via via;
  Data data;
  int timeoutMillis;
  int expected;  // the wait's return
};

class SpinWaitTest : public ::testing::TestWithParam<Case> {};

// One waiting site, used as a thread's site is: many waits in a row, so the
// spinning and the sleeping paths both run (a site whose waits are long
// stops spinning, one whose waits are short keeps at it).
TEST_P(SpinWaitTest, AnswersAsTheSystemCallDoes) {
  const Case& c = GetParam();
  SpinWait site;
  for (int round = 0; round < 12; ++round) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event add{};
    add.events = EPOLLIN;
    add.data.u64 = 42;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &add), 0);
    if (c.data == Data::Before) {
      ASSERT_EQ(::write(p[1], "x", 1), 1);
    }
    // Half the rounds arrive within a spin, half only after the sleep.
    std::thread writer;
    if (c.data == Data::Later)
      writer = std::thread([w = p[1], round] {
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 20 : 0));
        (void)::write(w, "x", 1);
      });
    const auto t0 = clock_type::now();
    int r;
    pollfd pfd{p[0], POLLIN, 0};
    epoll_event ev{};
    if (c.via == Via::Poll)
      r = site.poll(&pfd, 1, c.timeoutMillis);
    else
      r = site.epollWait(ep, &ev, 1, c.timeoutMillis);
    const auto took = clock_type::now() - t0;
    if (writer.joinable()) writer.join();
    EXPECT_EQ(r, c.expected) << "round " << round;
    if (r == 1 && c.via == Via::Poll) {
      EXPECT_TRUE(pfd.revents & POLLIN);
    }
    if (r == 1 && c.via == Via::Epoll) {
      EXPECT_EQ(ev.data.u64, 42u);
    }
    if (c.data == Data::Never && c.timeoutMillis > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMillis));
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    ::close(ep);
    ::close(p[0]);
    ::close(p[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, SpinWaitTest,
                         ::testing::Values(Case{"PollReady", Via::Poll, Data::Before, -1, 1},
                                           Case{"PollArrives", Via::Poll, Data::Later, 10000, 1},
                                           Case{"PollArrivesNoTimeout", Via::Poll, Data::Later, -1, 1},
                                           Case{"PollTimesOut", Via::Poll, Data::Never, 3, 0},
                                           Case{"PollNoWait", Via::Poll, Data::Never, 0, 0},
                                           Case{"EpollReady", Via::Epoll, Data::Before, -1, 1},
                                           Case{"EpollArrives", Via::Epoll, Data::Later, 10000, 1},
                                           Case{"EpollTimesOut", Via::Epoll, Data::Never, 3, 0},
                                           Case{"EpollNoWait", Via::Epoll, Data::Never, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads waiting at once each see their own descriptor: the one
// spinning and the one that may not spin meanwhile.
TEST(SpinWaitThreads, ConcurrentWaitersEachGetTheirEvent) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  auto waiter = [](int fd, int* got) {
    thread_local SpinWait site;
    pollfd p{fd, POLLIN, 0};
    *got = site.poll(&p, 1, 10000);
  };
  int gotA = -1, gotB = -1;
  std::thread ta(waiter, a[0], &gotA), tb(waiter, b[0], &gotB);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // both waiting, past any spin
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, 1);
  EXPECT_EQ(gotB, 1);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
