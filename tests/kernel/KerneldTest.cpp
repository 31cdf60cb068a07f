// velmo-kerneld as a real process on a temporary platform root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "KerneldProcess.h"
#include "kernel/KernelBackend.h"
#include "kernel/Wire.h"
#include "kernel/sim/Der.h"
#include "kernel/sim/KeyStoreOps.h"

using namespace velmo::kernel;
using namespace velmo::testing;
using namespace std::chrono_literals;

namespace {

class KerneldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grantSelf(root.path());
    daemon = std::make_unique<Kerneld>(root.path());
    setBackend(makeDaemonBackend(daemon->socket()));
  }
  void TearDown() override {
    setBackend(nullptr);
    daemon.reset();
  }

  static kernel_connect_t open(const char* name) {
    kernel_object_t s = kernel_service_get_matching_service(name);
    if (s == 0) return 0;
    kernel_connect_t c = 0;
    if (kernel_service_open(s, 0, &c) != 0) c = 0;
    kernel_object_release(s);
    return c;
  }

  static kernel_return_t unknownOp(kernel_connect_t c) {
    sim::DerDict d;
    d.setString("o", "zz-unknown");
    Bytes req = d.encode();
    std::uint64_t keybag = 0;
    std::uint8_t out[64];
    size_t n = sizeof out;
    return kernel_connect_call_method(c, sim::kKeyStoreSelectorRequest, &keybag, 1, req.data(), req.size(), nullptr,
                                      nullptr, out, &n);
  }

  // Starts the daemon with these settings in its environment only.
  bool startWith(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (const auto& [name, value] : settings) ::setenv(name, value, 1);
    const bool started = daemon->start();
    for (const auto& setting : settings) ::unsetenv(setting.first);
    return started;
  }

  TempRoot root;
  std::unique_ptr<Kerneld> daemon;
};

