// Launch images per second from the real pravellod for a small interface,
// with 1 and 8 clients, beside a reference measured in the same run: a bare
// dictionary-message round trip to the same daemon (a message type it
// answers without rendering). Rounds alternate image, reference, image,
// reference...; the counters are medians over the rounds, and "ratio" is
// images per second over reference round trips per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/LaunchImageProtocol.h"
#include "Median.h"

// startDaemon copies this environment for the child, which is how the VELMO_ROOT that main sets
// reaches the daemon.
extern char** environ;

using namespace velmo;

namespace {

using velmo::bench::median;

// Calls per client, per side and per round: with 8 clients a round makes 160 image requests and
// then 160 reference round trips.
constexpr int kPerClient = 20;
constexpr auto kWait = std::chrono::seconds(30);

// main sets gRoot before it calls startDaemon, which derives gApp from it. The benchmark reads
// gApp afterwards, so this order must hold.
std::string gRoot, gApp;

// The temporary stream closes at the end of its statement, so the text is flushed before the
// daemon is spawned.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

pid_t startDaemon() {
  std::string self(PATH_MAX, '\0');
  // readlink adds no terminator, so the resize below trims the buffer to the length returned, or
  // to empty on failure.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? size_t(n) : 0);
  // The entitlement names this very executable, because the clients run inside the benchmark
  // process.
  write(gRoot + "/entitlements/bench.json",
        nlohmann::json{{"executable", self}, {"entitlements", {{"com.velmo.pravello.launch-image-client", true}}}}
            .dump());
  gApp = gRoot + "/applications/Small.app";
  write(gApp + "/Info.json", R"({"identifier": "com.example.small"})");
  nlohmann::json label = {{"class", "Label"}, {"frame", {40, 40, 400, 60}}, {"text", "Loading"}};
  // A brace list becomes a JSON object only if each element is a pair starting with a string. The
  // subviews list holds two objects, so it stays an array.
  nlohmann::json view = {
      {"class", "View"},
      {"backgroundColor", "systemBackground"},
      {"fill", true},
      {"subviews", {label, {{"class", "View"}, {"frame", {40, 120, 400, 8}}, {"backgroundColor", "#3366ff"}}}}};
  write(gApp + "/Base.lproj/Launch.interface.json",
        nlohmann::json{{"format", "interface"}, {"version", 1}, {"objects", {view}}}.dump());
  std::string program = std::string(VELMO_BIN_DIR) + "/pravellod";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VELMO_LOG_LEVEL=off");
  std::vector<char*> cenv;
  // The pointers are taken only once env is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, cenv.data()) != 0) return -1;
  std::string sock = gRoot + "/run/" + PVApplicationLaunchImageServiceName + ".sock";
  // Polls for the socket's path up to 1000 times, 10 ms apart, so for about ten seconds. On a
  // time-out the pid is still returned, so main can stop and reap the process.
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// Runs `each` kPerClient times on every client at once; returns calls per second.
template <class F>
double perSecond(std::vector<std::unique_ptr<PVLaunchImageClient>>& clients, F each, bool& failed) {
  // The clock covers starting and joining the threads as well as the calls. For example, 8 clients
  // finishing their 160 calls in 2 s give 80 per second.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Several threads may set this at once, hence the atomic. The caller's plain flag is touched
  // only after the joins.
  std::atomic<bool> bad{false};
  // The index is captured by value because the loop moves on while the thread runs. All threads
  // share one callable, so it must bear concurrent calls.
  for (size_t c = 0; c < clients.size(); ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i)
        if (!each(*clients[c], i)) bad = true;
    });
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  failed = failed || bad;
  return double(clients.size() * kPerClient) / s;
}

void BM_LaunchImages(benchmark::State& state) {
  std::vector<std::unique_ptr<PVLaunchImageClient>> clients;
  for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_unique<PVLaunchImageClient>());
  PVApplicationLaunchCompatibilityInfo info;
  info.bundleIdentifier_ = "com.example.small";
  info.bundlePath_ = gApp;
  info.launchInterfaces_.push_back(
      PVLaunchInterface::interfaceWithIdentifier("launch", "Launch", PVLaunchInterface::Kind::InterfaceFile));
  PVLaunchStateRequest request;
  request.launchInterfaceIdentifier_ = "launch";
  request.naturalSize_ = {1280, 720};
  Value::Dictionary reference{{PVLaunchImageProviderMessageKeyMessageType, Value(int64_t(2))}};
  std::vector<double> images, references;
  bool failed = false;
  for (auto _ : state) {
    images.push_back(perSecond(
        clients,
        [&](PVLaunchImageClient& c, int i) {
          // Each call changes its own copy, as the threads share request. Even calls ask for Light
          // and odd ones for Dark, ten of each per client and round.
          auto r = request;
          r.userInterfaceStyle_ = i % 2 ? ui::UserInterfaceStyle::Dark : ui::UserInterfaceStyle::Light;
          auto res = c.getLaunchImage(info, r, kWait);
          // Success needs three things: the call went through, the reply carries no error, and it
          // names a valid context.
          return res.ok() && !res->error && res->contextID != PVInvalidContextId;
        },
        failed));
    references.push_back(perSecond(
        clients,
        [&](PVLaunchImageClient& c, int) {
          auto r = c.sendMessage(reference, kWait);  // answered without a reply: the round trip alone
          // Here the expected outcome is this one error code. A real reply, or another error,
          // marks the round as failed.
          return !r.ok() && r.error().code() == ipc::kConnectionReplyInvalid;
        },
        failed));
    if (failed) return state.SkipWithError("a request failed");
  }
  state.counters["images_per_s"] = median(images);
  state.counters["reference_round_trips_per_s"] = median(references);
  // This divides the two medians and isn't a median of per-round ratios: 200 images against 4000
  // round trips per second gives 0.05.
  state.counters["ratio"] = median(images) / median(references);
}

BENCHMARK(BM_LaunchImages)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velmo-pravellod-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  gRoot = tmpl;
  ::setenv("VELMO_ROOT", tmpl, 1);
  // Must follow the setenv and the assignment of gRoot, since both the files it writes and the
  // child's environment depend on them.
  pid_t daemon = startDaemon();
  if (daemon <= 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // Removal waits until the daemon has been reaped, so it can't be writing there any more. With an
  // error code passed, a failure doesn't throw.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::printf("ratio: launch images per second over bare round trips per second to the same daemon\n");
  return 0;
}
