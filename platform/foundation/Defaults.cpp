/*
 * Keeps settings in one SQLite table whose rows hold a domain, a key and the value as a keyed
 * archive. Reads and writes get their connection from connectionFor(), which opens one per process
 * and path, and use it under its mutex. Writes run inside writeTransaction(), so a batch is stored
 * whole or not at all; reads decode the archive with the property-list classes only. UserDefaults
 * and the preferences functions share these helpers and the same database, so a suite and a domain
 * of the same name see the same entries.
 */
#include "foundation/Defaults.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "foundation/Archiver.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "foundation/Root.h"
#include "foundation/SQLiteSetup.h"

namespace velmo {

namespace {

// 15 seconds: how long SQLite keeps retrying when another connection holds the lock, before it
// reports busy.
constexpr int kBusyTimeoutMs = 15000;

const Log& log() {
  static const NeverDestroyed<Log> l("com.velmo.foundation", "defaults");
  return *l;
}

// sqlite3_errmsg() describes the latest failed call on the connection, so build the error before
// any rollback or close. db may be null.
Error storeError(const std::string& what, sqlite3* db) {
  std::string msg = what;
  if (db) msg += ": " + std::string(sqlite3_errmsg(db));
  return Error::withDescription(kFoundationErrorDomain, FoundationError::DefaultsStore, msg);
}

// One connection per database file and process, used under its mutex.
struct Connection {
  // Guards db and statements. The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does no
  // locking of its own for it.
  std::mutex m;
  sqlite3* db = nullptr;
  // Prepared once, reset after each use (under m).
  std::map<const char*, sqlite3_stmt*> statements;
};

// Binds and steps a cached statement; reset on destruction.
class Statement {
 public:
  // The cache compares the pointer, not the SQL text, so pass the k... constants below and not a
  // temporary string. Statements with the same SQL share one sqlite3_stmt, so only one may be
  // alive at a time on a connection. A failed prepare is not cached and is tried again next time;
  // check ok() before use.
  Statement(Connection& c, const char* sql) {
    auto it = c.statements.find(sql);
    if (it != c.statements.end()) {
      st_ = it->second;
    } else if (sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) == SQLITE_OK) {
      c.statements.emplace(sql, st_);
    } else {
      st_ = nullptr;
    }
  }
  ~Statement() {
    if (st_) {
      // The reset ends the statement's read, which would otherwise keep its lock on the database.
      // Clearing the bindings drops the pointers that text() and blob() left there.
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() { return st_; }
  void text(int i, const std::string& s) {
    // SQLITE_STATIC means SQLite does not copy the bytes: s must stay alive and unchanged until
    // the statement is done. Parameter positions count from 1. The same holds for blob().
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  void blob(int i, const Value::Bytes& b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  int step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the body, when a read lock would have to be upgraded.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kUpsert =
    "INSERT INTO defaults(domain, key, value) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(domain, key) DO UPDATE SET value=excluded.value";
constexpr const char* kDelete = "DELETE FROM defaults WHERE domain=?1 AND key=?2";
constexpr const char* kDeleteDomain = "DELETE FROM defaults WHERE domain=?1";
constexpr const char* kSelect = "SELECT value FROM defaults WHERE domain=?1 AND key=?2";
constexpr const char* kSelectAll = "SELECT key, value FROM defaults WHERE domain=?1";

// For SQL without parameters or result rows; a row would count as failure.
bool run(Connection& c, const char* sql) {
  Statement st(c, sql);
  return st.ok() && st.step() == SQLITE_DONE;
}

struct Connections {
  std::mutex m;
  // The process id is part of the key, so a forked child does not find its parent's connections.
  // Connections are not freed, so the pointers handed out stay valid.
  std::map<std::pair<pid_t, std::string>, Connection*> open;
};
Connections& connections() {
  static NeverDestroyed<Connections> c;
  return *c;
}

Result<Connection*> connectionFor(const std::string& path) {
  auto& cs = connections();
  // Held through the whole opening, so that two threads cannot open the same path twice. A failed
  // opening enters nothing in the map, and the next call tries again.
  std::lock_guard<std::mutex> g(cs.m);
  // A connection must not cross fork(): the child gets its own (the
  // parent's is left alone, closing it would drop the parent's locks).
  auto key = std::make_pair(::getpid(), path);
  auto it = cs.open.find(key);
  if (it != cs.open.end()) return it->second;

  auto dir = root::ensure(root::Dir::Defaults);
  if (!dir) return dir.error();
  // Creates the file before SQLite does, so that it starts with access for the owner only;
  // O_NOFOLLOW refuses a symlink as the last component. This must come before this process opens
  // its connection, because closing any descriptor of a file drops the process's POSIX locks on
  // it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::posix(errno, "open " + path);
  ::close(fd);

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied out of the handle before the close. A failed open usually still yields
    // a handle that has to be closed, and closing null does nothing.
    Error e = storeError("cannot open " + path, db);
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The primary key over domain and key gives each key one row per domain; the conflict clause of
  // kUpsert depends on it.
  if (!sqlitePrepareStore(db,
                          "CREATE TABLE IF NOT EXISTS defaults(domain TEXT NOT NULL, key TEXT NOT NULL,"
                          " value BLOB NOT NULL, PRIMARY KEY(domain, key)) WITHOUT ROWID",
                          kBusyTimeoutMs)) {
    Error e = storeError("cannot prepare " + path, db);
    sqlite3_close(db);
    return e;
  }
  auto* c = new Connection;
  c->db = db;
  cs.open.emplace(key, c);
  return c;
}

std::string databasePath() { return root::pathOf(root::Dir::Defaults) + "/defaults.sqlite"; }

bool containsObject(const Value& v, size_t depth = 0) {
  // Nesting deeper than the archive allows counts as containing an object, so putLocked() refuses
  // it and the recursion stays bounded. The root is depth 0, so with a limit of 200 a value at
  // depth 201 is the first to be refused.
  if (depth > kMaxArchiveDepth) return true;
  if (v.isObject()) return true;
  if (auto a = v.array())
    for (const auto& e : *a)
      if (containsObject(e, depth + 1)) return true;
  if (auto d = v.dictionary())
    for (const auto& [k, e] : *d)
      if (containsObject(e, depth + 1)) return true;
  return false;
}

// Used by readAll(): a value that cannot be decoded is logged and becomes null, so one bad entry
// does not hide the rest of the domain.
Value decodeStored(const void* blob, int n, const std::string& domain, const std::string& key) {
  auto r = KeyedUnarchiver::unarchivedValue(propertyListClasses(), static_cast<const uint8_t*>(blob),
                                            static_cast<size_t>(n < 0 ? 0 : n));
  if (!r) {
    log().error("unreadable value for key %{public}s in %{public}s: %{public}@", key, domain, r.error());
    return Value();
  }
  return std::move(r.value());
}

// Runs body inside BEGIN IMMEDIATE ... COMMIT on the connection for path.
Result<void> writeTransaction(const std::string& path, const std::function<Result<void>(Connection&)>& body) {
  auto c = connectionFor(path);
  if (!c) return c.error();
  Connection& conn = **c;
  // Held while body runs, so body must work on the Connection it is given. Calling a reading or
  // writing function of this file from it would lock the same mutex twice.
  std::lock_guard<std::mutex> g(conn.m);
  if (!run(conn, kBegin)) return storeError("cannot begin a write", conn.db);
  Result<void> r = body(conn);
  if (!r) {
    // r already holds its error, so the rollback cannot overwrite the message.
    run(conn, kRollback);
    return r;
  }
  if (!run(conn, kCommit)) {
    // A failed commit can leave the transaction open, and the next BEGIN on this connection would
    // then fail; hence the rollback, after the error text is taken.
    Error e = storeError("cannot commit", conn.db);
    run(conn, kRollback);
    return e;
  }
  return {};
}

Result<void> putArchiveLocked(Connection& c, const std::string& domain, const std::string& key,
                              const Value::Bytes& bytes) {
  // The caller holds c.m and has a transaction open. The bytes are stored as they come, so
  // checking them is up to the caller.
  Statement st(c, kUpsert);
  if (!st.ok()) return storeError("cannot prepare write", c.db);
  st.text(1, domain);
  st.text(2, key);
  st.blob(3, bytes);
  if (st.step() != SQLITE_DONE) return storeError("cannot write", c.db);
  return {};
}

Result<void> putLocked(Connection& c, const std::string& domain, const std::string& key, const Value& value) {
  sqlite3* db = c.db;
  // Null is not stored: it deletes the row. Deleting an absent key also ends in SQLITE_DONE and so
  // succeeds.
  if (value.isNull()) {
    Statement st(c, kDelete);
    if (!st.ok()) return storeError("cannot prepare delete", db);
    st.text(1, domain);
    st.text(2, key);
    if (st.step() != SQLITE_DONE) return storeError("cannot delete", db);
    return {};
  }
  // Reads allow property-list classes only, so a stored object could never be read back.
  if (containsObject(value))
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue,
                                  "defaults take property-list values only (key " + key + ")");
  auto bytes = KeyedArchiver::archivedData(value);
  if (!bytes) return bytes.error();
  return putArchiveLocked(c, domain, key, *bytes);
}

// Null only when the key is absent; a store that cannot be read or a value
// that cannot be decoded is an error.
Result<Value> readStored(const std::string& path, const std::string& domain, const std::string& key) {
  auto c = connectionFor(path);
  if (!c) return c.error();
  std::lock_guard<std::mutex> g((*c)->m);
  // Declared after the lock guard and so destroyed before it: the statement is reset while the
  // mutex is still held.
  Statement st(**c, kSelect);
  if (!st.ok()) return storeError("cannot prepare read", (*c)->db);
  st.text(1, domain);
  st.text(2, key);
  int rc = st.step();
  // SQLITE_DONE on the first step means no row matched, so the key is absent.
  if (rc == SQLITE_DONE) return Value();
  if (rc != SQLITE_ROW) return storeError("cannot read key " + key + " in " + domain, (*c)->db);
  const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 0));
  int n = sqlite3_column_bytes(st.get(), 0);
  // The blob belongs to the statement and is valid only until its reset. The decoding finishes
  // before st is destroyed on return.
  return KeyedUnarchiver::unarchivedValue(propertyListClasses(), blob, static_cast<size_t>(n < 0 ? 0 : n));
}

// Folds errors into null after logging them, so callers cannot tell an unreadable value from an
// absent one; readStored() keeps them apart.
Value readValue(const std::string& path, const std::string& domain, const std::string& key) {
  auto r = readStored(path, domain, key);
  if (!r) {
    log().error("unreadable value for key %{public}s in %{public}s: %{public}@", key, domain, r.error());
    return Value();
  }
  return std::move(r.value());
}

// A store that cannot be opened or queried gives an empty dictionary, and entries that fail to
// decode are left out.
Value::Dictionary readAll(const std::string& path, const std::string& domain) {
  Value::Dictionary d;
  auto c = connectionFor(path);
  if (!c) return d;
  std::lock_guard<std::mutex> g((*c)->m);
  Statement st(**c, kSelectAll);
  if (!st.ok()) return d;
  st.text(1, domain);
  while (st.step() == SQLITE_ROW) {
    // The length comes from SQLite and not from a terminator, so a key with an embedded NUL keeps
    // its full text.
    std::string key(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                    static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
    Value v = decodeStored(sqlite3_column_blob(st.get(), 1), sqlite3_column_bytes(st.get(), 1), domain, key);
    if (!v.isNull()) d.emplace(std::move(key), std::move(v));
  }
  return d;
}

Error badName(const char* what) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                std::string("empty defaults ") + what);
}

}  // namespace

Result<std::shared_ptr<UserDefaults>> UserDefaults::suite(const std::string& suiteName) {
  if (suiteName.empty()) return badName("suite name");
  std::string path = databasePath();
  // The connection itself is not needed here; opening it now reports a store that cannot be used
  // to the caller of suite(), before the getters, which only log.
  auto c = connectionFor(path);
  if (!c) return c.error();
  return std::make_shared<UserDefaults>(suiteName, path);
}

Value UserDefaults::objectForKey(const std::string& key) const { return readValue(db_, name_, key); }
Result<Value> UserDefaults::readObjectForKey(const std::string& key) const { return readStored(db_, name_, key); }

// This getter and the three after it return a copy, because the pointer from the Value points into
// the local v. A value of another type gives nothing, as an absent key does.
std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.dictionary()) return *d;
  return std::nullopt;
}
std::optional<Value::Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto a = v.array()) return *a;
  return std::nullopt;
}
std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto s = v.string()) return *s;
  return std::nullopt;
}
std::optional<Value::Bytes> UserDefaults::dataForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.data()) return *d;
  return std::nullopt;
}
// A stored integer counts as true unless it is 0, so 2 reads as true. Absent keys and other types,
// such as the string "yes", read as false.
bool UserDefaults::boolForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto b = v.boolValue()) return *b;
  if (auto i = v.integerValue()) return *i != 0;
  return false;
}
int64_t UserDefaults::integerForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto i = v.integerValue()) return *i;
  // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. A stored true gives 1
  // below.
  if (auto d = v.doubleValue()) return static_cast<int64_t>(*d);
  if (auto b = v.boolValue()) return *b;
  return 0;
}
double UserDefaults::doubleForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.doubleValue()) return *d;
  if (auto b = v.boolValue()) return *b;
  return 0;
}

