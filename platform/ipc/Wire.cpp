#include "ipc/Wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/ByteReader.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::ipc::wire {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadRoundsPerCall = 16;
// A peer that reads nothing for this long is dropped rather than allowed to
// hold the sending queue.
constexpr int kSendStallMillis = 10000;

// Process-wide account of the bytes readers hold for frames that have not
// completed. Slow or stalled peers cannot make us hold more than the limit:
// past it, the readers whose unfinished frame began longest ago are cut off
// (their socket is shut, so their connection ends at its next wake-up).
struct PendingBudget {
  struct Entry {
    int sock;
    size_t bytes;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex m;
  size_t total = 0;
  size_t limit = 0;
  std::map<const FrameReader*, Entry> entries;

  static PendingBudget& shared() {
    static NeverDestroyed<PendingBudget> b;  // readers end during exit
    return *b;
  }
  PendingBudget() {
    limit = size_t(64) << 20;
    if (const char* e = std::getenv("VELMO_IPC_MAX_PENDING_BYTES"); e && *e) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(e, &end, 10);
      if (end != e && *end == '\0' && v >= kHeaderSize) limit = size_t(v);
    }
  }
  void drop(const FrameReader* r) {
    auto it = entries.find(r);
    if (it == entries.end()) return;
    total -= it->second.bytes;
    entries.erase(it);
  }
  // Returns false when r itself had to go.
  bool update(const FrameReader* r, int sock, size_t bytes) {
    std::lock_guard<std::mutex> g(m);
    auto now = std::chrono::steady_clock::now();
    auto it = entries.find(r);
    if (bytes == 0) {
      drop(r);
      return true;
    }
    if (it == entries.end()) {
      entries.emplace(r, Entry{sock, bytes, now});
    } else {
      total -= it->second.bytes;
      if (bytes < it->second.bytes) it->second.since = now;  // a frame completed, the next one began
      it->second.bytes = bytes;
    }
    total += bytes;
    bool selfCut = false;
    while (total > limit && !entries.empty()) {
      auto oldest = entries.begin();
      for (auto e = entries.begin(); e != entries.end(); ++e)
        if (e->second.since < oldest->second.since) oldest = e;
      if (oldest->first == r) {
        selfCut = true;
      } else {
        ::shutdown(oldest->second.sock, SHUT_RDWR);
      }
      drop(oldest->first);
    }
    return !selfCut;
  }
};

// What the stream did wrong; the description is the text the connection
// logs and ends with.
Error malformed(std::string why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid, std::move(why));
}

}  // namespace

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  ByteWriter w{std::span<uint8_t>(b)};
  w.u32le(kMagic);
  w.u8(kVersion);
  w.u8(uint8_t(h.kind));
  w.u16le(h.descriptorCount);
  w.u32le(h.bodyLength);
  w.u64le(h.serial);
  return b;
}

Result<Header> decodeHeader(const uint8_t* p) {
  ByteReader r(p, kHeaderSize);
  uint32_t magic = 0;
  uint8_t version = 0, kind = 0;
  Header h;
  // The caller hands a whole header: these reads cannot run short.
  r.u32le(magic);
  r.u8(version);
  r.u8(kind);
  r.u16le(h.descriptorCount);
  r.u32le(h.bodyLength);
  r.u64le(h.serial);
  if (magic != kMagic) return malformed("bad magic");
  if (version != kVersion) return malformed("unsupported version " + std::to_string(version));
  if (kind < uint8_t(Kind::Call) || kind > uint8_t(Kind::Connect))
    return malformed("unknown frame kind " + std::to_string(kind));
  h.kind = Kind(kind);
  if (h.bodyLength > kMaxBodySize) return malformed("oversized frame (" + std::to_string(h.bodyLength) + " bytes)");
  if (h.descriptorCount > kMaxDescriptors)
    return malformed("too many descriptors (" + std::to_string(h.descriptorCount) + ")");
  return h;
}

Result<void> sendFrame(int sock, const Header& h, const Bytes& body, const std::vector<int>& descriptors) {
  if (body.size() > kMaxBodySize)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, "message too large");
  if (descriptors.size() > kMaxDescriptors)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "too many descriptors in one message");
  Header hh = h;
  hh.bodyLength = uint32_t(body.size());
  hh.descriptorCount = uint16_t(descriptors.size());
  auto head = encodeHeader(hh);

  size_t total = kHeaderSize + body.size();
  size_t sent = 0;
  bool fdsSent = descriptors.empty();
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  while (sent < total) {
    struct iovec iov[2];
    int n = 0;
    if (sent < kHeaderSize) {
      iov[n].iov_base = head.data() + sent;
      iov[n].iov_len = kHeaderSize - sent;
      ++n;
      if (!body.empty()) {
        iov[n].iov_base = const_cast<uint8_t*>(body.data());
        iov[n].iov_len = body.size();
        ++n;
      }
    } else {
      iov[n].iov_base = const_cast<uint8_t*>(body.data()) + (sent - kHeaderSize);
      iov[n].iov_len = total - sent;
      ++n;
    }
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    if (!fdsSent) {
      size_t len = sizeof(int) * descriptors.size();
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(len);
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(len);
      std::memcpy(CMSG_DATA(c), descriptors.data(), len);
    }
    ssize_t r = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is shared with a non-blocking reader only through
        // MSG_DONTWAIT, so this means the peer is slow: wait for room.
        struct pollfd pfd {
          sock, POLLOUT, 0
        };
        if (::poll(&pfd, 1, kSendStallMillis) == 0)
          return Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT, "peer stopped reading");
        continue;
      }
      return Error::posix(errno, "sendmsg");
    }
    fdsSent = true;
    sent += size_t(r);
  }
  return {};
}

