// Restore-bag files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../kernel/KerneldProcess.h"
#include "foundation/Log.h"
#include "vkslib/vks_client.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::uint8_t>;

class RestoreBag : public ::testing::Test {
 protected:
  fs::path at(const char* name) const { return root.path() / name; }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ifstream::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static mode_t mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  velmo::testing::TempRoot root;
};

TEST_F(RestoreBag, WritesPrivatelyAndReadsBack) {
  const V bag{1, 2, 3, 4, 5, 0, 7};
  const fs::path p = at("bag");
  ASSERT_TRUE(vks_write_restore_bag(p.c_str(), bag.data(), bag.size()));
  EXPECT_EQ(mode(p), 0600u);
  uint8_t* buf = nullptr;
  size_t n = 0;
  ASSERT_TRUE(vks_read_restore_bag(p.c_str(), &buf, &n));
  EXPECT_EQ(V(buf, buf + n), bag);
  std::free(buf);

  // An existing readable file is truncated and made private.
  const fs::path q = at("old");
  std::ofstream(q) << "a much longer earlier content";
  ::chmod(q.c_str(), 0644);
  ASSERT_TRUE(vks_write_restore_bag(q.c_str(), "xy", 2));
  EXPECT_EQ(slurp(q), "xy");
  EXPECT_EQ(mode(q), 0600u);

  // Empty bags round-trip too.
  ASSERT_TRUE(vks_write_restore_bag(q.c_str(), nullptr, 0));
  ASSERT_TRUE(vks_read_restore_bag(q.c_str(), &buf, &n));
  EXPECT_EQ(n, 0u);
  std::free(buf);
}

TEST_F(RestoreBag, NeverFollowsSymbolicLinks) {
  const fs::path target = at("target");
  std::ofstream(target) << "keep";
  const fs::path link = at("link");
  fs::create_symlink(target, link);
  velmo::LogCapture log;
  EXPECT_FALSE(vks_write_restore_bag(link.c_str(), "evil", 4));
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(log.contains("could not create file: "));
  uint8_t* buf = nullptr;
  size_t n = 0;
  EXPECT_FALSE(vks_read_restore_bag(link.c_str(), &buf, &n));
  EXPECT_TRUE(log.contains("could not open file: "));
  EXPECT_EQ(buf, nullptr);
}

TEST_F(RestoreBag, RefusesWhatIsNotASmallRegularFile) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  velmo::LogCapture log;
  EXPECT_FALSE(vks_read_restore_bag(at("missing").c_str(), &buf, &n));
  EXPECT_FALSE(log.contains("could not open file"));  // a missing file fails quietly
  EXPECT_FALSE(vks_read_restore_bag(nullptr, &buf, &n));
  EXPECT_FALSE(vks_write_restore_bag(nullptr, "x", 1));
  EXPECT_FALSE(vks_write_restore_bag(at("x").c_str(), nullptr, 1));

  EXPECT_FALSE(vks_read_restore_bag(root.path().c_str(), &buf, &n));  // a directory
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(vks_read_restore_bag(fifo.c_str(), &buf, &n));  // returns at once, no writer needed

  const fs::path big = at("big");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, VKS_RESTORE_BAG_MAX_SIZE + 1), 0);  // sparse
    ::close(fd);
  }
  EXPECT_FALSE(vks_read_restore_bag(big.c_str(), &buf, &n));
  EXPECT_EQ(buf, nullptr);
}

// A forked writer's wait status, or nothing when it did not end within 10 s
// (it is killed then).
std::optional<int> endOf(pid_t pid) {
  int status = 0;
  if (velmo::harness::reap(pid, std::chrono::seconds(10), &status)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// A write cut short (here by the file-size limit) is a failure, and the
// earlier bag stays whole with no temporary file left beside it.
TEST_F(RestoreBag, FailedWriteKeepsTheOldBag) {
  const fs::path p = at("short");
  const V old(40, 0x17);
  ASSERT_TRUE(vks_write_restore_bag(p.c_str(), old.data(), old.size()));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const V data(100, 0x42);
    _exit(vks_write_restore_bag(p.c_str(), data.data(), data.size()) ? 0 : 3);
  }
  const auto status = endOf(pid);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(slurp(p), std::string(old.begin(), old.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator{}), 1);

  // A directory that takes no new file: nothing is written, the old bag stays.
  ::chmod(root.path().c_str(), 0500);
  if (::access(root.path().c_str(), W_OK) != 0) {  // root ignores the mode
    EXPECT_FALSE(vks_write_restore_bag(p.c_str(), "new", 3));
    EXPECT_EQ(slurp(p), std::string(old.begin(), old.end()));
  }
  ::chmod(root.path().c_str(), 0700);
}

// A writer killed inside its write (here by the file-size signal) leaves
// its temporary; the next write or read of that bag removes it, and leaves
// the temporary of a writer that is still alive.
TEST_F(RestoreBag, TemporariesOfKilledWritersGoAtTheNextWriteOrRead) {
  for (bool nextIsWrite : {true, false}) {
    SCOPED_TRACE(nextIsWrite ? "write" : "read");
    const fs::path p = at(nextIsWrite ? "killed-w" : "killed-r");
    const V old(40, 0x17);
    ASSERT_TRUE(vks_write_restore_bag(p.c_str(), old.data(), old.size()));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_DFL);
      rlimit core{0, 0};
      ::setrlimit(RLIMIT_CORE, &core);
      rlimit lim{10, 10};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      const V data(100, 0x42);
      vks_write_restore_bag(p.c_str(), data.data(), data.size());
      _exit(0);
    }
    const auto status = endOf(pid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    auto temporaries = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(root.path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".tmp.", 0) == 0)
          out.push_back(e.path().filename().string());
      return out;
    };
    ASSERT_EQ(temporaries().size(), 1u);  // with the killed writer's bytes
    const std::string live = p.filename().string() + ".tmp." + std::to_string(::getppid()) + ".0.0";
    std::ofstream(root.path() / live) << "live writer";
    if (nextIsWrite) {
      ASSERT_TRUE(vks_write_restore_bag(p.c_str(), "new", 3));
    } else {
      uint8_t* buf = nullptr;
      size_t n = 0;
      ASSERT_TRUE(vks_read_restore_bag(p.c_str(), &buf, &n));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), std::string(old.begin(), old.end()));
      std::free(buf);
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{live});
  }
}

}  // namespace
