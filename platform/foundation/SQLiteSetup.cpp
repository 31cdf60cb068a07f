/*
 * Runs a statement again after growing pauses until it succeeds, fails for something other than
 * contention, or runs out of time.
 */
#include "foundation/SQLiteSetup.h"

#include <chrono>
#include <thread>

namespace velmo {

bool sqliteExecRetryingBusy(sqlite3* db, const char* sql, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517,
    // gives 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(pause);
    // The test precedes the doubling, so pauses go 1, 2, 4 and so on to 64 ms.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

bool sqlitePrepareStore(sqlite3* db, const char* schema, int timeoutMs) {
  return sqliteExecRetryingBusy(db, "PRAGMA journal_mode=WAL", timeoutMs) &&
         sqliteExecRetryingBusy(db, "PRAGMA synchronous=FULL", timeoutMs) &&
         (!schema || sqliteExecRetryingBusy(db, schema, timeoutMs));
}

}  // namespace velmo