ControlData takeControlData(const struct msghdr& msg) {
  ControlData out;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<struct msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        out.descriptors.emplace_back(fd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS) {
      struct ucred uc;
      std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
      out.credentialsSeen = true;
      out.senderPid = uc.pid;
      out.senderUid = uc.uid;
    }
  }
  return out;
}

Result<void> enableSenderCredentials(int sock) {
  int one = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
    return Error::posix(errno, "setsockopt(SO_PASSCRED)");
  return {};
}

FrameReader::~FrameReader() {
  auto& b = PendingBudget::shared();
  std::lock_guard<std::mutex> g(b.m);
  b.drop(this);
}

size_t FrameReader::pendingBytesTotal() {
  auto& b = PendingBudget::shared();
  std::lock_guard<std::mutex> g(b.m);
  return b.total;
}

size_t FrameReader::pendingBytesLimit() { return PendingBudget::shared().limit; }

bool FrameReader::account(int sock) {
  // Storage of a big frame is not kept once it is done.
  if (buffer_.size() < kReadChunk && buffer_.capacity() > 4 * kReadChunk) {
    Bytes smaller(buffer_.begin(), buffer_.end());
    buffer_.swap(smaller);
  }
  return PendingBudget::shared().update(this, sock, buffer_.size());
}

Result<FrameReader::Status> FrameReader::readAvailable(int sock, std::vector<Frame>* out) {
  // A bounded number of chunks per call, so that one busy peer cannot keep
  // an I/O thread from the others; the rest is read on the next wake-up.
  for (int round = 0; round < kReadRoundsPerCall; ++round) {
    // Read into a chunk of the stack and keep only the bytes received: the
    // buffer grows by what arrived, not by a zero-filled chunk per read.
    uint8_t chunk[kReadChunk];
    struct iovec iov {
      chunk, kReadChunk
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors) + CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Ok;
      if (errno == ECONNRESET) {
        if (buffer_.empty()) return Status::Closed;
        return malformed("connection reset inside a message");
      }
      return malformed(std::string("recvmsg: ") + std::strerror(errno));
    }
    buffer_.insert(buffer_.end(), chunk, chunk + r);
    secureWipe(chunk, size_t(r));

    ControlData received = takeControlData(msg);
    for (UniqueFd& fd : received.descriptors) pendingDescriptors_.push_back(std::move(fd));
    const bool credsSeen = received.credentialsSeen;
    const pid_t sender = received.senderPid;
    if (msg.msg_flags & MSG_CTRUNC) return malformed("too many descriptors");
    if (pendingDescriptors_.size() > kMaxDescriptors) return malformed("too many descriptors");
    if (r == 0) {
      if (buffer_.empty() && pendingDescriptors_.empty()) return Status::Closed;
      return malformed("truncated message (" + std::to_string(buffer_.size()) + " bytes left over)");
    }
    // Served sockets have SO_PASSCRED on before the peer can write (set on
    // the listening socket, or by the connector before it hands the socket
    // over), so unstamped data (pid 0) is not from a legitimate peer.
    if (expectedSender_ > 0 && (!credsSeen || sender != expectedSender_)) {
      std::string from = credsSeen && sender != 0 ? "pid " + std::to_string(sender) : "an unknown sender";
      return malformed("data from " + from + " on a connection made by pid " + std::to_string(expectedSender_));
    }
    if (auto consumed = consume(out); !consumed) return consumed.error();
    if (!account(sock)) return malformed("too many bytes held for unfinished messages of all peers");
    if (size_t(r) < kReadChunk) return Status::Ok;
  }
  return Status::Ok;
}

Result<void> FrameReader::consume(std::vector<Frame>* out) {
  size_t pos = 0;
  while (buffer_.size() - pos >= kHeaderSize) {
    auto decoded = decodeHeader(buffer_.data() + pos);
    if (!decoded) return decoded.error();
    const Header h = *decoded;
    if (buffer_.size() - pos - kHeaderSize < h.bodyLength) break;
    if (pendingDescriptors_.size() < h.descriptorCount)
      return malformed("message announces descriptors that did not arrive");
    Frame f;
    f.header = h;
    f.body.assign(buffer_.begin() + long(pos + kHeaderSize), buffer_.begin() + long(pos + kHeaderSize + h.bodyLength));
    for (unsigned i = 0; i < h.descriptorCount; ++i) {
      f.descriptors.push_back(std::move(pendingDescriptors_.front()));
      pendingDescriptors_.pop_front();
    }
    out->push_back(std::move(f));
    pos += kHeaderSize + h.bodyLength;
  }
  if (pos > 0) {
    // Move the rest down by hand, so that no copy of what was consumed stays
    // behind in the buffer's spare capacity.
    size_t left = buffer_.size() - pos;
    secureWipe(buffer_.data(), pos);
    std::memmove(buffer_.data(), buffer_.data() + pos, left);
    secureWipe(buffer_.data() + left, pos);
    buffer_.resize(left);
  }
  // A header that is complete already told us its size; an incomplete one
  // is at most kHeaderSize - 1 bytes, so the buffer stays bounded.
  return {};
}

}  // namespace velmo::ipc::wire
