// The whole token road on a fresh platform root: velmo-kerneld,
// velmo-notifyd and brxd -stw as real processes, the quorbel extension
// installed from the build, and the token client API in this process.
// Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "brellix/token/BXTokenClient.h"
#include "extensions/Manifest.h"

extern char** environ;

namespace qtest {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class RoadHarness {
 public:
  static constexpr const char* kTokenVKS = "com.velmo.quorbel:vks";
  static constexpr const char* kTokenCoprocessor = "com.velmo.quorbel:";

  // VELMO_ROAD_LOG_LEVEL, when set, overrides the daemons' log level (for debugging).
  explicit RoadHarness(std::filesystem::path root, std::string logLevel = "error")
      : root_(std::move(root)), logLevel_(std::getenv("VELMO_ROAD_LOG_LEVEL") ? std::getenv("VELMO_ROAD_LOG_LEVEL")
                                                                             : std::move(logLevel)) {}
  ~RoadHarness() { stop(); }

  const std::filesystem::path& root() const { return root_; }
  static std::string bin(const std::string& name) { return std::string(VELMO_BIN_DIR) + "/" + name; }

  // Installs quorbel and starts the three daemons; false when one did not come up in time.
  bool start() {
    ::setenv("VELMO_ROOT", root_.c_str(), 1);
    velmo::extensions::ExtensionManifest m;
    m.identifier = "com.velmo.Brellix.quorbel";
    m.extensionPoint = velmo::BXTokenExtensionPoint;
    m.executable = bin("quorbel");
    m.principalClass = "QuorbelDriver";
    m.localizedName = "Quorbel";
    m.attributes[velmo::BXTokenClassDriverClassIDKey] = velmo::Value("com.velmo.quorbel");
    if (!velmo::extensions::installManifest(m, root_.string()).ok()) return false;
    // quorbel's installed grants, as the build writes them.
    std::error_code ec;
    std::filesystem::create_directories(root_ / "entitlements", ec);
    std::filesystem::copy_file(std::filesystem::path(VELMO_BIN_DIR) / ".." / "share" / "quorbel" / "quorbel.entitlements.json",
                               root_ / "entitlements" / "quorbel.json", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    if (!startKerneld()) return false;
    notifyd_ = spawn({bin("velmo-notifyd")}, "notifyd.log");
    brxd_ = spawn({bin("brxd"), "-stw"}, "brxd.log");
    return waitUntil([&] {
      return std::filesystem::exists(root_ / "run" / (std::string(velmo::BXClientTokenServerPortName) + ".sock"));
    }, std::chrono::seconds(10));
  }

  // Kills velmo-kerneld outright (no clean stop) and starts a new one.
  bool restartKerneld() {
    if (kerneld_ > 0) {
      ::kill(kerneld_, SIGKILL);
      ::waitpid(kerneld_, nullptr, 0);
      kerneld_ = -1;
    }
    return startKerneld();
  }

  bool startKerneld() {
    kerneld_ = spawn({bin("velmo-kerneld")}, "kerneld.log");
    // A killed daemon leaves its socket file: ready is when this one answers.
    return waitUntil([&] { return answers(root_ / "run" / "velmo-kerneld.sock"); }, std::chrono::seconds(10));
  }

  static bool answers(const std::filesystem::path& sock) {
    sockaddr_un addr{};
    if (sock.string().size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void stop() {
    for (pid_t* p : {&brxd_, &notifyd_, &kerneld_}) stopChild(*p);
  }

  pid_t brxdPid() const { return brxd_; }
  pid_t kerneldPid() const { return kerneld_; }
  pid_t notifydPid() const { return notifyd_; }
  std::string log(const std::string& name) const {
    std::ifstream f(root_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // A token client whose endpoints come from a token-server connection it
  // keeps (the daemon holds the token while that connection lives).
  struct Client {
    std::shared_ptr<velmo::BXTokenServerClient> server;
    std::shared_ptr<velmo::BXTokenClient> token;
  };
  static Client client(const std::string& tokenID, velmo::BXAuthenticationContextRef auth = {}) {
    Client c;
    auto server = velmo::BXTokenServerClient::withServiceName();
    server->setTimeout(std::chrono::seconds(20));
    c.server = server;
    c.token = std::make_shared<velmo::BXTokenClient>(
        [server, tokenID] { return server->getTokenEndpointForTokenID(tokenID); }, std::move(auth),
        std::chrono::seconds(20));
    return c;
  }

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logName) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      if (s.rfind("VELMO_ROOT=", 0) != 0 && s.rfind("VELMO_LOG_LEVEL=", 0) != 0 &&
          s.rfind("VELMO_KERNEL_BACKEND=", 0) != 0)
        env.push_back(s);
    }
    env.push_back("VELMO_ROOT=" + root_.string());
    env.push_back("VELMO_LOG_LEVEL=" + logLevel_);
    std::vector<char*> cenv, cargv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string logPath = (root_ / logName).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void stopChild(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  std::filesystem::path root_;
  std::string logLevel_;
  pid_t kerneld_ = -1, notifyd_ = -1, brxd_ = -1;
};

}  // namespace qtest
