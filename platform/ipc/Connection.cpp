/*
 * Carries calls and replies between processes over Unix stream sockets. RemoteProxy encodes a
 * call, files it in the pending map under a serial and sends it; the reader takes the entry out
 * when the reply arrives, and the reply runs on the connection's queue or wakes a synchronous
 * caller. Incoming calls go through that same queue to the exported object, and an Invocation
 * sends the answer back. Impl::m guards the shared state and is released before calls are sent,
 * handlers run or invalidate() is called. A service connection that loses its socket reconnects on
 * the next message; other kinds end for good.
 */
#include "ipc/Connection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/DispatchHandOff.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "foundation/Root.h"
#include "ipc/ConnectionImpl.h"
#include "ipc/Entitlements.h"
#include "ipc/EventLoop.h"
#include "ipc/Listener.h"
#include "ipc/SocketPath.h"

namespace velmo::ipc {

namespace {

const Log& log() {
  static const Log l("com.velmo.ipc", "connection");
  return l;
}

Error invalidError(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid, why);
}
Error interruptedError() {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInterrupted,
                                "connection interrupted");
}

// Calls received but not yet handled, per connection; a peer that sends
// faster than its calls are served is cut off beyond this.
constexpr size_t kMaxQueuedCallBytes = 64u << 20;

// VELMO_IPC_TRACE=1 logs every frame: direction, kind, serial, selector,
// sizes and descriptor count (never argument contents).
bool traceEnabled() {
  static const bool on = [] {
    // Evaluated once, at first use, so a later change of the variable has no effect. Unset, empty
    // and "0" mean off; everything else, even "false", means on.
    const char* v = std::getenv("VELMO_IPC_TRACE");
    return v && *v && std::string(v) != "0";
  }();
  return on;
}

const Log& traceLog() {
  static const Log l("com.velmo.ipc", "trace");
  return l;
}

void traceFrame(const char* direction, int fd, const wire::Header& h, const wire::Bytes& body, size_t descriptors) {
  if (!traceEnabled()) return;
  static const char* kinds[] = {"?", "call", "reply", "connect"};
  std::string sel;
  if (h.kind == wire::Kind::Call) {
    wire::Frame f;
    f.body = body;
    sel = detail::peekSelector(f).value_or("?");
  }
  traceLog().notice("%{public}s fd %d: %{public}s serial %llu %{public}s (%zu bytes, %zu descriptors)", direction, fd,
                    kinds[int(h.kind) <= 3 ? int(h.kind) : 0], (unsigned long long)h.serial, sel, body.size(),
                    descriptors);
}

void trace(const char* direction, const std::shared_ptr<detail::Channel>& ch, const wire::Frame& f) {
  traceFrame(direction, ch->fd.get(), f.header, f.body, f.descriptors.size());
}

// A raw pointer is enough: whoever sets up a CurrentScope also holds a shared pointer to the
// connection for as long as the scope lasts.
thread_local Connection* tCurrent = nullptr;
thread_local bool tReplyOnIOThread = false;

// Marks the connection whose handler runs on this thread, for Connection::current(). The earlier
// value comes back at the end, so a synchronous call made inside another connection's handler does
// not lose the outer one.
struct CurrentScope {
  explicit CurrentScope(Connection* c) : prev(tCurrent) { tCurrent = c; }
  ~CurrentScope() { tCurrent = prev; }
  Connection* prev;
};

std::mutex gLiveMutex;
// Owns one reference to each resumed connection until its invalidation has run on the queue, so a
// connection stays alive although its user has dropped it.
std::map<Connection*, ConnectionPtr>& liveSet() {
  static NeverDestroyed<std::map<Connection*, ConnectionPtr>> s;
  return *s;
}

}  // namespace

