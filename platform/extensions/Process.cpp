/*
 * Starts child programs and follows each one until its exit status is known. spawn builds the
 * child's descriptors, signals, arguments and environment, then hands the new Process to the
 * Reaper, whose list entry shares ownership until the child is reaped. The reaper thread sleeps in
 * poll, collects exits through tryReap, wakes waitForExit callers and afterwards runs the exit
 * handlers. The Reaper's mutex guards its list, and a Process's mutex guards its exit status. The
 * reaper thread takes the first and then the second, so Process code must release its own mutex
 * before calling the Reaper.
 */
#include "extensions/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/NeverDestroyed.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace velmo::extensions::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when the kernel or the headers lack pidfds; the child is then watched by pid, at the
// kFallbackPoll interval.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// How often children without a pidfd are polled.
constexpr std::chrono::milliseconds kFallbackPoll{20};

}  // namespace

std::string ExitStatus::description() const {
  if (signaled) return "killed by signal " + std::to_string(value);
  if (value < 0) return "reaped elsewhere";
  return "exited with status " + std::to_string(value);
}

class Reaper {
 public:
  static Reaper& shared() {
    // Never destroyed: children may outlive static destruction.
    static NeverDestroyed<Reaper> reaper;
    return *reaper;
  }

  void watch(std::shared_ptr<Process> p, ExitHandler onExit) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(Entry{std::move(p), std::move(onExit), std::nullopt});
    }
    wake();
  }

  // Keeps the earlier of two pending deadlines: with a kill due in 5 s, a call for 1 s wins and a
  // later call for 10 s changes nothing. Once the child has left entries_ the call has no effect.
  void killAt(const Process* p, Clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        if (e.process.get() == p && (!e.killAt || when < *e.killAt)) e.killAt = when;
      }
    }
    wake();
  }

 private:
  struct Entry {
    std::shared_ptr<Process> process;
    ExitHandler onExit;
    std::optional<Clock::time_point> killAt;
  };

  friend class velmo::NeverDestroyed<Reaper>;
  Reaper() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // Makes a poll in progress return, so that run rebuilds its descriptor list and timeout from the
  // changed entries_. Without it a new child or deadline could go unnoticed while poll waits
  // without limit.
  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) {
      ssize_t n = ::write(wakeFd_, &one, sizeof one);
      (void)n;
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeoutMs = -1;
      fds.clear();
      fds.push_back(pollfd{wakeFd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (const auto& e : entries_) {
          if (e.process->pidfd_.valid()) {
            fds.push_back(pollfd{e.process->pidfd_.get(), POLLIN, 0});
          } else {
            timeoutMs = timeoutMs < 0 ? static_cast<int>(kFallbackPoll.count())
                                      : std::min(timeoutMs, static_cast<int>(kFallbackPoll.count()));
          }
          if (e.killAt) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e.killAt - now).count();
            // The cast drops the fraction, so 1 ms is added: 2.7 ms left gives 2 and then 3, and
            // poll does not return just before the deadline and spin. A deadline 5 ms past gives
            // max(0, -4) = 0.
            int t = static_cast<int>(std::max<int64_t>(0, ms + 1));
            timeoutMs = timeoutMs < 0 ? t : std::min(timeoutMs, t);
          }
        }
        if (wakeFd_ < 0) timeoutMs = timeoutMs < 0 ? 50 : std::min(timeoutMs, 50);
      }
      // The lock is not held here, so watch and killAt can run meanwhile. The polled pidfds stay
      // open because entries_ shares ownership of each Process and only this thread erases
      // entries.
      int r = ::poll(fds.data(), fds.size(), timeoutMs);
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (wakeFd_ >= 0 && (fds[0].revents & POLLIN)) {
        uint64_t drained;
        ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
        (void)n;
      }

      std::vector<std::pair<ExitHandler, ExitStatus>> finished;
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->process->tryReap()) {
            finished.emplace_back(std::move(it->onExit), *it->process->exitStatus());
            it = entries_.erase(it);
            continue;
          }
          if (it->killAt && *it->killAt <= now) {
            it->process->signal(SIGKILL);
            it->killAt.reset();
          }
          ++it;
        }
      }
      // Handlers run after mutex_ is released, so they may call spawn or terminate, which lock it
      // again. They share the reaper's thread, so a slow handler delays the reaping of other
      // children.
      for (auto& [handler, status] : finished) {
        if (handler) handler(status);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  int wakeFd_ = -1;
  std::thread thread_;
};

