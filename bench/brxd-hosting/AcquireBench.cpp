// Time to acquire a token from a cold driver (the extension process is
// begun) and from a cached one (the process runs), measured side by side;
// the counter cold_over_cached is the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "TestTokenDriver.h"
#include "brellix/BXServiceNames.h"
#include "hosting/BXHostTokenDriver.h"
#include "extensions/Manifest.h"
#include "foundation/Log.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

struct Root {
  Root() {
    char tmpl[] = "/tmp/brxd-hosting-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("VELMO_ROOT", path.c_str(), 1);
    setStderrLogLevel(LogLevel::Error);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void BM_AcquireColdVersusCached(benchmark::State& state) {
  Root root;
  extensions::ExtensionManifest m;
  m.identifier = "com.bench.driver";
  m.extensionPoint = BXTokenExtensionPoint;
  m.executable = std::string(VELMO_BIN_DIR) + "/" + testdriver::kExecutableName;
  m.principalClass = testdriver::kPrincipalClass;
  m.attributes[BXTokenClassDriverClassIDKey] = Value("com.bench");
  if (!extensions::installManifest(m)) {
    state.SkipWithError("cannot install the test driver");
    return;
  }
  auto cache = brxd::BXHostTokenDriverCache::init();
  auto a = *BXTokenID::initWithTokenID("com.bench:a");
  auto b = *BXTokenID::initWithTokenID("com.bench:b");
  double cold = 0, cached = 0;
  int64_t n = 0;
  for (auto _ : state) {
    Error e;
    // Cold: a fresh driver begins the extension request.
    cache->removeDriverWithClassID("com.bench");
    auto t0 = Clock::now();
    auto driver = cache->hostTokenDriverWithClassIDError("com.bench", &e);
    auto first = driver ? driver->acquireTokenWithTokenID(a, &e) : nullptr;
    auto t1 = Clock::now();
    // Cached: the same class again, its extension already running.
    auto again = cache->hostTokenDriverWithClassIDError("com.bench", &e);
    auto second = again ? again->acquireTokenWithTokenID(b, &e) : nullptr;
    auto t2 = Clock::now();
    if (!first || !second) {
      state.SkipWithError(("acquisition failed: " + e.description()).c_str());
      break;
    }
    again->releaseTokenWithTokenID(b);
    driver->releaseTokenWithTokenID(a);
    cold += std::chrono::duration<double, std::micro>(t1 - t0).count();
    cached += std::chrono::duration<double, std::micro>(t2 - t1).count();
    ++n;
  }
  cache->removeDriverWithClassID("com.bench");
  if (n > 0) {
    state.counters["cold_us"] = cold / n;
    state.counters["cached_us"] = cached / n;
    state.counters["cold_over_cached"] = cached > 0 ? cold / cached : 0;
  }
}
BENCHMARK(BM_AcquireColdVersusCached)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
