// Socket activation: each daemon started the way the service manager starts
// it, with its listening sockets bound beforehand and handed over
// (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES, descriptors from 3 on) and
// NOTIFY_SOCKET pointing at a socket of the test. A client connects before
// the daemon exists; the daemon must serve that first connection, on the
// socket it was given, and report readiness.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/Harness.h"
#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "foundation/ServiceManager.h"
#include "ipc/Notify.h"
#include "kernel/KernelBackend.h"
#include "kernel/KernelService.h"
#include "ui/LaunchImageProtocol.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
// The machine may be heavily loaded: generous, but bounded.
constexpr auto kDeadline = 60s;

int listenAt(const std::string& path, int type = SOCK_STREAM) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
  return fd;
}

// Writes n in decimal into buf (async-signal-safe, for the child after fork).
void decimal(long n, char* buf) {
  char tmp[24];
  int i = 0;
  do tmp[i++] = char('0' + n % 10), n /= 10;
  while (n > 0);
  int j = 0;
  while (i > 0) buf[j++] = tmp[--i];
  buf[j] = '\0';
}

// Starts argv as the service manager would: the sockets at 3, 4, ... with
// their names, LISTEN_PID naming the child itself, NOTIFY_SOCKET set. Extra
// environment entries are added as given; stderr goes to logPath. Forked by
// hand rather than through the harness: LISTEN_PID must name the child
// itself, known only after the fork.
pid_t spawnActivated(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, int>>& sockets,
                     bool withNames, const std::vector<std::string>& extraEnv, const std::string& logPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("LISTEN_", 0) != 0 && s.rfind("NOTIFY_SOCKET=", 0) != 0 && s.rfind("VELMO_ROOT=", 0) != 0 &&
        s.rfind("JOURNAL_STREAM=", 0) != 0 && s.rfind("INVOCATION_ID=", 0) != 0)
      env.push_back(s);
  }
  for (const auto& e : extraEnv) env.push_back(e);
  env.push_back("LISTEN_FDS=" + std::to_string(sockets.size()));
  if (withNames) {
    std::string names = "LISTEN_FDNAMES=";
    for (size_t i = 0; i < sockets.size(); ++i) names += (i ? ":" : "") + sockets[i].first;
    env.push_back(names);
  }
  char pidEntry[64] = "LISTEN_PID=";
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(pidEntry);
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(log);
    return pid;
  }
  // Child: move the sockets out of the way first, then down to 3, 4, ...
  std::vector<int> high;
  for (const auto& s : sockets) high.push_back(::fcntl(s.second, F_DUPFD_CLOEXEC, 100));
  for (size_t i = 0; i < high.size(); ++i) ::dup2(high[i], int(3 + i));  // dup2 clears close-on-exec
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(log, 2);
  decimal(long(::getpid()), pidEntry + std::strlen("LISTEN_PID="));
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  velmo::harness::waitChild(pid, 20s);
}

struct DaemonCase {
  const char* label;
  std::vector<std::string> argv;      // argv[0] is a name in the build's bin/
  std::vector<std::string> services;  // sockets handed over
  std::string firstService;           // where the first client connects
  // Talks to the daemon through the platform's client; true when served.
  std::function<bool()> client;
};

bool kernelClient() {
  using namespace velmo::kernel;
  kernel_object_t s = kernel_service_get_matching_service("VelmoKeyStore");
  if (s == 0) return false;
  kernel_connect_t c = 0;
  bool ok = kernel_service_open(s, 0, &c) == 0 && c != 0 &&
            kernel_connect_call_method(c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr) == 0;
  if (c) kernel_service_close(c);
  kernel_object_release(s);
  return ok;
}

bool notifyClient() { return velmo::ipc::notify::post("com.velmo.test.activation") == velmo::ipc::kNotifyStatusOK; }

bool tokenServerClient() {
  auto client = velmo::BXTokenServerClient::withServiceName();
  client->setTimeout(kDeadline);
  // A class without a driver: the token service itself answers.
  auto r = client->getTokenEndpointForTokenID("com.velmo.activation.none:x");
  return !r && r.error().domain() == velmo::BXErrorDomain && r.error().code() == velmo::BXErrorCode::ObjectNotFound;
}

