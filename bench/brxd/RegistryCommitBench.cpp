// Latency of an outermost registry commit that rewrites the token store
// (archive every stored record, one durable defaults write), beside a raw
// SQLite write of the same bytes with the same durability, in the same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "BXManifestTokenDriverCache.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Archiver.h"
#include "foundation/Log.h"

using namespace velmo;
using namespace velmo::brxd;

namespace {

struct Root {
  Root() {
    char tmpl[] = "/tmp/brxd-bench-XXXXXX";
    path = mkdtemp(tmpl);
    setenv("VELMO_ROOT", path.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The reference: the defaults table layout, WAL, synchronous=FULL, one
// immediate transaction per write.
struct RawStore {
  explicit RawStore(const std::string& file) {
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS defaults(domain TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
                 " PRIMARY KEY(domain, key)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO defaults(domain, key, value) VALUES(?1, ?2, ?3)"
                       " ON CONFLICT(domain, key) DO UPDATE SET value = excluded.value",
                       -1, &insert, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void write(const Value::Bytes& bytes) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, "com.velmo.security.brxd-db", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "tokens", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, bytes.data(), (int)bytes.size(), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
};

void BM_RegistryCommit(benchmark::State& state) {
  setStderrLogLevel(LogLevel::Error);
  const int64_t n = state.range(0);
  Root root;
  auto registry = BXHostTokenRegistry::initWithDriverCache(std::make_shared<BXManifestTokenDriverCache>(false));
  registry->loadTokensFromStore("brxd");
  int owner = 0;
  registry->beginExternalTransaction(&owner);
  for (int64_t i = 0; i < n; ++i) {
    auto token = registry->createTokenWithTokenID(*BXTokenID::initWithClassID("com.velmo.bench", std::to_string(i)), true);
    token->setConfigurationData(Value::Bytes(32, uint8_t(i)));
  }
  registry->endExternalTransaction(&owner);

  // The same bytes the store receives: the "tokens" dictionary of archives.
  Value::Dictionary tokens;
  for (const auto& id : registry->tokens())
    tokens.emplace(id.stringRepresentation(),
                   Value(KeyedArchiver::archivedData(Value(registry->tokenInSystem(id))).value()));
  Value::Bytes bytes = KeyedArchiver::archivedData(Value(tokens)).value();
  RawStore raw(root.path + "/reference.sqlite");

  // Every commit carries a real change (one token's data), and every
  // reference write differs from the one before, so that neither side can
  // skip an unchanged page.
  auto changing = registry->tokenInSystem(registry->tokens().front());
  double registrySeconds = 0, rawSeconds = 0;
  uint64_t writesBefore = registry->storeWriteCount();
  uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard l(registry->lock());
      changing->setConfigurationData(Value::Bytes(32, uint8_t(round)));
      registry->beginTransaction()->markModified().commit();
    }
    auto t1 = std::chrono::steady_clock::now();
    bytes.back() = uint8_t(round);
    raw.write(bytes);
    auto t2 = std::chrono::steady_clock::now();
    registrySeconds += std::chrono::duration<double>(t1 - t0).count();
    rawSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  if (registry->storeWriteCount() - writesBefore != (uint64_t)state.iterations())
    state.SkipWithError("a commit did not write the store");
  double it = (double)state.iterations();
  state.counters["commit_ms"] = registrySeconds / it * 1e3;
  state.counters["raw_sqlite_ms"] = rawSeconds / it * 1e3;
  state.counters["ratio"] = rawSeconds > 0 ? registrySeconds / rawSeconds : 0;
  state.counters["store_bytes"] = (double)bytes.size();
}

}  // namespace

BENCHMARK(BM_RegistryCommit)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

BENCHMARK_MAIN();
