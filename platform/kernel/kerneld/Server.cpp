#include "kernel/kerneld/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/SpinWait.h"
#include "foundation/ServiceManager.h"
#include "ipc/Entitlements.h"
#include "ipc/PeerIdentity.h"
#include "kernel/KernelBackend.h"
#include "kernel/Wire.h"
#include "kernel/kerneld/Requests.h"

namespace velmo::kernel::kerneld {

namespace {

using wire::Msg;

constexpr std::size_t kDefaultMaxConnections = 256;
constexpr std::size_t kDefaultMaxConnectionsPerPeer = 32;
constexpr std::size_t kMaxClientsPerConnection = 64;
// A connection that holds no user client is closed after this long without a
// request, so pooled sockets of clients do not use up the connection slots.
// One that holds a user client stays, but once idle this long it is the
// first to go when every slot is taken.
constexpr int kDefaultIdleTimeoutMs = 30000;
// Once its first byte is in, a request must be complete within this time,
// and a reply must be taken within it.
constexpr int kDefaultFrameTimeoutMs = 5000;

long settingFromEnvironment(const char* name, long fallback, long max) {
  if (const char* e = std::getenv(name); e != nullptr && *e != '\0') {
    char* end = nullptr;
    const long v = std::strtol(e, &end, 10);
    if (end != e && *end == '\0' && v > 0 && v <= max) return v;
  }
  return fallback;
}

int idleTimeoutMs() {
  return static_cast<int>(
      settingFromEnvironment("VELMO_KERNELD_IDLE_TIMEOUT_MS", kDefaultIdleTimeoutMs, 24L * 3600 * 1000));
}
int frameTimeoutMs() {
  return static_cast<int>(
      settingFromEnvironment("VELMO_KERNELD_FRAME_TIMEOUT_MS", kDefaultFrameTimeoutMs, 3600L * 1000));
}
std::size_t maxConnections() {
  return static_cast<std::size_t>(
      settingFromEnvironment("VELMO_KERNELD_MAX_CONNECTIONS", kDefaultMaxConnections, 65536));
}
std::size_t maxConnectionsPerPeer() {
  return static_cast<std::size_t>(
      settingFromEnvironment("VELMO_KERNELD_MAX_CONNECTIONS_PER_PEER", kDefaultMaxConnectionsPerPeer, 65536));
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Lines go to the unified log; "error" lines at error level, others at the
// default level.
void logLine(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logLine(const char* level, const char* fmt, ...) {
  static const Log log("com.velmo.kernel", "kerneld");
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  log.log(std::strcmp(level, "error") == 0 ? LogLevel::Error : LogLevel::Default, "%{public}s", std::string(msg));
}

// Creates dir (mode 0700) or takes the one there, which must be a directory
// of this user and not a link: its mode is set through the directory
// itself, never through whatever a link points at.
bool makePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    logLine("error", "%s is not a directory (or is a link)", dir.c_str());
    return false;
  }
  struct stat st;
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (!ours) logLine("error", "%s does not belong to this user", dir.c_str());
  const bool ok = ours && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

struct UserClient {
  sim::SimService* service = nullptr;
  sim::CallContext ctx;
  std::uint64_t secret = 0;
  std::uint64_t owner = 0;  // connection serial
};

class Host {
 public:
  explicit Host(std::vector<std::unique_ptr<sim::SimService>> services) : services_(std::move(services)) {}

  ~Host() {
    for (auto& [id, c] : clients_) c.service->closeUserClient(c.ctx);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& s : services_) out.push_back(s->name());
    return out;
  }

  sim::SimService* byName(const std::string& n) const {
    for (auto& s : services_)
      if (s->name() == n) return s.get();
    return nullptr;
  }

  sim::SimService* byPath(const std::string& p) const {
    for (auto& s : services_)
      if (s->registryPath() == p) return s.get();
    return nullptr;
  }

  kernel_return_t open(sim::SimService* svc, std::uint32_t type, sim::CallContext ctx, std::uint64_t owner,
                       std::uint32_t& id, std::uint64_t& secret) {
    {
      std::lock_guard lock(mu_);
      // Each client may hold state in its service (contexts, 64 at
      // most per client): a connection holds a bounded number of them.
      if (std::count_if(clients_.begin(), clients_.end(), [owner](const auto& e) { return e.second.owner == owner; }) >=
          static_cast<std::ptrdiff_t>(kMaxClientsPerConnection))
        return KERNEL_RETURN_NO_MEMORY;
      id = nextId_++;
      if (nextId_ == 0) nextId_ = 1;
    }
    ctx.client = id;
    ctx.type = type;
    ctx.serviceName = svc->name();
    kernel_return_t rc = svc->openUserClient(ctx);
    if (rc != KERNEL_RETURN_SUCCESS) return rc;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret) != 1) {
      svc->closeUserClient(ctx);
      return KERNEL_RETURN_ERROR;
    }
    std::lock_guard lock(mu_);
    clients_[id] = {svc, ctx, secret, owner};
    return KERNEL_RETURN_SUCCESS;
  }

