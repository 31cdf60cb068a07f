// Keyed archiver with secure coding.
//
// An archivable class derives from Codable, writes its fields by key in
// encodeWithCoder(), and registers a decoder function under its class name:
//
//   static const velmo::ClassRegistration reg{"BXTokenID", [](velmo::KeyedUnarchiver& c)
//       -> std::shared_ptr<velmo::Codable> { ... return nullptr on failure ... }};
//
// Decoding always names the allowed classes; anything else fails cleanly.
//
// Byte format (version 1), all integers little-endian:
//   archive   := "VLMA" u8(version=1) value
//   value     := tag payload
//   tag 0x00 null | 0x01 false | 0x02 true
//       0x03 int64  : 8 bytes two's complement
//       0x04 double : 8 bytes IEEE-754
//       0x05 string : varint n, n bytes UTF-8 (validated)
//       0x06 data   : varint n, n bytes
//       0x07 date   : 8 bytes IEEE-754 seconds since 1970
//       0x08 uuid   : 16 bytes
//       0x09 array  : varint n, n values
//       0x0A dict   : varint n, n × (string-body key, value), keys strictly ascending
//       0x0B object : string-body class name, varint n, n × (string-body key, value),
//                     keys strictly ascending
//   string-body := varint n, n bytes UTF-8
//   varint      := unsigned LEB128, at most 10 bytes, canonical (no trailing zero groups)
// Decoding caps: nesting depth kMaxArchiveDepth; at most kMaxArchiveValues
// values in all (each takes ~100 bytes while decoding, whatever its size in
// the archive, so the cap bounds a decode near 32 MiB); every length or
// count must fit in the bytes that remain.
// File-descriptor attachments are not in the bytes: an object stores the
// index that addAttachment() gave it (as an integer field) and the transport
// carries the descriptors beside the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/UniqueFd.h"
#include "foundation/Value.h"

namespace velmo {

inline constexpr uint8_t kArchiveVersion = 1;
inline constexpr size_t kMaxArchiveDepth = 200;
// Far above any real record or message, far below what a hostile 4 MiB
// message of one-byte values would cost (~400 MB).
inline constexpr size_t kMaxArchiveValues = size_t{1} << 18;

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates),
// the rule every archived string and key meets.
bool isValidUTF8(std::string_view text);

// A set of allowed class names (kClassString, ..., or registered names).
using ClassSet = std::set<std::string, std::less<>>;
// Array, dictionary, string, data, number, date, UUID and null.
const ClassSet& propertyListClasses();

class KeyedUnarchiver;
using DecodeFunction = std::function<std::shared_ptr<Codable>(KeyedUnarchiver&)>;

// Process-wide registry of archivable classes (one per process: the platform
// is a shared library, so bundles and hosts share it).
class ClassRegistry {
 public:
  // Registering a name twice replaces the decoder.
  static void registerClass(const std::string& name, DecodeFunction decode);
  static bool isRegistered(std::string_view name);
  static DecodeFunction decoderFor(std::string_view name);
};

// Registers at static-initialisation time.
struct ClassRegistration {
  ClassRegistration(const std::string& name, DecodeFunction decode) {
    ClassRegistry::registerClass(name, std::move(decode));
  }
};

// The archived form: bytes plus the descriptors the objects attached.
struct Archive {
  Value::Bytes bytes;
  std::vector<UniqueFd> attachments;
};

// Encoder. Objects write their fields with the encode* calls inside
// encodeWithCoder(). Keys are unique per object; a repeated key replaces.
class KeyedArchiver {
 public:
  explicit KeyedArchiver(bool requiresSecureCoding = true);
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // Archives a root value (which may be or contain objects).
  static Result<Value::Bytes> archivedData(const Value& root, bool requiresSecureCoding = true);
  static Result<Archive> archive(const Value& root, bool requiresSecureCoding = true);
  // Whether the bytes start as an archive of this format does (the rest is
  // not checked).
  static bool hasArchiveHeader(const Value::Bytes& bytes);

  bool requiresSecureCoding() const;

  // Field writers for encodeWithCoder().
  void encodeValue(const Value& value, std::string_view key);
  void encodeObject(const std::shared_ptr<Codable>& object, std::string_view key) { encodeValue(Value(object), key); }
  void encodeBool(bool b, std::string_view key) { encodeValue(Value(b), key); }
  void encodeInt64(int64_t i, std::string_view key) { encodeValue(Value(i), key); }
  void encodeDouble(double d, std::string_view key) { encodeValue(Value(d), key); }
  void encodeString(std::string_view s, std::string_view key) { encodeValue(Value(s), key); }
  void encodeData(const Value::Bytes& d, std::string_view key) { encodeValue(Value(d), key); }

  // Duplicates fd into the archive's attachments; returns its index, or -1
  // (and the archive fails) when the descriptor cannot be duplicated.
  int addAttachment(int fd);

  // Makes the whole archive fail with this error (for an object that cannot
  // encode itself).
  void failWithError(Error error);

  // Encodes root; used by archive(). Callable once.
  Result<Archive> finish(const Value& root);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The archive of a dictionary of data values, kept in archived form for a
// large dictionary that changes a few entries at a time: an update copies
// the unchanged entries as they are, and the bytes are always those that
// KeyedArchiver::archivedData() makes of the dictionary. The bytes may hold
// secrets: every buffer is wiped before it is freed.
class ArchivedDataDictionary {
 public:
  // The key's new value, or null to remove it.
  using Changes = std::map<std::string, const Value::Bytes*, std::less<>>;

