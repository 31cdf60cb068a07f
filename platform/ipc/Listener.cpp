/*
 * Takes in new connections from two sources and offers each to the listener's owner for
 * acceptance. A named listener accepts on its service socket, while the broker socket of an
 * endpoint brings ready-made stream sockets in Connect packets. Both paths run on I/O threads,
 * check the peer's user and the connection limits, build the connection and leave the decision to
 * the listener's queue. Neither socket is read before resume(), and invalidate(), which the
 * destructor also calls, ends both for good. One mutex guards the listener's settings and flags,
 * another the connection counts.
 */
#include "ipc/Listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "foundation/Log.h"
#include "ipc/ConnectionImpl.h"
#include "ipc/EventLoop.h"
#include "ipc/SocketPath.h"

namespace velmo::ipc {

namespace {

const Log& log() {
  static const Log l("com.velmo.ipc", "listener");
  return l;
}

bool isStreamSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return type == SOCK_STREAM && domain == AF_UNIX;
}

size_t limitFromEnvironment(const char* name, size_t fallback) {
  if (const char* e = std::getenv(name); e && *e) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e, &end, 10);
    // The whole text must be a number above zero: "32" gives 32, while "0" and "32x" give the
    // fallback.
    if (end != e && *end == '\0' && v > 0) return size_t(v);
  }
  return fallback;
}

// Connections a listener serves at once, in total and per peer process.
size_t maxConnections() {
  // Read once per process; a later change of the environment has no effect.
  static const size_t n = limitFromEnvironment("VELMO_IPC_MAX_CONNECTIONS", 256);
  return n;
}
size_t maxConnectionsPerPeer() {
  static const size_t n = limitFromEnvironment("VELMO_IPC_MAX_CONNECTIONS_PER_PEER", 64);
  return n;
}

// The connections a listener holds; each accepted socket keeps a ticket
// that gives its place back when the socket is closed.
struct Admission {
  std::mutex m;
  size_t total = 0;
  std::map<pid_t, size_t> perPeer;
};

// Stands for one place already counted by admit(): the constructor adds nothing, and the
// destructor takes one off both counts.
struct AdmissionTicket {
  AdmissionTicket(const std::shared_ptr<Admission>& a, pid_t p) : admission(a), peer(p) {}
  ~AdmissionTicket() {
    // A connection can outlive its listener, and then there is no count left to correct.
    auto a = admission.lock();
    if (!a) return;
    std::lock_guard<std::mutex> g(a->m);
    --a->total;
    auto it = a->perPeer.find(peer);
    // An entry is dropped at zero, so the map does not grow with every process that ever
    // connected.
    if (it != a->perPeer.end() && --it->second == 0) a->perPeer.erase(it);
  }
  std::weak_ptr<Admission> admission;
  pid_t peer;
};

// Daemons serve their own user and root only.
bool isServedUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A log line that repeats at most once a second, with a count of the rest.
struct RateLimitedLine {
  std::mutex m;  // the listening socket and the broker may be read at once
  std::chrono::steady_clock::time_point last{};
  unsigned suppressed = 0;
  // True when the line is to be logged now; *skipped: how many were not.
  bool due(unsigned* skipped) {
    std::lock_guard<std::mutex> g(m);
    auto now = std::chrono::steady_clock::now();
    // A zero time point means nothing was logged yet, so the first line is due at once. With
    // events at 0.0, 0.3, 0.6 and 1.2 seconds, the first and last are logged, the last with a
    // skipped count of 2.
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) {
      ++suppressed;
      return false;
    }
    last = now;
    *skipped = suppressed;
    suppressed = 0;
    return true;
  }
};

}  // namespace

ListenerDelegate::~ListenerDelegate() = default;

struct Listener::Impl {
  // Weak, since the listener owns this object; the factories set it once a shared pointer exists,
  // before anything can be watched.
  std::weak_ptr<Listener> self;
  std::mutex m;
  UniqueFd listenFd;
  std::string path;
  // Handed over by the service manager, which owns the socket file.
  bool inherited = false;
  UniqueFd brokerFd;
  EndpointPtr endpoint;
  std::weak_ptr<ListenerDelegate> delegate;
  std::function<bool(const ConnectionPtr&)> handler;
  DispatchQueuePtr queue;
  bool resumed = false;
  bool invalidated = false;
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  RateLimitedLine refusedLine, acceptFailedLine;
  int backoffMillis = 0;  // read handler of the listening socket only

