#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace velmo::ipctest {

std::string testPeerPath() { return std::string(VELMO_BIN_DIR) + "/../tests/ipc_test_peer"; }
std::string notifydPath() { return std::string(VELMO_BIN_DIR) + "/velmo-notifyd"; }

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::unique_ptr<PeerProcess> PeerProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<int>& inherit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // dup2 onto itself clears close-on-exec for the descriptors to keep.
  for (int fd : inherit) {
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess());
  int r = ::posix_spawn(&p->pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : inherit) {
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::close(pipefd[1]);
  if (r != 0) {
    ::close(pipefd[0]);
    return nullptr;
  }
  p->out_ = pipefd[0];
  return p;
}

PeerProcess::~PeerProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
    char b[512];
    ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0) return std::nullopt;
    buffer_.append(b, size_t(n));
  }
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

void PeerProcess::kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
  if (sig == SIGKILL) wait();
}

}  // namespace velmo::ipctest
