// A context made in one process imports in another, through a real
// velmo-kerneld on a temporary platform root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VcmTestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const std::string& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELMO_ROOT=", 11) != 0 && std::strncmp(*e, "VELMO_KERNEL_BACKEND=", 21) != 0)
            env.emplace_back(*e);
    }
    env.push_back("VELMO_ROOT=" + root);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Waits for pid until the deadline; kills it when it runs over. Returns the
// exit status or -1.
int waitBounded(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a program to completion (at most 20 s) and collects its standard output.
Outcome run(std::vector<std::string> argv, std::vector<std::string> env) {
    Outcome result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    char buf[256];
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0) break;
        if (n == 0) continue;
        ssize_t got = read(fds[0], buf, sizeof(buf));
        if (got <= 0) break;
        result.out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    result.status = waitBounded(pid, deadline);
    return result;
}

bool canConnect(const std::filesystem::path& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

class VcmCrossProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        env_ = environmentWith(root_.path().string());
        std::vector<std::string> argv = {std::string(VELMO_BIN_DIR) + "/velmo-kerneld"};
        auto args = pointers(argv);
        auto envp = pointers(env_);
        ASSERT_EQ(posix_spawn(&kerneld_, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
        const auto socketPath = root_.path() / "run" / "velmo-kerneld.sock";
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !canConnect(socketPath)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(canConnect(socketPath)) << "velmo-kerneld did not come up";
    }

    void TearDown() override {
        if (kerneld_ > 0) {
            kill(kerneld_, SIGTERM);
            EXPECT_EQ(waitBounded(kerneld_, Clock::now() + std::chrono::seconds(10)), 0);
        }
    }

    Outcome client(std::vector<std::string> args) {
        args.insert(args.begin(), VCM_TEST_CLIENT);
        return run(args, env_);
    }

    vcmtest::TempDir root_;
    std::vector<std::string> env_;
    pid_t kerneld_ = 0;
};

TEST_F(VcmCrossProcessTest, ContextMadeInOneProcessImportsInAnother) {
    Outcome created = client({"create"});
    ASSERT_EQ(created.status, 0);
    ASSERT_EQ(created.out.size(), 33u) << created.out;  // 32 hex digits and a newline
    const std::string form = created.out.substr(0, 32);

    Outcome imported = client({"import", form});
    ASSERT_EQ(imported.status, 0);
    EXPECT_EQ(imported.out, "exists " + form + "\n");

    Outcome deleted = client({"delete", form});
    EXPECT_EQ(deleted.status, 0);
    Outcome after = client({"import", form});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "absent\n");
}

TEST_F(VcmCrossProcessTest, UnknownFormIsAbsentEverywhere) {
    Outcome a = client({"create"});
    ASSERT_EQ(a.status, 0);
    Outcome unknown = client({"import", std::string(32, '7')});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "absent\n");
    EXPECT_EQ(client({"import", "0011"}).out, "absent\n");  // not 16 bytes
}

}  // namespace
