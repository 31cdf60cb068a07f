// Opening set-up shared by the platform's SQLite stores.
#pragma once

#include <sqlite3.h>

namespace velmo {

// Runs sql, retrying while the database is busy or locked, for up to
// timeoutMs. Set-up statements need this beyond the busy handler: when
// several processes open a new database at once, switching it to WAL is a
// lock upgrade that SQLite refuses at once (it would deadlock) rather than
// waiting in the handler.
bool sqliteExecRetryingBusy(sqlite3* db, const char* sql, int timeoutMs);

// journal_mode=WAL, synchronous=FULL, then schema (may be null), each with
// sqliteExecRetryingBusy.
bool sqlitePrepareStore(sqlite3* db, const char* schema, int timeoutMs);

}  // namespace velmo