  void watchListen();
  // A ticket for a new connection of this peer, or nothing (refused).
  std::shared_ptr<void> admit(pid_t peer);
  void refuse(pid_t peer, const char* why);
  // Accept failed for want of descriptors: stop watching for a while.
  void backOff(int error);
  void watchBroker();
  void acceptAll();
  void readBroker();
};

bool Listener::isValidServiceName(std::string_view name) {
  // With no leading dot here and no slash in the set below, a name can be neither ".." nor a path
  // with several parts. 100 characters pass, 101 do not.
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

Listener::Listener(std::string name) : name_(std::move(name)), impl_(new Impl) {
  impl_->queue = DispatchQueue::create("com.velmo.ipc.listener:" + (name_.empty() ? std::string("anonymous") : name_));
}

Listener::~Listener() { invalidate(); }

Result<ListenerPtr> Listener::withServiceName(std::string name) {
  if (!isValidServiceName(name))
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "invalid service name '" + name + "'");
  auto l = std::make_shared<Listener>(name);
  l->impl_->self = l;
  auto fd = detail::listenOnService(name, &l->impl_->path, &l->impl_->inherited);
  if (!fd) return fd.error();
  l->impl_->listenFd = std::move(fd.value());
  return l;
}

ListenerPtr Listener::anonymous() {
  auto l = std::make_shared<Listener>("");
  l->impl_->self = l;
  return l;
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> d) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->delegate = std::move(d);
}

void Listener::setAcceptHandler(std::function<bool(const ConnectionPtr&)> h) {
  std::lock_guard<std::mutex> g(impl_->m);
  // After invalidate() a new handler is dropped, because nothing would clear it again and its
  // captures would live as long as the listener.
  if (!impl_->invalidated) impl_->handler = std::move(h);
}

void Listener::resume() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->resumed || impl_->invalidated) return;
  impl_->resumed = true;
  if (impl_->listenFd) impl_->watchListen();
  // An endpoint made before this call is watched here, and one made later is watched by
  // endpoint(), so either order starts one watch.
  if (impl_->brokerFd) impl_->watchBroker();
}

void Listener::invalidate() {
  int listenRaw, brokerRaw;
  std::function<bool(const ConnectionPtr&)> h;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->invalidated) return;
    // Set before the lock is given up, so that resume(), endpoint() and the timer of backOff()
    // start no new watch while the old ones are ended.
    impl_->invalidated = true;
    listenRaw = impl_->listenFd.get();
    brokerRaw = impl_->brokerFd.get();
    impl_->endpoint.reset();
    // Moved out so that its captures are destroyed after the lock is released; their destructors
    // may call back into this listener.
    h = std::move(impl_->handler);
    impl_->handler = nullptr;
  }
  // The I/O threads read both descriptors without the lock: they stop
  // watching them first, and only then are they taken away and closed.
  if (listenRaw >= 0) detail::EventLoop::shared().unwatch(listenRaw);
  // Waits for a handler running on another thread, but not when called from that handler itself,
  // which happens when it held the last reference. A descriptor that was never watched returns at
  // once.
  if (brokerRaw >= 0) detail::EventLoop::shared().unwatch(brokerRaw);
  UniqueFd listenFd, brokerFd;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    listenFd = std::move(impl_->listenFd);
    brokerFd = std::move(impl_->brokerFd);
  }
  // Empty for an anonymous listener and for one whose service socket could not be made, so neither
  // of them removes a socket file.
  if (listenFd) {
    if (impl_->inherited)
      detail::returnServiceSocket(std::move(listenFd));
    else
      ::unlink(impl_->path.c_str());
  }
}

EndpointPtr Listener::endpoint() {
  std::lock_guard<std::mutex> g(impl_->m);
  // Later calls share the first endpoint; after invalidate() this returns null.
  if (impl_->endpoint || impl_->invalidated) return impl_->endpoint;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    log().error("cannot make an endpoint: %{public}s", std::strerror(errno));
    return nullptr;
  }
  impl_->brokerFd.reset(sv[0]);
  impl_->endpoint = std::make_shared<Endpoint>(UniqueFd(sv[1]));
  // Makes the kernel attach the sender's credentials to each packet. It is set before the endpoint
  // is handed out, since readBroker() refuses a request that arrives without them.
  int one = 1;
  ::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  if (impl_->resumed) impl_->watchBroker();
  return impl_->endpoint;
}