bool Process::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (exit_) return false;
  if (pidfd_.valid()) return pidfdSendSignal(pidfd_.get(), sig) == 0;
  // Not reaped yet, and only the reaper reaps: the pid is still ours.
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::exitStatus() const {
  std::lock_guard lock(mutex_);
  return exit_;
}

std::optional<ExitStatus> Process::waitForExit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  exited_.wait_for(lock, timeout, [this] { return exit_.has_value(); });
  return exit_;
}

void Process::terminate(std::chrono::milliseconds grace) {
  if (!signal(SIGTERM)) return;
  Reaper::shared().killAt(this, Clock::now() + grace);
}

bool Process::tryReap() {
  std::lock_guard lock(mutex_);
  if (exit_) return true;
  siginfo_t info;
  // waitid with WNOHANG returns 0 both for an exit and for a child still running; the cleared info
  // tells them apart, as si_pid stays 0 in the second case.
  std::memset(&info, 0, sizeof info);
  int r = pidfd_.valid()
              ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG)
              : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  if (r != 0) {
    if (errno == EINTR) return false;
    exit_ = ExitStatus{false, -1};  // ECHILD: somebody else reaped it
  } else if (info.si_pid == 0) {
    return false;
  } else if (info.si_code == CLD_EXITED) {
    exit_ = ExitStatus{false, info.si_status};
  } else {
    exit_ = ExitStatus{true, info.si_status};
  }
  exited_.notify_all();
  return true;
}

Result<std::shared_ptr<Process>> spawn(const SpawnOptions& options, ExitHandler onExit) {
  if (options.executable.empty() || options.executable[0] != '/')
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "executable path must be absolute");

  // Move every source above the child's range so dup2 cannot clobber a
  // source that sits on another mapping's target.
  constexpr int kFirstFree = 10;
  std::vector<int> sources;
  auto closeSources = [&sources] {
    for (int fd : sources) ::close(fd);
  };
  // Starts at 2 so that the standard streams survive the closing step below: no mapping closes
  // from 3, targets 3 and 4 close from 5, and the copies at 10 and up go too.
  int highestTarget = 2;
  for (const auto& [from, to] : options.descriptors) {
    if (to < 0 || to >= kFirstFree) {
      closeSources();
      return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                    "child descriptor out of range");
    }
    int dup = ::fcntl(from, F_DUPFD_CLOEXEC, kFirstFree);
    if (dup < 0) {
      int err = errno;
      closeSources();
      return Error::posix(err, "dup descriptor for child");
    }
    sources.push_back(dup);
    highestTarget = std::max(highestTarget, to);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Comes before the dup2 actions, which run in the order added, so a mapping onto descriptor 0
  // replaces /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (size_t i = 0; i < sources.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, sources[i], options.descriptors[i].second);
  posix_spawn_file_actions_addclosefrom_np(&actions, highestTarget + 1);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.push_back(options.executable);
  for (const auto& a : options.arguments) argStore.push_back(a);
  // Pointers are taken only once argStore is complete, since a growing vector may move its strings
  // and leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::set<std::string, std::less<>> replaced;
  for (const auto& kv : options.environment) replaced.insert(kv.first);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Inherited entries that options.environment overrides are dropped, so the child does not see
    // the name twice; entries without '=' are passed on unchanged.
    if (eq != std::string_view::npos && replaced.count(entry.substr(0, eq))) continue;
    envStore.emplace_back(entry);
  }
  for (const auto& [k, v] : options.environment) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeSources();
  if (rc != 0) return Error::posix(rc, "spawn " + options.executable);

  auto process = std::make_shared<Process>(pid, pidfdOpen(pid));
  // From here on the handler can run on the reaper thread, even before spawn has returned if the
  // child exits quickly.
  Reaper::shared().watch(process, std::move(onExit));
  return process;
}

}  // namespace velmo::extensions::detail