TEST_F(KerneldTest, ServesTheKeyStoresWithPrivateFiles) {
  ASSERT_TRUE(daemon->start());
  struct stat st;
  ASSERT_EQ(::stat((root.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root.path() / "kernel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(daemon->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* name : {"VelmoKeyStore", "VelmoKeyStoreTest"}) {
    kernel_object_t byPath = kernel_registry_entry_from_path((std::string("Service:/Resources/") + name).c_str());
    EXPECT_NE(byPath, 0u) << name;
    kernel_object_release(byPath);
    kernel_connect_t c = open(name);
    ASSERT_NE(c, 0u) << name;
    EXPECT_EQ(kernel_connect_call_method(c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(unknownOp(c), sim::kKeyStoreBadArgument);
    EXPECT_EQ(kernel_service_close(c), 0);
    EXPECT_EQ(unknownOp(c), KERNEL_RETURN_NOT_OPEN);
  }
  EXPECT_EQ(kernel_service_get_matching_service("NoSuchService"), 0u);
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(daemon->socket()));
}

TEST_F(KerneldTest, ServesConnectionsConcurrently) {
  ASSERT_TRUE(daemon->start());
  kernel_connect_t shared = open("VelmoKeyStore");
  ASSERT_NE(shared, 0u);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      kernel_connect_t own = (t % 2) ? open("VelmoKeyStoreTest") : shared;
      for (int i = 0; i < 25; ++i)
        if (own != 0 && unknownOp(own) == sim::kKeyStoreBadArgument) ++ok;
      if (own != shared) kernel_service_close(own);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 25);
  EXPECT_EQ(daemon->stop(), 0);
  // Calls after the daemon went away fail instead of hanging.
  EXPECT_EQ(unknownOp(shared), KERNEL_RETURN_IPC_ERROR);
}

// A client whose daemon was killed and started again goes on with the same
// connections: each is opened again on its next call, never repeated.
TEST_F(KerneldTest, ClientsCarryOnAfterTheDaemonRestarts) {
  ASSERT_TRUE(daemon->start());
  kernel_connect_t store = open("VelmoKeyStore");
  kernel_connect_t credman = open("VelmoCredentialManager");
  ASSERT_NE(store, 0u);
  ASSERT_NE(credman, 0u);
  EXPECT_EQ(unknownOp(store), sim::kKeyStoreBadArgument);
  EXPECT_EQ(daemon->stop(SIGKILL), -1);
  ASSERT_TRUE(daemon->start());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      if (unknownOp(store) == sim::kKeyStoreBadArgument) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  std::uint64_t level = 0;
  std::uint32_t n = 1;
  EXPECT_EQ(kernel_connect_call_scalar_method(credman, 2, nullptr, 0, &level, &n), 0);
  EXPECT_EQ(n, 1u);
  // While no daemon runs, calls fail; the one that comes next serves them.
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(unknownOp(store), KERNEL_RETURN_IPC_ERROR);
  ASSERT_TRUE(daemon->start());
  EXPECT_EQ(unknownOp(store), sim::kKeyStoreBadArgument);
  EXPECT_EQ(kernel_service_close(store), 0);
  EXPECT_EQ(kernel_service_close(credman), 0);
}

// A client that waits for a service sees it once the daemon comes up.
TEST_F(KerneldTest, WaitingClientSeesALateDaemon) {
  kernel_notification_port_t port = kernel_notification_port_create();
  kernel_object_t it = 0;
  int fired = 0;
  auto cb = [](void* refcon, kernel_object_t iter) {
    kernel_object_t s;
    while ((s = kernel_iterator_next(iter)) != 0) {
      ++*static_cast<int*>(refcon);
      kernel_object_release(s);
    }
  };
  ASSERT_EQ(
      kernel_service_add_matching_notification(port, KERNEL_FIRST_MATCH_NOTIFICATION, "VelmoKeyStore", cb, &fired, &it),
      0);
  cb(&fired, it);
  EXPECT_EQ(fired, 0);
  std::thread starter([&] {
    std::this_thread::sleep_for(200ms);  // the daemon comes up late: the lateness is under test
    daemon->start(false);
  });
  kernel_run_loop_add_source(kernel_notification_port_get_run_loop_source(port), "WaitForKeyStore");
  EXPECT_EQ(kernel_run_loop_run_in_mode("WaitForKeyStore", 20, 1), KERNEL_RUN_LOOP_HANDLED_SOURCE);
  starter.join();
  EXPECT_EQ(fired, 1);
  kernel_notification_port_destroy(port);
  kernel_object_release(it);
  EXPECT_NE(open("VelmoKeyStore"), 0u);
}

TEST_F(KerneldTest, OnlyOneDaemonPerRoot) {
  ASSERT_TRUE(daemon->start());
  Kerneld second(root.path());
  ASSERT_TRUE(second.start(false));
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(open("VelmoKeyStore"), 0u);
}

int rawConnect(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Malformed frames drop only their own connection; secrets are checked.
TEST_F(KerneldTest, MalformedRequestsDropTheirConnection) {
  ASSERT_TRUE(daemon->start());
  const std::vector<std::vector<std::uint8_t>> frames = {
      {0xFF, 0xFF, 0xFF, 0x7F},                                          // oversized length
      {0x01, 0x00, 0x00, 0x00, 0x63},                                    // unknown message type
      {0x07, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 'a', 'b'},  // LookupPath, truncated string
      {0x00, 0x00, 0x00, 0x00},                                          // empty body
  };
  for (const auto& f : frames) {
    int fd = rawConnect(daemon->socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    std::uint8_t b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "connection should be closed";
    ::close(fd);
  }
  // A forged secret does not reach someone else's client.
  kernel_connect_t c = open("VelmoKeyStore");
  ASSERT_NE(c, 0u);
  int fd = rawConnect(daemon->socket());
  ASSERT_GE(fd, 0);
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Call));
  w.u32(1);
  w.u64(0x1234);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.bytes({});
  ASSERT_TRUE(wire::sendFrame(fd, w.data()));
  Bytes reply;
  ASSERT_TRUE(wire::recvFrame(fd, reply));
  wire::Reader rd(reply);
  std::uint8_t type = 0;
  std::uint32_t code = 0;
  ASSERT_TRUE(rd.u8(type) && rd.u32(code));
  EXPECT_EQ(static_cast<kernel_return_t>(code), KERNEL_RETURN_NOT_OPEN);
  ::close(fd);
  EXPECT_EQ(unknownOp(c), sim::kKeyStoreBadArgument);
}

// However a peer's sends split or join its frames, each request gets its
// reply, in order: two requests in one send, a header apart from its body,
// a request followed at once by the start of the next.
TEST_F(KerneldTest, FramesSplitOrJoinedAreEachAnswered) {
  ASSERT_TRUE(daemon->start());
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Match));
  w.str("VelmoKeyStore");
  std::vector<std::uint8_t> frame = {std::uint8_t(w.data().size()), 0, 0, 0};
  frame.insert(frame.end(), w.data().begin(), w.data().end());
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::uint8_t> head(frame.begin(), frame.begin() + 2), tail(frame.begin() + 2, frame.end());
  const std::vector<std::uint8_t> hdr(frame.begin(), frame.begin() + 4), body(frame.begin() + 4, frame.end());
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> sends;  // each one send, a pause between
    int replies;
  };
  const std::vector<Case> cases = {
      {"two in one send", {join({frame, frame})}, 2},
      {"header, then body", {hdr, body}, 1},
      {"in two halves", {head, tail}, 1},
      {"one and the start of the next", {join({frame, head}), tail}, 2},
      {"three, the last split", {join({frame, frame, hdr}), body}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = rawConnect(daemon->socket());
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};  // a lost request fails, not hangs
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (const auto& part : c.sends) {
      ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
      std::this_thread::sleep_for(20ms);  // the daemon reads each part on its own
    }
    for (int i = 0; i < c.replies; ++i) {
      Bytes reply;
      ASSERT_TRUE(wire::recvFrame(fd, reply)) << "reply " << i;
      wire::Reader rd(reply);
      std::uint8_t type = 0;
      std::uint32_t code = 1;
      ASSERT_TRUE(rd.u8(type) && rd.u32(code));
      EXPECT_EQ(type, static_cast<std::uint8_t>(wire::Msg::Match) | wire::kReplyBit);
      EXPECT_EQ(static_cast<kernel_return_t>(code), KERNEL_RETURN_SUCCESS);
    }
    ::close(fd);
  }
}

