// Hexadecimal text of bytes, and back: one place for the many formats that
// show or read bytes as hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace velmo {

// Value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// Lower-case, two digits per byte.
std::string hexString(std::span<const uint8_t> bytes);

// Strict: an even number of hex digits, nothing else (no sign, no blanks).
std::optional<Value::Bytes> bytesFromHexString(std::string_view text);

}  // namespace velmo