  // The caller must present the secret and be the process that opened the
  // client: its identity and entitlements were taken from the opener, so a
  // secret relayed to another process gains that process nothing.
  bool find(std::uint32_t id, std::uint64_t secret, std::int64_t pid, std::int64_t uid, UserClient& out) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    if (CRYPTO_memcmp(&it->second.secret, &secret, sizeof secret) != 0 || it->second.ctx.uid != uid ||
        it->second.ctx.pid != pid)
      return false;
    out = it->second;
    return true;
  }

  kernel_return_t close(std::uint32_t id, std::uint64_t secret, std::int64_t pid, std::int64_t uid) {
    UserClient c;
    if (!find(id, secret, pid, uid, c)) return KERNEL_RETURN_NOT_OPEN;
    {
      std::lock_guard lock(mu_);
      clients_.erase(id);
    }
    c.service->closeUserClient(c.ctx);
    logLine("info", "closed client %u of %s (pid %lld)", id, c.ctx.serviceName.c_str(),
            static_cast<long long>(c.ctx.pid));
    return KERNEL_RETURN_SUCCESS;
  }

  bool owns(std::uint64_t owner) {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : clients_)
      if (c.owner == owner) return true;
    return false;
  }

  // Ends every user client the connection opened.
  void dropOwner(std::uint64_t owner) {
    std::vector<UserClient> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.owner == owner) {
          gone.push_back(it->second);
          it = clients_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : gone) {
      c.service->closeUserClient(c.ctx);
      logLine("info", "client %u of %s ended with its connection", c.ctx.client, c.ctx.serviceName.c_str());
    }
  }

 private:
  std::vector<std::unique_ptr<sim::SimService>> services_;
  std::mutex mu_;
  std::map<std::uint32_t, UserClient> clients_;
  std::uint32_t nextId_ = 1;
};

struct Peer {
  std::int64_t pid = 0;
  std::int64_t uid = -1;
  ipc::PeerIdentity identity;  // taken when the connection was accepted
};

// The context a user client opened by this peer starts with: who it is, and
// what the root's registry grants its executable now.
sim::CallContext contextOf(const Peer& peer) {
  sim::CallContext ctx;
  ctx.pid = peer.pid;
  ctx.uid = peer.uid;
  // A peer that is gone (its pid may be another process's by now) is named
  // by nothing and holds nothing.
  if (peer.identity.isAlive()) ctx.executable = peer.identity.executablePath();
  ctx.entitlements =
      std::make_shared<const Value::Dictionary>(ipc::EntitlementRegistry::entitlementsForExecutable(ctx.executable));
  return ctx;
}

// Reads what the peer has sent, at most cap bytes, waiting for some until
// the deadline; -1 on the end, a failure or the deadline. Every byte is
// checked to be sent by the peer itself: the kernel stamps every send with
// its sender (SO_PASSCRED), and a process that shares the peer's socket (a
// child it forked before exec'ing something else) is not the peer, whatever
// /proc says of the peer's pid. It reads first and waits only when nothing
// is there: a request is mostly in by the time it is read.
ssize_t readSomeFromPeer(int fd, const Peer& peer, std::uint8_t* p, std::size_t cap,
                         std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{p, cap};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd pfd{fd, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return -1;
      continue;
    }
    if (r <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) return -1;
    bool fromPeer = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        fromPeer = cred.pid == peer.pid && static_cast<std::int64_t>(cred.uid) == peer.uid;
      }
    }
    if (!fromPeer) {
      logLine("error", "data on the connection of pid %lld from another process; dropping it",
              static_cast<long long>(peer.pid));
      return -1;
    }
    return r;
  }
}

