// Runs the real brxd on the test's platform root and talks to it through
// brxctl. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmo::brxd::test {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios_base::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits for a child, killing it after the timeout. Returns the exit status,
// or -1 when it had to be killed or died by a signal.
inline int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  bool exited = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                          const std::string& stdoutPath, const std::string& stderrPath, int stdinFd = -1,
                          int stdoutFd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extraEnv) env.push_back(e);
  std::vector<char*> cenv, cargv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct CtlResult {
  int status = -1;
  std::string out, err;
};

class DaemonHarness {
 public:
  explicit DaemonHarness(std::string root) : root_(std::move(root)) {}
  ~DaemonHarness() { stop(); }

  std::string bin(const std::string& name) const { return std::string(VELMO_BIN_DIR) + "/" + name; }
  const std::string& logPath() const { return log_; }
  std::string log() const { return readFile(log_); }
  pid_t pid() const { return pid_; }

  // Starts brxd with these arguments; its stderr (debug level) goes to a log
  // file that persists across restarts.
  // simulatedDrivers: a test build of the daemon that simulates the
  // installed drivers from their manifests' test attributes instead of
  // hosting their extensions.
  void start(std::vector<std::string> flags, bool simulatedDrivers = true) {
    stop();
    std::vector<std::string> argv{bin(simulatedDrivers ? "brxd-simulated" : "brxd")};
    for (auto& f : flags) argv.push_back(f);
    pid_ = spawnProgram(argv, {"VELMO_LOG_LEVEL=debug"}, "/dev/null", log_);
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Stops the daemon; returns its exit status (-1 when killed).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int s = waitChild(pid_, std::chrono::seconds(5));
    pid_ = -1;
    ::unlink(socketPath().c_str());  // stale once its daemon is gone
    return s;
  }

  std::string socketPath() const { return root_ + "/run/com.velmo.brx.configuration.sock"; }

  CtlResult ctl(const std::vector<std::string>& args, const std::string& program = "brxctl") const {
    std::vector<std::string> argv{program.find('/') == std::string::npos ? bin(program) : program, "--timeout", "10"};
    for (auto& a : args) argv.push_back(a);
    std::string out = root_ + "/ctl.out", err = root_ + "/ctl.err";
    ::unlink(err.c_str());
    pid_t p = spawnProgram(argv, {}, out, err);
    CtlResult r;
    r.status = waitChild(p, std::chrono::seconds(20));
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  // Waits until the log has at least n lines containing text.
  bool waitForLog(const std::string& text, size_t n = 1, std::chrono::milliseconds t = std::chrono::seconds(10)) const {
    return waitUntil([&] { return countOf(log(), text) >= n; }, t);
  }

 private:
  std::string root_;
  std::string log_ = root_ + "/brxd.log";
  pid_t pid_ = -1;
};

// A brxctl reading commands from a pipe: one connection held open until closed.
class InteractiveCtl {
 public:
  explicit InteractiveCtl(const std::string& program, const std::string& errPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawnProgram({program, "--timeout", "10", "--stdin"}, {}, "", errPath, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~InteractiveCtl() { finish(); }

  // Sends one command; returns its output up to and including "ok" / "error: ...".
  std::string send(const std::string& line) {
    std::string l = line + "\n";
    if (write(toChild_, l.data(), l.size()) != (ssize_t)l.size()) return "write failed";
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string one = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        got += one + "\n";
        if (one == "ok" || one.rfind("error:", 0) == 0) return got;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char b[4096];
        ssize_t n = read(fromChild_, b, sizeof b);
        if (n <= 0) break;
        buffer_.append(b, (size_t)n);
      }
    }
    return got + "timeout";
  }

  // Closes the pipe so that brxctl ends; returns its exit status.
  int finish() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
    int s = pid_ > 0 ? waitChild(pid_, std::chrono::seconds(15)) : -1;
    pid_ = -1;
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
    return s;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

}  // namespace velmo::brxd::test
