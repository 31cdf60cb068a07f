// BER-TLV records: one tag, a definite length and a value, as smart cards and
// the key store exchange them.
//
// Tags are kept as their encoded bytes read big-endian (0x30, 0x5F2D, ...),
// up to 4 bytes. Lengths are definite (short or long form, at most 8 length
// bytes); the indefinite form is refused.
//
// Property lists map onto DER items both ways:
//   dictionary  SET (0x31) of SEQUENCE { UTF8String key, value }, entries in
//               ascending key-byte order (a key that is a prefix of another
//               first), keys of at most 127 bytes; read in any order, a
//               repeated key keeps its last value
//   array       SEQUENCE (0x30) of the elements
//   data        OCTET STRING (0x04)
//   string      UTF8String (0x0C)
//   integer     INTEGER (0x02), minimal two's complement, 1 to 8 bytes
//   bool        BOOLEAN (0x01), written 0x01 / 0x00, read true when non-zero
// Anything else (null, doubles, dates, UUIDs, objects, other tags) has no
// mapping: encoding gives no record, decoding gives a null property list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace velmo {

class BXBERTLVRecord {
 public:
  using Bytes = Value::Bytes;
  using ByteView = std::span<const uint8_t>;

  // A record of that tag and value. Nothing for a tag of more than 4 bytes or
  // one whose bytes do not form a valid BER tag.
  static std::shared_ptr<BXBERTLVRecord> initWithTag(uint64_t tag, ByteView value);
  // The record of a property list (see above), or nothing.
  static std::shared_ptr<BXBERTLVRecord> initWithPropertyList(const Value& propertyList);
  // The one record that spans `data` exactly; nothing for malformed,
  // truncated or trailing bytes.
  static std::shared_ptr<BXBERTLVRecord> recordFromData(ByteView data);
  // Records that follow one another and fill `data`; nothing when any is bad.
  static std::optional<std::vector<std::shared_ptr<BXBERTLVRecord>>> sequenceOfRecordsFromData(ByteView data);

  uint64_t tag() const { return tag_; }
  bool isConstructed() const;
  // The value (content) bytes.
  const Bytes& value() const { return value_; }
  // The whole encoding: tag, length, value.
  const Bytes& data() const { return data_; }
  // The property list this record stands for, or null.
  Value propertyList() const;

  std::string description() const;

  // Value and encoding may hold key material: both are wiped on release.
  ~BXBERTLVRecord();
  BXBERTLVRecord(const BXBERTLVRecord&) = delete;
  BXBERTLVRecord& operator=(const BXBERTLVRecord&) = delete;

  BXBERTLVRecord(uint64_t tag, Bytes value, Bytes data) : tag_(tag), value_(std::move(value)), data_(std::move(data)) {}

 private:
  uint64_t tag_;
  Bytes value_;
  Bytes data_;
};

}  // namespace velmo