namespace detail {

// Without the send lock: a sender stuck on a full socket wakes up with EPIPE.
// The descriptor itself closes only when the last user lets go.
void Channel::shutdown() {
  if (!shut.exchange(true) && fd) ::shutdown(fd.get(), SHUT_RDWR);
}

// One mutex per channel keeps frames whole when several threads send. The closed test is made
// under it, so a sender that waited behind a timed-out send does not write after a cut-off frame.
// shutdown() can be called from here because it does not take this mutex.
Result<void> Channel::send(const wire::Header& h, const wire::Bytes& body, const std::vector<int>& fds) {
  std::lock_guard<std::mutex> g(sendMutex);
  if (shut) return invalidError("connection closed");
  traceFrame("sent", fd.get(), h, body, fds.size());
  auto r = wire::sendFrame(fd.get(), h, body, fds);
  // A stalled peer is cut off; its reader then sees the end of the stream.
  if (!r && r.error().code() == ETIMEDOUT) shutdown();
  return r;
}

// Waits until done holds or the deadline passes, and returns false only in the second case. g is
// held on entry and on return. Instead of just sleeping, the calling thread tries to borrow the
// socket from the event loop and reads it itself, then falls back to cv. g is dropped around each
// loop call, since handing over a reply in readFrames needs the same mutex.
bool awaitReply(Connection::Impl& impl, uint64_t repliesBefore, std::unique_lock<std::mutex>& g,
                std::condition_variable& cv, const std::function<bool()>& done,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ch = impl.currentChannel();
  if (ch && !done()) {
    auto& loop = EventLoop::shared();
    g.unlock();
    auto borrowed = loop.borrow(ch->fd.get());
    g.lock();
    // A reply read since the call was sent and not done yet (it waits on the
    // connection's queue, or it was another caller's): what finishes it then
    // does not wake a poll, so the wait is on cv.
    while (borrowed && !done() && impl.repliesRead.load() == repliesBefore) {
      int millis = -1;
      if (deadline) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        millis = int(std::min<long long>(left, INT_MAX));
      }
      g.unlock();
      auto r = loop.read(*borrowed, millis);
      g.lock();
      if (r == EventLoop::BorrowedRead::Gone) break;
    }
    if (borrowed) {
      g.unlock();
      loop.giveBack(*borrowed);
      g.lock();
    }
  }
  if (!deadline) {
    cv.wait(g, done);
    return true;
  }
  return cv.wait_until(g, *deadline, done);
}

// Replies to asynchronous calls made on this thread within the scope may run on the reading thread
// when the queue is idle, see readFrames. Nested scopes put the former value back.
ReplyOnIOThreadScope::ReplyOnIOThreadScope() : previous(tReplyOnIOThread) { tReplyOnIOThread = true; }
ReplyOnIOThreadScope::~ReplyOnIOThreadScope() { tReplyOnIOThread = previous; }

// An error handler takes the failure alone; the reply handler gets it only when there is none, so
// one failure is not reported twice. With neither, it is dropped.
void runFailure(const Pending& p, const Error& error) {
  if (p.errorHandler)
    p.errorHandler(error);
  else if (p.reply)
    p.reply(Reply{{}, error});
}

// The calls must already be out of the pending map, so that no reply can finish them too.
// Synchronous callers are woken directly, not through the queue, because they may be blocking that
// very queue.
void failPending(const DispatchQueuePtr& queue, std::map<uint64_t, Pending> calls, const Error& error) {
  for (auto& [serial, p] : calls) {
    if (p.waiter) {
      std::lock_guard<std::mutex> g(p.waiter->m);
      p.waiter->error = error;
      p.waiter->done = true;
      p.waiter->cv.notify_all();
    } else {
      queue->async([p = std::move(p), error] { runFailure(p, error); });
    }
  }
}

void retainLive(const ConnectionPtr& c) {
  std::lock_guard<std::mutex> g(gLiveMutex);
  liveSet()[c.get()] = c;
}

void releaseLive(Connection* c) {
  // Declared outside the locked block: if this was the last reference, ~Connection runs after
  // gLiveMutex is released.
  ConnectionPtr keep;
  {
    std::lock_guard<std::mutex> g(gLiveMutex);
    auto it = liveSet().find(c);
    if (it == liveSet().end()) return;
    keep = std::move(it->second);
    liveSet().erase(it);
  }
}

// The socket is attached but not watched until resume(), which leaves the owner time to set
// handlers and the exported object. The lock guard is declared after c, so a failed connection is
// destroyed with its mutex already unlocked.
Result<ConnectionPtr> makeAccepted(const std::string& serviceName, UniqueFd fd) {
  auto c = std::make_shared<Connection>(serviceName);
  c->impl().self = c;
  c->impl().kind = Connection::Impl::Kind::Accepted;
  std::lock_guard<std::mutex> g(c->impl().m);
  if (auto attached = c->impl().attach(std::move(fd), true); !attached) return attached.error();
  return c;
}

}  // namespace detail

// ---------------------------------------------------------------- Invocation

namespace {

// The weak channel ties the answer to the stream the call came in on. A serial means nothing on a
// later stream, so a reply whose channel is gone is dropped.
void sendReplyBody(const std::weak_ptr<Connection>& wc, const std::weak_ptr<detail::Channel>& wch, uint64_t serial,
                   Result<detail::EncodedBody> body) {
  auto ch = wch.lock();
  auto c = wc.lock();
  if (!ch || !c) return;
  if (!body) {
    log().fault("cannot encode the reply: %{public}@", body.error());
    // The caller still waits, so it gets the encoding failure as an error reply; if even that
    // cannot be encoded, nothing is sent.
    body = detail::encodeErrorReply(body.error());
    if (!body) return;
  }
  wire::Header h;
  h.kind = wire::Kind::Reply;
  h.serial = serial;
  auto r = ch->send(h, body->bytes, body->rawDescriptors());
  if (!r) log().debug("reply not sent: %{public}@", r.error());
}

}  // namespace

