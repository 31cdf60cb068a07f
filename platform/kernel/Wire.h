// Framing between kernel clients and velmo-kerneld.
//
// Each message is a frame: a 32-bit little-endian body length (at most
// kMaxFrame), then the body. A body starts with a message type byte; a reply
// carries the request's type | 0x80. Integers are little-endian; strings and
// byte strings are a 32-bit length followed by the bytes.
//
//   LookupPath  str path                       -> u32 code, str service name
//   Match       str name                       -> u32 code
//   Open        str service, u32 type          -> u32 code, u32 id, u64 secret
//   Close       u32 id, u64 secret             -> u32 code
//   Call        u32 id, u64 secret, u32 selector, u32 n, n x u64 scalars,
//               u32 scalar-out capacity, u32 output capacity, bytes input,
//               and only when the call exposes memory: u32 n, n x (u64 address, bytes)
//                                              -> u32 code, u32 n, n x u64, bytes output
//
// A user client belongs to the socket that opened it and ends with it; other
// sockets of the same process may call it when they present its secret. Who
// the caller is and what it holds are taken from the opener, never from a
// request.
#pragma once

#include <chrono>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "foundation/ByteReader.h"
#include "kernel/KernelService.h"
#include "kernel/ServiceHost.h"

namespace velmo::kernel::wire {

enum class Msg : std::uint8_t { LookupPath = 1, Match = 2, Open = 3, Close = 4, Call = 5 };
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::uint32_t kMaxFrame = KERNEL_MAX_STRUCT_SIZE + 4096;

class Writer {
 public:
  void u8(std::uint8_t v) { out().u8(v); }
  void u32(std::uint32_t v) { out().u32le(v); }
  void u64(std::uint64_t v) { out().u64le(v); }
  void bytes(std::span<const std::uint8_t> b);
  void str(const std::string& s);
  const Bytes& data() const { return buf_; }

 private:
  ByteWriter<Bytes> out() { return ByteWriter<Bytes>(buf_); }
  Bytes buf_;
};

// Reads fail cleanly at the end of the input (see ByteReader).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool u8(std::uint8_t& v) { return in_.u8(v); }
  bool u32(std::uint32_t& v) { return in_.u32le(v); }
  bool u64(std::uint64_t& v) { return in_.u64le(v); }
  // A span into the input, valid while the input is.
  bool bytes(std::span<const std::uint8_t>& b, std::size_t max);
  bool str(std::string& s, std::size_t max);
  bool atEnd() const { return in_.atEnd(); }

 private:
  ByteReader in_;
};

// Whole-frame I/O on a stream socket; false on error, EOF or an oversized frame.
bool sendFrame(int fd, std::span<const std::uint8_t> body);
bool recvFrame(int fd, Bytes& body);
// recvFrame for a reply, which nothing follows on its socket until the next
// request: header and a small body arrive in one read. Waits at most
// timeoutMillis (-1: no limit) for the reply to begin.
bool recvReplyFrame(int fd, Bytes& body, int timeoutMillis = -1);

}  // namespace velmo::kernel::wire
