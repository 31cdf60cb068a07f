/*
 * Starts a helper program through the shared harness child and passes line reading, waiting and
 * signals on to it.
 */
#include "PeerProcess.h"

#include <climits>
#include <cstdlib>

namespace velmo::ipctest {

std::string testPeerPath() { return std::string(VELMO_BIN_DIR) + "/../tests/ipc_test_peer"; }
std::string notifydPath() { return harness::bin("velmo-notifyd"); }

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  // Where realpath fails, for example on a missing file, the path comes back as given.
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::unique_ptr<PeerProcess> PeerProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<int>& inherit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess(argv, inherit));
  if (!p->child_.started()) return nullptr;
  return p;
}

std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout) { return child_.readLine(timeout); }

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
  auto s = child_.wait(timeout);
  // Drops a negative status, so that a caller sees nothing both for a signalled child and for a
  // timeout.
  if (s && *s < 0) return std::nullopt;  // signalled
  return s;
}

void PeerProcess::kill(int sig) {
  child_.kill(sig);
  // SIGKILL cannot be caught, so the child is waited for here; after another signal the caller has
  // to wait itself.
  if (sig == SIGKILL) wait();
}

}  // namespace velmo::ipctest
