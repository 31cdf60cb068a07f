#include "kernel/Wire.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo::kernel::wire {

void Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    buf_.insert(buf_.end(), b.begin(), b.end());
}

void Writer::str(const std::string& s) {
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

bool Reader::u8(std::uint8_t& v) {
    if (in_.size() - pos_ < 1) return false;
    v = in_[pos_++];
    return true;
}

bool Reader::u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
}

bool Reader::u64(std::uint64_t& v) {
    if (in_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return true;
}

bool Reader::bytes(std::span<const std::uint8_t>& b, std::size_t max) {
    std::uint32_t n = 0;
    if (!u32(n) || n > max || in_.size() - pos_ < n) return false;
    b = in_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::str(std::string& s, std::size_t max) {
    std::span<const std::uint8_t> b;
    if (!bytes(b, max)) return false;
    s.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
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
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), body.begin(), body.end());
    return writeAll(fd, frame.data(), frame.size());
}

bool recvFrame(int fd, Bytes& body) {
    std::uint8_t hdr[4];
    if (!readAll(fd, hdr, 4)) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(hdr[i]) << (8 * i);
    if (n == 0 || n > kMaxFrame) return false;
    body.assign(n, 0);
    return readAll(fd, body.data(), n);
}

}  // namespace velmo::kernel::wire