Result<void> UserDefaults::setObject(const Value& value, const std::string& key) {
  return writeTransaction(db_, [&](Connection& c) { return putLocked(c, name_, key, value); });
}

// Goes through the null case of putLocked(), so removing a key that is not there succeeds.
Result<void> UserDefaults::removeObjectForKey(const std::string& key) { return setObject(Value(), key); }

Result<void> UserDefaults::setArchivedObject(const Value::Bytes& archive, const std::string& key) {
  // A header check only: decoding the whole value again would cost what
  // keeping it archived saves.
  if (!KeyedArchiver::hasArchiveHeader(archive))
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue,
                                  "not an archive (key " + key + ")");
  // Skips putLocked(), and with it the object check and the encoding. An archive with a good
  // header but a bad body, or one holding objects, is accepted here and fails when the key is
  // read.
  return writeTransaction(db_, [&](Connection& c) { return putArchiveLocked(c, name_, key, archive); });
}

// One transaction for all entries: if the second of three contains an object, the first is rolled
// back and the third is not tried. A null value removes its key.
Result<void> UserDefaults::setObjects(const Value::Dictionary& entries) {
  return writeTransaction(db_, [&](Connection& c) -> Result<void> {
    for (const auto& [k, v] : entries)
      if (auto r = putLocked(c, name_, k, v); !r) return r;
    return {};
  });
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const { return readAll(db_, name_); }

// Deletes the rows of this suite's domain only. The object stays usable, and a later setObject()
// starts the domain anew.
Result<void> UserDefaults::removeSuite() {
  return writeTransaction(db_, [&](Connection& c) -> Result<void> {
    Statement st(c, kDeleteDomain);
    if (!st.ok()) return storeError("cannot prepare delete", c.db);
    st.text(1, name_);
    if (st.step() != SQLITE_DONE) return storeError("cannot delete", c.db);
    return {};
  });
}

namespace preferences {

Value copyValue(const std::string& key, const std::string& domain) {
  // An empty domain reads as an absent key here, while setValue() reports it as an error.
  if (domain.empty()) return Value();
  return readValue(databasePath(), domain, key);
}

Result<void> setValue(const std::string& key, const Value& value, const std::string& domain) {
  if (domain.empty()) return badName("domain");
  return writeTransaction(databasePath(), [&](Connection& c) { return putLocked(c, domain, key, value); });
}

std::vector<std::string> keyList(const std::string& domain) {
  std::vector<std::string> keys;
  // Goes through readAll(), so it decodes every value just to list the keys, and a key whose value
  // cannot be decoded does not appear.
  for (const auto& [k, v] : readAll(databasePath(), domain)) keys.push_back(k);
  return keys;
}

}  // namespace preferences

}  // namespace velmo
