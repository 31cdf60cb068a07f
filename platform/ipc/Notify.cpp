#include "ipc/Notify.h"

#include <map>
#include <mutex>

#include "foundation/Log.h"
#include "ipc/Connection.h"

namespace velmo::ipc {

namespace notifyprotocol {

InterfacePtr brokerInterface() {
  static const InterfacePtr i = [] {
    auto s = std::make_shared<Interface>("com.velmo.notifyd");
    s->method("post", {{kClassString}}, Interface::Reply{{kClassNumber}});
    s->method("registerName", {{kClassString}, {kClassNumber}}, Interface::Reply{});
    s->oneway("cancel", {{kClassNumber}});
    s->method("registerStream", {{kClassString}}, Interface::Reply{});
    s->method("postEvent", {{kClassString}, propertyListClasses()}, Interface::Reply{{kClassNumber}});
    return s;
  }();
  return i;
}

InterfacePtr clientInterface() {
  static const InterfacePtr i = [] {
    auto s = std::make_shared<Interface>("com.velmo.notifyd.client");
    s->oneway("deliverNotification", {{kClassString}, {kClassNumber}});
    s->oneway("deliverEvent", {{kClassString}, propertyListClasses()});
    return s;
  }();
  return i;
}

}  // namespace notifyprotocol

namespace {

const Log& log() {
  static const Log l("com.velmo.ipc", "notify");
  return l;
}

bool validName(const std::string& n) { return !n.empty() && n.size() <= kNotifyMaxNameLength; }

// The process's one connection to the broker, with what it registered, so
// that a restarted broker learns it all again.
class NotifyClient {
 public:
  static NotifyClient& shared() {
    static NotifyClient* c = new NotifyClient();
    return *c;
  }

  uint32_t call(const std::string& sel, Value::Array args, Value* out = nullptr) {
    auto c = connection();
    bool ok = false;
    c->synchronousRemoteObjectProxyWithErrorHandler([&](const Error& e) {
       log().error("notification broker call %{public}s failed: %{public}@", sel, e);
     })->call(sel, std::move(args), [&](Reply r) {
      ok = true;
      if (out) *out = r.at(0);
    });
    return ok ? kNotifyStatusOK : kNotifyStatusFailed;
  }

  uint32_t registerDispatch(const std::string& name, int* outToken, DispatchQueuePtr queue,
                            std::function<void(int)> handler) {
    int token;
    {
      std::lock_guard<std::mutex> g(m_);
      token = nextToken_++;
      registrations_[token] = Registration{name, std::move(queue), std::move(handler)};
    }
    uint32_t st = call("registerName", {Value(name), Value(int64_t(token))});
    if (st != kNotifyStatusOK) {
      std::lock_guard<std::mutex> g(m_);
      registrations_.erase(token);
      return st;
    }
    if (outToken) *outToken = token;
    return st;
  }

  uint32_t cancel(int token) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!registrations_.erase(token)) return kNotifyStatusInvalidToken;
    }
    connection()->remoteObjectProxy()->send("cancel", {Value(int64_t(token))});
    return kNotifyStatusOK;
  }

  uint32_t setStream(const std::string& stream, DispatchQueuePtr queue,
                     std::function<void(const Value::Dictionary&)> handler) {
    {
      std::lock_guard<std::mutex> g(m_);
      streams_[stream] = Stream{std::move(queue), std::move(handler)};
    }
    return call("registerStream", {Value(stream)});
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
    bool hadOne = conn_ != nullptr;
    conn_ = Connection::withServiceName(kNotifyServiceName);
    conn_->setRemoteInterface(notifyprotocol::brokerInterface());
    conn_->setExportedInterface(notifyprotocol::clientInterface());
    auto table = std::make_shared<MethodTable>();
    table->on("deliverNotification", [this](const InvocationPtr& inv) {
      int token = int(inv->argument(1).integerValue().value_or(-1));
      std::lock_guard<std::mutex> g(m_);
      auto it = registrations_.find(token);
      if (it == registrations_.end()) return;
      auto h = it->second.handler;
      it->second.queue->async([h, token] { h(token); });
    });
    table->on("deliverEvent", [this](const InvocationPtr& inv) {
      const std::string* stream = inv->argument(0).string();
      const Value::Dictionary* event = inv->argument(1).dictionary();
      if (!stream || !event) return;
      std::lock_guard<std::mutex> g(m_);
      auto it = streams_.find(*stream);
      if (it == streams_.end()) return;
      auto h = it->second.handler;
      it->second.queue->async([h, ev = *event] { h(ev); });
    });
    conn_->setExportedObject(table);
    std::weak_ptr<Connection> wc = conn_;
    conn_->setInterruptionHandler([this, wc] { reRegister(wc.lock()); });
    conn_->resume();
    auto c = conn_;
    g.unlock();
    if (hadOne) reRegister(c);
    return c;
  }

  // The broker went away; a new one knows nothing of us.
  void reRegister(const ConnectionPtr& c) {
    if (!c) return;
    std::vector<std::pair<std::string, int>> regs;
    std::vector<std::string> streams;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& [t, r] : registrations_) regs.emplace_back(r.name, t);
      for (auto& [s, h] : streams_) streams.push_back(s);
    }
    auto proxy = c->remoteObjectProxyWithErrorHandler([](const Error& e) {
      log().error("re-registering with the notification broker failed: %{public}@", e);
    });
    for (auto& [n, t] : regs) proxy->call("registerName", {Value(n), Value(int64_t(t))}, [](Reply) {});
    for (auto& s : streams) proxy->call("registerStream", {Value(s)}, [](Reply) {});
  }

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
  Value status;
  uint32_t st = NotifyClient::shared().call("post", {Value(name)}, &status);
  if (st != kNotifyStatusOK) return st;
  return uint32_t(status.integerValue().value_or(kNotifyStatusFailed));
}

uint32_t registerDispatch(const std::string& name, int* outToken, DispatchQueuePtr queue,
                          std::function<void(int token)> handler) {
  if (!validName(name)) return kNotifyStatusInvalidName;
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
  Value status;
  uint32_t st = NotifyClient::shared().call("postEvent", {Value(stream), Value(event)}, &status);
  if (st != kNotifyStatusOK) return st;
  return uint32_t(status.integerValue().value_or(kNotifyStatusFailed));
}

}  // namespace notify

}  // namespace velmo::ipc
