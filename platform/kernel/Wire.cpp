#include "kernel/Wire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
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

bool recvReplyFrame(int fd, Bytes& body, int timeoutMillis) {
    // The wait is in poll, not in recv: a thread blocked in recv is also
    // woken when the peer takes in the request (room to write again), one
    // needless wake-up per call; poll wakes for the reply only.
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMillis);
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
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(first[i]) << (8 * i);
        ok = n != 0 && n <= kMaxFrame && static_cast<std::size_t>(got) - 4 <= n;
    } else if (got > 0) {
        // Fewer than 4 bytes: the header comes in pieces.
        ok = readAll(fd, first + got, 4 - static_cast<std::size_t>(got));
        if (ok) {
            for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(first[i]) << (8 * i);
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