// Exactly n bytes from the peer before the deadline.
bool readAllFromPeer(int fd, const Peer& peer, std::uint8_t* p, std::size_t n,
                     std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const ssize_t r = readSomeFromPeer(fd, peer, p, n, deadline);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Accepted sockets inherit the flag, so even what a client sends before its
// connection's thread starts carries its sender.
void enableSenderStamps(int listenFd) {
  const int one = 1;
  if (::setsockopt(listenFd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
    logLine("error", "setsockopt(SO_PASSCRED): %s", std::strerror(errno));
}

// One frame, every byte checked to come from the peer. Once its first byte
// is in, the whole frame must arrive within limit; the body grows only as
// its bytes arrive, so an announced size costs nothing until sent. `carry`
// holds bytes read with the last frame that belong to the next (a peer that
// sent again before its reply); the first read takes the header and what
// came of the body with it.
bool recvFrameFromPeer(int fd, const Peer& peer, Bytes& carry, Bytes& body, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr std::size_t kFirst = 4096;
  std::uint8_t chunk[kFirst];
  bool ok = true;
  while (ok && carry.size() < 4) {
    const ssize_t r = readSomeFromPeer(fd, peer, chunk, sizeof chunk, deadline);
    ok = r > 0;
    if (ok) ByteWriter<Bytes>(carry).bytes(chunk, static_cast<std::size_t>(r));
  }
  // The request may carry secrets: wipe what the stack copy held.
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (!ok) return false;
  const auto n = loadLittleEndian<std::uint32_t>(carry.data());
  if (n == 0 || n > wire::kMaxFrame) return false;
  const std::size_t have = std::min<std::size_t>(n, carry.size() - 4);
  body.clear();
  ByteWriter<Bytes>(body).bytes(carry.data() + 4, have);
  carry.erase(carry.begin(), carry.begin() + 4 + static_cast<std::ptrdiff_t>(have));
  constexpr std::size_t kChunk = 64 * 1024;
  while (body.size() < n) {
    const std::size_t old = body.size();
    const std::size_t step = std::min<std::size_t>(kChunk, n - old);
    body.resize(old + step);
    if (!readAllFromPeer(fd, peer, body.data() + old, step, deadline)) return false;
  }
  return true;
}

// One request -> one reply body. False drops the connection (malformed frame).
bool handle(Host& host, const Peer& peer, std::uint64_t serial, const Bytes& body, wire::Writer& w) {
  std::optional<Request> req = parseRequest(body);
  if (!req) return false;
  w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(req->type) | wire::kReplyBit));
  switch (req->type) {
    case Msg::LookupPath: {
      sim::SimService* s = host.byPath(req->name);
      w.u32(static_cast<std::uint32_t>(s ? KERNEL_RETURN_SUCCESS : KERNEL_RETURN_NOT_FOUND));
      w.str(s ? s->name() : std::string());
      return true;
    }
    case Msg::Match:
      w.u32(static_cast<std::uint32_t>(host.byName(req->name) ? KERNEL_RETURN_SUCCESS : KERNEL_RETURN_NOT_FOUND));
      return true;
    case Msg::Open: {
      sim::SimService* s = host.byName(req->name);
      std::uint32_t id = 0;
      std::uint64_t secret = 0;
      kernel_return_t rc =
          s ? host.open(s, req->clientType, contextOf(peer), serial, id, secret) : KERNEL_RETURN_NOT_FOUND;
      if (rc == KERNEL_RETURN_SUCCESS)
        logLine("info", "opened client %u of %s (type %u) for pid %lld", id, req->name.c_str(), req->clientType,
                static_cast<long long>(peer.pid));
      else
        logLine("info", "open of %s for pid %lld failed: 0x%x", req->name.c_str(), static_cast<long long>(peer.pid),
                static_cast<unsigned>(rc));
      w.u32(static_cast<std::uint32_t>(rc));
      w.u32(rc == KERNEL_RETURN_SUCCESS ? id : 0);
      w.u64(rc == KERNEL_RETURN_SUCCESS ? secret : 0);
      return true;
    }
    case Msg::Close:
      w.u32(static_cast<std::uint32_t>(host.close(req->client, req->secret, peer.pid, peer.uid)));
      return true;
    case Msg::Call: {
      UserClient c;
      sim::MethodReply reply = host.find(req->client, req->secret, peer.pid, peer.uid, c)
                                   ? sim::invokeService(*c.service, c.ctx, req->call)
                                   : sim::MethodReply::error(KERNEL_RETURN_NOT_OPEN);
      w.u32(static_cast<std::uint32_t>(reply.code));
      w.u32(static_cast<std::uint32_t>(reply.scalarsOut.size()));
      for (auto v : reply.scalarsOut) w.u64(v);
      w.bytes(reply.output);
      return true;
    }
  }
  return false;
}

struct Connection {
  int fd = -1;
  std::uint64_t serial = 0;
  pid_t pid = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> inRequest{false};
  std::atomic<std::int64_t> lastActiveMs{0};
  bool evicted = false;  // shut to make room; ends on its own thread
};

// Waits for the next request. An idle connection without user clients is
// shut for reading: a request the peer sent before that is still served,
// and any later send of the peer fails, so it knows to use a new socket.
void awaitRequest(Host& host, const Connection& conn, int idleMs) {
  pollfd p{conn.fd, POLLIN, 0};
  thread_local SpinWait requestWait;
  int r;
  do {
    r = requestWait.poll(&p, 1, host.owns(conn.serial) ? -1 : idleMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) ::shutdown(conn.fd, SHUT_RD);
}

void serveConnection(Host& host, Connection& conn, int idleMs) {
  Peer peer;
  // Stamp every later send with its sender before the identity is taken.
  const int one = 1;
  if (::setsockopt(conn.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    logLine("error", "setsockopt(SO_PASSCRED): %s", std::strerror(errno));
  } else if (auto id = ipc::PeerIdentity::ofSocket(conn.fd); id.ok()) {
    peer.identity = id.value();
    peer.pid = peer.identity.pid();
    peer.uid = peer.identity.uid();
  }
  // Only this user (or root) may talk to its kernel.
  if (peer.uid != static_cast<std::int64_t>(::getuid()) && peer.uid != 0) {
    logLine("error", "refused connection from uid %lld", static_cast<long long>(peer.uid));
  } else {
    Bytes body, carry;
    const int frameMs = frameTimeoutMs();
    // A peer that takes no reply cannot hold this thread either.
    timeval sendLimit{frameMs / 1000, (frameMs % 1000) * 1000};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    for (;;) {
      // A request already read in with the last one is not waited for.
      if (carry.empty()) awaitRequest(host, conn, idleMs);
      conn.inRequest = true;
      if (!recvFrameFromPeer(conn.fd, peer, carry, body, std::chrono::milliseconds(frameMs))) break;
      wire::Writer w;
      if (!handle(host, peer, conn.serial, body, w)) {
        logLine("error", "malformed request from pid %lld; dropping connection", static_cast<long long>(peer.pid));
        break;
      }
      if (!wire::sendFrame(conn.fd, w.data())) break;
      conn.lastActiveMs = nowMs();
      conn.inRequest = false;
    }
  }
  host.dropOwner(conn.serial);
  // The peer sees the end now; the descriptor is closed when reaped.
  ::shutdown(conn.fd, SHUT_RDWR);
  conn.done = true;
}

pid_t peerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// Whether a new connection may be served; the reason when not. When every
// slot is taken, the connection idle the longest (past the idle time, with
// or without user clients) is shut to make room.
const char* admit(std::list<Connection>& conns, int cfd, int idleMs) {
  const pid_t pid = peerPid(cfd);
  std::size_t live = 0, mine = 0;
  for (const auto& c : conns) {
    if (c.done || c.evicted) continue;
    ++live;
    if (c.pid == pid) ++mine;
  }
  if (mine >= maxConnectionsPerPeer()) return "too many connections of one process";
  if (live < maxConnections()) return nullptr;
  Connection* idlest = nullptr;
  const std::int64_t now = nowMs();
  for (auto& c : conns) {
    if (c.done || c.evicted || c.inRequest || now - c.lastActiveMs < idleMs) continue;
    if (idlest == nullptr || c.lastActiveMs < idlest->lastActiveMs) idlest = &c;
  }
  if (idlest == nullptr) return "too many connections";
  logLine("info", "closing the connection of pid %lld idle for %lld ms to make room",
          static_cast<long long>(idlest->pid), static_cast<long long>(now - idlest->lastActiveMs));
  idlest->evicted = true;
  ::shutdown(idlest->fd, SHUT_RDWR);
  return nullptr;
}

// The refusal line at most once a second, with the count of the others.
struct RefusalLog {
  std::int64_t lastMs = -1;
  unsigned suppressed = 0;
  void note(const char* fmt, const char* what) {
    const std::int64_t now = nowMs();
    if (lastMs >= 0 && now - lastMs < 1000) {
      ++suppressed;
      return;
    }
    char line[256];
    std::snprintf(line, sizeof line, fmt, what);
    logLine("error", "%s (%u more before)", line, suppressed);
    lastMs = now;
    suppressed = 0;
  }
};

// The listening socket: the one the service manager handed over, else our
// own, bound at sockPath (replacing the socket file of a daemon that died).
int openListener(const std::filesystem::path& sockPath, bool* inherited) {
  *inherited = false;
  if (int fd = velmo::service::takeInheritedSocket("velmo-kerneld", sockPath.string()); fd >= 0) {
    *inherited = true;
    return fd;
  }
  sockaddr_un addr{};
  if (sockPath.string().size() >= sizeof(addr.sun_path)) {
    logLine("error", "socket path too long: %s", sockPath.c_str());
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sockPath.c_str());

  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return -1;
  if (::connect(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    logLine("error", "another velmo-kerneld serves %s", sockPath.c_str());
    ::close(lfd);
    return -1;
  }
  ::close(lfd);
  ::unlink(sockPath.c_str());  // stale socket of a daemon that died
  // Bound and listening under a private name, then renamed into place: a
  // client that sees the socket file never finds it refusing.
  const std::filesystem::path staged =
      sockPath.parent_path() / ("." + sockPath.filename().string() + "." + std::to_string(::getpid()) + ".bind");
  if (staged.string().size() >= sizeof(addr.sun_path)) {
    logLine("error", "socket path too long: %s", staged.c_str());
    return -1;
  }
  std::strcpy(addr.sun_path, staged.c_str());
  ::unlink(staged.c_str());
  lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old = ::umask(0077);
  const bool bound = lfd >= 0 && ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::chmod(staged.c_str(), 0600) != 0 || ::listen(lfd, 64) != 0 ||
      ::rename(staged.c_str(), sockPath.c_str()) != 0) {
    logLine("error", "cannot listen on %s: %s", sockPath.c_str(), std::strerror(errno));
    if (bound) ::unlink(staged.c_str());
    if (lfd >= 0) ::close(lfd);
    return -1;
  }
  return lfd;
}

}  // namespace

int serve(const std::filesystem::path& root, int stopFd) {
  const auto runDir = root / "run";
  const auto stateDir = root / "kernel";
  if (!makePrivateDir(root) || !makePrivateDir(runDir) || !makePrivateDir(stateDir)) {
    logLine("error", "cannot prepare %s", root.c_str());
    return 1;
  }
  const auto sockPath = runDir / "velmo-kerneld.sock";
  bool inherited = false;
  const int lfd = openListener(sockPath, &inherited);
  if (lfd < 0) return 1;

  enableSenderStamps(lfd);
  sim::linkSimServices();
  sim::ServiceEnvironment env{stateDir};
  auto host = std::make_unique<Host>(sim::makeSimServices(env));
  std::string list;
  for (auto& n : host->names()) list += (list.empty() ? "" : ", ") + n;
  logLine("info", "serving %s on %s", list.c_str(), sockPath.c_str());
  velmo::service::notifyReady();

  std::list<Connection> conns;
  RefusalLog refusals;
  std::uint64_t serial = 0;
  const int idleMs = idleTimeoutMs();
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    // Reap finished connections.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      logLine("error", "poll: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      logLine("info", "stopping");
      velmo::service::notifyStopping();
      break;
    }
    if (fds[0].revents & POLLIN) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        // Out of descriptors: wait for connections to end instead of
        // waking at once for the same pending connection.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          refusals.note("accept: %s", std::strerror(errno));
          ::poll(nullptr, 0, 100);
        }
        continue;
      }
      if (const char* why = admit(conns, cfd, idleMs)) {
        refusals.note("refusing a connection: %s", why);
        ::close(cfd);
        continue;
      }
      auto& c = conns.emplace_back();
      c.fd = cfd;
      c.serial = ++serial;
      c.pid = peerPid(cfd);
      c.lastActiveMs = nowMs();
      c.thread = std::thread([&h = *host, &c, idleMs] { serveConnection(h, c, idleMs); });
    }
  }

  ::close(lfd);
  if (!inherited) ::unlink(sockPath.c_str());
  for (auto& c : conns) ::shutdown(c.fd, SHUT_RDWR);
  for (auto& c : conns) {
    c.thread.join();
    ::close(c.fd);
  }
  conns.clear();
  host.reset();
  logLine("info", "stopped");
  return 0;
}

}  // namespace velmo::kernel::kerneld