// Connections that hold no user client end after the idle timeout, so pooled
// sockets do not use up the daemon; calls afterwards go on over new ones.
TEST_F(KerneldTest, IdleConnectionsAreClosedAndCallsGoOn) {
  ASSERT_TRUE(startWith({{"VELMO_KERNELD_IDLE_TIMEOUT_MS", "200"}}));
  kernel_connect_t c = open("VelmoKeyStore");
  ASSERT_NE(c, 0u);
  // Several pooled sockets at once.
  auto burst = [&] {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
          if (unknownOp(c) == sim::kKeyStoreBadArgument) ++ok;
      });
    for (auto& t : threads) t.join();
    return ok.load();
  };
  EXPECT_EQ(burst(), 20);

  int idle = rawConnect(daemon->socket());
  int owner = rawConnect(daemon->socket());
  ASSERT_GE(idle, 0);
  ASSERT_GE(owner, 0);
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Open));
  w.str("VelmoKeyStoreTest");
  w.u32(0);
  ASSERT_TRUE(wire::sendFrame(owner, w.data()));
  Bytes reply;
  ASSERT_TRUE(wire::recvFrame(owner, reply));

  std::this_thread::sleep_for(600ms);  // past the idle time: the idling is under test
  std::uint8_t b;
  EXPECT_EQ(::recv(idle, &b, 1, 0), 0) << "an idle connection should be closed";
  EXPECT_EQ(::recv(owner, &b, 1, MSG_DONTWAIT), -1) << "the opener of a client stays connected";
  EXPECT_EQ(errno, EAGAIN);
  ::close(idle);
  ::close(owner);

  EXPECT_EQ(burst(), 20);  // the pooled sockets were closed meanwhile
  EXPECT_EQ(kernel_service_close(c), 0);
  EXPECT_EQ(daemon->stop(), 0);
}

