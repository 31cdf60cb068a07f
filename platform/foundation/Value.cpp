/*
 * Implements a dynamically typed value whose contents sit in a variant behind a shared pointer to
 * const. Constructors fill that storage through make(), and typed accessors give an empty result
 * when the type does not match. Lookups fall back to one shared null, so they can be chained
 * without checks. Equality, class names and descriptions all branch on type(), which is derived
 * from the variant's index.
 */
#include "foundation/Value.h"

#include <chrono>
#include <cinttypes>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <variant>

#include "foundation/NeverDestroyed.h"
#include "foundation/SecureBytes.h"

namespace velmo {

Codable::~Codable() = default;

// Compares identity, so two separate objects with the same contents are unequal here.
bool Codable::isEqual(const Codable& other) const { return this == &other; }

std::string Codable::description() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + buf + ">";
}

Date Date::now() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(t).count()};
}

struct Value::Storage {
  // type() maps these alternatives by position, so adding or reordering one means changing its
  // switch too.
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date, UUID, Array, Dictionary,
               std::shared_ptr<Codable>>
      v;
  // Data and strings may be secrets (items, configuration data, decoded
  // archives): wiped before their memory goes back to the heap.
  ~Storage() {
    // Covers the bytes held directly; array elements and dictionary values are Values with storage
    // of their own, wiped when that is destroyed.
    if (auto* b = std::get_if<Bytes>(&v)) secureWipe(*b);
    if (auto* s = std::get_if<std::string>(&v)) secureWipe(*s);
  }
};

namespace {
template <class T>
std::shared_ptr<const Value::Storage> make(T&& t) {
  // Filled while still mutable, then returned as a pointer to const, so holders can share it
  // without one changing what another sees.
  auto s = std::make_shared<Value::Storage>();
  s->v = std::forward<T>(t);
  return s;
}
// object() returns a reference, so its empty result has to outlive the call.
const std::shared_ptr<Codable> kNoObject;
}  // namespace

Value::Value(bool b) : s_(make(b)) {}
Value::Value(int64_t i, IntTag) : s_(make(i)) {}
Value::Value(double d) : s_(make(d)) {}
// A null pointer becomes the null Value; building a std::string from it would be undefined
// behaviour.
Value::Value(const char* s) : s_(s ? make(std::string(s)) : nullptr) {}
Value::Value(std::string s) : s_(make(std::move(s))) {}
Value::Value(Bytes data) : s_(make(std::move(data))) {}
Value::Value(Date date) : s_(make(date)) {}
Value::Value(UUID uuid) : s_(make(uuid)) {}
Value::Value(Array array) : s_(make(std::move(array))) {}
Value::Value(Dictionary dictionary) : s_(make(std::move(dictionary))) {}
// An empty pointer becomes null instead of an Object, which is why operator==, className() and
// describe() can dereference object() unchecked once the type is known.
Value::Value(std::shared_ptr<Codable> object) : s_(object ? make(std::move(object)) : nullptr) {}

// Copies the buffer. A zero length gives empty Data, which is not the same as null.
Value Value::data(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return Value(Bytes(p, p + length));
}

Value::Type Value::type() const {
  // Null normally means no storage at all; an empty variant, index 0, reads as null too.
  if (!s_) return Type::Null;
  switch (s_->v.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2: return Type::Integer;
    case 3: return Type::Double;
    case 4: return Type::String;
    case 5: return Type::Data;
    case 6: return Type::Date;
    case 7: return Type::UUID;
    case 8: return Type::Array;
    case 9: return Type::Dictionary;
    default: return Type::Object;
  }
}

std::optional<bool> Value::boolValue() const {
  if (s_)
    if (auto p = std::get_if<bool>(&s_->v)) return *p;
  return std::nullopt;
}
std::optional<int64_t> Value::integerValue() const {
  if (s_)
    if (auto p = std::get_if<int64_t>(&s_->v)) return *p;
  return std::nullopt;
}
std::optional<double> Value::doubleValue() const {
  if (s_) {
    if (auto p = std::get_if<double>(&s_->v)) return *p;
    // Integers convert on request, exactly up to 2^53 in magnitude. The reverse does not hold:
    // integerValue() gives nothing for a double.
    if (auto p = std::get_if<int64_t>(&s_->v)) return static_cast<double>(*p);
  }
  return std::nullopt;
}
const std::string* Value::string() const { return s_ ? std::get_if<std::string>(&s_->v) : nullptr; }
const Value::Bytes* Value::data() const { return s_ ? std::get_if<Bytes>(&s_->v) : nullptr; }
std::optional<Date> Value::date() const {
  if (s_)
    if (auto p = std::get_if<Date>(&s_->v)) return *p;
  return std::nullopt;
}
std::optional<UUID> Value::uuid() const {
  if (s_)
    if (auto p = std::get_if<UUID>(&s_->v)) return *p;
  return std::nullopt;
}
const Value::Array* Value::array() const { return s_ ? std::get_if<Array>(&s_->v) : nullptr; }
const Value::Dictionary* Value::dictionary() const { return s_ ? std::get_if<Dictionary>(&s_->v) : nullptr; }
const std::shared_ptr<Codable>& Value::object() const {
  if (s_)
    if (auto p = std::get_if<std::shared_ptr<Codable>>(&s_->v)) return *p;
  return kNoObject;
}