// A message without compatibility info: the launch-image service answers it
// at once with its classified error, without rendering anything.
bool launchImageClient() {
  velmo::PVLaunchImageClient client;
  auto r = client.sendMessage({{velmo::PVLaunchImageProviderMessageKeyMessageType,
                                velmo::Value(velmo::PVLaunchImageProviderMessageTypeGetLaunchImage)}},
                              std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  return r.ok() && r->count(velmo::PVLaunchImageProviderMessageKeyError) == 1;
}

std::vector<DaemonCase> daemonCases() {
  return {
      {"kerneld", {"velmo-kerneld"}, {"velmo-kerneld"}, "velmo-kerneld", kernelClient},
      {"notifyd", {"velmo-notifyd"}, {velmo::ipc::kNotifyServiceName}, velmo::ipc::kNotifyServiceName, notifyClient},
      {"brxd_stw",
       {"brxd", "-stw"},
       {velmo::BXTokenConfigurationProtocolName, velmo::BXClientTokenServerPortName, velmo::BXProtocolWatcherClientName,
        velmo::BXProtocolSlotRegistryName, velmo::BXProtocolSlotClientName},
       velmo::BXClientTokenServerPortName,
       tokenServerClient},
      {"brxd_t",
       {"brxd", "-t"},
       {velmo::BXClientTokenServerPortName, velmo::BXProtocolWatcherClientName,
        velmo::BXTokenConfigurationProtocolName},
       velmo::BXClientTokenServerPortName,
       tokenServerClient},
      // A repeated flag replaces the role's listeners: the new ones take the
      // same handed-over sockets again.
      {"brxd_repeated_t",
       {"brxd", "-tt"},
       {velmo::BXClientTokenServerPortName, velmo::BXProtocolWatcherClientName,
        velmo::BXTokenConfigurationProtocolName},
       velmo::BXClientTokenServerPortName,
       tokenServerClient},
      {"pravellod",
       {"pravellod"},
       {velmo::PVApplicationLaunchImageServiceName},
       velmo::PVApplicationLaunchImageServiceName,
       launchImageClient},
  };
}

class DaemonActivation : public ::testing::TestWithParam<DaemonCase> {
 protected:
  void SetUp() override {
    root_ = velmo::harness::makeTempDir("velmo-activation");
    // What the socket units make: the run directory and the sockets in it.
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
    // The key store and the launch-image service serve entitled clients only.
    std::filesystem::create_directories(root_ / "entitlements");
    std::ofstream(root_ / "entitlements" / "activation-test.json")
        << R"({"executable": ")" << std::filesystem::canonical("/proc/self/exe").string()
        << R"(", "entitlements": {"com.velmo.pravello.launch-image-client": true,)"
        << R"("com.velmo.keystore.access-vaultry-keys": true}})";
    notifyFd_ = listenAt((root_ / "notify").string(), SOCK_DGRAM);
    ASSERT_GE(notifyFd_, 0);
  }
  void TearDown() override {
    velmo::kernel::setBackend(nullptr);
    stopChild(pid_);
    for (auto& s : sockets_) ::close(s.second);
    if (notifyFd_ >= 0) ::close(notifyFd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string socketPath(const std::string& service) const { return (root_ / "run" / (service + ".sock")).string(); }

  // Waits for "READY=1" on the notification socket.
  bool waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{notifyFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buf[512];
        ssize_t n = ::recv(notifyFd_, buf, sizeof buf - 1, 0);
        if (n > 0 && std::string(buf, size_t(n)).find("READY=1") != std::string::npos) return true;
      }
    }
    return false;
  }

  std::string log() const {
    std::ifstream f(root_ / "daemon.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path root_;
  int notifyFd_ = -1;
  std::vector<std::pair<std::string, int>> sockets_;
  pid_t pid_ = -1;
};

TEST_P(DaemonActivation, ServesTheFirstConnectionOnTheHandedOverSocket) {
  const DaemonCase& c = GetParam();
  int first = -1;
  std::vector<ino_t> inodes;
  for (const auto& service : c.services) {
    int fd = listenAt(socketPath(service));
    ASSERT_GE(fd, 0) << service;
    sockets_.push_back({service, fd});
    if (service == c.firstService) first = fd;
    struct stat st;
    ASSERT_EQ(::stat(socketPath(service).c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  ASSERT_GE(first, 0);
  if (c.label == std::string("kerneld"))
    velmo::kernel::setBackend(velmo::kernel::makeDaemonBackend(socketPath("velmo-kerneld")));

  // The client connects while nothing serves the socket yet.
  auto served = std::async(std::launch::async, c.client);
  pollfd p{first, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(kDeadline).count())), 1) << "the client never connected";

  std::vector<std::string> argv = c.argv;
  argv[0] = std::string(VELMO_BIN_DIR) + "/" + argv[0];
  pid_ = spawnActivated(
      argv, sockets_, true,
      {"VELMO_ROOT=" + root_.string(), "NOTIFY_SOCKET=" + (root_ / "notify").string(), "VELMO_LOG_LEVEL=error"},
      (root_ / "daemon.log").string());
  ASSERT_GT(pid_, 0);
  EXPECT_TRUE(waitReady()) << log();
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready) << log();
  EXPECT_TRUE(served.get()) << log();

  // Every socket was taken, none bound anew: the files are the ones made here.
  for (size_t i = 0; i < c.services.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::stat(socketPath(c.services[i]).c_str(), &st), 0) << c.services[i];
    EXPECT_EQ(st.st_ino, inodes[i]) << c.services[i];
  }
  // And stopping the daemon leaves them to the service manager.
  stopChild(pid_);
  pid_ = -1;
  for (const auto& service : c.services) EXPECT_TRUE(std::filesystem::exists(socketPath(service))) << service;
}

INSTANTIATE_TEST_SUITE_P(Daemons, DaemonActivation, ::testing::ValuesIn(daemonCases()),
                         [](const ::testing::TestParamInfo<DaemonCase>& info) {
                           return std::string(info.param.label);
                         });

// takeInheritedSocket in a child of its own (the variables are read once per
// process): which handed-over descriptor a service gets.
struct MatchCase {
  const char* label;
  std::vector<std::string> names;  // one per descriptor; empty: no LISTEN_FDNAMES
  std::vector<int> types;          // SOCK_STREAM (listening) or SOCK_DGRAM
  std::string service;             // asked for twice
  int expected;                    // index of the descriptor it gets first, -1: none
};

std::vector<MatchCase> matchCases() {
  return {
      {"ByName", {"com.velmo.a", "com.velmo.b"}, {SOCK_STREAM, SOCK_STREAM}, "com.velmo.b", 1},
      {"ByPathWhenUnnamed", {}, {SOCK_STREAM, SOCK_STREAM}, "com.velmo.b", 1},
      {"ByPathWhenNamedOtherwise", {"sockets", "sockets"}, {SOCK_STREAM, SOCK_STREAM}, "com.velmo.a", 0},
      {"NoneForAnotherService", {"com.velmo.a"}, {SOCK_STREAM}, "com.velmo.c", -1},
      {"NotADatagramSocket", {"com.velmo.a"}, {SOCK_DGRAM}, "com.velmo.a", -1},
  };
}

class InheritedSocketMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(InheritedSocketMatch, TakesTheSocketOfTheService) {
  const MatchCase& c = GetParam();
  char tmpl[] = "/tmp/velmo-inherit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Descriptor i listens at dir/com.velmo.<a+i>.sock.
  std::vector<int> fds;
  for (size_t i = 0; i < c.types.size(); ++i)
    fds.push_back(listenAt(dir + "/com.velmo." + char('a' + i) + ".sock", c.types[i]));
  pid_t pid = ::fork();
  if (pid == 0) {
    for (size_t i = 0; i < fds.size(); ++i) ::dup2(::fcntl(fds[i], F_DUPFD, 100), int(3 + i));
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
    std::string names;
    for (size_t i = 0; i < c.names.size(); ++i) names += (i ? ":" : "") + c.names[i];
    if (c.names.empty())
      ::unsetenv("LISTEN_FDNAMES");
    else
      ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
    const std::string path = dir + "/" + c.service + ".sock";
    int got = velmo::service::takeInheritedSocket(c.service, path);
    int again = velmo::service::takeInheritedSocket(c.service, path);
    bool cloexec = got < 0 || (::fcntl(got, F_GETFD) & FD_CLOEXEC);
    // The variables are gone, so children do not take them for theirs.
    bool cleared = !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_PID");
    int code = (got < 0 ? 0 : got - 3 + 1) | (again >= 0 ? 0x10 : 0) | (cloexec ? 0 : 0x20) | (cleared ? 0 : 0x40);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code & 0x0f, c.expected + 1) << "descriptor taken";
  EXPECT_EQ(code & 0x10, 0) << "a socket was taken twice";
  EXPECT_EQ(code & 0x20, 0) << "the socket would leak into children";
  EXPECT_EQ(code & 0x40, 0) << "the variables were left for children";
  for (int fd : fds) ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Cases, InheritedSocketMatch, ::testing::ValuesIn(matchCases()),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.label); });

}  // namespace
