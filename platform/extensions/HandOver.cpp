/*
 * Gives one spawned child a private connection and turns other peers away by pid. A shared state
 * guarded by one mutex links the listener's accept handler with the host thread that names the pid
 * and waits. Connections that come before the pid is known are parked and judged when it is set;
 * later ones are judged on arrival. Acceptance or closing wakes the waiter.
 */
#include "extensions/HandOver.h"

#include "foundation/Log.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"

namespace velmo::extensions::detail {

namespace {

const Log& log() {
  static const Log l("com.velmo.extensions", "requests");
  return l;
}

}  // namespace

// The accept handler holds this weakly, so a late connection finds either a live state or nothing
// once the HandOver is gone.
struct HandOver::State {
  std::mutex mutex;
  std::condition_variable changed;
  Attach attach;
  pid_t expected = 0;  // 0: not known yet
  bool accepted = false;
  bool closed = false;
  std::vector<std::shared_ptr<ipc::Connection>> early;  // arrived before the pid was known

  // With the mutex held. True when the connection is taken.
  bool judge(const std::shared_ptr<ipc::Connection>& c) {
    pid_t peer = c->processIdentifier();
    if (closed || accepted) {
      log().error("extension endpoint: refused a connection from pid %d: the extension is already connected",
                  static_cast<int>(peer));
      return false;
    }
    if (peer != expected) {
      log().error("extension endpoint: refused a connection from pid %d (expected %d)", static_cast<int>(peer),
                  static_cast<int>(expected));
      return false;
    }
    // Marked before attach runs, so a second connection is refused even if it comes from the right
    // pid.
    accepted = true;
    // Runs with the mutex held, so the callback must not call back into this HandOver: its locking
    // methods would deadlock. It precedes resume() so that the connection is configured before
    // messages flow.
    if (attach) attach(c);
    attach = nullptr;
    c->resume();
    changed.notify_all();
    return true;
  }
};

Result<std::unique_ptr<HandOver>> HandOver::create(Attach attach) {
  std::unique_ptr<HandOver> h(new HandOver());
  h->state_ = std::make_shared<State>();
  h->state_->attach = std::move(attach);
  h->listener_ = ipc::Listener::anonymous();
  std::weak_ptr<State> weak = h->state_;
  h->listener_->setAcceptHandler([weak](const ipc::ConnectionPtr& c) {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    if (s->expected == 0 && !s->closed) {
      // The child can connect before spawn() has told us its pid.
      s->early.push_back(c);
      return true;
    }
    return s->judge(c);
  });
  h->listener_->resume();
  h->childFd_ = h->listener_->endpoint()->duplicateDescriptor();
  if (!h->childFd_.valid()) {
    h->close();
    return Error::posix(errno, "duplicate extension endpoint");
  }
  return h;
}

HandOver::~HandOver() { close(); }

void HandOver::expectPeer(pid_t pid) {
  // Refused connections are collected and invalidated after the lock is released. With pid 412
  // expected and arrivals from 398 and 412, the first lands here and the second is accepted.
  std::vector<std::shared_ptr<ipc::Connection>> refused;
  {
    std::lock_guard lock(state_->mutex);
    state_->expected = pid;
    for (auto& c : state_->early) {
      if (!state_->judge(c)) refused.push_back(c);
    }
    state_->early.clear();
  }
  for (auto& c : refused) c->invalidate();
}

size_t HandOver::earlyArrivals() const {
  std::lock_guard lock(state_->mutex);
  return state_->early.size();
}

bool HandOver::waitForPeer(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wake-ups and an acceptance that came before the wait. Closing
  // also ends the wait, but the result stays true if the child had been accepted before that.
  return state_->changed.wait_until(lock, deadline, [this] { return state_->accepted || state_->closed; }) &&
         state_->accepted;
}

void HandOver::close() {
  std::vector<std::shared_ptr<ipc::Connection>> early;
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Set before the listener is invalidated, so an accept handler still running refuses instead
    // of parking a connection that nobody would judge. A second call, such as the destructor's,
    // finds nothing left to release.
    state_->closed = true;
    state_->attach = nullptr;
    early.swap(state_->early);
    state_->changed.notify_all();
  }
  for (auto& c : early) c->invalidate();
  if (listener_) {
    listener_->invalidate();
    listener_.reset();
  }
  childFd_.reset();
}

// Lets callers that see only the forward declaration of Connection end one; an empty pointer is
// ignored.
void invalidateConnection(const std::shared_ptr<ipc::Connection>& connection) {
  if (connection) connection->invalidate();
}

}  // namespace velmo::extensions::detail
