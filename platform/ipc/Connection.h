// Connections: a bidirectional message channel to one peer process.
//
// A connection is made from a service name (a listener's socket under
// $VELMO_ROOT/run/), from an endpoint, or by a listener for an incoming peer.
// Each side may export an object through an interface and call the other
// side's exported object through a proxy of its remote interface.
//
// Threads: incoming calls, replies of asynchronous calls and the
// interruption and invalidation handlers run on the connection's serial
// queue (its own, or one given with setQueue() before resume()). Reading is
// done by the process's I/O threads, one of which always waits on the
// sockets, so a thread waiting in a synchronous call never stops other
// connections (or this one's incoming calls) from being served. (A synchronous call made on a connection's own queue
// waits while that queue cannot run the peer's calls back into it: make such calls from another queue.)
//
// Replies: for every call made with a reply handler exactly one thing
// happens, exactly once: the reply handler runs with the values, or - when
// the call failed (connection interrupted or invalidated, peer did not
// answer, bad reply) - the proxy's error handler runs with the error; a
// proxy without error handler runs the reply handler with Reply::error set.
//
// Lifecycle: a service-name connection whose peer goes away is interrupted
// (pending calls fail with FoundationError::ConnectionInterrupted, the
// interruption handler runs) and reconnects on the next call. Connections
// from an endpoint or accepted by a listener are invalidated when the peer
// goes away. invalidate(), a failed connect and any malformed, oversized or
// truncated message (logged) invalidate: pending calls fail with
// FoundationError::ConnectionInvalid and the invalidation handler runs once;
// the handlers and the exported object are then released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Endpoint.h"
#include "ipc/Interface.h"
#include "ipc/PeerIdentity.h"

namespace velmo::ipc {

namespace detail {
struct Channel;
}

// Code (foundation domain) of a call whose callee dropped it without replying.
inline constexpr int64_t kConnectionReplyInvalid = 4101;
// Code (foundation domain) of a call refused by the method's peer policy.
inline constexpr int64_t kConnectionPeerRefused = 4102;
// Code (foundation domain) of a reply whose values are not those its
// protocol declares.
inline constexpr int64_t kConnectionReplyMalformed = 4103;

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The outcome of a call, handed to a reply handler.
struct Reply {
  Value::Array values;
  std::optional<Error> error;  // set only when the proxy has no error handler
  bool ok() const { return !error.has_value(); }
  const Value& at(size_t i) const { return i < values.size() ? values[i] : nullValue(); }
};
using ReplyHandler = std::function<void(Reply)>;
using ErrorHandler = std::function<void(const Error&)>;

// One incoming call, handed to the exported object. reply() may be called
// later and from any thread; an Invocation dropped without a reply answers
// the caller with an error, so that no caller waits for ever.
class Invocation {
 public:
  ~Invocation();
  const std::string& selector() const { return selector_; }
  const Value::Array& arguments() const { return arguments_; }
  const Value& argument(size_t i) const { return i < arguments_.size() ? arguments_[i] : nullValue(); }
  bool expectsReply() const { return serial_ != 0; }
  // Sends the reply values (once; later calls do nothing).
  void reply(Value::Array values);
  // Answers with an error instead (the caller's error handler runs).
  void replyWithError(const Error& error);
  // The connection the call came in on (empty once it has ended).
  ConnectionPtr connection() const { return connection_.lock(); }

  Invocation(std::weak_ptr<Connection> c, std::weak_ptr<detail::Channel> channel, std::string selector,
             Value::Array args, uint64_t serial);

