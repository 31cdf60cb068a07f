// Local processes that flood the real daemon: too many connections, too few
// descriptors, frames that never complete. Each is refused or cut off while
// another client keeps being served, and the daemon's descriptors and memory
// stay bounded.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "extensions/Manifest.h"
#include "ipc/Wire.h"
#include "DaemonHarness.h"
#include "TestSupport.h"
#include "TestTokenDriver.h"

namespace velmo::brxd::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory aside and needs descriptors of
// its own to start threads: neither resident memory nor a descriptor
// shortage says anything about the daemon there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer every process here runs many times slower: "at
// once" and "within a second" are measured in the same slowed-down time.
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the daemon ended the connection (end of stream) within the time.
bool closedWithin(int fd, std::chrono::milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(t.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

class OverloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() + "/entitlements");
    // brxctl and this test process may configure com.test.a: the test's
    // own connections are accepted and held like a client's.
    for (auto [name, exe] :
         {std::pair{"brxctl", harness.bin("brxctl")}, std::pair{"self", fs::read_symlink("/proc/self/exe").string()}})
      std::ofstream(root.path() + "/entitlements/" + name + ".json")
          << R"({"executable": ")" << exe
          << R"(", "entitlements": {"com.velmo.private.brx.token-configuration": ["com.test.a"]}})";
    extensions::ExtensionManifest m;
    m.identifier = "com.test.driver.com.test.a";
    m.extensionPoint = "com.velmo.brx-tokens";
    m.executable = harness.bin(testdriver::kExecutableName);
    m.principalClass = testdriver::kPrincipalClass;
    m.attributes["com.velmo.brx.class-id"] = Value("com.test.a");
    ASSERT_TRUE(extensions::installManifest(m));
  }
  void TearDown() override {
    for (int fd : flood) ::close(fd);
    stop();
  }

  // Starts brxd -t with these settings (and, when given, a descriptor limit
  // set by the shell that starts it).
  void start(const std::vector<std::string>& env, int descriptorLimit = 0) {
    std::vector<std::string> e(env.begin(), env.end());
    std::vector<std::string> argv{harness.bin("brxd"), "-t"};
    if (descriptorLimit > 0)
      argv = {"/bin/sh", "-c",
              "ulimit -n " + std::to_string(descriptorLimit) + " && exec " + harness.bin("brxd") + " -t"};
    harness.daemon().setArguments(argv);
    harness.daemon().setEnvironment(e);
    ASSERT_TRUE(harness.daemon().start());
    pid = harness.pid();
    ASSERT_TRUE(waitUntil([&] { return harness.ctl({"classes"}).out == "com.test.a\n"; }, 20s)) << log();
  }
  void stop() {
    harness.stop();
    pid = -1;
  }
  std::string log() const { return harness.log(); }
  // A second client asks something; true when answered within a second.
  bool servedWithinASecond() {
    auto t0 = std::chrono::steady_clock::now();
    auto r = harness.ctl({"classes"});
    return r.out == "com.test.a\n" && std::chrono::steady_clock::now() - t0 < 1s * kSlowdown;
  }
  void openFlood(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = connectTo(harness.socketPath());
      if (fd >= 0) flood.push_back(fd);
    }
  }

  TempRoot root;
  DaemonHarness harness{root.path()};
  pid_t pid = -1;
  std::vector<int> flood;
};

TEST_F(OverloadTest, ConnectionsBeyondTheCapsAreRefusedAtOnce) {
  if (kSlowdown > 1) GTEST_SKIP() << "floods of slowed-down processes cannot show \"at once\"";
  start({"VELMO_IPC_MAX_CONNECTIONS=40", "VELMO_IPC_MAX_CONNECTIONS_PER_PEER=16"});
  const size_t before = openDescriptors(pid);
  openFlood(16);
  ASSERT_EQ(flood.size(), 16u);
  for (int fd : flood) EXPECT_FALSE(closedWithin(fd, 0ms));  // held
  // The seventeenth of one process is refused at once.
  int extra = connectTo(harness.socketPath());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedWithin(extra, 1s * kSlowdown));
  ::close(extra);
  EXPECT_TRUE(servedWithinASecond());

  // Other processes fill the total: whatever passes it is refused too.
  std::vector<pid_t> children;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  for (int k = 0; k < 2; ++k) {
    pid_t c = ::fork();
    ASSERT_GE(c, 0);
    if (c == 0) {
      int refused = 0;
      std::vector<int> mine;
      for (int i = 0; i < 16; ++i) {
        int fd = connectTo(harness.socketPath());
        mine.push_back(fd);
      }
      for (int fd : mine) refused += fd < 0 || closedWithin(fd, 300ms * kSlowdown);
      char b = char(refused);
      (void)!::write(ready[1], &b, 1);
      ::pause();
      _exit(0);
    }
    children.push_back(c);
  }
  int refused = 0;
  for (size_t k = 0; k < children.size(); ++k) {
    char b = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    refused += b;
  }
  // 16 of ours, 32 of theirs, room for 40 (brxctl's came and went).
  EXPECT_EQ(refused, 8);
  // A connection holds its socket and its peer's process handle.
  EXPECT_LE(openDescriptors(pid), before + 2 * 40 + 4);
  for (pid_t c : children) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(waitUntil([&] { return servedWithinASecond(); }, 10s));  // the places come back
  EXPECT_LE(countOf(log(), "refusing a connection on"), 3u) << "the refusal line is rate-limited";
}

