/*
 * Converts bytes to hex text and back, two digits per byte with the high half first.
 */
#include "foundation/Hex.h"

namespace velmo {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexString(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // 0xAF gives 10, 'a', and then 15, 'f'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<Value::Bytes> bytesFromHexString(std::string_view text) {
  // Empty text passes and yields an empty vector, not nullopt.
  if (text.size() % 2) return std::nullopt;
  Value::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    // One bad digit discards everything decoded so far.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velmo
