// Signatures per second through vks_refkey_sign_digest (parameters, request
// encoding, the kernel call, blob check and unsealing in the simulated key
// store) beside raw OpenSSL signing with a P-256 key, in the same run.
// SignRatio reports the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>

#include "kernel/KernelBackend.h"
#include "kernel/ServiceHost.h"
#include "vkslib/vks_refkey.h"

namespace {

// Sets up a simulated key store in a temporary directory, with one key inside it and one plain
// OpenSSL key beside it. Both sign the same 32-byte digest.
struct Fixture {
  std::filesystem::path root;
  vks_ref_key_t key = nullptr;
  EVP_PKEY *raw = nullptr;
  uint8_t digest[32];

  Fixture() {
    // A writable array, because mkdtemp replaces the six X characters in place; a pointer to a
    // string literal would not do.
    char tmpl[] = "/tmp/vkskeys-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    // Set before the services are linked and created, and it overwrites a value inherited from the
    // environment.
    setenv("VELMO_ROOT", tmpl, 1);
    velmo::kernel::sim::linkSimServices();
    auto backend = velmo::kernel::useInProcessBackend(root / "kernel");
    // Of the registered services just the key store is added to the backend, which then owns it
    // through the shared pointer.
    for (auto &[id, factory] : velmo::kernel::sim::registeredSimServices())
      if (id == "VelmoKeyStore")
        backend->addService(std::shared_ptr<velmo::kernel::sim::SimService>(factory(backend->environment())));
    if (vks_refkey_generate(0, 8, 4, nullptr, 0, &key) != 0) std::abort();
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // A fixed pattern: byte i is 7 * i, up to 217 for the last one, so no value wraps.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 7);
  }
  // The order is the reverse of the setup: the key is released while the backend still runs, and
  // the directory goes last. The error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~Fixture() {
    vks_refkey_release(&key);
    EVP_PKEY_free(raw);
    velmo::kernel::setBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void signThroughKeyStore() {
  uint8_t *sig = nullptr;
  size_t len = 0;
  if (vks_refkey_sign_digest(fixture().key, nullptr, 0, fixture().digest, 32, &sig, &len) != 0) std::abort();
  // The signature is allocated by the call and belongs to the caller, so it is freed on each
  // round.
  free(sig);
}

void signRaw() {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, fixture().raw, nullptr);
  // A DER-encoded P-256 signature takes at most 72 bytes, so 80 are enough. len passes the
  // capacity in and returns the length used.
  uint8_t sig[80];
  size_t len = sizeof sig;
  if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &len, fixture().digest, 32) != 1) std::abort();
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(sig);
}

void BM_RawOpenSslSign(benchmark::State &state) {
  for (auto _ : state) signRaw();
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOpenSslSign);

void BM_VksRefKeySignDigest(benchmark::State &state) {
  for (auto _ : state) signThroughKeyStore();
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VksRefKeySignDigest);

// Both paths interleaved in one loop, so machine load affects them alike.
void BM_SignRatio(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  clock::duration vks{}, raw{};
  for (auto _ : state) {
    auto t0 = clock::now();
    signThroughKeyStore();
    auto t1 = clock::now();
    signRaw();
    auto t2 = clock::now();
    vks += t1 - t0;
    raw += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  // Both rates share n, so their ratio equals raw time over key-store time: 80 us against 20 us
  // per signature gives 0.25.
  const double vksRate = n / std::chrono::duration<double>(vks).count();
  const double rawRate = n / std::chrono::duration<double>(raw).count();
  state.counters["vks_sig_per_s"] = vksRate;
  state.counters["raw_sig_per_s"] = rawRate;
  state.counters["vks_over_raw"] = vksRate / rawRate;
}
BENCHMARK(BM_SignRatio)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