// One connection holds a bounded number of user clients; closing one makes room.
TEST_F(KerneldTest, AConnectionHoldsABoundedNumberOfClients) {
  ASSERT_TRUE(daemon->start());
  const int fd = rawConnect(daemon->socket());
  ASSERT_GE(fd, 0);
  auto openOne = [&](std::uint32_t& id, std::uint64_t& secret) {
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(wire::Msg::Open));
    w.str("VelmoCredentialManager");
    w.u32(0);
    Bytes reply;
    if (!wire::sendFrame(fd, w.data()) || !wire::recvFrame(fd, reply)) return std::uint32_t(1);
    wire::Reader rd(reply);
    std::uint8_t type = 0;
    std::uint32_t code = 1;
    if (!rd.u8(type) || !rd.u32(code) || !rd.u32(id) || !rd.u64(secret)) return std::uint32_t(1);
    return code;
  };
  std::uint32_t id = 0, first = 0;
  std::uint64_t secret = 0, firstSecret = 0;
  ASSERT_EQ(openOne(first, firstSecret), 0u);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(openOne(id, secret), 0u) << i;
  EXPECT_EQ(openOne(id, secret), static_cast<std::uint32_t>(KERNEL_RETURN_NO_MEMORY));
  // Another connection is not held back by this one.
  kernel_connect_t other = open("VelmoCredentialManager");
  EXPECT_NE(other, 0u);
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Close));
  w.u32(first);
  w.u64(firstSecret);
  Bytes reply;
  ASSERT_TRUE(wire::sendFrame(fd, w.data()));
  ASSERT_TRUE(wire::recvFrame(fd, reply));
  EXPECT_EQ(openOne(id, secret), 0u);
  ::close(fd);
  kernel_service_close(other);
}

// A stand-in daemon that answers Match requests, one connection at a time,
// and then treats the socket as the script says.
class ScriptedDaemon {
 public:
  enum class After { Keep, ShutRead, Vanish };

  ScriptedDaemon(std::filesystem::path path, std::vector<After> script)
      : path_(std::move(path)), script_(std::move(script)) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedDaemon() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void run() {
    int fd = -1;
    for (std::size_t step = 0; !stop_;) {
      if (fd < 0) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        fds_.push_back(fd);
        ++connections_;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes body;
      if (!wire::recvFrame(fd, body)) {
        fd = -1;
        continue;
      }
      ++requests_;
      const After after = step < script_.size() ? script_[step++] : After::Keep;
      if (after == After::Vanish) {  // the request got here, its reply never leaves
        ::shutdown(fd, SHUT_RDWR);
        fd = -1;
        continue;
      }
      // Shut before the reply leaves, so that the next request surely
      // finds it shut (as velmo-kerneld does with an idle socket).
      if (after == After::ShutRead) ::shutdown(fd, SHUT_RD);
      wire::Writer w;
      w.u8(static_cast<std::uint8_t>(wire::Msg::Match) | wire::kReplyBit);
      w.u32(KERNEL_RETURN_SUCCESS);
      wire::sendFrame(fd, w.data());
      if (after == After::ShutRead) fd = -1;
    }
  }

  std::filesystem::path path_;
  std::vector<After> script_;
  int lfd_ = -1;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
};

