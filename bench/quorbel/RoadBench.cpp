// Signatures and key exchanges per second through the whole token road,
// with 1 and 8 concurrent clients, against raw OpenSSL P-256 signing and
// ECDH on one thread, interleaved batch by batch in the same run. The
// counter "ratio" is road rate / raw rate (the median of the interleaved
// pairs); "ratio_per_core" divides it by the cores the clients can use.
// BM_RoadSwitchesPerSignature counts the context switches of every process
// on the road per signature.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "Median.h"
#include "QuorbelTestSupport.h"
#include "RoadHarness.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"

using namespace velmo;
using clock_type = std::chrono::steady_clock;

namespace {

std::unique_ptr<qtest::RoadHarness> gHarness;
Value gKeyID;
const qtest::Bytes gDigest = qtest::sha256(qtest::Bytes{'b', 'e', 'n', 'c', 'h'});
const Value::Bytes gDigestValue(gDigest.begin(), gDigest.end());
constexpr int kBatch = 32;  // signatures per client and per iteration

// One token-service client holds the token for the whole run; every
// benchmark client is a session of its own on the token's endpoint.
std::shared_ptr<BXTokenServerClient> gServer;
ipc::EndpointPtr gEndpoint;

double coresFor(int clients) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<double>(clients, cores);
}

struct Switches {
  double voluntary = 0;    // the thread slept: each one is a later wake-up
  double involuntary = 0;  // preempted
};

// The counters of every thread of a process still running.
Switches switchesOfProcess(pid_t pid) {
  Switches s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return s;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary += std::stod(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary += std::stod(line.substr(27));
    }
  }
  ::closedir(d);
  return s;
}

// The processes brxd started (the token driver).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// Per process of the road: this one (from getrusage, exited threads
// included), brxd, the token driver(s) it started, velmo-kerneld, notifyd.
struct RoadSwitches {
  Switches client, brxd, driver, kerneld, notifyd;
  Switches total() const {
    Switches t;
    for (const Switches* s : {&client, &brxd, &driver, &kerneld, &notifyd}) {
      t.voluntary += s->voluntary;
      t.involuntary += s->involuntary;
    }
    return t;
  }
};

RoadSwitches roadSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  RoadSwitches r;
  r.client = {double(u.ru_nvcsw), double(u.ru_nivcsw)};
  r.brxd = switchesOfProcess(gHarness->brxdPid());
  for (pid_t p : childrenOf(gHarness->brxdPid())) {
    auto s = switchesOfProcess(p);
    r.driver.voluntary += s.voluntary;
    r.driver.involuntary += s.involuntary;
  }
  r.kerneld = switchesOfProcess(gHarness->kerneldPid());
  r.notifyd = switchesOfProcess(gHarness->notifydPid());
  return r;
}

std::vector<BXTokenClientSessionRef> openClients(int n) {
  std::vector<BXTokenClientSessionRef> sessions;
  for (int i = 0; i < n; ++i) {
    auto s = BXTokenClientSession::openWithEndpoint(gEndpoint);
    if (!s.ok()) return {};
    sessions.push_back(s.value());
  }
  return sessions;
}

void BM_RawOpenSSLSign(benchmark::State& state) {
  auto key = qtest::newP256();
  for (auto _ : state) benchmark::DoNotOptimize(qtest::signDigestRaw(key.get(), gDigest));
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOpenSSLSign);

// Per iteration: kBatch raw operations on this thread, then kBatch
// operations per client through the road, all clients at once. Each
// iteration's pair gives a ratio (road rate / raw rate); the counters are the
// medians over the iterations, so that load that comes and goes on a shared
// machine falls on both sides of a pair alike.
template <class Raw, class Road>
void roadVsRaw(benchmark::State& state, const std::string& unit, Raw raw, Road road) {
  const int n = static_cast<int>(state.range(0));
  auto clients = openClients(n);
  if (clients.empty()) {
    state.SkipWithError("cannot open token sessions");
    return;
  }
  std::vector<double> rawRates, roadRates, ratios;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    auto t0 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) raw();
    auto t1 = clock_type::now();
    // The first client on this thread (as one client calls from its own),
    // the others on threads of their own.
    auto run = [&failed, &road](const BXTokenClientSessionRef& s) {
      for (int i = 0; i < kBatch; ++i)
        if (!road(*s)) failed = true;
    };
    std::vector<std::thread> others;
    for (size_t k = 1; k < clients.size(); ++k) others.emplace_back(run, clients[k]);
    run(clients.front());
    for (auto& t : others) t.join();
    auto t2 = clock_type::now();
    rawRates.push_back(kBatch / std::chrono::duration<double>(t1 - t0).count());
    roadRates.push_back(double(kBatch) * n / std::chrono::duration<double>(t2 - t1).count());
    ratios.push_back(roadRates.back() / rawRates.back());
  }
  if (failed) {
    state.SkipWithError("an operation through the road failed");
    return;
  }
  state.counters["clients"] = n;
  state.counters["raw_" + unit + "/s"] = bench::median(rawRates);
  state.counters["road_" + unit + "/s"] = bench::median(roadRates);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["ratio_per_core"] = bench::median(ratios) / coresFor(n);
}