Invocation::Invocation(std::weak_ptr<Connection> c, std::weak_ptr<detail::Channel> channel, std::string selector,
                       Value::Array args, uint64_t serial)
    : connection_(std::move(c)),
      channel_(std::move(channel)),
      selector_(std::move(selector)),
      arguments_(std::move(args)),
      serial_(serial) {}

// An invocation dropped without a reply answers with an error, so the caller is not left waiting.
// Serial 0 marks a one-way call, which expects nothing.
Invocation::~Invocation() {
  if (serial_ != 0 && !replied_.load())
    replyWithError(
        Error::withDescription(kFoundationErrorDomain, kConnectionReplyInvalid, "no reply to '" + selector_ + "'"));
}

void Invocation::reply(Value::Array values) {
  // The exchange lets the first of reply() and replyWithError() win, also across threads; later
  // ones do nothing.
  if (replied_.exchange(true) || serial_ == 0) return;
  sendReplyBody(connection_, channel_, serial_, detail::encodeReply(values));
}

void Invocation::replyWithError(const Error& error) {
  if (replied_.exchange(true) || serial_ == 0) return;
  sendReplyBody(connection_, channel_, serial_, detail::encodeErrorReply(error));
}

ExportedObject::~ExportedObject() = default;

MethodTable& MethodTable::on(std::string selector, Handler handler) {
  handlers_[std::move(selector)] = std::move(handler);
  return *this;
}

void MethodTable::handleInvocation(const InvocationPtr& invocation) {
  auto it = handlers_.find(invocation->selector());
  if (it != handlers_.end()) it->second(invocation);
  // else: the dropped invocation answers with an error.
}

// --------------------------------------------------------------- RemoteProxy

void RemoteProxy::call(std::string_view selector, Value::Array arguments, ReplyHandler reply) {
  // The call is checked against the remote interface, encoded, filed as pending and sent. A
  // synchronous proxy then waits and runs the handlers on this thread; an asynchronous one returns
  // after the send and its handlers run later.
  auto c = connection_.lock();
  detail::Pending p;
  p.reply = std::move(reply);
  p.errorHandler = errorHandler_;
  auto failNow = [&](const Error& e) {
    // A synchronous caller gets the failure before call() returns. An asynchronous one gets it
    // through a queue, so its handler does not run inside call(); only a vanished connection,
    // which has no queue to offer, reports at once.
    if (synchronous_ || !c) {
      detail::runFailure(p, e);
    } else {
      auto q = c->queue();
      if (!q) q = DispatchQueue::global();  // not resumed yet
      q->async([p, e, c] {
        CurrentScope s(c.get());
        detail::runFailure(p, e);
      });
    }
  };
  if (!c) return failNow(invalidError("connection gone"));
  auto& impl = c->impl();
  auto remote = c->remoteInterface();
  const MethodSpec* spec = remote ? remote->find(selector) : nullptr;
  if (!spec)
    return failNow(Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                          "no method '" + std::string(selector) + "' in the remote interface"));
  if (arguments.size() != spec->arguments.size())
    return failNow(Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                          "wrong argument count for '" + std::string(selector) + "'"));
  if (!spec->hasReply)
    return failNow(Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                          "'" + std::string(selector) + "' is one-way: send it"));
  auto body = detail::encodeCall(std::string(selector), arguments, &spec->arguments);
  if (!body) return failNow(body.error());
  // replyClasses points into the interface's method spec, so the entry also holds the interface,
  // which setRemoteInterface() may replace before the reply comes.
  p.interface = remote;
  p.replyClasses = &spec->reply;
  p.replyOnIOThread = !synchronous_ && tReplyOnIOThread;
  std::shared_ptr<detail::SyncWaiter> waiter;
  if (synchronous_) waiter = std::make_shared<detail::SyncWaiter>();

  uint64_t serial;
  // Taken before the send. If the counter stood at 7 and the reply is read at once, awaitReply
  // sees 8 and waits on cv instead of polling for bytes that have already come.
  const uint64_t repliesBefore = impl.repliesRead.load();
  {
    std::unique_lock<std::mutex> lock(impl.m);
    if (impl.invalidated) {
      lock.unlock();
      return failNow(invalidError("connection invalidated"));
    }
    serial = impl.nextSerial++;
    // A synchronous call leaves its handlers in p, as this thread runs them itself; the stored
    // entry gets the waiter instead.
    detail::Pending stored = waiter ? p.classesOnly() : p;
    stored.waiter = waiter;
    // Filed before the frame leaves: the reply can arrive before sendLocked() returns, and
    // readFrames ends the connection over a serial it cannot find.
    impl.pending[serial] = std::move(stored);
    wire::Header h;
    h.kind = wire::Kind::Call;
    h.serial = serial;
    auto sent = impl.sendLocked(lock, h, std::move(body.value()));
    if (!sent) {
      // Still pending? Then nothing else will answer it.
      if (!lock.owns_lock()) lock.lock();
      auto it = impl.pending.find(serial);
      // If the entry is gone, whoever took it finishes the call, and a report here would be a
      // second one. A synchronous call then goes on to the wait below, which that other party
      // ends.
      if (it != impl.pending.end()) {
        impl.pending.erase(it);
        lock.unlock();
        return failNow(sent.error());
      }
    }
  }
  if (!waiter) return;

  {
    // The clock starts after the send, so time spent blocked in it does not count.
    const auto deadline = timeout_ ? std::optional(std::chrono::steady_clock::now() + *timeout_) : std::nullopt;
    std::unique_lock<std::mutex> g(waiter->m);
    if (!detail::awaitReply(
            impl, repliesBefore, g, waiter->cv, [&] { return waiter->done; }, deadline)) {
      g.unlock();
      bool abandoned = false;
      {
        // The entry stays, without a waiter, so that a late reply is taken
        // and dropped instead of counting as a reply to no call.
        std::lock_guard<std::mutex> l(impl.m);
        // The entry settles the race between timeout and reply: still there, the call is
        // abandoned; gone, a reader or failPending() is about to set done.
        auto it = impl.pending.find(serial);
        if (it != impl.pending.end() && it->second.waiter == waiter) {
          it->second = p.classesOnly();
          abandoned = true;
        }
      }
      if (abandoned) {
        timedOut_ = true;
        CurrentScope s(c.get());
        return detail::runFailure(p, Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT,
                                                            "no reply to '" + std::string(selector) + "' in time"));
      }
      g.lock();  // the reply or the failure is being handed over right now
      waiter->cv.wait(g, [&] { return waiter->done; });
    }
  }
  CurrentScope s(c.get());
  // error and frame are written before done, under the waiter's mutex, so they can be read here
  // without it.
  if (waiter->error) return detail::runFailure(p, *waiter->error);
  auto decoded = detail::decodeReply(*waiter->frame, *p.replyClasses);
  if (!decoded) {
    // The reader only moved the frame over; decoding happens here, on the calling thread. The
    // entry has already left the pending map, so invalidate() does not report this call and
    // runFailure has to.
    impl.invalidate("bad reply to '" + std::string(selector) + "': " + decoded.error().localizedDescription());
    return detail::runFailure(p, decoded.error());
  }
  if (decoded->remoteError) return detail::runFailure(p, *decoded->remoteError);
  if (p.reply) p.reply(Reply{std::move(decoded->values), std::nullopt});
}