TEST_F(OverloadTest, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own threads need descriptors";
  start({"VELMO_IPC_MAX_CONNECTIONS=10000", "VELMO_IPC_MAX_CONNECTIONS_PER_PEER=10000"}, 64);
  openFlood(120);
  const double cpu0 = cpuSeconds(pid);
  std::this_thread::sleep_for(2s);  // the window the CPU time is measured over
  const double cpu = cpuSeconds(pid) - cpu0;
  EXPECT_LT(cpu, 0.5) << "the I/O thread spins";
  const std::string l = log();
  EXPECT_GE(countOf(l, "Too many open files; pausing"), 1u);
  EXPECT_LE(countOf(l, "Too many open files"), 6u);
  for (int fd : flood) ::close(fd);
  flood.clear();
  EXPECT_TRUE(waitUntil([&] { return servedWithinASecond(); }, 10s))
      << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
}

TEST_F(OverloadTest, UnfinishedFramesAreBoundedInTotalAndTheOldestGoFirst) {
  if (kSlowdown > 1) GTEST_SKIP() << "floods of slowed-down processes cannot show \"at once\"";
  constexpr size_t kLimit = 4u << 20;
  start({"VELMO_IPC_MAX_PENDING_BYTES=" + std::to_string(kLimit)});
  const long rss0 = residentKiB(pid);
  // Each of 40 peers announces 1 MiB and sends 768 KiB of it, then stalls.
  std::vector<uint8_t> part(768u << 10, 0x5a);
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(harness.socketPath());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    ipc::wire::Header h;
    h.kind = ipc::wire::Kind::Call;
    h.bodyLength = 1u << 20;
    h.serial = 1;
    auto head = ipc::wire::encodeHeader(h);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (sent < part.size() && std::chrono::steady_clock::now() < until) {
      ssize_t w = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0)
        sent += size_t(w);
      else if (w < 0 && errno != EAGAIN)
        break;
      else
        std::this_thread::sleep_for(1ms);  // poll interval of a bounded send
    }
    // Spacing, part of what is tested: each begins later than the one before.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(servedWithinASecond());
  // The first peers were cut off, the last ones are still held.
  EXPECT_TRUE(closedWithin(flood.front(), 5s * kSlowdown));
  EXPECT_FALSE(closedWithin(flood.back(), 0ms));
  // 30 MiB were sent in all; the daemon holds about the limit.
  const long grown = residentKiB(pid) - rss0;
  if (!kSanitized) {
    EXPECT_LT(grown, long(kLimit / 1024) + 8 * 1024) << "brxd grew by " << grown << " KiB";
  }
}

using PeerTest = OverloadTest;

// Only this user and root are served, whatever reaches the socket.
TEST_F(PeerTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start({});
  const std::string run = root.path() + "/run";
  // Let another user reach the socket at all; the daemon must still refuse.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(harness.socketPath().c_str(), 0666), 0);
  pid_t c = ::fork();
  ASSERT_GE(c, 0);
  if (c == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = connectTo(harness.socketPath());
    if (fd < 0) _exit(3);
    _exit(closedWithin(fd, 5s * kSlowdown) ? 0 : 1);
  }
  EXPECT_EQ(waitChild(c, 20s), 0);
  ::chmod(run.c_str(), 0700);
  EXPECT_TRUE(waitUntil([&] { return countOf(log(), "not this user and not root") >= 1; }));
  EXPECT_TRUE(servedWithinASecond());
}

// A client connects only to a socket (no link) in a run directory of its
// user with mode 0700.
TEST_F(PeerTest, ClientsConnectOnlyToSocketsInAPrivateRunDirectory) {
  start({});
  const std::string run = root.path() + "/run";
  ASSERT_EQ(::symlink(harness.socketPath().c_str(), (run + "/com.test.planted.sock").c_str()), 0);
  auto planted = harness.ctl({"--service", "com.test.planted", "classes"});
  EXPECT_NE(planted.status, 0);
  EXPECT_NE(planted.err.find("is not a socket"), std::string::npos) << planted.err;

  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  auto open = harness.ctl({"classes"});
  EXPECT_NE(open.status, 0);
  EXPECT_NE(open.err.find("mode 0700"), std::string::npos) << open.err;
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  EXPECT_TRUE(servedWithinASecond());
}

}  // namespace
}  // namespace velmo::brxd::test
