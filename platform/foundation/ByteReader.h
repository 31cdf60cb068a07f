// Reading and writing the byte formats of our wires and records: fixed-width
// integers in either byte order, byte strings and LEB128 varints.
//
// A ByteReader never reads outside the bytes it was given. A read that does
// not fit in what remains reads nothing, leaves its output alone and fails;
// every read after a failure fails too, so a caller may chain reads and
// check once. truncated() tells a short input from a malformed varint.
//
// A ByteWriter appends to a growable buffer the caller owns (any byte
// container with push_back and insert), or fills a fixed region given as
// std::span<uint8_t>, where a write that does not fit writes nothing and
// fails, and so does every write after it.
//
// Varints are unsigned LEB128 of at most 10 bytes: the value fits in 64 bits
// and has no trailing zero groups (one encoding per value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo {

// The N-byte unsigned integers these functions read and write.
template <class T>
concept ByteOrderInteger = std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// Fixed-position loads and stores of exactly sizeof(T) bytes at p; the
// caller has checked that they are there (the reader and writer below do).
template <ByteOrderInteger T>
constexpr T loadLittleEndian(const uint8_t* p) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = T(v << 8) | p[i];
  return v;
}
template <ByteOrderInteger T>
constexpr T loadBigEndian(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = T(v << 8) | p[i];
  return v;
}
template <ByteOrderInteger T>
constexpr void storeLittleEndian(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(v >> (8 * i));
}
template <ByteOrderInteger T>
constexpr void storeBigEndian(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
}

inline constexpr size_t kMaxVarintSize = 10;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  ByteReader(const uint8_t* p, size_t n) : in_(p, n) {}

  bool u8(uint8_t& v) {
    const uint8_t* p;
    if (!take(1, p)) return false;
    v = *p;
    return true;
  }
  bool u16le(uint16_t& v) { return little(v); }
  bool u32le(uint32_t& v) { return little(v); }
  bool u64le(uint64_t& v) { return little(v); }
  bool u16be(uint16_t& v) { return big(v); }
  bool u32be(uint32_t& v) { return big(v); }
  bool u64be(uint64_t& v) { return big(v); }

  // The next n bytes, as a view into the input (valid while the input is).
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    const uint8_t* p;
    if (!take(n, p)) return false;
    out = std::span<const uint8_t>(p, n);
    return true;
  }
  bool copy(size_t n, void* out) {
    const uint8_t* p;
    if (!take(n, p)) return false;
    if (n) std::memcpy(out, p, n);
    return true;
  }
  bool skip(size_t n) {
    const uint8_t* p;
    return take(n, p);
  }
  // The next n bytes as text (not checked for any encoding).
  bool text(size_t n, std::string& out) {
    const uint8_t* p;
    if (!take(n, p)) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
  }

  bool varint(uint64_t& v) {
    if (failed_) return false;
    uint64_t r = 0;
    for (size_t i = 0; i < kMaxVarintSize; ++i) {
      if (pos_ + i == in_.size()) return fail(true);
      const uint8_t b = in_[pos_ + i];
      if (i == kMaxVarintSize - 1 && b > 1) return fail(false);  // past 64 bits
      r |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        if (b == 0 && i > 0) return fail(false);  // a trailing zero group
        pos_ += i + 1;
        v = r;
        return true;
      }
    }
    return fail(false);  // not reached: the tenth byte ends or fails above
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool atEnd() const { return pos_ == in_.size(); }
  // The unread bytes.
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
  bool failed() const { return failed_; }
  // Whether the failure was a read past the end (not a malformed varint).
  bool truncated() const { return truncated_; }

 private:
  bool take(size_t n, const uint8_t*& p) {
    if (failed_ || n > in_.size() - pos_) return fail(true);
    p = in_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool fail(bool truncated) {
    if (!failed_) truncated_ = truncated;
    failed_ = true;
    return false;
  }
  template <class T>
  bool little(T& v) {
    const uint8_t* p;
    if (!take(sizeof(T), p)) return false;
    v = loadLittleEndian<T>(p);
    return true;
  }
  template <class T>
  bool big(T& v) {
    const uint8_t* p;
    if (!take(sizeof(T), p)) return false;
    v = loadBigEndian<T>(p);
    return true;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool truncated_ = false;
};

template <class Buffer>
class ByteWriter {
  static constexpr bool kFixed = std::is_same_v<Buffer, std::span<uint8_t>>;

 public:
  // Appends to a growable buffer.
  explicit ByteWriter(Buffer& out) requires(!kFixed) : out_(out) {}
  // Fills a fixed region from its start.
  explicit ByteWriter(std::span<uint8_t> out) requires kFixed : out_(out) {}

  bool u8(uint8_t v) { return put(&v, 1); }
  bool u16le(uint16_t v) { return little(v); }
  bool u32le(uint32_t v) { return little(v); }
  bool u64le(uint64_t v) { return little(v); }
  bool u16be(uint16_t v) { return big(v); }
  bool u32be(uint32_t v) { return big(v); }
  bool u64be(uint64_t v) { return big(v); }
  bool bytes(std::span<const uint8_t> b) { return put(b.data(), b.size()); }
  bool bytes(const void* p, size_t n) { return put(static_cast<const uint8_t*>(p), n); }
  bool text(std::string_view s) { return put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  bool varint(uint64_t v) {
    uint8_t b[kMaxVarintSize];
    size_t n = 0;
    while (v >= 0x80) {
      b[n++] = uint8_t(v | 0x80);
      v >>= 7;
    }
    b[n++] = uint8_t(v);
    return put(b, n);
  }

  // Bytes written so far (fixed regions only: a growable buffer knows its size).
  size_t position() const requires kFixed { return pos_; }
  bool failed() const { return failed_; }

 private:
  bool put(const uint8_t* p, size_t n) {
    if constexpr (kFixed) {
      if (failed_ || n > out_.size() - pos_) {
        failed_ = true;
        return false;
      }
      if (n) std::memcpy(out_.data() + pos_, p, n);
      pos_ += n;
    } else {
      if (n == 1) {
        out_.push_back(*p);
      } else if (n > 1) {
        // Not insert(): with an allocator of our own (the wiping one) that
        // copies byte by byte; resize and memcpy fill and copy in blocks.
        const size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, p, n);
      }
    }
    return true;
  }
  template <class T>
  bool little(T v) {
    uint8_t b[sizeof(T)];
    storeLittleEndian<T>(b, v);
    return put(b, sizeof(T));
  }
  template <class T>
  bool big(T v) {
    uint8_t b[sizeof(T)];
    storeBigEndian<T>(b, v);
    return put(b, sizeof(T));
  }

  std::conditional_t<kFixed, std::span<uint8_t>, Buffer&> out_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// A writer over a fixed region names its buffer type through this guide.
ByteWriter(std::span<uint8_t>)->ByteWriter<std::span<uint8_t>>;

}  // namespace velmo