// Sends with serial 0 and files no pending entry, so silence means only that the frame was sent or
// put aside until resume(). Unlike call(), it also accepts a method that has a reply; the callee
// then sends none.
void RemoteProxy::send(std::string_view selector, Value::Array arguments) {
  auto c = connection_.lock();
  if (!c) return;
  auto report = [&](const Error& e) {
    if (!errorHandler_) {
      log().error("message '%{public}s' not sent: %{public}@", std::string(selector), e);
      return;
    }
    if (synchronous_) return errorHandler_(e);
    auto h = errorHandler_;
    auto q = c->queue();
    if (!q) q = DispatchQueue::global();
    q->async([h, e] { h(e); });
  };
  auto remote = c->remoteInterface();
  const MethodSpec* spec = remote ? remote->find(selector) : nullptr;
  if (!spec)
    return report(Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                         "no method '" + std::string(selector) + "' in the remote interface"));
  if (arguments.size() != spec->arguments.size())
    return report(Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                         "wrong argument count for '" + std::string(selector) + "'"));
  auto body = detail::encodeCall(std::string(selector), arguments, &spec->arguments);
  if (!body) return report(body.error());
  std::unique_lock<std::mutex> lock(c->impl().m);
  if (c->impl().invalidated) {
    // report() may ask for the queue, which locks the same mutex, so the lock has to go first.
    lock.unlock();
    return report(invalidError("connection invalidated"));
  }
  wire::Header h;
  h.kind = wire::Kind::Call;
  h.serial = 0;
  auto sent = c->impl().sendLocked(lock, h, std::move(body.value()));
  // sendLocked() may return with the lock still held, for instance when the message was put aside
  // before resume().
  if (lock.owns_lock()) lock.unlock();
  if (!sent) report(sent.error());
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::string serviceName) : serviceName_(std::move(serviceName)), impl_(new Impl) {}

// Moves the channel and the calls out under the lock and finishes them after it. Holding ch until
// it is unwatched keeps the descriptor open, so its number cannot belong to another file yet.
Connection::~Connection() {
  std::shared_ptr<detail::Channel> ch;
  std::map<uint64_t, detail::Pending> calls;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    ch = std::move(impl_->channel);
    calls = std::move(impl_->pending);
  }
  if (ch) {
    detail::EventLoop::shared().unwatch(ch->fd.get());
    ch->shutdown();
  }
  if (!calls.empty() && impl_->queue)
    detail::failPending(impl_->queue, std::move(calls), invalidError("connection ended"));
}

