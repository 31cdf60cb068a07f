/*
 * Client side of the notification broker: the free functions at the end check names, queues and
 * handlers, then go through one NotifyClient shared by the whole process. It keeps a single
 * connection and two tables, registrations by token and stream handlers by stream name. A delivery
 * from the broker is looked up in one of these tables and its handler is queued on the queue given
 * at registration. When the connection is interrupted or has to be replaced, both tables are sent
 * again, so callers keep their tokens.
 */
#include "ipc/Notify.h"

#include <map>
#include <mutex>

#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "ipc/Connection.h"

namespace velmo::ipc {

namespace {

const Log& log() {
  static const Log l("com.velmo.ipc", "notify");
  return l;
}

// Counts bytes and looks at nothing else: 512 bytes pass, 513 do not, and neither does an empty
// name.
bool validName(const std::string& n) { return !n.empty() && n.size() <= kNotifyMaxNameLength; }

// How long a call waits for the broker.
constexpr std::chrono::seconds kBrokerTimeout{30};

// The process's one connection to the broker, with what it registered, so
// that a restarted broker learns it all again.
class NotifyClient {
 public:
  // The connection's handlers capture this without owning it, so the client has to outlive them.
  static NotifyClient& shared() {
    static NeverDestroyed<NotifyClient> c;
    return *c;
  }

  // A call to the broker: kNotifyStatusOK once it answered (its reply in
  // *out), kNotifyStatusFailed (logged) when it did not.
  template <class M, class... A>
  uint32_t call(std::optional<TypedReply<M>>* out, A&&... arguments) {
    // Blocks the calling thread for up to kBrokerTimeout. connection() locks m_ itself and the
    // mutex is not recursive, so callers must have released m_ before they get here.
    auto r = Remote<notifyprotocol::Broker>(connection()).callSync<M>(kBrokerTimeout, std::forward<A>(arguments)...);
    if (!r) {
      log().error("notification broker call %{public}s failed: %{public}@", M::selector, r.error());
      return kNotifyStatusFailed;
    }
    if (out) out->emplace(std::move(r.value()));
    return kNotifyStatusOK;
  }

  uint32_t registerDispatch(const std::string& name, int* outToken, DispatchQueuePtr queue,
                            std::function<void(int)> handler) {
    int token;
    {
      std::lock_guard<std::mutex> g(m_);
      // A failed registration uses up its token too: if 5 fails, the next caller gets 6.
      token = nextToken_++;
      // The caller's token is written before the handler can run: the
      // handler is handed that token and may compare it with the caller's.
      if (outToken) *outToken = token;
      // Stored before the broker is told, because a delivery can arrive as soon as the broker
      // knows the name, and one with an unknown token is dropped.
      registrations_[token] = Registration{name, std::move(queue), std::move(handler)};
    }
    uint32_t st = call<notifyprotocol::Broker::registerName>(nullptr, name, int64_t(token));
    if (st != kNotifyStatusOK) {
      std::lock_guard<std::mutex> g(m_);
      registrations_.erase(token);
      return st;
    }
    return st;
  }

  uint32_t cancel(int token) {
    {
      std::lock_guard<std::mutex> g(m_);
      // Erasing first stops further deliveries from finding the handler, though a run already
      // queued holds its own copy and still happens. A second cancel of the same token ends here,
      // without a message to the broker.
      if (!registrations_.erase(token)) return kNotifyStatusInvalidToken;
    }
    Remote<notifyprotocol::Broker>(connection()).send<notifyprotocol::Broker::cancel>(int64_t(token));
    return kNotifyStatusOK;
  }

  uint32_t setStream(const std::string& stream, DispatchQueuePtr queue,
                     std::function<void(const Value::Dictionary&)> handler) {
    {
      std::lock_guard<std::mutex> g(m_);
      // One handler per stream in this process: a second call for the same stream replaces the
      // first. The entry stays when the broker call below fails, and a later reRegister() sends it
      // again.
      streams_[stream] = Stream{std::move(queue), std::move(handler)};
    }
    return call<notifyprotocol::Broker::registerStream>(nullptr, stream);
  }

 private:
  struct Registration {
    std::string name;
    DispatchQueuePtr queue;
    std::function<void(int)> handler;
  };
  struct Stream {
    DispatchQueuePtr queue;
    std::function<void(const Value::Dictionary&)> handler;
  };