// A pooled socket the daemon closed before the request got through: the
// request goes again on a new socket. One that got through is never repeated.
TEST_F(KerneldTest, PooledSocketsResendOnlyWhatNeverReachedTheDaemon) {
  using After = ScriptedDaemon::After;
  {
    ScriptedDaemon d(root.path() / "a.sock", {After::ShutRead, After::Keep});
    auto backend = makeDaemonBackend(root.path() / "a.sock");
    EXPECT_EQ(backend->match("X"), KERNEL_RETURN_SUCCESS);
    EXPECT_EQ(backend->match("X"), KERNEL_RETURN_SUCCESS);
    EXPECT_EQ(d.requests(), 2);
    EXPECT_EQ(d.connections(), 2);
  }
  {
    ScriptedDaemon d(root.path() / "b.sock", {After::Keep, After::Vanish});
    auto backend = makeDaemonBackend(root.path() / "b.sock");
    EXPECT_EQ(backend->match("X"), KERNEL_RETURN_SUCCESS);
    EXPECT_NE(backend->match("X"), KERNEL_RETURN_SUCCESS);
    EXPECT_TRUE(velmo::harness::waitUntil([&] { return d.requests() == 2; }));
    EXPECT_EQ(d.connections(), 1);
    EXPECT_EQ(backend->match("X"), KERNEL_RETURN_SUCCESS);  // a new socket next time
    EXPECT_EQ(d.connections(), 2);
  }
}

// Runs flood(report) in a child process; returns what it reported through
// the pipe, one byte at a time, after `whileRunning` ran in this process.
struct Flooder {
  pid_t pid = -1;
  int fromChild = -1, toChild = -1;
  template <class F>
  explicit Flooder(F flood) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      flood(
          [&](int v) {
            char b = static_cast<char>(v);
            (void)!::write(up[1], &b, 1);
          },
          [&] {
            char b;
            (void)!::read(down[0], &b, 1);
          });
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    fromChild = up[0];
    toChild = down[1];
  }
  int next() {
    pollfd p{fromChild, POLLIN, 0};
    char b = -1;
    if (::poll(&p, 1, 20000) <= 0 || ::read(fromChild, &b, 1) != 1) return -1;
    return b;
  }
  void go() { (void)!::write(toChild, "g", 1); }
  ~Flooder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(fromChild);
    ::close(toChild);
  }
};