// Connects nothing yet; resume() does. self is weak, so Impl does not keep its own connection
// alive.
ConnectionPtr Connection::withServiceName(std::string name, uint32_t options) {
  auto c = std::make_shared<Connection>(std::move(name));
  c->impl_->self = c;
  c->impl_->kind = Impl::Kind::Service;
  c->impl_->options = options;
  return c;
}

ConnectionPtr Connection::withEndpoint(EndpointPtr endpoint) {
  auto c = std::make_shared<Connection>("");
  c->impl_->self = c;
  c->impl_->kind = Impl::Kind::Endpoint;
  c->impl_->endpoint = std::move(endpoint);
  return c;
}

void Connection::setExportedInterface(InterfacePtr i) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->exported = std::move(i);
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> o) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Refused after the end, because the last block of invalidate() lets the object go only once.
  // The handler setters follow the same rule.
  if (!impl_->invalidated) impl_->object = std::move(o);
}
void Connection::setRemoteInterface(InterfacePtr i) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->remote = std::move(i);
}
InterfacePtr Connection::exportedInterface() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->exported;
}
InterfacePtr Connection::remoteInterface() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->remote;
}
std::shared_ptr<ExportedObject> Connection::exportedObject() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->object;
}
void Connection::setInvalidationHandler(std::function<void()> h) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (!impl_->invalidated) impl_->invalidationHandler = std::move(h);
}
void Connection::setInterruptionHandler(std::function<void()> h) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (!impl_->invalidated) impl_->interruptionHandler = std::move(h);
}
void Connection::setQueue(DispatchQueuePtr q) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Fixed from here on because the reader uses the queue without taking m.
  if (impl_->resumed) {
    log().fault("setQueue after resume is ignored");
    return;
  }
  impl_->queue = std::move(q);
}
DispatchQueuePtr Connection::queue() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->queue;
}

bool Connection::isInvalidated() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->invalidated;
}

PeerIdentity Connection::peerIdentity() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->peer;
}

Value Connection::valueForEntitlement(std::string_view key) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->entitlements.find(key);
  return it == impl_->entitlements.end() ? Value() : it->second;
}

// Null outside the scopes that run handlers and exported methods.
ConnectionPtr Connection::current() { return tCurrent ? tCurrent->shared_from_this() : nullptr; }

RemoteProxyPtr Connection::remoteObjectProxy() {
  // The proxy holds the connection weakly: keeping a proxy does not keep the connection, and a
  // call after it is destroyed fails at once.
  return std::make_shared<RemoteProxy>(weak_from_this(), nullptr, false);
}
RemoteProxyPtr Connection::remoteObjectProxyWithErrorHandler(ErrorHandler h) {
  return std::make_shared<RemoteProxy>(weak_from_this(), std::move(h), false);
}
RemoteProxyPtr Connection::synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler h) {
  return std::make_shared<RemoteProxy>(weak_from_this(), std::move(h), true);
}

RemoteProxyPtr Connection::synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler h,
                                                                        std::chrono::milliseconds timeout) {
  return std::make_shared<RemoteProxy>(weak_from_this(), std::move(h), true, timeout);
}

void Connection::resume() {
  std::unique_lock<std::mutex> lock(impl_->m);
  // A second call does nothing, and an invalidated connection cannot be revived. The queue is made
  // before anything is connected or watched, because the reader may post to it at once.
  if (impl_->resumed || impl_->invalidated) return;
  impl_->resumed = true;
  if (!impl_->queue)
    impl_->queue = DispatchQueue::create("com.velmo.ipc.connection:" +
                                         (serviceName_.empty() ? std::string("anonymous") : serviceName_));
  // Takes gLiveMutex while m is held. releaseLive() drops its reference outside gLiveMutex, so the
  // two are not taken in the opposite order there.
  detail::retainLive(shared_from_this());
  if (!impl_->channel) {
    auto r = impl_->connectLocked();
    if (!r) {
      lock.unlock();
      impl_->invalidate(r.error().localizedDescription());
      return;
    }
  } else {
    impl_->startWatching(impl_->channel);
  }
  // Messages put aside by sendLocked() before resume() go out now, after the lock is released,
  // since a send can block.
  auto outgoing = std::move(impl_->beforeResume);
  impl_->beforeResume.clear();
  auto ch = impl_->channel;
  lock.unlock();
  for (auto& o : outgoing) {
    auto r = ch->send(o.header, o.body.bytes, o.body.rawDescriptors());
    if (!r) break;  // the reader sees the end and fails what is pending
  }
}

// Without a reason the end counts as orderly and calls already queued are still served; a reason
// marks the connection as poisoned, and handleCall() drops them.
void Connection::invalidate() { impl_->invalidate(std::nullopt); }

// ---------------------------------------------------------------------- Impl

