// Spawning and watching the helper processes of the cross-process tests,
// through the shared harness (tests/common/Harness.h).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/Harness.h"

namespace velmo::ipctest {

class PeerProcess {
 public:
  // Starts program with args; descriptors in `inherit` stay open in the child
  // under the same numbers. stdout is read through readLine().
  static std::unique_ptr<PeerProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<int>& inherit = {});

  pid_t pid() const { return pid_; }
  // The next line of the child's stdout, or nothing after the timeout or at EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exit status, or nothing when it did not exit in time (or was signalled).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int sig = SIGKILL);

 private:
  explicit PeerProcess(const std::vector<std::string>& argv, const std::vector<int>& inherit)
      : child_(argv, {}, harness::Stream::inherited(), inherit), pid_(child_.pid()) {}
  harness::Child child_;
  pid_t pid_ = -1;
};

// The path of the test peer and of velmo-notifyd.
std::string testPeerPath();
std::string notifydPath();
std::string realPath(const std::string& p);

}  // namespace velmo::ipctest
