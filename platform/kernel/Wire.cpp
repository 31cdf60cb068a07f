#include "kernel/Wire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/SpinWait.h"

namespace velmo::kernel::wire {

void Writer::bytes(std::span<const std::uint8_t> b) {
  auto w = out();
  w.u32le(static_cast<std::uint32_t>(b.size()));
  w.bytes(b);
}

void Writer::str(const std::string& s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

bool Reader::bytes(std::span<const std::uint8_t>& b, std::size_t max) {
  std::uint32_t n = 0;
  return in_.u32le(n) && n <= max && in_.bytes(n, b);
}

bool Reader::str(std::string& s, std::size_t max) {
  std::uint32_t n = 0;
  return in_.u32le(n) && n <= max && in_.text(n, s);
}

static bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

static bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool sendFrame(int fd, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrame) return false;
  Bytes frame;
  frame.reserve(4 + body.size());
  ByteWriter<Bytes> w(frame);
  w.u32le(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return writeAll(fd, frame.data(), frame.size());
}

bool recvFrame(int fd, Bytes& body) {
  std::uint8_t hdr[4];
  if (!readAll(fd, hdr, 4)) return false;
  const auto n = loadLittleEndian<std::uint32_t>(hdr);
  if (n == 0 || n > kMaxFrame) return false;
  body.assign(n, 0);
  return readAll(fd, body.data(), n);
}

bool recvReplyFrame(int fd, Bytes& body, int timeoutMillis) {
  // The wait is in poll, not in recv: a thread blocked in recv is also
  // woken when the peer takes in the request (room to write again), one
  // needless wake-up per call; poll wakes for the reply only.
  pollfd p{fd, POLLIN, 0};
  thread_local SpinWait replyWait;
  int ready;
  do {
    ready = replyWait.poll(&p, 1, timeoutMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // Reading past the frame is safe only because the peer sends nothing
  // after a reply before the next request.
  std::uint8_t first[4 + 2048];
  ssize_t got;
  do {
    got = ::recv(fd, first, sizeof first, 0);
  } while (got < 0 && errno == EINTR);
  bool ok = got >= 4;
  std::uint32_t n = 0;
  if (ok) {
    n = loadLittleEndian<std::uint32_t>(first);
    ok = n != 0 && n <= kMaxFrame && static_cast<std::size_t>(got) - 4 <= n;
  } else if (got > 0) {
    // Fewer than 4 bytes: the header comes in pieces.
    ok = readAll(fd, first + got, 4 - static_cast<std::size_t>(got));
    if (ok) {
      n = loadLittleEndian<std::uint32_t>(first);
      ok = n != 0 && n <= kMaxFrame;
      got = 4;
    }
  }
  if (ok) {
    const std::size_t have = static_cast<std::size_t>(got) - 4;
    body.resize(n);
    std::copy(first + 4, first + 4 + have, body.begin());
    ok = readAll(fd, body.data() + have, n - have);
  }
  // The reply may carry secrets: wipe what the stack copy held.
  if (got > 0) OPENSSL_cleanse(first, static_cast<std::size_t>(got));
  return ok;
}

}  // namespace velmo::kernel::wire