const Value& nullValue() {
  static const NeverDestroyed<Value> v;
  return *v;
}

// Gives null for a missing key and also when this is not a dictionary, so v["a"]["b"] works even
// if "a" is absent. A reference to a found entry is valid only while the storage holding it lives.
const Value& Value::operator[](std::string_view key) const {
  if (auto d = dictionary()) {
    auto it = d->find(key);
    if (it != d->end()) return it->second;
  }
  return nullValue();
}

const Value& Value::at(size_t index) const {
  if (auto a = array())
    if (index < a->size()) return (*a)[index];
  return nullValue();
}

// Strings and data count bytes, not characters: "é" in UTF-8 counts 2. Numbers, dates, UUIDs,
// objects and null count 0.
size_t Value::count() const {
  if (auto a = array()) return a->size();
  if (auto d = dictionary()) return d->size();
  if (auto b = data()) return b->size();
  if (auto s = string()) return s->size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // Shared storage, or none on both sides, settles it without a walk. It also makes a NaN equal to
  // itself within one storage, while two NaNs stored separately differ.
  if (a.s_ == b.s_) return true;
  // No numeric conversion takes place: Integer 1 and Double 1.0 are unequal.
  if (a.type() != b.type()) return false;
  // Must come before the reads below, since a null may have no storage to dereference.
  if (a.isNull()) return true;
  if (a.isObject()) {
    const auto& x = a.object();
    const auto& y = b.object();
    // The class names are compared first, so isEqual() is reached only with an object that reports
    // the same class.
    return x->className() == y->className() && x->isEqual(*y);
  }
  // Deep equality through the variant's own operators (vector/map compare elementwise).
  return a.s_->v == b.s_->v;
}

std::string Value::className() const {
  switch (type()) {
    case Type::Null: return kClassNull;
    case Type::Bool:
    case Type::Integer:
    case Type::Double: return kClassNumber;
    case Type::String: return kClassString;
    case Type::Data: return kClassData;
    case Type::Date: return kClassDate;
    case Type::UUID: return kClassUUID;
    case Type::Array: return kClassArray;
    case Type::Dictionary: return kClassDictionary;
    case Type::Object: return object()->className();
  }
  return kClassNull;
}

namespace {
// Escapes just quotes and backslashes, so a"b is written as "a\"b" and a newline passes through
// unchanged.
void quote(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Appends to out and calls itself for elements with nested set. That flag affects strings alone:
// abc stands bare at the top level but appears as ("abc") inside an array.
void describe(std::string& out, const Value& v, bool nested) {
  char buf[64];
  switch (v.type()) {
    case Value::Type::Null: out += "(null)"; break;
    case Value::Type::Bool: out += *v.boolValue() ? "1" : "0"; break;
    case Value::Type::Integer:
      std::snprintf(buf, sizeof buf, "%" PRId64, *v.integerValue());
      out += buf;
      break;
    case Value::Type::Double:
      // 17 significant digits are enough to read the same double back, at the price of 0.1
      // printing as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", *v.doubleValue());
      out += buf;
      break;
    case Value::Type::String:
      if (nested)
        quote(out, *v.string());
      else
        out += *v.string();
      break;
    case Value::Type::Data: {
      static const char* kHex = "0123456789abcdef";
      out.push_back('<');
      const auto& d = *v.data();
      for (size_t i = 0; i < d.size(); ++i) {
        // Groups the hex by four bytes: 1, 2, 3, 4, 5 prints as <01020304 05>.
        if (i && i % 4 == 0) out.push_back(' ');
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 0xF]);
      }
      out.push_back('>');
      break;
    }
    case Value::Type::Date: {
      double s = v.date()->secondsSince1970;
      // Rounds down, where a bare cast would round toward zero: -0.5 gives -1, 23:59:59 on the
      // last day of 1969, and not the epoch itself.
      time_t t = static_cast<time_t>(std::floor(s));
      struct tm tm;
      gmtime_r(&t, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      break;
    }
    case Value::Type::UUID: out += v.uuid()->string(); break;
    case Value::Type::Array: {
      out += "(";
      bool first = true;
      for (const auto& e : *v.array()) {
        out += first ? "" : ", ";
        first = false;
        describe(out, e, true);
      }
      out += ")";
      break;
    }
    case Value::Type::Dictionary: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : *v.dictionary()) {
        out += first ? "" : ", ";
        first = false;
        quote(out, k);
        out += " = ";
        describe(out, e, true);
      }
      out += "}";
      break;
    }
    case Value::Type::Object: out += v.object()->description(); break;
  }
}
}  // namespace

std::string Value::description() const {
  std::string out;
  describe(out, *this, false);
  return out;
}

}  // namespace velmo
