// The cross-process test harness: a temporary platform root, the platform's
// daemons started on it with their environment, bounded waits for a
// condition or a socket, and each daemon's log kept in the root and printed
// when the test that ran it fails.
//
// Every wait here has a deadline; nothing sleeps a fixed time to let
// something happen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Benchmarks start daemons through the harness too; they have no test to
// fail, so there a failure is only printed.
#ifndef VELMO_HARNESS_WITHOUT_GTEST
#include <gtest/gtest.h>
#define VELMO_HARNESS_FAILURE() ADD_FAILURE()
#else
#define VELMO_HARNESS_FAILURE() ::velmo::harness::FailureLine()
#endif

extern char** environ;

namespace velmo::harness {

using namespace std::chrono_literals;

#ifdef VELMO_HARNESS_WITHOUT_GTEST
struct FailureLine {
  FailureLine() { std::cerr << "harness: "; }
  ~FailureLine() { std::cerr << std::endl; }
  template <class T>
  FailureLine& operator<<(const T& v) {
    std::cerr << v;
    return *this;
  }
};
#endif

// How long a daemon gets to come up, to end, or a condition to hold, on a
// heavily loaded machine.
inline constexpr std::chrono::milliseconds kDefaultWait = 10s;

// A program of the build (<build>/bin).
inline std::string bin(const std::string& name) { return std::string(VELMO_BIN_DIR) + "/" + name; }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ifstream::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ofstream::binary | std::ofstream::trunc) << bytes;
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Polls done() until it holds or the deadline passes; true when it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);  // poll interval, not a wait for an event
  }
  return done();
}

// The running test program, as the daemons name their peers.
inline std::string selfExecutable() {
  std::error_code ec;
  return std::filesystem::canonical("/proc/self/exe", ec).string();
}

inline bool isSocket(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// True when something accepts connections on the socket (a killed daemon
// leaves its socket file behind, so existing is not enough).
inline bool socketAnswers(const std::filesystem::path& path) {
  sockaddr_un addr{};
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether the test (or, outside a test, the suite) running now has failed.
inline bool currentTestFailed() {
#ifndef VELMO_HARNESS_WITHOUT_GTEST
  auto* unit = ::testing::UnitTest::GetInstance();
  if (const auto* info = unit->current_test_info()) return info->result()->Failed();
  if (const auto* suite = unit->current_test_suite()) return suite->Failed();
#endif
  return false;
}

// The environment of a child: this process's, with `overrides` applied
// ("NAME=value" sets NAME, a bare "NAME" removes it).
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  auto key = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced |= key(o) == key(s);
    if (!replaced) env.push_back(std::move(s));
  }
  for (const auto& o : overrides)
    if (o.find('=') != std::string::npos) env.push_back(o);
  return env;
}

// Where a child's standard streams go: a descriptor of this process, a file
// (opened for appending), this process's own, or /dev/null.
struct Stream {
  int fd = -1;
  std::string path;
  static Stream null() { return {}; }
  static Stream inherited() { return {kInherit, {}}; }
  static constexpr int kInherit = -2;
  static Stream file(std::string p) { return {-1, std::move(p)}; }
  static Stream descriptor(int d) { return {d, {}}; }
};

struct SpawnOptions {
  std::vector<std::string> env;  // overrides, see childEnvironment()
  Stream in, out, err;
  bool truncateOut = false;  // the out file starts empty instead of appended to
  std::vector<int> inherit;  // descriptors the child keeps under the same numbers
};

// Starts argv[0] (a path); -1 when it could not be started.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& o = {}) {
  if (argv.empty()) return -1;
  std::vector<std::string> env = childEnvironment(o.env), args = argv;
  std::vector<char*> cenv, cargv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](const Stream& s, int target, int flags) {
    if (s.fd == Stream::kInherit) return;
    if (s.fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, s.fd, target);
    else if (!s.path.empty())
      posix_spawn_file_actions_addopen(&fa, target, s.path.c_str(), flags, 0600);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  };
  route(o.in, 0, O_RDONLY);
  route(o.out, 1, O_WRONLY | O_CREAT | (o.truncateOut ? O_TRUNC : O_APPEND));
  route(o.err, 2, O_WRONLY | O_CREAT | O_APPEND);
  // dup2 onto itself clears close-on-exec.
  for (int fd : o.inherit) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status of a child that ends within the timeout; nothing when it
// did not (it keeps running); -1 when a signal ended it.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout, int* rawStatus = nullptr) {
  int status = 0;
  if (pid <= 0 || !waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return std::nullopt;
  if (rawStatus) *rawStatus = status;
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
}

