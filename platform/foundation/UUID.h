// 128-bit identifiers with the canonical upper-case text form
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The nil UUID (all zero).
  UUID() = default;
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) UUID from the kernel's random source.
  static UUID random();
  // Parses the canonical form; either case of hex digits is accepted.
  // Anything else (braces, missing dashes, trailing bytes) gives nothing.
  static std::optional<UUID> fromString(std::string_view text);
  // From exactly 16 bytes; any other length gives nothing.
  static std::optional<UUID> fromBytes(const uint8_t* data, size_t length);

  // Canonical upper-case form.
  std::string string() const;
  const Bytes& bytes() const { return bytes_; }
  bool isNil() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace velmo

template <>
struct std::hash<velmo::UUID> {
  size_t operator()(const velmo::UUID& u) const noexcept;
};
