// Spawning extension processes and noticing their death (internal to
// velmo_extensions).
//
// Children are started with posix_spawn (no shell) and watched by one
// process-wide reaper thread that polls their pidfds; where pidfds are not
// available it falls back to polling waitpid(WNOHANG). Only the reaper reaps,
// and signals are sent through the pidfd (or, failing that, to a pid that is
// known not to be reaped yet), so a recycled pid is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/UniqueFd.h"

namespace velmo::extensions::detail {

struct ExitStatus {
  bool signaled = false;
  int value = 0;                    // exit status, or the terminating signal
  std::string description() const;  // "exited with status 3" / "killed by signal 9"
};

class Process {
 public:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has been reaped (or the signal failed).
  bool signal(int sig);
  std::optional<ExitStatus> exitStatus() const;
  // Waits at most `timeout` for the reaper to see the exit.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) const;
  // SIGTERM now, SIGKILL if still alive after `grace`.
  void terminate(std::chrono::milliseconds grace);

 private:
  friend class Reaper;
  // Reaps without blocking; true when the process is gone.
  bool tryReap();

  const pid_t pid_;
  const UniqueFd pidfd_;  // invalid without pidfd support
  mutable std::mutex mutex_;
  mutable std::condition_variable exited_;
  std::optional<ExitStatus> exit_;
};

struct SpawnOptions {
  std::string executable;                                        // absolute path
  std::vector<std::string> arguments;                            // argv[1...]
  std::vector<std::pair<std::string, std::string>> environment;  // added to (and replacing in) ours
  std::vector<std::pair<int, int>> descriptors;                  // (parent fd, child fd); child fds < 10
};

using ExitHandler = std::function<void(const ExitStatus&)>;

// Starts the program and hands it to the reaper; `onExit` runs once on the
// reaper thread after the process has been reaped. Every other descriptor is
// closed in the child; signal mask and dispositions are reset.
Result<std::shared_ptr<Process>> spawn(const SpawnOptions& options, ExitHandler onExit);

}  // namespace velmo::extensions::detail
