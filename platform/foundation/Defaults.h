// Defaults suites and preference domains.
//
// All suites and domains of a platform root live in one SQLite database,
// <root>/defaults/defaults.sqlite (WAL, mode 0600). A suite or domain name is
// data (a column), never a path. Every write is its own transaction; readers
// always see the latest committed value, also one written by another process.
// Values are stored as archived property-list Values (no objects).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace velmo {

class UserDefaults {
 public:
  // Opens (creating on demand) the suite of this name in the current root.
  // An empty name is refused.
  static Result<std::shared_ptr<UserDefaults>> suite(const std::string& suiteName);

  const std::string& suiteName() const { return name_; }

  // Null when absent, unreadable or undecodable.
  Value objectForKey(const std::string& key) const;
  // Null only when absent; an error when the store cannot be read (busy,
  // I/O, corruption) or the stored value cannot be decoded.
  Result<Value> readObjectForKey(const std::string& key) const;
  // Typed reads: a value of another type reads as absent.
  std::optional<Value::Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<Value::Array> arrayForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Value::Bytes> dataForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;        // false when absent
  int64_t integerForKey(const std::string& key) const;  // 0 when absent
  double doubleForKey(const std::string& key) const;    // 0 when absent

  // Stores value under key (a null value removes the key). Values must be
  // property lists: objects are refused with CoderInvalidValue.
  Result<void> setObject(const Value& value, const std::string& key);
  Result<void> removeObjectForKey(const std::string& key);
  // Stores an archive that KeyedArchiver made of a property-list value, as
  // it is (for a large value kept in archived form, not archived again).
  // Bytes that are no archive are refused with CoderInvalidValue.
  Result<void> setArchivedObject(const Value::Bytes& archive, const std::string& key);
  // Several keys in one transaction (null values remove).
  Result<void> setObjects(const Value::Dictionary& entries);
  // Every key of the suite.
  Value::Dictionary dictionaryRepresentation() const;
  // Removes the whole suite.
  Result<void> removeSuite();

  explicit UserDefaults(std::string name, std::string dbPath) : name_(std::move(name)), db_(std::move(dbPath)) {}

 private:
  std::string name_;
  std::string db_;
};

// Preference domains: per-key reads and writes of a named domain, in the
// same store as the suites (a domain and a suite of the same name are the
// same set of keys). Reads are for any user on the current host.
namespace preferences {
Value copyValue(const std::string& key, const std::string& domain);
Result<void> setValue(const std::string& key, const Value& value, const std::string& domain);
std::vector<std::string> keyList(const std::string& domain);
}  // namespace preferences

}  // namespace velmo