Result<void> Connection::Impl::attach(UniqueFd fd, bool checkSenders) {
  // This process made the endpoint's socket pair itself, so the socket's credentials would name
  // us; the endpoint tells who owns the other end.
  if (kind == Kind::Endpoint) {
    auto id = endpoint->ownerIdentity();
    if (!id) return id.error();
    peer = id.value();
  } else {
    auto id = PeerIdentity::ofSocket(fd.get());
    if (!id) return id.error();
    peer = id.value();
  }
  entitlements = EntitlementRegistry::entitlementsForExecutable(peer.executablePath());
  if (checkSenders) {
    auto r = wire::enableSenderCredentials(fd.get());
    if (!r) return r.error();
  }
  // Set last, so a failure above leaves no half-ready channel for sendLocked() to use. The peer's
  // pid goes along only when senders are checked, otherwise 0.
  channel = std::make_shared<detail::Channel>(std::move(fd), checkSenders ? peer.pid() : 0);
  return {};
}

void Connection::Impl::startWatching(const std::shared_ptr<detail::Channel>& ch) {
  // The event loop gets only weak pointers, so watching does not prolong the life of connection or
  // channel. The channel goes along so that readFrames can tell a replaced stream from the current
  // one.
  std::weak_ptr<Connection> wc = self;
  std::weak_ptr<detail::Channel> wch = ch;
  bool watched = detail::EventLoop::shared().watch(ch->fd.get(), [wc, wch] {
    auto c = wc.lock();
    auto ch = wch.lock();
    if (c && ch) c->impl().onReadable(ch);
  });
  // Unwatched, nothing would ever arrive: end it now rather than hang.
  if (!watched) {
    log().fault("cannot watch connection socket: %{public}s", std::strerror(errno));
    ch->shutdown();
  }
}

