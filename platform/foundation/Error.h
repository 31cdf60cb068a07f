// Error values: a domain, a code and a user-info dictionary.
//
// One error style, everywhere:
// - A call that can fail returns Result<T> (Result<void> when it has nothing
//   else to give): the value, or the Error that says why. Errors are
//   returned, never thrown.
// - An Error* out-parameter only where a method mirrors a selector that has
//   an error argument (initWithObjectID:error: is initWithObjectID(id,
//   error)). Such a method returns nothing (nullptr, nullopt, false) on
//   failure and fills the error through setError, so callers may pass
//   nullptr.
// - No other out-parameters for failures: no bool with an Error& beside it,
//   no error code or "why" text by reference. A result that is not a failure
//   (a status, an optional answer) is the value of a Result.
// C functions of a C interface keep their integer return codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "foundation/Value.h"

namespace velmo {

// Well-known domains.
inline constexpr const char* kFoundationErrorDomain = "com.velmo.foundation";
inline constexpr const char* kPOSIXErrorDomain = "com.velmo.posix";
inline constexpr const char* kOSStatusErrorDomain = "com.velmo.osstatus";

// User-info keys.
inline constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "LocalizedFailureReason";
inline constexpr const char* kDebugDescriptionKey = "DebugDescription";
inline constexpr const char* kUnderlyingErrorKey = "UnderlyingError";  // value: Error::toValue()

// Codes of kFoundationErrorDomain.
namespace FoundationError {
inline constexpr int64_t ConnectionInterrupted = 4097;
inline constexpr int64_t ConnectionInvalid = 4099;
inline constexpr int64_t FileRead = 256;
inline constexpr int64_t FileWrite = 512;
inline constexpr int64_t CoderReadCorrupt = 4864;      // malformed, truncated or hostile archive
inline constexpr int64_t CoderValueNotFound = 4865;    // key absent or of the wrong type
inline constexpr int64_t CoderInvalidValue = 4866;     // value that cannot be encoded
inline constexpr int64_t CoderClassNotAllowed = 4867;  // class outside the allowed set, or unknown
inline constexpr int64_t DefaultsStore = 4868;         // the defaults database failed
inline constexpr int64_t InvalidArgument = 4869;
}  // namespace FoundationError

class Error {
 public:
  Error() = default;  // domain "" code 0: only useful as a placeholder
  Error(std::string domain, int64_t code, Value::Dictionary userInfo = {});

  // Shorthand for an error with a localized description.
  static Error withDescription(std::string domain, int64_t code, std::string description);
  // From errno (kPOSIXErrorDomain), with "what: strerror" as description.
  static Error posix(int err, const std::string& what);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Value::Dictionary& userInfo() const { return userInfo_; }
  // The localized description, or a generic text made from domain and code.
  std::string localizedDescription() const;
  // "Error Domain=<d> Code=<c> \"<desc>\" UserInfo={...}"
  std::string description() const;

  bool is(std::string_view domain, int64_t code) const { return domain_ == domain && code_ == code; }

  // Errors travel in archives and user-info dictionaries as objects of the
  // registered class "VError" (allowed class name kErrorClassName).
  Value toValue() const;
  static std::optional<Error> fromValue(const Value& v);

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string domain_;
  int64_t code_ = 0;
  Value::Dictionary userInfo_;
};

inline constexpr const char* kErrorClassName = "VError";

// Sets *out when out is not null. Lets callers pass nullptr for "don't care".
inline void setError(Error* out, Error e) {
  if (out) *out = std::move(e);
}

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T valueOr(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace velmo
