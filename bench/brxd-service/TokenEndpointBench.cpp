// Token-endpoint requests per second against the real brxd for a token
// whose driver is cached and connected, with 1 and 16 concurrent clients,
// beside a bare round trip to the same daemon (getEndpoint: the same
// connection and dispatch, no token work) with as many clients, in the same
// run. At the end it prints the token request rate over the round-trip rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "DaemonHarness.h"
#include "TestTokenDriver.h"
#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "extensions/Manifest.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTokenID = "com.bench.driver:vks";

struct Daemon {
  std::string root;
  std::unique_ptr<brxd::test::DaemonHarness> harness;
  std::shared_ptr<BXTokenServerClient> holder;  // keeps the token connected

  Daemon() {
    char tmpl[] = "/tmp/brxd-service-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VELMO_ROOT", root.c_str(), 1);
    extensions::ExtensionManifest m;
    m.identifier = "com.bench.driver";
    m.extensionPoint = BXTokenExtensionPoint;
    m.executable = std::string(VELMO_BIN_DIR) + "/" + testdriver::kExecutableName;
    m.principalClass = testdriver::kPrincipalClass;
    m.attributes[BXTokenClassDriverClassIDKey] = Value("com.bench.driver");
    (void)extensions::installManifest(m);
    harness = std::make_unique<brxd::test::DaemonHarness>(root);
    harness->start({"-t"});
    brxd::test::waitUntil(
        [&] { return std::filesystem::exists(root + "/run/" + BXClientTokenServerPortName + ".sock"); });
    holder = BXTokenServerClient::withServiceName();
    holder->setTimeout(30s);
    auto r = holder->getTokenEndpointForTokenID(kTokenID);
    if (!r) std::fprintf(stderr, "cannot connect the token: %s\n", r.error().description().c_str());
  }
  ~Daemon() {
    holder.reset();
    harness->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

template <class Call>
void measure(benchmark::State& state, Call call) {
  daemon();
  // One client (one connection) per thread.
  auto client = BXTokenServerClient::withServiceName();
  client->setTimeout(30s);
  if (!call(*client)) {
    state.SkipWithError("request failed");
    return;
  }
  for (auto _ : state)
    if (!call(*client)) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state) {
  measure(state, [](BXTokenServerClient& c) { return bool(c.getEndpoint()); });
}

void BM_TokenEndpoint(benchmark::State& state) {
  measure(state, [](BXTokenServerClient& c) { return bool(c.getTokenEndpointForTokenID(kTokenID)); });
}

// Prints, after the runs, each token request rate over the round-trip rate
// with the same number of clients.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      rates_[{r.run_name.function_name, r.threads}] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& [key, rate] : rates_) {
      if (key.first != "BM_TokenEndpoint") continue;
      auto ref = rates_.find({"BM_BareRoundTrip", key.second});
      if (ref == rates_.end() || ref->second <= 0) continue;
      std::printf("token endpoint requests, %lld client(s): %.0f/s; bare round trip %.0f/s; ratio %.3f\n",
                  (long long)key.second, double(rate), double(ref->second), double(rate) / double(ref->second));
    }
  }

 private:
  std::map<std::pair<std::string, int64_t>, double> rates_;
};

}  // namespace

BENCHMARK(BM_BareRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenEndpoint)->Threads(1)->Threads(16)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
