// DER dictionaries as the simulated key store reads and writes them:
// a SET of SEQUENCE { UTF8String key, value }, keys sorted by their bytes
// (a key that is a prefix of another first), each key once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kernel/ServiceHost.h"

namespace velmo::kernel::sim {

namespace der {
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;

// One item (single-byte tag, definite length of at most 8 length bytes).
struct Item {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> whole;  // tag, length and content
};

// Parses the item at the start of `in`; never reads past it. Refuses
// high-tag-number form, indefinite lengths, more than 8 length bytes and
// lengths that overflow or run past the end.
std::optional<Item> parse(std::span<const std::uint8_t> in);
// As parse, but the item must span all of `in`.
std::optional<Item> parseExact(std::span<const std::uint8_t> in);

// Header (tag and minimal length) followed by content.
Bytes encode(std::uint8_t tag, std::span<const std::uint8_t> content);
Bytes encodeInteger(std::int64_t v);  // minimal two's complement, 1 to 8 bytes
std::optional<std::int64_t> decodeInteger(std::span<const std::uint8_t> content);
}  // namespace der

class DerDict {
 public:
  DerDict() = default;

  // Strict: the whole input must be one SET of well-formed entries with
  // short-form UTF8String keys, each key once.
  static std::optional<DerDict> decode(std::span<const std::uint8_t> in);
  Bytes encode() const;

  bool has(const std::string& key) const { return values_.count(key) != 0; }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  void remove(const std::string& key) { values_.erase(key); }

  // The stored value item (tag, length, content).
  std::optional<std::span<const std::uint8_t>> raw(const std::string& key) const;
  std::optional<std::uint8_t> tag(const std::string& key) const;
  // Content of an OCTET STRING value.
  std::optional<std::span<const std::uint8_t>> data(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  // BOOLEAN of one byte; true when non-zero.
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;  // UTF8String
  std::optional<DerDict> dict(const std::string& key) const;        // nested SET

  // Each replaces any earlier value of the key. setRaw needs exactly one item.
  void setData(const std::string& key, std::span<const std::uint8_t> bytes);
  void setInteger(const std::string& key, std::int64_t v);
  void setBoolean(const std::string& key, bool v);
  void setString(const std::string& key, const std::string& v);
  void setDict(const std::string& key, const DerDict& d);
  bool setRaw(const std::string& key, std::span<const std::uint8_t> item);

  const std::map<std::string, Bytes>& entries() const { return values_; }

 private:
  std::map<std::string, Bytes> values_;  // key text -> whole value item
};

}  // namespace velmo::kernel::sim
