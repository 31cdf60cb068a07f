/*
 * Stores each token's items as archived blobs in one SQLite table, a row per item keyed by token
 * and position. Writers first encode and check all items, then swap the rows inside a single
 * transaction; readers decode the rows back in position order. All database work shares one cached
 * connection, which database() opens on demand, and runs with gMutex held. Encoded copies made for
 * checking or writing are wiped before the call returns.
 */
#include "vaultry/Vaultry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "foundation/Archiver.h"
#include "foundation/SQLiteSetup.h"
#include "foundation/Root.h"
#include "foundation/SecureBytes.h"

namespace velmo::vaultry {

namespace {

constexpr const char* kFileName = "items.sqlite";

// With sqlite3_close_v2, a connection that still has statements open is released only once the
// last of them is finalized.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// One connection per root, reopened when the root changes (tests switch roots).
std::mutex gMutex;
// gDbPath names the file gDb was opened on; comparing it with the current path reveals a change of
// root. gMutex guards both.
Db gDb;
std::string gDbPath;

// Gives null when the SQL does not compile, so callers test the result before binding.
Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(s);
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens (creating with mode 0600) the database of the current root. Caller holds gMutex.
sqlite3* database() {
  std::string path = databasePath();
  if (gDb && gDbPath == path) return gDb.get();
  // The old connection goes first, so if a step below fails gDb stays null and the next call tries
  // again from the start.
  gDb.reset();
  if (!root::ensure(root::Dir::Vaultry)) return nullptr;
  // Create the file ourselves so that it never exists with a wider mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode passed to open counts only when the file is created; the fchmod also brings an
  // existing file to 0600.
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // Owned before rc is looked at, because SQLite usually hands back a handle even when opening
  // fails, and it must be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db.get(), 10000);
  if (!sqlitePrepareStore(db.get(),
                          "CREATE TABLE IF NOT EXISTS items (token_id TEXT NOT NULL, position INTEGER NOT NULL, "
                          "item BLOB NOT NULL, PRIMARY KEY (token_id, position))",
                          10000))
    return nullptr;
  // Cached only now that the table is prepared, so a half-set-up connection is never reused.
  gDb = std::move(db);
  gDbPath = path;
  return gDb.get();
}

}  // namespace

std::string databasePath() { return root::pathOf(root::Dir::Vaultry) + "/" + kFileName; }

namespace {

// Archives each item, refusing anything that is not a property-list dictionary.
int32_t encodeItems(const Value::Array& items, std::vector<Value::Bytes>& blobs) {
  // On failure the blobs of earlier items stay in the output, and the caller must wipe them. The
  // item that fails its check is not in there yet, so it is wiped here.
  for (const Value& item : items) {
    if (!item.isDictionary()) return kStatusBadParameter;
    auto bytes = KeyedArchiver::archivedData(item);
    if (!bytes) return kStatusBadParameter;
    // A property list only: an item holding an object is refused.
    auto check = KeyedUnarchiver::unarchivedValue(propertyListClasses(), bytes.value());
    if (!check) {
      secureWipe(bytes.value());
      return kStatusBadParameter;
    }
    blobs.push_back(std::move(bytes.value()));
  }
  return kStatusSuccess;
}

}  // namespace

int32_t validateItems(const Value::Array& items) {
  // Runs the same encoding as a real store, so both accept the same items, then discards the
  // result.
  std::vector<Value::Bytes> blobs;
  int32_t status = encodeItems(items, blobs);
  for (auto& b : blobs) secureWipe(b);
  return status;
}

int32_t replaceTokenItems(const std::string& tokenID, const Value::Array& items) {
  return replaceItemsOfTokens({{tokenID, items}});
}

int32_t replaceItemsOfTokens(const std::map<std::string, Value::Array>& itemsByTokenID) {
  std::vector<std::pair<const std::string*, std::vector<Value::Bytes>>> encoded;
  encoded.reserve(itemsByTokenID.size());
  auto wipeAll = [&] {
    for (auto& [id, blobs] : encoded)
      for (auto& b : blobs) secureWipe(b);
  };
  // Encoding happens before the lock and the transaction: a bad item in the last token is refused
  // before any row is touched.
  for (const auto& [tokenID, items] : itemsByTokenID) {
    encoded.emplace_back(&tokenID, std::vector<Value::Bytes>{});
    if (int32_t s = encodeItems(items, encoded.back().second); s != kStatusSuccess) {
      wipeAll();
      return s;
    }
  }

  std::lock_guard lock(gMutex);
  sqlite3* db = database();
  int32_t status = kStatusIO;
  // IMMEDIATE takes the write lock at the start, so contention with another writer shows up here
  // and not halfway through.
  if (db && exec(db, "BEGIN IMMEDIATE")) {
    Stmt del = prepare(db, "DELETE FROM items WHERE token_id = ?1");
    Stmt ins = prepare(db, "INSERT INTO items (token_id, position, item) VALUES (?1, ?2, ?3)");
    bool ok = del && ins;
    // Three items become positions 0, 1 and 2 after the old rows are deleted. An empty list runs
    // just the delete, which is how a token's items are removed.
    for (size_t t = 0; ok && t < encoded.size(); ++t) {
      const std::string& tokenID = *encoded[t].first;
      const auto& blobs = encoded[t].second;
      sqlite3_reset(del.get());
      ok = sqlite3_bind_text(del.get(), 1, tokenID.data(), (int)tokenID.size(), SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_step(del.get()) == SQLITE_DONE;
      for (size_t i = 0; ok && i < blobs.size(); ++i) {
        // A statement that has been stepped must be reset before it accepts new bindings. The blob
        // is bound without a copy, which works because encoded outlives the statement.
        sqlite3_reset(ins.get());
        ok = sqlite3_bind_text(ins.get(), 1, tokenID.data(), (int)tokenID.size(), SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int64(ins.get(), 2, (sqlite3_int64)i) == SQLITE_OK &&
             sqlite3_bind_blob(ins.get(), 3, blobs[i].data(), (int)blobs[i].size(), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_step(ins.get()) == SQLITE_DONE;
      }
    }
    // Both statements are finalized before the transaction ends and before wipeAll() overwrites
    // the blobs they were bound to.
    ins.reset();
    del.reset();
    if (ok && exec(db, "COMMIT")) {
      status = kStatusSuccess;
    } else {
      // Also covers a failed COMMIT, which can leave the transaction open and would make the next
      // BEGIN on this shared connection fail.
      exec(db, "ROLLBACK");
    }
  }
  wipeAll();
  return status;
}

Result<Value::Array> copyTokenItems(const std::string& tokenID) {
  std::lock_guard lock(gMutex);
  sqlite3* db = database();
  if (!db) return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "vaultry unavailable");
  Stmt q = prepare(db, "SELECT item FROM items WHERE token_id = ?1 ORDER BY position");
  if (!q || sqlite3_bind_text(q.get(), 1, tokenID.data(), (int)tokenID.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "vaultry query failed");
  Value::Array out;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    // The pointer is valid only until the next step, so the item is decoded right away. One
    // undecodable row fails the whole read; no partial list is returned.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(q.get(), 0));
    int n = sqlite3_column_bytes(q.get(), 0);
    auto v = KeyedUnarchiver::unarchivedValue(propertyListClasses(), p, n < 0 ? 0 : (size_t)n);
    if (!v || !v.value().isDictionary())
      return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                    "undecodable vaultry item");
    out.push_back(std::move(v.value()));
  }
  // The loop also stops on errors, and only SQLITE_DONE means that every row was read.
  if (rc != SQLITE_DONE)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "vaultry read failed");
  return out;
}

Result<std::vector<std::string>> tokenIDsWithItems() {
  std::lock_guard lock(gMutex);
  sqlite3* db = database();
  if (!db) return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "vaultry unavailable");
  Stmt q = prepare(db, "SELECT DISTINCT token_id FROM items ORDER BY token_id");
  if (!q) return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "vaultry query failed");
  std::vector<std::string> out;
  while (sqlite3_step(q.get()) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form.
    out.emplace_back(t ? t : "", (size_t)sqlite3_column_bytes(q.get(), 0));
  }
  return out;
}

}  // namespace velmo::vaultry