void BM_RoadSignVsOpenSSL(benchmark::State& state) {
  auto key = qtest::newP256();
  roadVsRaw(
      state, "sig", [&] { benchmark::DoNotOptimize(qtest::signDigestRaw(key.get(), gDigest)); },
      [](BXTokenClientSession& s) {
        return s.signData(gDigestValue, gKeyID, BXKeyAlgorithmID::ECDSASignatureDigestX962).ok();
      });
}
BENCHMARK(BM_RoadSignVsOpenSSL)->Arg(1)->Arg(8)->ArgName("clients")->UseRealTime()->MinTime(1.0);

// As above for ECDH: the raw side parses the peer's point and derives, as
// the key store does.
void BM_RoadKeyExchangeVsOpenSSL(benchmark::State& state) {
  auto own = qtest::newP256();
  auto peer = qtest::newP256();
  const qtest::Bytes peerPoint = qtest::pointOf(peer.get());
  const Value::Bytes peerValue(peerPoint.begin(), peerPoint.end());
  roadVsRaw(
      state, "ecdh",
      [&] { benchmark::DoNotOptimize(qtest::derive(own.get(), qtest::publicFromPoint(peerPoint).get())); },
      [&](BXTokenClientSession& s) {
        return s.performKeyExchange(peerValue, gKeyID, BXKeyAlgorithmID::ECDHKeyExchangeStandard).ok();
      });
}
BENCHMARK(BM_RoadKeyExchangeVsOpenSSL)->Arg(1)->Arg(8)->ArgName("clients")->UseRealTime()->MinTime(1.0);

// Context switches per signature of one client, summed over every process
// of the road (client, brxd, the token driver, velmo-kerneld, notifyd).
// Voluntary switches are the wake-ups; a raw in-process signature has none.
void BM_RoadSwitchesPerSignature(benchmark::State& state) {
  auto clients = openClients(1);
  if (clients.empty()) {
    state.SkipWithError("cannot open token sessions");
    return;
  }
  auto s = clients.front();
  bool failed = false;
  const auto before = roadSwitches();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      if (!s->signData(gDigestValue, gKeyID, BXKeyAlgorithmID::ECDSASignatureDigestX962).ok()) failed = true;
  const auto after = roadSwitches();
  if (failed) {
    state.SkipWithError("a signature through the road failed");
    return;
  }
  const double signatures = static_cast<double>(state.iterations()) * kBatch;
  const double voluntary = (after.total().voluntary - before.total().voluntary) / signatures;
  const double involuntary = (after.total().involuntary - before.total().involuntary) / signatures;
  state.counters["wakeups/sig"] = voluntary;
  state.counters["preempted/sig"] = involuntary;
  state.counters["switches/sig"] = voluntary + involuntary;
  // Where the wake-ups are.
  auto per = [&](const Switches& a, const Switches& b) { return (a.voluntary - b.voluntary) / signatures; };
  state.counters["client_wakeups/sig"] = per(after.client, before.client);
  state.counters["brxd_wakeups/sig"] = per(after.brxd, before.brxd);
  state.counters["driver_wakeups/sig"] = per(after.driver, before.driver);
  state.counters["kerneld_wakeups/sig"] = per(after.kerneld, before.kerneld);
}
BENCHMARK(BM_RoadSwitchesPerSignature)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto root = qtest::makeTempRoot("quorbel-bench");
  gHarness = std::make_unique<qtest::RoadHarness>(root);
  int status = 0;
  if (!gHarness->start()) {
    std::fprintf(stderr, "quorbel_road_bench: the daemons did not come up\n");
    status = 1;
  } else {
    gServer = BXTokenServerClient::withServiceName();
    gServer->setTimeout(std::chrono::seconds(20));
    auto endpoint = gServer->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenVKS);
    auto s = endpoint.ok() ? BXTokenClientSession::openWithEndpoint(endpoint.value())
                           : Result<BXTokenClientSessionRef>(endpoint.error());
    auto created = s.ok() ? s.value()->createKey({}) : Result<Value::Dictionary>(s.error());
    if (!created.ok()) {
      std::fprintf(stderr, "quorbel_road_bench: no key: %s\n", created.error().description().c_str());
      status = 1;
    } else {
      gEndpoint = endpoint.value();
      gKeyID = (*created)[BXKeyAttribute::TokenObjectID];
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  benchmark::Shutdown();
  gEndpoint.reset();
  gServer.reset();
  gHarness.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