  ConnectionPtr connection() {
    std::unique_lock<std::mutex> g(m_);
    if (conn_ && !conn_->isInvalidated()) return conn_;
    // A first connection has nothing to restore; the caller registers its own entry once it has
    // the connection. Only a replacement needs the replay below.
    bool hadOne = conn_ != nullptr;
    conn_ = Connection::withServiceName(kNotifyServiceName);
    conn_->setRemoteInterface(interfaceOf<notifyprotocol::Broker>());
    using C = notifyprotocol::Client;
    auto table = std::make_shared<Receiver<C>>();
    table->on<C::deliverNotification>([this](Call<C::deliverNotification>, const std::string&, int64_t delivered) {
      int token = int(delivered);
      std::lock_guard<std::mutex> g(m_);
      auto it = registrations_.find(token);
      if (it == registrations_.end()) return;
      // Copied so that the queued block does not depend on the table entry, which cancel() may
      // erase before the block runs.
      auto h = it->second.handler;
      it->second.queue->async([h, token] { h(token); });
    });
    table->on<C::deliverEvent>([this](Call<C::deliverEvent>, const std::string& stream, const Value& delivered) {
      const Value::Dictionary* event = delivered.dictionary();
      if (!event) return;
      std::lock_guard<std::mutex> g(m_);
      auto it = streams_.find(stream);
      if (it == streams_.end()) return;
      auto h = it->second.handler;
      it->second.queue->async([h, ev = *event] { h(ev); });
    });
    Receiver<C>::exportOn(conn_, table);
    // The handler is stored in the connection itself, so a strong pointer in it would be a cycle
    // that keeps the connection alive.
    std::weak_ptr<Connection> wc = conn_;
    conn_->setInterruptionHandler([this, wc] { reRegister(wc.lock()); });
    conn_->resume();
    auto c = conn_;
    // reRegister() locks m_ again, so it must be free by now. The copy in c was taken under the
    // lock, since another thread may replace conn_ from here on.
    g.unlock();
    if (hadOne) reRegister(c);
    return c;
  }

  // The broker went away; a new one knows nothing of us.
  void reRegister(const ConnectionPtr& c) {
    if (!c) return;
    // Both tables are copied under the lock and sent without it. Tokens go out unchanged: with 1
    // and 3 left after 2 was cancelled, the broker gets 1 and 3 again. The calls do not wait for
    // their replies, and a failure is only logged, leaving the local entry in place.
    std::vector<std::pair<std::string, int>> regs;
    std::vector<std::string> streams;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& [t, r] : registrations_) regs.emplace_back(r.name, t);
      for (auto& [s, h] : streams_) streams.push_back(s);
    }
    using B = notifyprotocol::Broker;
    Remote<B> broker(c);
    auto failed = [](auto r) {
      if (!r) log().error("re-registering with the notification broker failed: %{public}@", r.error());
    };
    for (auto& [n, t] : regs) broker.call<B::registerName>(n, int64_t(t), failed);
    for (auto& s : streams) broker.call<B::registerStream>(s, failed);
  }

  // Guards the connection pointer, the token counter and both tables. It is not held across a call
  // to the broker.
  std::mutex m_;
  ConnectionPtr conn_;
  int nextToken_ = 1;
  std::map<int, Registration> registrations_;
  std::map<std::string, Stream> streams_;
};

}  // namespace

namespace notify {

uint32_t post(const std::string& name) {
  if (!validName(name)) return kNotifyStatusInvalidName;
  std::optional<TypedReply<notifyprotocol::Broker::post>> status;
  uint32_t st = NotifyClient::shared().call<notifyprotocol::Broker::post>(&status, name);
  // status is filled only when the broker answered, so this check must come before it is read. The
  // caller gets either kNotifyStatusFailed from here or the broker's own status.
  if (st != kNotifyStatusOK) return st;
  return uint32_t(status->get<0>());
}

uint32_t registerDispatch(const std::string& name, int* outToken, DispatchQueuePtr queue,
                          std::function<void(int token)> handler) {
  if (!validName(name)) return kNotifyStatusInvalidName;
  // Refused before a token is assigned, so *outToken is left untouched.
  if (!queue || !handler) return kNotifyStatusFailed;
  return NotifyClient::shared().registerDispatch(name, outToken, std::move(queue), std::move(handler));
}

uint32_t cancel(int token) { return NotifyClient::shared().cancel(token); }

uint32_t setEventStreamHandler(const std::string& stream, DispatchQueuePtr queue,
                               std::function<void(const Value::Dictionary& event)> handler) {
  if (!validName(stream)) return kNotifyStatusInvalidName;
  if (!queue || !handler) return kNotifyStatusFailed;
  return NotifyClient::shared().setStream(stream, std::move(queue), std::move(handler));
}

uint32_t postEvent(const std::string& stream, const Value::Dictionary& event) {
  if (!validName(stream)) return kNotifyStatusInvalidName;
  std::optional<TypedReply<notifyprotocol::Broker::postEvent>> status;
  uint32_t st = NotifyClient::shared().call<notifyprotocol::Broker::postEvent>(&status, stream, Value(event));
  if (st != kNotifyStatusOK) return st;
  return uint32_t(status->get<0>());
}

}  // namespace notify

}  // namespace velmo::ipc
