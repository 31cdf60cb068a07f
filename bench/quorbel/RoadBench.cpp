// Signatures per second through the whole token road, with 1 and 8
// concurrent clients, against raw OpenSSL P-256 signing measured in the
// same run. The counter "ratio" is road rate / raw rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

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

// Per iteration: kBatch raw signatures on this thread, then kBatch
// signatures per client through the road, all clients at once.
void BM_RoadSignVsOpenSSL(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto clients = openClients(n);
  if (clients.empty()) {
    state.SkipWithError("cannot open token sessions");
    return;
  }
  auto key = qtest::newP256();
  clock_type::duration raw{}, road{};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    auto t0 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(qtest::signDigestRaw(key.get(), gDigest));
    auto t1 = clock_type::now();
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&failed, s = c] {
        for (int i = 0; i < kBatch; ++i)
          if (!s->signData(gDigestValue, gKeyID, BXKeyAlgorithmID::ECDSASignatureDigestX962).ok()) failed = true;
      });
    for (auto& t : threads) t.join();
    auto t2 = clock_type::now();
    raw += t1 - t0;
    road += t2 - t1;
  }
  if (failed) {
    state.SkipWithError("a signature through the road failed");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double rawRate = iterations * kBatch / std::chrono::duration<double>(raw).count();
  const double roadRate = iterations * kBatch * n / std::chrono::duration<double>(road).count();
  state.counters["clients"] = n;
  state.counters["raw_sig/s"] = rawRate;
  state.counters["road_sig/s"] = roadRate;
  state.counters["ratio"] = roadRate / rawRate;
}
BENCHMARK(BM_RoadSignVsOpenSSL)->Arg(1)->Arg(8)->ArgName("clients")->UseRealTime()->MinTime(1.0);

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
