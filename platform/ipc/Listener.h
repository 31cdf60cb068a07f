// Listeners: where connections come in.
//
// A named listener serves $VELMO_ROOT/run/<name>.sock (the run directory is
// mode 0700). Service names are 1-100 characters of [A-Za-z0-9._-] and do
// not start with a dot. An anonymous listener has no name and is reached
// only through its endpoint; a named listener has an endpoint too.
//
// Each new connection is offered to the delegate on the listener's serial
// queue, before it delivers anything: the delegate configures it (exported
// interface and object, handlers, queue), resumes it and returns true; on
// false the connection is invalidated. Peer identity and entitlements are
// already known at that point.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"

namespace velmo::ipc {

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate();
  virtual bool shouldAcceptNewConnection(Listener& listener, const ConnectionPtr& connection) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds the service's socket now (replacing a stale socket file; a name
  // that another live process serves fails), or takes the listening socket
  // the service manager handed over for it (socket activation).
  static Result<ListenerPtr> withServiceName(std::string name);
  static ListenerPtr anonymous();
  // Whether name is a valid service name.
  static bool isValidServiceName(std::string_view name);

  ~Listener();

  // Held weakly, as an object's delegate is.
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
  // Alternative to a delegate object; held strongly until invalidate().
  void setAcceptHandler(std::function<bool(const ConnectionPtr&)> handler);

  // Starts accepting. Peers that connect earlier wait in the backlog.
  void resume();
  // Stops accepting, removes the socket file and closes the broker, so that
  // every copy of the endpoint stops working. Existing connections go on.
  void invalidate();

  // The listener's endpoint (the same broker for every call).
  EndpointPtr endpoint();
  const std::string& serviceName() const { return name_; }

  struct Impl;
  explicit Listener(std::string name);

 private:
  void offer(const ConnectionPtr& c);
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::ipc
