// Handing a connection to a spawned extension (internal to velmo_extensions).
//
// The host makes an anonymous listener per request and leaves a duplicate of
// its endpoint open for the child. The listener accepts exactly one
// connection, and only from the spawned pid (the kernel's credentials of the
// connecting process), then stops accepting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Error.h"
#include "foundation/UniqueFd.h"

namespace velmo::ipc {
class Connection;
class Listener;
}  // namespace velmo::ipc

namespace velmo::extensions::detail {

class HandOver {
 public:
  // Called (once) with the child's connection before it is resumed.
  using Attach = std::function<void(const std::shared_ptr<ipc::Connection>&)>;

  static Result<std::unique_ptr<HandOver>> create(Attach attach);
  ~HandOver();

  // The descriptor to leave open in the child, valid until closeChildDescriptor().
  int childDescriptor() const { return childFd_.get(); }
  void closeChildDescriptor() { childFd_.reset(); }

  // From now on only this pid may connect; earlier arrivals are judged now.
  void expectPeer(pid_t pid);
  // True once the child's connection was accepted.
  bool waitForPeer(std::chrono::steady_clock::time_point deadline);
  // Connections that came before expectPeer() and wait to be judged.
  size_t earlyArrivals() const;
  // Stops accepting (an accepted connection goes on).
  void close();

  struct State;

 private:
  HandOver() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<ipc::Listener> listener_;
  UniqueFd childFd_;
};

void invalidateConnection(const std::shared_ptr<ipc::Connection>& connection);

}  // namespace velmo::extensions::detail