void Listener::offer(const ConnectionPtr& c) {
  // The queued block holds the listener weakly, so a pending offer does not keep it alive; the
  // connection is invalidated if the listener is gone by then.
  std::weak_ptr<Listener> wl = weak_from_this();
  impl_->queue->async([wl, c] {
    auto l = wl.lock();
    if (!l) return c->invalidate();
    std::shared_ptr<ListenerDelegate> d;
    std::function<bool(const ConnectionPtr&)> h;
    {
      std::lock_guard<std::mutex> g(l->impl_->m);
      if (l->impl_->invalidated) return c->invalidate();
      // Both are copied under the lock and called without it, so that they may call methods of the
      // listener that take the same lock.
      d = l->impl_->delegate.lock();
      h = l->impl_->handler;
    }
    bool accepted = false;
    // A living delegate comes before the handler, which is used when there is no delegate or it
    // has gone. With neither, the connection is refused.
    if (d)
      accepted = d->shouldAcceptNewConnection(*l, c);
    else if (h)
      accepted = h(c);
    if (!accepted) c->invalidate();
  });
}

void Listener::Impl::watchListen() {
  // A strong reference here would keep the listener alive until invalidate(), and its destructor
  // would never get to end the watch. Callers hold the listener's lock.
  std::weak_ptr<Listener> wl = self;
  detail::EventLoop::shared().watch(listenFd.get(), [wl] {
    if (auto l = wl.lock()) l->impl_->acceptAll();
  });
}

void Listener::Impl::watchBroker() {
  std::weak_ptr<Listener> wl = self;
  detail::EventLoop::shared().watch(brokerFd.get(), [wl] {
    if (auto l = wl.lock()) l->impl_->readBroker();
  });
}

std::shared_ptr<void> Listener::Impl::admit(pid_t peer) {
  std::lock_guard<std::mutex> g(admission->m);
  if (admission->total >= maxConnections()) return nullptr;
  // This may add an entry of zero for a new peer. The limit is at least 1, so such an entry is
  // counted up below and never left behind empty.
  size_t& mine = admission->perPeer[peer];
  // With the default limits, a peer's 65th connection is refused even if the listener is otherwise
  // idle, and four peers with 64 each fill it.
  if (mine >= maxConnectionsPerPeer()) return nullptr;
  ++mine;
  ++admission->total;
  // Returned as a plain void pointer, which still runs the ticket's destructor when the last
  // holder lets go.
  return std::make_shared<AdmissionTicket>(admission, peer);
}

void Listener::Impl::refuse(pid_t peer, const char* why) {
  unsigned skipped = 0;
  auto l = self.lock();
  // Both sources of connections share this line's one-second limit, so the skipped count covers
  // refusals of either kind.
  if (!refusedLine.due(&skipped)) return;
  log().error("refusing a connection on %{public}s from pid %d: %{public}s (%u more refused before)",
              l && !l->name_.empty() ? l->name_ : std::string("anonymous listener"), int(peer), why, skipped);
}

void Listener::Impl::backOff(int error) {
  auto l = self.lock();
  // Failures in a row pause for 50, 100, 200, 400, 800 and then 1000 ms each time; one successful
  // accept starts again from 50.
  backoffMillis = backoffMillis == 0 ? 50 : std::min(backoffMillis * 2, 1000);
  unsigned skipped = 0;
  if (acceptFailedLine.due(&skipped))
    log().error("accept on %{public}s: %{public}s; pausing for %d ms (%u more before)", l->name_, std::strerror(error),
                backoffMillis, skipped);
  // Unwatched, the pending connections wait in the backlog instead of
  // waking an I/O thread again at once.
  detail::EventLoop::shared().unwatch(listenFd.get());
  std::weak_ptr<Listener> wl = self;
  queue->after(std::chrono::milliseconds(backoffMillis), [wl] {
    auto l = wl.lock();
    if (!l) return;
    // Held while the watch starts: invalidate() has either set its flag already, which stops this,
    // or comes later and ends the new watch.
    std::lock_guard<std::mutex> g(l->impl_->m);
    if (!l->impl_->invalidated && l->impl_->listenFd) l->impl_->watchListen();
  });
}

