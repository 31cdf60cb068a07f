// Latency of an outermost registry commit that changes one record of the
// token store (the usual configuration update), beside a raw SQLite write of
// the same bytes with the same durability, interleaved in the same run;
// medians of the rounds. At the end the store must hold exactly the archive
// of every record, as a commit that archives them all would write it.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BXHostTokenRegistry.h"
#include "foundation/Archiver.h"
#include "foundation/Log.h"
#include "hosting/BXHostTokenDriver.h"
#include "Median.h"

using namespace velmo;
using namespace velmo::brxd;

namespace {

using velmo::bench::median;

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

// What the store holds as "tokens", read beside the registry.
Value::Bytes storedTokens(const std::string& rootPath) {
  Value::Bytes out;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open_v2((rootPath + "/defaults/defaults.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT value FROM defaults WHERE domain = ?1 AND key = 'tokens'", -1, &select, nullptr) ==
          SQLITE_OK) {
    const std::string suite = BXHostTokenRegistry::suiteNameForStore("brxd");
    sqlite3_bind_text(select, 1, suite.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select) == SQLITE_ROW) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
      out.assign(p, p + sqlite3_column_bytes(select, 0));
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return out;
}

void BM_RegistryCommit(benchmark::State& state) {
  setStderrLogLevel(LogLevel::Error);
  const int64_t n = state.range(0);
  Root root;
  auto registry = BXHostTokenRegistry::initWithDriverCache(BXHostTokenDriverCache::init());
  registry->loadTokensFromStore("brxd");
  int owner = 0;
  registry->beginExternalTransaction(&owner);
  for (int64_t i = 0; i < n; ++i) {
    auto token =
        registry->createTokenWithTokenID(*BXTokenID::initWithClassID("com.velmo.bench", std::to_string(i)), true);
    token->setConfigurationData(Value::Bytes(32, uint8_t(i)));
  }
  registry->endExternalTransaction(&owner);

  // The same bytes the store receives: the "tokens" dictionary of archives.
  auto storeBytes = [&] {
    Value::Dictionary tokens;
    for (const auto& id : registry->tokens())
      tokens.emplace(id.stringRepresentation(),
                     Value(KeyedArchiver::archivedData(Value(registry->tokenInSystem(id))).value()));
    return KeyedArchiver::archivedData(Value(tokens)).value();
  };
  Value::Bytes bytes = storeBytes();
  RawStore raw(root.path + "/reference.sqlite");

  // Every commit carries a real change (one token's data), and every
  // reference write differs from the one before, so that neither side can
  // skip an unchanged page.
  auto changing = registry->tokenInSystem(registry->tokens().front());
  std::vector<double> commitMs, rawMs, ratios;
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
    commitMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rawMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(rawMs.back() > 0 ? commitMs.back() / rawMs.back() : 0);
  }
  if (registry->storeWriteCount() - writesBefore != (uint64_t)state.iterations())
    state.SkipWithError("a commit did not write the store");
  else if (storedTokens(root.path) != storeBytes())
    state.SkipWithError("the store does not hold the archive of every record");
  state.counters["commit_ms"] = median(commitMs);
  state.counters["raw_sqlite_ms"] = median(rawMs);
  state.counters["ratio"] = median(ratios);
  state.counters["store_bytes"] = (double)bytes.size();
}

}  // namespace

BENCHMARK(BM_RegistryCommit)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

BENCHMARK_MAIN();
