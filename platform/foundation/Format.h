// printf-style formatting over typed arguments, with %@ for objects.
//
//   velmo::format("hosttoken:%@", tokenID)          // anything with description()
//   velmo::format("%s: %d (%08x)", name, e, e)
//
// Conversions: d i u o x X c s @ p f F e E g G a A %, with flags, width,
// precision (also *), and length modifiers (hh h l ll q z j t L; without one
// or with h/hh the integer conversions work on 32 bits, as printf would
// for an int). Privacy annotations %{public}, %{private} (and unknown
// {...} words) are accepted and ignored here; Log.h applies them.
// %@ takes: Value, Error, UUID, strings, numbers, and any T / T* /
// shared_ptr<T> / weak_ptr<T> with a description() member; an empty
// pointer prints "(null)". A missing argument prints "(missing)".
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Error.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"

namespace velmo {

template <class T>
concept HasDescription = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Floating, String, Pointer, Null };

  template <std::integral T>
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Unsigned;
      u_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::Floating), d_(static_cast<double>(v)) {}
  FormatArg(const char* s) : kind_(s ? Kind::String : Kind::Null), s_(s ? s : "") {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FormatArg(const Value& v) : kind_(Kind::String), s_(v.description()), p_(nullptr) {}
  FormatArg(const Error& e) : kind_(Kind::String), s_(e.description()) {}
  FormatArg(const UUID& u) : kind_(Kind::String), s_(u.string()) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Null) {}
  FormatArg(const void* p) : kind_(Kind::Pointer), p_(p) {}
  template <HasDescription T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value> && !std::same_as<std::remove_cvref_t<T>, Error>)
      FormatArg(const T& t)
      : kind_(Kind::String), s_(t.description()), p_(&t) {}
  template <class T>
  requires HasDescription<T> FormatArg(T* t)
      : kind_(t ? Kind::String : Kind::Null), s_(t ? std::string(t->description()) : ""), p_(t) {}
  template <class T>
  requires HasDescription<T> FormatArg(const std::shared_ptr<T>& t) : FormatArg(t.get()) {}
  template <class T>
  requires HasDescription<T> FormatArg(const std::weak_ptr<T>& t) : FormatArg(t.lock()) {}
  template <class T>
  requires(!HasDescription<T>) FormatArg(const std::shared_ptr<T>& t) : FormatArg(static_cast<const void*>(t.get())) {}

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  uint64_t asUnsigned() const;
  double asDouble() const;
  // Text for %@ / %s.
  std::string asText() const;
  const void* pointer() const { return p_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  const void* p_ = nullptr;
};

// One parsed conversion, for the log's redaction.
enum class FormatPrivacy { Default, Public, Private };

// Formats with every argument shown (no redaction).
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);
// Formats; when redact is true, %@ and %s without {public}, and anything
// marked {private}, print "<private>".
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args, bool redact);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace velmo
