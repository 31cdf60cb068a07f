// Connection internals shared by Connection.cpp and Listener.cpp.
#pragma once

#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>

#include "ipc/Codec.h"
#include "ipc/Connection.h"
#include "ipc/Wire.h"

namespace velmo::ipc {

namespace detail {

// One socket of a connection. Reconnecting makes a new channel.
struct Channel {
  explicit Channel(UniqueFd f, pid_t expectedSender) : fd(std::move(f)), reader(expectedSender) {}
  UniqueFd fd;
  wire::FrameReader reader;  // used by one thread at a time (an I/O thread or a waiting caller)
  std::mutex sendMutex;
  std::atomic<bool> shut{false};
  std::shared_ptr<void> admission;  // the listener's count of this socket
  void shutdown();
  Result<void> send(const wire::Header& h, const wire::Bytes& body, const std::vector<int>& fds);
};

struct SyncWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<wire::Frame> frame;
  std::optional<Error> error;
};

struct Pending {
  // The reply's classes, in the interface the call was made through (held,
  // so that they outlive a change of the connection's interface).
  InterfacePtr interface;
  const std::vector<ClassSet>* replyClasses = nullptr;
  // The same call without its handlers: for a reply taken on another path
  // (a synchronous waiter) or dropped (a waiter that gave up).
  Pending classesOnly() const {
    Pending p;
    p.interface = interface;
    p.replyClasses = replyClasses;
    return p;
  }
  ReplyHandler reply;
  ErrorHandler errorHandler;
  std::shared_ptr<SyncWaiter> waiter;
  // The reply handler only hands the reply to a waiting thread: when the
  // connection's queue is idle it runs on the thread that read it, as the
  // queue's item.
  bool replyOnIOThread = false;
};

// While alive, asynchronous calls made on this thread mark their pending
// entry replyOnIOThread (for callers that wait for the reply handler).
struct ReplyOnIOThreadScope {
  ReplyOnIOThreadScope();
  ~ReplyOnIOThreadScope();
  ReplyOnIOThreadScope(const ReplyOnIOThreadScope&) = delete;
  ReplyOnIOThreadScope& operator=(const ReplyOnIOThreadScope&) = delete;
  bool previous;
};

}  // namespace detail

struct Connection::Impl {
  enum class Kind { Service, Endpoint, Accepted };

  std::weak_ptr<Connection> self;
  Kind kind = Kind::Service;
  uint32_t options = 0;
  EndpointPtr endpoint;

  mutable std::mutex m;
  InterfacePtr exported, remote;
  std::shared_ptr<ExportedObject> object;
  std::function<void()> invalidationHandler, interruptionHandler;
  bool resumed = false;
  bool invalidated = false;
  bool poisoned = false;  // invalidated because of a bad message
  bool queueLocked = false;

  DispatchQueuePtr queue;
  std::shared_ptr<detail::Channel> channel;  // empty while disconnected
  PeerIdentity peer;
  Value::Dictionary entitlements;

  uint64_t nextSerial = 1;
  std::atomic<uint64_t> repliesRead{0};  // replies read from the socket, ever
  std::atomic<size_t> queuedBytes{0};    // received calls not yet handled
  std::map<uint64_t, detail::Pending> pending;
  struct Outgoing {
    wire::Header header;
    detail::EncodedBody body;
  };
  std::vector<Outgoing> beforeResume;

  // Adopts a connected socket: identity, entitlements, reader, I/O watch.
  // Called with m held, or before the connection is shared.
  Result<void> attach(UniqueFd fd, bool checkSenders);
  void startWatching(const std::shared_ptr<detail::Channel>& ch);
  Result<void> connectLocked();
  void onReadable(const std::shared_ptr<detail::Channel>& ch);
  struct InlineCall {
    std::shared_ptr<wire::Frame> frame;
    size_t size = 0;
  };
  // Reads what arrived and hands it on; a call it keeps (*kept) has its
  // connection's queue taken for it.
  void readFrames(const std::shared_ptr<detail::Channel>& ch, InlineCall* kept);
  void dropped(const std::shared_ptr<detail::Channel>& ch);
  void invalidate(const std::optional<std::string>& reason);
  std::shared_ptr<detail::Channel> currentChannel() const {
    std::lock_guard<std::mutex> g(m);
    return channel;
  }
  // Sends a frame (reconnecting a service connection when needed).
  Result<void> sendLocked(std::unique_lock<std::mutex>& lock, const wire::Header& h, detail::EncodedBody body);
  void handleCall(const std::shared_ptr<wire::Frame>& frame, const std::shared_ptr<detail::Channel>& ch);
  void deliverReply(detail::Pending p, const std::shared_ptr<wire::Frame>& frame);
};

namespace detail {
// Waits on cv (g held) until done() or the deadline, for the reply to a call
// sent when impl.repliesRead was repliesBefore. Meanwhile this thread reads
// the connection's socket itself while no I/O thread reads it, so that the
// reply wakes this thread and no other on the way. Returns done().
bool awaitReply(Connection::Impl& impl, uint64_t repliesBefore, std::unique_lock<std::mutex>& g,
                std::condition_variable& cv, const std::function<bool()>& done,
                std::optional<std::chrono::steady_clock::time_point> deadline);
void failPending(const DispatchQueuePtr& queue, std::map<uint64_t, Pending> calls, const Error& error);
void runFailure(const Pending& p, const Error& error);
// Connections stay alive from resume() until they are invalidated.
void retainLive(const ConnectionPtr& c);
void releaseLive(Connection* c);
// A connection of a listener on an accepted socket; the error when the
// socket cannot be watched.
Result<ConnectionPtr> makeAccepted(const std::string& serviceName, UniqueFd fd);
}  // namespace detail

}  // namespace velmo::ipc