 private:
  std::weak_ptr<Connection> connection_;
  std::weak_ptr<detail::Channel> channel_;
  std::string selector_;
  Value::Array arguments_;
  uint64_t serial_;
  std::atomic<bool> replied_{false};
};
using InvocationPtr = std::shared_ptr<Invocation>;

// What a connection exports. Calls arrive only for methods of the exported
// interface, with arguments already checked against it.
class ExportedObject {
 public:
  virtual ~ExportedObject();
  virtual void handleInvocation(const InvocationPtr& invocation) = 0;
};

// An exported object made of one handler per selector.
class MethodTable : public ExportedObject {
 public:
  using Handler = std::function<void(const InvocationPtr&)>;
  MethodTable& on(std::string selector, Handler handler);
  void handleInvocation(const InvocationPtr& invocation) override;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Calls to the remote side's exported object, checked against the remote
// interface. Made by Connection.
class RemoteProxy {
 public:
  // A call with a reply (see the reply rule above). A synchronous proxy
  // waits until the reply or error handler has run on the calling thread.
  void call(std::string_view selector, Value::Array arguments, ReplyHandler reply);
  // A call without reply (for oneway methods, or when the reply is not wanted).
  void send(std::string_view selector, Value::Array arguments);
  bool isSynchronous() const { return synchronous_; }
  // A synchronous proxy made with a time-out: whether its last call gave up
  // waiting (its error handler then ran with ETIMEDOUT; a late reply is dropped).
  bool timedOut() const { return timedOut_; }

  RemoteProxy(std::weak_ptr<Connection> c, ErrorHandler errorHandler, bool synchronous,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt)
      : connection_(std::move(c)),
        errorHandler_(std::move(errorHandler)),
        synchronous_(synchronous),
        timeout_(timeout) {}

 private:
  std::weak_ptr<Connection> connection_;
  ErrorHandler errorHandler_;
  bool synchronous_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::atomic<bool> timedOut_{false};
};
using RemoteProxyPtr = std::shared_ptr<RemoteProxy>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum Options : uint32_t {
    None = 0,
    // The service must be run by the superuser or by our own user; any other
    // listener behind the name is refused (the connection is invalidated).
    Privileged = 1u << 0,
  };

  static ConnectionPtr withServiceName(std::string name, uint32_t options = None);
  static ConnectionPtr withEndpoint(EndpointPtr endpoint);

  ~Connection();

  // Settable at any time; handlers run on the connection's queue.
  void setExportedInterface(InterfacePtr interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setRemoteInterface(InterfacePtr interface);
  InterfacePtr exportedInterface() const;
  InterfacePtr remoteInterface() const;
  std::shared_ptr<ExportedObject> exportedObject() const;
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  // Before resume() only.
  void setQueue(DispatchQueuePtr queue);
  DispatchQueuePtr queue() const;

  // Starts connecting and delivering. Calls made before are sent on resume.
  // A service-name or endpoint connection that cannot connect is invalidated
  // inside resume(), so set the handlers first.
  void resume();
  void invalidate();
  bool isInvalidated() const;

  RemoteProxyPtr remoteObjectProxy();
  RemoteProxyPtr remoteObjectProxyWithErrorHandler(ErrorHandler handler);
  RemoteProxyPtr synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler);
  // A synchronous proxy whose calls wait at most timeout.
  RemoteProxyPtr synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler, std::chrono::milliseconds timeout);

  // The peer, as the kernel named it when the connection was made (0 / empty
  // before a client connection has connected).
  PeerIdentity peerIdentity() const;
  pid_t processIdentifier() const { return peerIdentity().pid(); }
  uid_t effectiveUserIdentifier() const { return peerIdentity().uid(); }
  // The peer executable's entitlement from the root's registry, looked up
  // once when the connection was made; null when not granted.
  Value valueForEntitlement(std::string_view key) const;

  const std::string& serviceName() const { return serviceName_; }

  // The connection whose call, reply or handler the current thread is
  // running, or empty.
  static ConnectionPtr current();

  struct Impl;
  Impl& impl() { return *impl_; }
  explicit Connection(std::string serviceName);

 private:
  friend class Listener;
  friend class RemoteProxy;
  friend class Invocation;
  std::string serviceName_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::ipc