bool endsWithin(int fd, std::chrono::milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(t.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// Connections that send one byte of a request and nothing more: those past
// one process's share are refused at once, the others end at the frame
// deadline, and another client is served all along.
TEST_F(KerneldTest, StalledRequestsAreRefusedOrCutWhileOthersAreServed) {
  ASSERT_TRUE(startWith({{"VELMO_KERNELD_FRAME_TIMEOUT_MS", "1000"}, {"VELMO_KERNELD_MAX_CONNECTIONS_PER_PEER", "8"}}));
  const auto sock = daemon->socket();
  Flooder f([&](auto report, auto wait) {
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
      int fd = rawConnect(sock);
      if (fd >= 0) (void)!::send(fd, "\x10", 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    int refused = 0;
    std::vector<int> held;
    // A window well inside the frame deadline: what is refused at once is under test.
    std::this_thread::sleep_for(300ms);
    for (int fd : fds) {
      if (fd < 0 || endsWithin(fd, 0ms))
        ++refused;
      else
        held.push_back(fd);
    }
    report(refused);
    wait();
    int cut = 0;
    for (int fd : held) cut += endsWithin(fd, 5000ms);
    report(cut);
  });
  EXPECT_EQ(f.next(), 32);
  const auto t0 = std::chrono::steady_clock::now();
  kernel_connect_t c = open("VelmoKeyStore");
  ASSERT_NE(c, 0u);
  EXPECT_EQ(unknownOp(c), sim::kKeyStoreBadArgument);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  f.go();
  EXPECT_EQ(f.next(), 8);
  kernel_service_close(c);
}

// A connection that holds a user client but stays silent past the idle time
// is the first to go when every place is taken.
TEST_F(KerneldTest, SilentHoldersOfUserClientsGiveWayWhenTheDaemonIsFull) {
  ASSERT_TRUE(startWith({{"VELMO_KERNELD_IDLE_TIMEOUT_MS", "300"}, {"VELMO_KERNELD_MAX_CONNECTIONS", "4"}}));
  const auto sock = daemon->socket();
  Flooder f([&](auto report, auto wait) {
    std::vector<int> fds;
    int opened = 0;
    for (int i = 0; i < 4; ++i) {
      int fd = rawConnect(sock);
      wire::Writer w;
      w.u8(static_cast<std::uint8_t>(wire::Msg::Open));
      w.str("VelmoKeyStoreTest");
      w.u32(0);
      Bytes reply;
      opened += fd >= 0 && wire::sendFrame(fd, w.data()) && wire::recvFrame(fd, reply);
      fds.push_back(fd);
    }
    report(opened);
    wait();
    int gone = 0;
    for (int fd : fds) gone += endsWithin(fd, 0ms);
    report(gone);
  });
  ASSERT_EQ(f.next(), 4);
  std::this_thread::sleep_for(600ms);  // all four idle past the idle time: the idling is under test
  const auto t0 = std::chrono::steady_clock::now();
  kernel_connect_t c = open("VelmoKeyStore");
  ASSERT_NE(c, 0u);
  EXPECT_EQ(unknownOp(c), sim::kKeyStoreBadArgument);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  f.go();
  EXPECT_GE(f.next(), 1);
  kernel_service_close(c);
}

// A state directory that is a link is not followed: the daemon does not
// start, and the link's target keeps its mode.
TEST_F(KerneldTest, StateDirectoriesBehindLinksAreRefused) {
  for (const char* dir : {"kernel", "run"}) {
    SCOPED_TRACE(dir);
    const auto target = root.path() / (std::string("elsewhere-") + dir);
    std::filesystem::create_directories(target);
    ::chmod(target.c_str(), 0755);
    std::filesystem::remove_all(root.path() / dir);
    std::filesystem::create_directory_symlink(target, root.path() / dir);
    ASSERT_TRUE(daemon->start(false));
    EXPECT_EQ(daemon->waitExit(), 1);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::filesystem::remove(root.path() / dir);
  }
}

}  // namespace

// A reply read in one go must still come out whole however the stream cuts
// it, and a stream that is not one well-formed frame is refused.
struct ReplyStreamCase {
  const char* name;
  std::size_t bodySize;
  std::size_t firstWrite;  // bytes of the frame sent before a pause
  long extra;              // stray bytes after the frame, or (negative) bytes cut off its end
  bool ok;
};

class ReplyFrameTest : public ::testing::TestWithParam<ReplyStreamCase> {};

TEST_P(ReplyFrameTest, ReadsTheWholeFrame) {
  const auto& p = GetParam();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::uint8_t> frame;
  const auto n = static_cast<std::uint32_t>(p.bodySize);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (std::size_t i = 0; i < p.bodySize; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
  std::vector<std::uint8_t> sent = frame;
  if (p.extra > 0) sent.insert(sent.end(), std::size_t(p.extra), 0xee);
  if (p.extra < 0) sent.resize(sent.size() - std::size_t(-p.extra));
  std::thread writer([&] {
    const std::size_t first = std::min(p.firstWrite, sent.size());
    ASSERT_EQ(::send(sv[1], sent.data(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
    std::this_thread::sleep_for(20ms);  // a split write is under test: the reader sees the first piece alone
    std::size_t off = first;
    while (off < sent.size()) {
      ssize_t w = ::send(sv[1], sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  Bytes body;
  const bool ok = wire::recvReplyFrame(sv[0], body);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(ok, p.ok);
  if (ok) {
    EXPECT_EQ(body, Bytes(frame.begin() + 4, frame.begin() + 4 + long(p.bodySize)));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReplyFrameTest,
                         ::testing::Values(ReplyStreamCase{"SmallInOnePiece", 40, 1000, 0, true},
                                           ReplyStreamCase{"HeaderInPieces", 40, 2, 0, true},
                                           ReplyStreamCase{"BodyLargerThanTheFirstRead", 50000, 100000, 0, true},
                                           ReplyStreamCase{"BodySplit", 3000, 1500, 0, true},
                                           ReplyStreamCase{"EmptyBody", 0, 10, 0, false},
                                           ReplyStreamCase{"TruncatedBody", 100, 50, -10, false},
                                           ReplyStreamCase{"StrayBytesAfterTheFrame", 40, 1000, 8, false}),
                         [](const ::testing::TestParamInfo<ReplyStreamCase>& info) { return info.param.name; });