void Listener::Impl::acceptAll() {
  auto l = self.lock();
  for (;;) {
    int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up while waiting is no reason to stop; others may be queued behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return backOff(errno);
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log().error("accept on %{public}s: %{public}s", l->name_, std::strerror(errno));
      return;
    }
    backoffMillis = 0;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    pid_t peer = known ? cred.pid : 0;
    if (!known || !isServedUser(cred.uid)) {
      ::close(fd);
      refuse(peer, "not this user and not root");
      continue;
    }
    // Taken before the connection is built; if building fails, the ticket goes out of scope and
    // the place is free again.
    auto ticket = admit(peer);
    if (!ticket) {
      ::close(fd);  // the peer sees the end at once
      refuse(peer, "too many connections");
      continue;
    }
    auto accepted = detail::makeAccepted(l->name_, UniqueFd(fd));
    if (!accepted) {
      log().error("dropping connection on %{public}s: %{public}@", l->name_, accepted.error());
      continue;
    }
    ConnectionPtr c = std::move(accepted).value();
    {
      // The ticket moves to the channel before the offer, because the queue may invalidate the
      // connection as soon as it has it. If the channel is already gone, the ticket ends with this
      // round of the loop.
      std::lock_guard<std::mutex> g(c->impl().m);
      if (c->impl().channel) c->impl().channel->admission = std::move(ticket);
    }
    l->offer(c);
  }
}

void Listener::Impl::readBroker() {
  auto l = self.lock();
  for (;;) {
    // One byte more than a header, so that a longer packet shows a wrong length instead of looking
    // like a valid request.
    uint8_t buf[wire::kHeaderSize + 1];
    struct iovec iov {
      buf, sizeof buf
    };
    // Room for the largest number of descriptors and the credentials together; control data that
    // does not fit sets MSG_CTRUNC, which is refused below.
    alignas(struct cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors) + CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(brokerFd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The descriptors are owned from here on, so each refusal below closes them when the loop goes
    // round.
    wire::ControlData received = wire::takeControlData(msg);
    std::vector<UniqueFd>& fds = received.descriptors;
    const bool credsSeen = received.credentialsSeen;
    // With no descriptors either, this is taken as the end of the stream; an empty packet that
    // carries some goes on and is refused as malformed.
    if (r == 0 && fds.empty()) return;
    std::string why;
    // The order of the tests matters: the header is decoded only once its full length is known to
    // be there, and fds[0] is looked at only after the count is known to be one.
    if (size_t(r) != wire::kHeaderSize || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
      why = "malformed connect request";
    else if (auto h = wire::decodeHeader(buf); !h)
      why = h.error().localizedDescription();
    else if (h->kind != wire::Kind::Connect || h->descriptorCount != 1 || h->bodyLength != 0 || fds.size() != 1)
      why = "malformed connect request";
    else if (!isStreamSocket(fds[0].get()))
      why = "connect request without a stream socket";
    if (why.empty()) {
      // For a socket pair the kernel reports the process that made it. If process 40 made the pair
      // and process 50 sends it, 40 differs from 50 and the request is refused.
      auto id = PeerIdentity::ofSocket(fds[0].get());
      // The socket must have been made by the process that asks: a socket
      // passed on from elsewhere would speak with someone else's identity.
      if (!id || !credsSeen || id->pid() != received.senderPid)
        why = "connect request with a socket made by another process";
    }
    if (!why.empty()) {
      log().error("refusing endpoint connection on %{public}s from pid %d: %{public}s",
                  l->name_.empty() ? std::string("anonymous listener") : l->name_, int(received.senderPid), why);
      continue;
    }
    if (why.empty() && !isServedUser(received.senderUid)) why = "not this user and not root";
    if (!why.empty()) {
      refuse(received.senderPid, why.c_str());
      continue;
    }
    // Counted together with connections from the service socket, so an endpoint gives a peer no
    // extra places.
    auto ticket = admit(received.senderPid);
    if (!ticket) {
      refuse(received.senderPid, "too many connections");
      continue;  // its socket closes here
    }
    auto accepted = detail::makeAccepted(l->name_, std::move(fds[0]));
    if (!accepted) {
      log().error("dropping endpoint connection: %{public}@", accepted.error());
      continue;
    }
    ConnectionPtr c = std::move(accepted).value();
    {
      std::lock_guard<std::mutex> g(c->impl().m);
      if (c->impl().channel) c->impl().channel->admission = std::move(ticket);
    }
    l->offer(c);
  }
}

}  // namespace velmo::ipc
