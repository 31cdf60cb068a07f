/*
 * Makes, parses, prints and hashes 16-byte identifiers. random() fills the bytes from the kernel
 * and aborts if it cannot, while fromString() and fromBytes() report malformed input as an empty
 * optional.
 */
#include "foundation/UUID.h"
#include "foundation/Hex.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmo {

UUID UUID::random() {
  Bytes b;
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source means no unique identifiers: nothing sane to go on with.
      std::fprintf(stderr, "UUID::random: getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the next round continues behind those
    // already filled.
    got += static_cast<size_t>(n);
  }
  // Sets the version in the high nibble of byte 6 and the variant in the top two bits of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes b{};
  size_t bi = 0;
  for (size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so steps of two land exactly on these positions.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexDigitValue(text[i]);
    int lo = i + 1 < 36 ? hexDigitValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    b[bi++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

std::optional<UUID> UUID::fromBytes(const uint8_t* data, size_t length) {
  if (!data || length != 16) return std::nullopt;
  Bytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = data[i];
  return UUID(b);
}

std::string UUID::string() const {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes_[i] >> 4]);
    s.push_back(kHex[bytes_[i] & 0xF]);
  }
  return s;
}

bool UUID::isNil() const {
  for (auto c : bytes_)
    if (c) return false;
  return true;
}

}  // namespace velmo

size_t std::hash<velmo::UUID>::operator()(const velmo::UUID& u) const noexcept {
  uint64_t h = 1469598103934665603ull;
  // Multiplying after each xor makes byte order count; unsigned overflow simply wraps.
  for (auto c : u.bytes()) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}