// Waits for a child, killing it after the timeout. Returns the exit status,
// or -1 when it had to be killed or died by a signal.
inline int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  if (auto s = reap(pid, timeout)) return *s;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A new empty directory under the temporary directory, for a root the test
// removes itself (a suite-wide one, say).
inline std::filesystem::path makeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    VELMO_HARNESS_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    std::abort();
  }
  return tmpl;
}

// Grants entitlements (a JSON object's text) to an executable in a root's registry.
inline void grant(const std::filesystem::path& root, const std::string& file, const std::string& executable,
                  const std::string& entitlementsJSON) {
  writeFile(root / "entitlements" / file,
            "{\"executable\": \"" + executable + "\", \"entitlements\": " + entitlementsJSON + "}\n");
}

// A client program run to its end (killed at the deadline): its exit status
// (-1: killed or signalled) and what it wrote.
struct RunResult {
  int status = -1;
  std::string out, err;
};
inline RunResult runProgram(const std::vector<std::string>& argv, std::vector<std::string> env = {},
                            std::chrono::milliseconds timeout = 20s) {
  RunResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  SpawnOptions o;
  o.env = std::move(env);
  o.out = Stream::descriptor(out[1]);
  o.err = Stream::descriptor(err[1]);
  const pid_t pid = spawnProgram(argv, o);
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = pid > 0 ? 2 : 0;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[4096];
      const ssize_t n = ::read(fds[i].fd, b, sizeof b);
      if (n > 0) {
        into[i]->append(b, size_t(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  r.status = waitChild(pid, std::max(left, std::chrono::milliseconds(0)));
  return r;
}

// A program the test talks to while it runs: its standard input is a pipe
// from the test (open until closeInput()), its standard output a pipe read
// line by line; its standard error goes where `err` says. Killed if still
// running when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::vector<std::string> env = {}, Stream err = Stream::null(),
        std::vector<int> inherit = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    SpawnOptions o;
    o.env = std::move(env);
    o.in = Stream::descriptor(in[0]);
    o.out = Stream::descriptor(out[1]);
    o.err = std::move(err);
    o.inherit = std::move(inherit);
    pid_ = spawnProgram(argv, o);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  bool write(const std::string& bytes) {
    return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of its output (without the newline); nothing at the end
  // of its output or when none came before the deadline.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, int(std::min<long long>(left.count(), 100)));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n <= 0) continue;
      char b[4096];
      const ssize_t got = ::read(out_, b, sizeof b);
      if (got <= 0) {
        ::close(out_);
        out_ = -1;
        if (buffer_.empty()) return std::nullopt;
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      buffer_.append(b, size_t(got));
    }
  }

  // Exit status when it ends within the timeout (-1: signalled); nothing
  // while it still runs.
  // What it writes meanwhile is kept for readLine(), so a full pipe never
  // holds it up.
  std::optional<int> wait(std::chrono::milliseconds timeout = kDefaultWait) {
    if (pid_ <= 0) return exit_;
    int status = 0;
    if (!waitUntil([&] { return drain(), ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return std::nullopt;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }
  // Closes its input and waits for its end, killing it at the deadline: its
  // exit status, -1 when killed.
  int finish(std::chrono::milliseconds timeout = 20s) {
    closeInput();
    if (auto s = wait(timeout)) return *s;
    kill(SIGKILL);
    return -1;
  }
  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      exit_ = -1;
    }
  }

 private:
  void drain() {
    while (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      char b[4096];
      const ssize_t got = ::read(out_, b, sizeof b);
      if (got <= 0) {
        ::close(out_);
        out_ = -1;
        return;
      }
      buffer_.append(b, size_t(got));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<int> exit_;
};

// A fresh platform root, removed afterwards. With asCurrent, $VELMO_ROOT
// names it for this process (and so for the children it starts) while it
// lives.
class TempRoot {
 public:
  explicit TempRoot(const std::string& tag = "velmo-test", bool asCurrent = true)
      : current_(asCurrent), path_(makeTempDir(tag)) {
    if (current_) {
      if (const char* old = std::getenv("VELMO_ROOT")) previous_ = old;
      ::setenv("VELMO_ROOT", path_.c_str(), 1);
    }
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (current_) {
      if (previous_)
        ::setenv("VELMO_ROOT", previous_->c_str(), 1);
      else
        ::unsetenv("VELMO_ROOT");
    }
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& dir() const { return path_; }
  std::string path() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // The socket of a service name.
  std::filesystem::path socket(const std::string& serviceName) const { return path_ / "run" / (serviceName + ".sock"); }

  void writeFile(const std::string& rel, const std::string& bytes) const { harness::writeFile(path_ / rel, bytes); }
  // Grants entitlements (a JSON object's text) to an executable.
  void grant(const std::string& file, const std::string& executable, const std::string& entitlementsJSON) const {
    harness::grant(path_, file, executable, entitlementsJSON);
  }

 private:
  bool current_;
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// One daemon on a root: started with VELMO_ROOT set to it and the extra
// environment given, its standard error appended to <root>/<log name>
// across restarts, stopped (SIGTERM, then SIGKILL) when the object goes.
// A test that fails prints the log of every daemon it ran.
class Daemon {
 public:
  Daemon(std::filesystem::path root, std::string logName, std::vector<std::string> argv,
         std::vector<std::string> env = {})
      : root_(std::move(root)), logName_(std::move(logName)), argv_(std::move(argv)), env_(std::move(env)) {}
  ~Daemon() {
    stop();
    printLogIfFailed();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void setArguments(std::vector<std::string> argv) { argv_ = std::move(argv); }
  void setEnvironment(std::vector<std::string> env) { env_ = std::move(env); }

  // Starts it (again); false when it could not be spawned. With a service
  // name, also waits until that socket answers.
  bool start(const std::string& serviceName = {}, std::chrono::milliseconds timeout = kDefaultWait) {
    if (pid_ > 0) stop();
    SpawnOptions o;
    o.env = env_;
    o.env.push_back("VELMO_ROOT=" + root_.string());
    o.err = Stream::file(logPath().string());
    pid_ = spawnProgram(argv_, o);
    if (pid_ <= 0) {
      VELMO_HARNESS_FAILURE() << "could not start " << argv_[0];
      return false;
    }
    return serviceName.empty() || waitForSocket(serviceName, timeout);
  }

  // Waits until the daemon answers on a service name's socket (false when it
  // ended or the deadline passed first).
  bool waitForSocket(const std::string& serviceName, std::chrono::milliseconds timeout = kDefaultWait) {
    const auto sock = root_ / "run" / (serviceName + ".sock");
    bool up = waitUntil([&] { return socketAnswers(sock) || !running(); }, timeout) && running();
    if (!up) VELMO_HARNESS_FAILURE() << argv_[0] << " did not come up on " << sock << "\n" << tail();
    return up;
  }

  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      const_cast<Daemon*>(this)->ended(status);
      return false;
    }
    return true;
  }

  // Sends `signal` and waits for the end (SIGKILL after the timeout). The
  // exit status, or -1 when it was killed, died by a signal or was not running.
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = kDefaultWait) {
    if (pid_ <= 0) return lastExit_;
    ::kill(pid_, signal);
    return waitExit(timeout, true);
  }
  // Kills it outright, as a crash would.
  void kill() { stop(SIGKILL); }

  // Waits for a daemon that ends by itself: its exit status (-1: signalled,
  // or still running at the deadline; with killLate it is then killed).
  int waitExit(std::chrono::milliseconds timeout = kDefaultWait, bool killLate = true) {
    if (pid_ <= 0) return lastExit_;
    int status = 0;
    if (reap(pid_, timeout, &status)) {
      ended(status);
      return lastExit_;
    }
    if (!killLate) return -1;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    ended(status);
    return -1;
  }

  pid_t pid() const { return pid_; }
  std::filesystem::path logPath() const { return root_ / logName_; }
  std::string log() const { return readFile(logPath()); }
  // Waits until the log holds text at least n times.
  bool waitForLog(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = kDefaultWait) const {
    return waitUntil([&] { return countOf(log(), text) >= n; }, timeout);
  }

  // The end of the log, for a failure message.
  std::string tail(size_t bytes = 16384) const {
    std::string l = log();
    if (l.size() > bytes) l = "..." + l.substr(l.size() - bytes);
    return "---- " + logPath().string() + " ----\n" + l + "---- end of " + logName_ + " ----";
  }

  void printLogIfFailed() {
    if (printed_ || !currentTestFailed() || !std::filesystem::exists(logPath())) return;
    printed_ = true;
    std::cerr << tail(64 * 1024) << std::endl;
  }

 private:
  void ended(int status) {
    pid_ = -1;
    lastExit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path root_;
  std::string logName_;
  std::vector<std::string> argv_, env_;
  pid_t pid_ = -1;
  int lastExit_ = -1;
  bool printed_ = false;
};

// The platform daemons as tests start them.
inline std::unique_ptr<Daemon> kerneld(const std::filesystem::path& root, std::vector<std::string> env = {}) {
  return std::make_unique<Daemon>(root, "kerneld.log", std::vector<std::string>{bin("velmo-kerneld")}, std::move(env));
}
inline std::unique_ptr<Daemon> notifyd(const std::filesystem::path& root, std::vector<std::string> env = {}) {
  return std::make_unique<Daemon>(root, "notifyd.log", std::vector<std::string>{bin("velmo-notifyd")}, std::move(env));
}
inline constexpr const char* kKerneldService = "velmo-kerneld";
inline constexpr const char* kNotifydService = "com.velmo.notifyd";

}  // namespace velmo::harness
