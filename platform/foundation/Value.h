// Value: the dynamically typed value the platform passes around (property
// lists, archive contents, defaults, user info, message payloads).
//
// Values are immutable once built and cheap to copy: arrays, dictionaries,
// strings and data share their storage. Equality is deep. A wrong-typed
// accessor returns nullptr / nullopt rather than converting.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UUID.h"

namespace velmo {

class KeyedArchiver;
class Value;

// Seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double secondsSince1970 = 0;
  static Date now();
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// Base of archivable (securely codable) classes. A subclass registers its
// class name and decoder with ClassRegistry (see Archiver.h).
class Codable : public std::enable_shared_from_this<Codable> {
 public:
  virtual ~Codable();
  // The registered class name; written into archives.
  virtual std::string className() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
  // Deep equality; the default is identity.
  virtual bool isEqual(const Codable& other) const;
  // "<ClassName: 0x...>" unless overridden.
  virtual std::string description() const;
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Double, String, Data, Date, UUID, Array, Dictionary, Object };
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;
  using Bytes = std::vector<uint8_t>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i) : Value(static_cast<int64_t>(i), IntTag{}) {}
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(Bytes data);
  Value(Date date);
  Value(UUID uuid);
  Value(Array array);
  Value(Dictionary dictionary);
  Value(std::shared_ptr<Codable> object);
  template <class T>
  requires std::derived_from<T, Codable> Value(std::shared_ptr<T> object)
      : Value(std::static_pointer_cast<Codable>(std::move(object))) {}

  static Value data(const void* bytes, size_t length);
  static Value data(std::string_view bytes) { return data(bytes.data(), bytes.size()); }

  Type type() const;
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isDouble() const { return type() == Type::Double; }
  // Bool, Integer and Double are the number class of allowed-class sets.
  bool isNumber() const { return isBool() || isInteger() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isUUID() const { return type() == Type::UUID; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isObject() const { return type() == Type::Object; }

  // Typed access: nothing when the value has another type.
  std::optional<bool> boolValue() const;
  std::optional<int64_t> integerValue() const;  // Integer only
  std::optional<double> doubleValue() const;    // Double or Integer
  const std::string* string() const;
  const Bytes* data() const;
  std::optional<Date> date() const;
  std::optional<UUID> uuid() const;
  const Array* array() const;
  const Dictionary* dictionary() const;
  const std::shared_ptr<Codable>& object() const;  // empty pointer unless Object
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object());
  }

  // Dictionary lookup; null for a missing key or a non-dictionary.
  const Value& operator[](std::string_view key) const;
  // Array element; null when out of range or not an array.
  const Value& at(size_t index) const;
  // Element count of an array or dictionary, byte count of data/string, else 0.
  size_t count() const;

  // Readable text: strings as they are at top level, quoted inside
  // collections; data as <hex>; objects through Codable::description().
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);

  // Name of the value's class in allowed-class sets (kClassString, ...), or
  // for objects their className().
  std::string className() const;

  struct Storage;  // opaque, shared between copies

 private:
  struct IntTag {};
  Value(int64_t i, IntTag);
  std::shared_ptr<const Storage> s_;
};

// Class names of the plain value types in allowed-class sets.
inline constexpr const char* kClassNull = "Null";
inline constexpr const char* kClassNumber = "Number";  // bool, integer, double
inline constexpr const char* kClassString = "String";
inline constexpr const char* kClassData = "Data";
inline constexpr const char* kClassDate = "Date";
inline constexpr const char* kClassUUID = "UUID";
inline constexpr const char* kClassArray = "Array";
inline constexpr const char* kClassDictionary = "Dictionary";

const Value& nullValue();

}  // namespace velmo