  ArchivedDataDictionary();  // the empty dictionary
  ~ArchivedDataDictionary();
  ArchivedDataDictionary(const ArchivedDataDictionary&) = delete;
  ArchivedDataDictionary& operator=(const ArchivedDataDictionary&) = delete;

  const Value::Bytes& bytes() const { return bytes_; }
  size_t size() const { return index_.size(); }

  // Makes the archive of the dictionary with these changes, into staged();
  // the dictionary itself changes only with commitStaged(). A key that is
  // not UTF-8 fails (and stages nothing).
  Result<void> stage(const Changes& changes);
  const Value::Bytes& staged() const { return staged_; }
  // The staged archive becomes the dictionary's.
  void commitStaged();

 private:
  struct Entry {
    std::string key;
    size_t offset, size;  // of the encoded entry in bytes_
  };
  struct Step {
    size_t position;  // in index_ (lower bound of the key)
    bool replaces;    // index_[position] has the key
    std::string key;
    std::optional<size_t> size;  // of the new encoded entry; nothing: removed
  };
  Value::Bytes bytes_, staged_;
  std::vector<Entry> index_, spare_;
  std::vector<Step> steps_;
  size_t headerSize_ = 0, stagedHeaderSize_ = 0;
};

// Decoder with secure coding: every object and value decoded is checked
// against the allowed classes the caller names.
class KeyedUnarchiver {
 public:
  // Decodes a root value whose classes (all of them, at every depth) are in
  // `allowed`.
  static Result<Value> unarchivedValue(const ClassSet& allowed, const uint8_t* bytes, size_t length);
  static Result<Value> unarchivedValue(const ClassSet& allowed, const Value::Bytes& bytes) {
    return unarchivedValue(allowed, bytes.data(), bytes.size());
  }
  // With attachments (borrowed: the caller keeps them open while decoding
  // and owns them afterwards; decoders that keep one must duplicate it).
  static Result<Value> unarchivedValue(const ClassSet& allowed, const uint8_t* bytes, size_t length,
                                       const std::vector<int>& attachments);
  // Convenience: root must be an object of class T's registered name
  // `className` (plus the extra classes its fields need).
  template <class T>
  static Result<std::shared_ptr<T>> unarchivedObject(const std::string& className, const Value::Bytes& bytes,
                                                     const ClassSet& extraClasses = {});

  // Field readers for decode functions; they read the fields of the object
  // being decoded. An absent key gives null / nothing without an error. A
  // value of another type or class than asked for gives nothing and makes
  // the whole decoding fail (CoderValueNotFound / CoderClassNotAllowed),
  // except for the scalar readers, which give false / 0.
  bool containsValueForKey(std::string_view key) const;
  // Value of any class in `allowed` (checked at every depth); null when absent.
  Value decodeValueOfClasses(const ClassSet& allowed, std::string_view key);
  Value decodeValueOfClass(std::string_view className, std::string_view key);
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(std::string_view className, std::string_view key,
                                         const ClassSet& extraClasses = {});
  // Scalars: absent or wrong type gives false / 0 without an error. Bool
  // reads a non-zero integer as true; Int64 reads true as 1; Double reads
  // integers.
  bool decodeBoolForKey(std::string_view key);
  int64_t decodeInt64ForKey(std::string_view key);
  double decodeDoubleForKey(std::string_view key);
  std::optional<std::string> decodeStringForKey(std::string_view key);
  std::optional<Value::Bytes> decodeDataForKey(std::string_view key);

  // The descriptor attached under `index`, or -1 for a bad index.
  int attachment(int64_t index) const;
  size_t attachmentCount() const;

  // Makes the decoding fail with this error (a decode function may also
  // just return nullptr, which fails with CoderReadCorrupt).
  void failWithError(Error error);
  bool hasError() const;
  const Error& error() const;

  bool requiresSecureCoding() const { return true; }

  struct Impl;
  explicit KeyedUnarchiver(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

template <class T>
Result<std::shared_ptr<T>> KeyedUnarchiver::unarchivedObject(const std::string& className, const Value::Bytes& bytes,
                                                             const ClassSet& extraClasses) {
  ClassSet allowed = extraClasses;
  allowed.insert(className);
  auto r = unarchivedValue(allowed, bytes);
  if (!r) return r.error();
  auto obj = r.value().template objectAs<T>();
  if (!obj || r.value().className() != className)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                  "archive root is not a " + className);
  return obj;
}

template <class T>
std::shared_ptr<T> KeyedUnarchiver::decodeObjectOfClass(std::string_view className, std::string_view key,
                                                        const ClassSet& extraClasses) {
  ClassSet allowed = extraClasses;
  allowed.insert(std::string(className));
  Value v = decodeValueOfClasses(allowed, key);
  if (v.isNull()) return nullptr;
  auto obj = v.template objectAs<T>();
  if (!obj || v.className() != className) {
    failWithError(
        Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                               "value for key '" + std::string(key) + "' is not a " + std::string(className)));
    return nullptr;
  }
  return obj;
}

}  // namespace velmo
