// Runs a real velmo-kerneld on a temporary platform root, with bounded waits.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The running program, as velmo-kerneld names its peers.
inline std::string selfExecutable() {
    std::error_code ec;
    return std::filesystem::canonical("/proc/self/exe", ec).string();
}

// Every entitlement the kernel's services ask for.
inline const char* const kAllKernelEntitlements =
    R"({"com.velmo.keystore.access-vaultry-keys": true, "com.velmo.keystore.sik.access": true, )"
    R"("com.velmo.private.velmocredentialmanager.allow": true})";

// Grants entitlements (JSON object text) to an executable in the root's registry.
inline void grant(const std::filesystem::path& root, const std::string& file, const std::string& executable,
                  const std::string& entitlementsJSON) {
    std::filesystem::create_directories(root / "entitlements");
    std::ofstream(root / "entitlements" / file) << "{\"executable\": \"" << executable
                                                << "\", \"entitlements\": " << entitlementsJSON << "}\n";
}

// This test program holds every kernel entitlement.
inline void grantSelf(const std::filesystem::path& root) {
    grant(root, "kernel-test-self.json", selfExecutable(), kAllKernelEntitlements);
}

class Kerneld {
public:
    explicit Kerneld(std::filesystem::path root) : root_(std::move(root)) {}
    ~Kerneld() { stop(); }

    std::filesystem::path socket() const { return root_ / "run" / "velmo-kerneld.sock"; }
    // The daemon's standard error, kept across restarts.
    std::filesystem::path logPath() const { return root_ / "kerneld.log"; }
    std::string log() const {
        std::ifstream f(logPath());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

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
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int spawned = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        if (!waitReady) return true;
        // A daemon killed before leaves its socket file behind: ready is
        // when this one answers on it.
        return waitFor([&] { return answers(); }, std::chrono::seconds(10));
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

    bool answers() const {
        sockaddr_un addr{};
        const std::string p = socket().string();
        if (p.size() >= sizeof addr.sun_path) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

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
