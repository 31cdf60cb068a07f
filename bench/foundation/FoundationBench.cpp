// Foundation costs beside references run in the same process:
//   archiving a registry-like dictionary  vs  nlohmann::json of the same data
//   one defaults write (own transaction)  vs  a raw SQLite upsert, same pragmas
// Each benchmark times both sides alternately and reports the ratio
// (ours / reference) as a counter; lower is better.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/Archiver.h"
#include "foundation/Defaults.h"

namespace {

using Clock = std::chrono::steady_clock;

// Twenty stored tokens (string -> 120 bytes of archive) and a class map,
// the shape of the token daemon's store.
velmo::Value typicalDictionary() {
  // Each blob byte is k * 31 + i cut to eight bits, so the twenty blobs differ: for k = 10 and i =
  // 5 the sum is 315, stored as 59.
  velmo::Value::Dictionary tokens, classes;
  for (int i = 0; i < 20; ++i) {
    velmo::Value::Bytes blob(120);
    for (size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<uint8_t>(k * 31 + i);
    tokens["com.velmo.token" + std::to_string(i) + ":instance-" + std::to_string(i)] = velmo::Value(blob);
    classes["com.velmo.driver" + std::to_string(i)] = velmo::Value(velmo::UUID::random().string());
  }
  return velmo::Value(velmo::Value::Dictionary{{"tokens", velmo::Value(tokens)},
                                               {"classes", velmo::Value(classes)},
                                               {"version", velmo::Value(3)},
                                               {"enabled", velmo::Value(true)}});
}

// Converts recursively, so nested arrays and dictionaries keep their shape. The dereference in
// each case relies on type() having chosen the matching accessor, and a type without a case of its
// own becomes JSON null.
nlohmann::json toJson(const velmo::Value& v) {
  switch (v.type()) {
    case velmo::Value::Type::Bool: return *v.boolValue();
    case velmo::Value::Type::Integer: return *v.integerValue();
    case velmo::Value::Type::Double: return *v.doubleValue();
    case velmo::Value::Type::String: return *v.string();
    // A binary node has no JSON literal. dump() writes it as an object that lists the bytes as
    // decimal numbers, so the reference text is larger than the blob.
    case velmo::Value::Type::Data: return nlohmann::json::binary(*v.data());
    case velmo::Value::Type::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : *v.array()) a.push_back(toJson(e));
      return a;
    }
    case velmo::Value::Type::Dictionary: {
      auto o = nlohmann::json::object();
      for (const auto& [k, e] : *v.dictionary()) o[k] = toJson(e);
      return o;
    }
    default: return nullptr;
  }
}

// Takes the total seconds of each side and turns them into microseconds per iteration: 0.002 s
// over 1000 iterations gives 2 us. The ratio uses the totals directly, because the iteration count
// cancels out.
void report(benchmark::State& state, double ours, double ref) {
  double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["ref_us"] = ref / n * 1e6;
  // A reference time of zero reports 0 instead of dividing by it.
  state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ArchiveEncode_vs_JsonDump(benchmark::State& state) {
  velmo::Value v = typicalDictionary();
  nlohmann::json j = toJson(v);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    // Three clock readings bound two adjacent intervals, with t1 ending ours and starting the
    // reference. Both results live until the end of the iteration, so destroying them is in
    // neither interval. The library's own time column covers both sides together, so only the
    // counters separate them.
    auto t0 = Clock::now();
    auto a = velmo::KeyedArchiver::archivedData(v);
    benchmark::DoNotOptimize(a);
    auto t1 = Clock::now();
    // Binary data goes to JSON as CBOR-free text: dump handles json::binary.
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    ref += seconds(t2 - t1);
  }
  report(state, ours, ref);
}
BENCHMARK(BM_ArchiveEncode_vs_JsonDump);

void BM_ArchiveDecode_vs_JsonParse(benchmark::State& state) {
  velmo::Value v = typicalDictionary();
  // The archive is made once, before the loop, so only decoding is timed.
  auto bytes = velmo::KeyedArchiver::archivedData(v).value();
  // The JSON reference parses the same data with blobs as arrays of numbers
  // (plain JSON has no binary type).
  nlohmann::json j = toJson(v);
  for (auto& [k, e] : j["tokens"].items()) e = nlohmann::json(e.get_binary());
  std::string text = j.dump();
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = velmo::KeyedUnarchiver::unarchivedValue(velmo::propertyListClasses(), bytes);
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    auto p = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(p);
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    ref += seconds(t2 - t1);
  }
  report(state, ours, ref);
}
BENCHMARK(BM_ArchiveDecode_vs_JsonParse);

void BM_DefaultsWrite_vs_RawSqlite(benchmark::State& state) {
  // mkdtemp replaces the trailing X characters in place, so it needs this writable string, and
  // tmpl holds the real directory name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ::setenv("VELMO_ROOT", (tmpl + "/root").c_str(), 1);
  auto suite = velmo::UserDefaults::suite("com.velmo.security.brxd-db");
  if (!suite) {
    state.SkipWithError("no suite");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open((tmpl + "/raw.sqlite").c_str(), &db);
  sqlite3_busy_timeout(db, 15000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // In WAL mode, FULL syncs the log on each commit, whereas NORMAL would leave that out and make
  // the reference much cheaper.
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  // WITHOUT ROWID keeps the rows in the primary key's own B-tree, so an upsert has no separate
  // index to maintain.
  sqlite3_exec(db,
               "CREATE TABLE kv(domain TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY(domain, "
               "key)) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // Prepared once, so the loop doesn't time SQL parsing. With no BEGIN around it, each step is a
  // transaction of its own.
  sqlite3_prepare_v2(db,
                     "INSERT INTO kv VALUES(?1, ?2, ?3) ON CONFLICT(domain, key) DO UPDATE SET value=excluded.value",
                     -1, &st, nullptr);

  velmo::Value value(velmo::Value::Dictionary{{"com.velmo.driver", velmo::Value(velmo::UUID::random().string())}});
  // The reference binds these ready-made bytes, so its time includes no archiving.
  auto raw = velmo::KeyedArchiver::archivedData(value).value();
  double ours = 0, ref = 0;
  int64_t i = 0;
  for (auto _ : state) {
    // The keys cycle through classes0 to classes15. In the raw table the first 16 iterations
    // insert, and from i = 16, which is classes0 again, they update. The key is built before t0
    // and so counts for neither side.
    std::string key = "classes" + std::to_string(i++ % 16);
    auto t0 = Clock::now();
    auto r = suite.value()->setObject(value, key);
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    sqlite3_bind_text(st, 1, "com.velmo.security.brxd-db", -1, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite copy the key, which dies with the iteration. The blob can be
    // SQLITE_STATIC because raw outlives the loop.
    sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
    sqlite3_step(st);
    // Without the reset, the next iteration's binds would be refused with SQLITE_MISUSE.
    sqlite3_reset(st);
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    ref += seconds(t2 - t1);
  }
  report(state, ours, ref);
  // The statement must go first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_DefaultsWrite_vs_RawSqlite);

}  // namespace

BENCHMARK_MAIN();