Result<void> Connection::Impl::connectLocked() {
  // The caller holds m. On failure it is also the caller that invalidates, after unlocking.
  auto c = self.lock();
  UniqueFd fd;
  if (kind == Kind::Service) {
    if (!Listener::isValidServiceName(c->serviceName()))
      return invalidError("invalid service name '" + c->serviceName() + "'");
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::posix(errno, "socket");
    auto r = detail::connectToService(fd.get(), c->serviceName());
    if (!r)
      return invalidError("cannot connect to service '" + c->serviceName() + "': " + r.error().localizedDescription());
  } else if (kind == Kind::Endpoint) {
    if (!endpoint) return invalidError("no endpoint");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Error::posix(errno, "socketpair");
    // We keep one end and send the other to the endpoint's owner. Our copy of the other end closes
    // on return, so the end of the stream shows when the owner closes its side.
    fd.reset(sv[0]);
    UniqueFd theirs(sv[1]);
    // The serving side checks the sender of every read; switch that on before
    // the socket leaves us, so our first bytes already carry credentials.
    int one = 1;
    if (::setsockopt(theirs.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
      return Error::posix(errno, "setsockopt(SO_PASSCRED)");
    wire::Header h;
    h.kind = wire::Kind::Connect;
    auto r = wire::sendFrame(endpoint->descriptor(), h, {}, {theirs.get()});
    if (!r) return invalidError("endpoint no longer connectable: " + r.error().localizedDescription());
  } else {
    return invalidError("connection closed");
  }
  auto r = attach(std::move(fd), false);
  if (!r) return r.error();
  // Root and our own user pass: with uid 1000 here, peers 0 and 1000 are accepted and 1001 is
  // refused. attach() has already set the channel, so it is reset, or the next message would use
  // it.
  if ((options & Privileged) && peer.uid() != 0 && peer.uid() != ::getuid()) {
    channel.reset();
    return invalidError("service '" + c->serviceName() + "' is not run by a privileged user");
  }
  startWatching(channel);
  return {};
}

// Enter with the lock held. It is released before a frame is sent on the channel or invalidate()
// is called, and still held after the other early returns, so callers test owns_lock().
Result<void> Connection::Impl::sendLocked(std::unique_lock<std::mutex>& lock, const wire::Header& h,
                                          detail::EncodedBody body) {
  if (invalidated) return invalidError("connection invalidated");
  if (!resumed) {
    beforeResume.push_back(Outgoing{h, std::move(body)});
    return {};
  }
  // An interrupted service connection has no channel and connects afresh here; the other kinds
  // have no name to go back to.
  if (!channel) {
    if (kind != Kind::Service) return invalidError("connection closed");
    auto r = connectLocked();
    if (!r) {
      lock.unlock();
      invalidate(r.error().localizedDescription());
      return r.error();
    }
  }
  // The copy keeps the channel and its descriptor alive if the reader drops it meanwhile; the send
  // then fails.
  auto ch = channel;
  lock.unlock();
  return ch->send(h, body.bytes, body.rawDescriptors());
}

void Connection::Impl::onReadable(const std::shared_ptr<detail::Channel>& ch) {
  // A call for an idle queue runs on this thread once the read is over, as
  // the queue's item: whatever came after it waits on the queue behind it.
  InlineCall kept;
  readFrames(ch, &kept);
  if (!kept.frame) return;
  auto c = self.lock();
  // tryAcquire() in readFrames has already taken the queue for this call, so runAcquired() has to
  // follow even when a later frame of the same read ended the connection.
  detail::EventLoop::shared().runAfterRead([c, q = queue, kept = std::move(kept), ch] {
    dispatch::runAcquired(*q, [&] {
      c->impl().queuedBytes -= kept.size;
      c->impl().handleCall(kept.frame, ch);
    });
  });
}

void Connection::Impl::readFrames(const std::shared_ptr<detail::Channel>& ch, InlineCall* kept) {
  std::vector<wire::Frame> frames;
  auto read = ch->reader.readAvailable(ch->fd.get(), &frames);
  // Frames completed before a fault are still handled; a fault found in
  // one of them is the one the connection ends with.
  std::optional<std::string> why;
  if (!read) why = read.error().localizedDescription();
  auto c = self.lock();
  for (auto& f : frames) {
    auto frame = std::make_shared<wire::Frame>(std::move(f));
    if (frame->header.kind == wire::Kind::Reply) {
      detail::Pending p;
      {
        std::lock_guard<std::mutex> g(m);
        // Another channel, or none, means this stream was dropped or invalidated and its pending
        // calls were taken care of there; the rest of its frames are let go.
        if (channel != ch) return;
        auto it = pending.find(frame->header.serial);
        if (it == pending.end()) {
          why = "reply to a call that was not made";
          break;
        }
        // Taking the entry out under m makes this reader the only one to finish the call, against
        // timeouts and failures.
        p = std::move(it->second);
        pending.erase(it);
      }
      trace("received", ch, *frame);
      // Every matched reply counts, also one for another caller or an abandoned call: awaitReply()
      // then stops polling and waits on cv.
      ++repliesRead;
      if (p.waiter) {
        std::lock_guard<std::mutex> g(p.waiter->m);
        p.waiter->frame = std::move(*frame);
        p.waiter->done = true;
        p.waiter->cv.notify_all();
      } else if (p.replyOnIOThread && dispatch::tryAcquire(*queue)) {
        // Nothing the peer sent before this reply waits on the queue: the
        // reply runs here as the queue's item and wakes its caller directly.
        dispatch::runAcquired(*queue, [&] { deliverReply(std::move(p), frame); });
      } else {
        queue->async([c, p = std::move(p), frame]() mutable { c->impl().deliverReply(std::move(p), frame); });
      }
    } else if (frame->header.kind == wire::Kind::Call) {
      size_t size = frame->body.size() + wire::kHeaderSize;
      // fetch_add gives the old total, hence the second + size. The limit is 67,108,864 bytes:
      // with 67,108,000 waiting, a frame of 1,000 makes 67,109,000 and ends the connection.
      if (queuedBytes.fetch_add(size) + size > kMaxQueuedCallBytes) {
        why = "too many unhandled messages";
        break;
      }
      trace("received", ch, *frame);
      // At most one call per read is kept, and only while the queue is idle, so earlier calls come
      // first and later ones line up behind it. tryAcquire() stands last because taking the queue
      // obliges us to run something on it.
      if (!kept->frame && detail::EventLoop::shared().mayRunAfterRead() && dispatch::tryAcquire(*queue)) {
        kept->frame = frame;
        kept->size = size;
        continue;
      }
      queue->async([c, frame, ch, size] {
        c->impl().queuedBytes -= size;
        c->impl().handleCall(frame, ch);
      });
    } else {
      why = "unexpected frame kind";
      break;
    }
  }
  if (why) {
    {
      std::lock_guard<std::mutex> g(m);
      // A fault on a replaced stream must not end a connection that has since been re-established.
      if (channel != ch) return;
    }
    invalidate(*why);
  } else if (*read == wire::FrameReader::Status::Closed) {
    dropped(ch);
  }
}

// The end of the stream only interrupts a service connection, which stays usable, but ends the
// other kinds. A channel that is no longer the current one is ignored.
void Connection::Impl::dropped(const std::shared_ptr<detail::Channel>& ch) {
  std::unique_lock<std::mutex> lock(m);
  if (channel != ch) return;
  channel.reset();
  detail::EventLoop::shared().unwatch(ch->fd.get());
  ch->shutdown();
  if (kind == Kind::Service && !invalidated) {
    auto calls = std::move(pending);
    pending.clear();
    // Copied, not moved: the connection can be interrupted again after it has reconnected.
    auto handler = interruptionHandler;
    auto c = self.lock();
    lock.unlock();
    log().debug("connection to service %{public}s interrupted", c->serviceName());
    detail::failPending(queue, std::move(calls), interruptedError());
    queue->async([c, handler] {
      CurrentScope s(c.get());
      if (handler) handler();
    });
    return;
  }
  lock.unlock();
  invalidate(std::nullopt);
}

void Connection::Impl::invalidate(const std::optional<std::string>& reason) {
  std::unique_lock<std::mutex> lock(m);
  // The first caller wins. What has to be finished is moved out under m, so that a reply, a
  // timeout and this end cannot finish the same call twice; handlers run only after m is released.
  if (invalidated) return;
  invalidated = true;
  if (reason) poisoned = true;
  auto ch = std::move(channel);
  channel.reset();
  auto calls = std::move(pending);
  pending.clear();
  auto handler = std::move(invalidationHandler);
  invalidationHandler = nullptr;
  interruptionHandler = nullptr;
  beforeResume.clear();
  pid_t pid = peer.pid();
  auto q = queue;
  lock.unlock();
  auto c = self.lock();
  if (reason)
    log().error("closing connection %{public}s (pid %d): %{public}s", c ? c->serviceName() : std::string(), int(pid),
                *reason);
  if (ch) {
    detail::EventLoop::shared().unwatch(ch->fd.get());
    ch->shutdown();
  }
  if (!q) q = DispatchQueue::global();
  detail::failPending(q, std::move(calls), invalidError(reason ? *reason : "connection invalidated"));
  if (!c) return;
  // Calls that arrived before the end are already queued and still reach
  // the exported object; it is let go after them.
  q->async([c, handler] {
    {
      CurrentScope s(c.get());
      if (handler) handler();
    }
    // The object is moved out and let go after m is released, as its destructor may call back into
    // the connection. The live set follows last, and c keeps the connection until this block ends.
    std::shared_ptr<ExportedObject> obj;
    {
      std::lock_guard<std::mutex> g(c->impl().m);
      obj = std::move(c->impl().object);
      c->impl().object.reset();
    }
    obj.reset();
    detail::releaseLive(c.get());
  });
}

// Runs as an item of the queue and checks selector, method, reply flag, argument classes and peer
// policy in that order. A malformed or unknown call ends the connection; a refused one gets an
// error reply, unless it is one-way or its policy asks to invalidate.
void Connection::Impl::handleCall(const std::shared_ptr<wire::Frame>& frame,
                                  const std::shared_ptr<detail::Channel>& ch) {
  auto c = self.lock();
  InterfacePtr iface;
  std::shared_ptr<ExportedObject> obj;
  bool poisoned;
  {
    // Copied under m, so setters on other threads cannot change them halfway. With no object on a
    // live connection the call is still checked, and its caller gets an error.
    std::lock_guard<std::mutex> g(m);
    iface = exported;
    obj = object;
    poisoned = this->poisoned;
  }
  // After a bad message nothing more from that peer is believed.
  if ((!obj && invalidated) || poisoned) return;
  auto sel = detail::peekSelector(*frame);
  if (!sel) return invalidate("malformed call");
  const MethodSpec* spec = iface ? iface->find(*sel) : nullptr;
  if (!spec) return invalidate("call of unknown method '" + *sel + "'");
  // A one-way method must come with serial 0; with serial 5 the peer would wait for a reply the
  // interface does not have.
  if (!spec->hasReply && frame->header.serial != 0)
    return invalidate("reply requested from one-way method '" + *sel + "'");
  auto args = detail::decodeCallArguments(*frame, spec->arguments);
  if (!args) return invalidate("bad arguments for '" + *sel + "': " + args.error().localizedDescription());
  // The peer policy, before anything of the exported object runs.
  if (!spec->policy.isNone() && c && !spec->policy.allows(*c, args.value())) {
    frame->descriptors.clear();
    spec->policy.logRefusal(*c, iface->name(), *sel, args.value());
    if (spec->policy.invalidateOnRefusal) return invalidate(std::nullopt);
    if (frame->header.serial == 0) return;
    // Built without arguments, only to send the refusal on the channel the call came from.
    auto refused = std::make_shared<Invocation>(self, ch, *sel, Value::Array{}, frame->header.serial);
    refused->replyWithError(Error::withDescription(kFoundationErrorDomain, kConnectionPeerRefused,
                                                   "peer not allowed to call '" + *sel + "'"));
    return;
  }
  // The policy has read the arguments by now, so they can be moved. The exported object may keep
  // the invocation and answer after this function has returned.
  auto inv = std::make_shared<Invocation>(self, ch, *sel, std::move(args.value()), frame->header.serial);
  frame->descriptors.clear();
  if (!obj) return;  // the dropped invocation answers with an error
  CurrentScope s(c.get());
  obj->handleInvocation(inv);
}

// Decodes on the queue, or on the reading thread that has acquired it. The entry has left the
// pending map, so invalidate() does not report this call and it is failed here.
void Connection::Impl::deliverReply(detail::Pending p, const std::shared_ptr<wire::Frame>& frame) {
  auto c = self.lock();
  CurrentScope s(c.get());
  auto decoded = detail::decodeReply(*frame, *p.replyClasses);
  if (!decoded) {
    invalidate("bad reply: " + decoded.error().localizedDescription());
    return detail::runFailure(p, decoded.error());
  }
  if (decoded->remoteError) return detail::runFailure(p, *decoded->remoteError);
  if (p.reply) p.reply(Reply{std::move(decoded->values), std::nullopt});
}

}  // namespace velmo::ipc
