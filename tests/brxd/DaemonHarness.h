// Runs the real brxd on the test's platform root (through the shared
// harness, tests/common/Harness.h) and talks to it through brxctl.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../common/Harness.h"

namespace velmo::brxd::test {

using harness::countOf;
using harness::readFile;
using harness::waitChild;
using harness::waitUntil;

// Starts a program with extra environment; stdout and stderr to files (stdout
// truncated, stderr appended), or to descriptors when given.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                          const std::string& stdoutPath, const std::string& stderrPath, int stdinFd = -1,
                          int stdoutFd = -1) {
  harness::SpawnOptions o;
  o.env = extraEnv;
  if (stdinFd >= 0) o.in = harness::Stream::descriptor(stdinFd);
  o.out = stdoutFd >= 0 ? harness::Stream::descriptor(stdoutFd) : harness::Stream::file(stdoutPath);
  o.truncateOut = true;
  o.err = harness::Stream::file(stderrPath);
  return harness::spawnProgram(argv, o);
}

struct CtlResult {
  int status = -1;
  std::string out, err;
};

class DaemonHarness {
 public:
  explicit DaemonHarness(std::string root)
      : root_(std::move(root)), daemon_(root_, "brxd.log", {}, {"VELMO_LOG_LEVEL=debug"}) {}

  std::string bin(const std::string& name) const { return harness::bin(name); }
  std::string logPath() const { return daemon_.logPath().string(); }
  std::string log() const { return daemon_.log(); }
  pid_t pid() const { return daemon_.pid(); }
  harness::Daemon& daemon() { return daemon_; }

  // Starts brxd with these arguments; its stderr (debug level) goes to a log
  // file that persists across restarts.
  void start(std::vector<std::string> flags) {
    stop();
    std::vector<std::string> argv{bin("brxd")};
    for (auto& f : flags) argv.push_back(f);
    daemon_.setArguments(std::move(argv));
    daemon_.start();
  }

  bool running() const { return daemon_.running(); }

  // Stops the daemon; returns its exit status (-1 when killed).
  int stop() {
    if (daemon_.pid() <= 0) return -1;
    int s = daemon_.stop();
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
    return daemon_.waitForLog(text, n, t);
  }

 private:
  std::string root_;
  harness::Daemon daemon_;
};

// A brxctl reading commands from a pipe: one connection held open until closed.
class InteractiveCtl {
 public:
  explicit InteractiveCtl(const std::string& program, const std::string& errPath)
      : child_({program, "--timeout", "10", "--stdin"}, {}, harness::Stream::file(errPath)) {}

  // Sends one command; returns its output up to and including "ok" / "error: ...".
  std::string send(const std::string& line) {
    if (!child_.write(line + "\n")) return "write failed";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto one = left.count() > 0 ? child_.readLine(left) : std::nullopt;
      if (!one) return got + "timeout";
      got += *one + "\n";
      if (*one == "ok" || one->rfind("error:", 0) == 0) return got;
    }
  }

  // Closes the pipe so that brxctl ends; returns its exit status.
  int finish() { return child_.finish(std::chrono::seconds(15)); }

 private:
  harness::Child child_;
};

}  // namespace velmo::brxd::test
