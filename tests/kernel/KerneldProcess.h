// Runs a real velmo-kerneld on a temporary platform root, with bounded waits.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmo::testing {

class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-kernel-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class Kerneld {
public:
    explicit Kerneld(std::filesystem::path root) : root_(std::move(root)) {}
    ~Kerneld() { stop(); }

    std::filesystem::path socket() const { return root_ / "run" / "velmo-kerneld.sock"; }

    // Starts the daemon; with waitReady, until its socket exists (at most 10 s).
    bool start(bool waitReady = true) {
        const std::string bin = std::string(VELMO_BIN_DIR) + "/velmo-kerneld";
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("VELMO_ROOT=", 0) != 0) env.emplace_back(*e);
        env.push_back("VELMO_ROOT=" + root_.string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
        if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
            return false;
        }
        if (!waitReady) return true;
        return waitFor([&] { return std::filesystem::exists(socket()); }, std::chrono::seconds(10));
    }

    // Waits for exit after `signal`; SIGKILL after 10 s. Returns the exit
    // status, or -1 when it had to be killed or was not running.
    int stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        const bool exited = waitFor(
            [&] {
                pid_t r = ::waitpid(pid_, &status, WNOHANG);
                return r == pid_;
            },
            std::chrono::seconds(10));
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Exit status of a daemon that ends on its own (at most 10 s), else -1.
    int waitExit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        const bool exited = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                    std::chrono::seconds(10));
        if (!exited) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid() const { return pid_; }

    template <class F>
    static bool waitFor(F&& f, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
};

}  // namespace velmo::testing
