// Spawning and watching the helper processes of the cross-process tests.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmo::ipctest {

class PeerProcess {
 public:
  // Starts program with args; descriptors in `inherit` stay open in the child
  // under the same numbers. stdout is read through readLine().
  static std::unique_ptr<PeerProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<int>& inherit = {});
  ~PeerProcess();

  pid_t pid() const { return pid_; }
  // The next line of the child's stdout, or nothing after the timeout or at EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exit status, or nothing when it did not exit in time (or was signalled).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int sig = SIGKILL);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

// The path of the test peer and of velmo-notifyd.
std::string testPeerPath();
std::string notifydPath();
std::string realPath(const std::string& p);

}  // namespace velmo::ipctest
