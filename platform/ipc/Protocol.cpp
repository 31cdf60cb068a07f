/*
 * Checks whether a peer may call a method, reports refusals, and makes asynchronous connections
 * usable for blocking calls. PeerPolicy reads the peer's entitlements or asks a callback.
 * syncCall() picks one of two ways to wait, depending on whether it already runs on the
 * connection's queue, and returns values, an error or a timeout in one SyncOutcome.
 */
#include "ipc/Protocol.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "foundation/Log.h"
#include "ipc/ConnectionImpl.h"

namespace velmo::ipc {

namespace {
const Log& log() {
  static const Log l("com.velmo.ipc", "connection");
  return l;
}
}  // namespace

bool PeerPolicy::allows(const Connection& peer, const Value::Array& arguments) const {
  switch (kind) {
    case Kind::None: return true;
    case Kind::Entitlement: return entitlementIsTrue(peer.valueForEntitlement(entitlement));
    case Kind::EntitlementListing: {
      // A negative listedArgument means the fixed value in listed is checked; otherwise it is the
      // index of the argument to check. With index 1, arguments ("a", "b") check "b", while ("a")
      // alone is refused, as is an argument that is not a string.
      if (listedArgument < 0) return entitlementLists(peer.valueForEntitlement(entitlement), listed);
      if (size_t(listedArgument) >= arguments.size()) return false;
      const std::string* value = arguments[size_t(listedArgument)].string();
      return value && entitlementLists(peer.valueForEntitlement(entitlement), *value);
    }
    // A policy of this kind with no callback set refuses everyone.
    case Kind::Callback: return callback && callback(peer, arguments);
  }
  return false;
}

void PeerPolicy::logRefusal(const Connection& peer, std::string_view protocol, std::string_view selector,
                            const Value::Array& arguments) const {
  // A report function replaces the log line below entirely.
  if (report) return report(peer, arguments);
  std::string why;
  switch (kind) {
    case Kind::None: break;
    case Kind::Entitlement: why = "entitlement '" + entitlement + "' is not true"; break;
    case Kind::EntitlementListing: why = "entitlement '" + entitlement + "' does not list the value"; break;
    case Kind::Callback: why = description; break;
  }
  log().error("refusing '%{public}s' of %{public}s from pid=%d: %{public}s", std::string(selector),
              std::string(protocol), (int)peer.processIdentifier(), why);
}

namespace detail {

Error badReplyError(std::string_view protocol, std::string_view selector) {
  return Error::withDescription(kFoundationErrorDomain, kConnectionReplyMalformed,
                                "bad reply to '" + std::string(selector) + "' of " + std::string(protocol));
}

Error timeoutError(std::string_view selector) {
  return Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT, "no reply to '" + std::string(selector) + "' in time");
}

SyncOutcome syncCall(const ConnectionPtr& connection, std::string_view selector, Value::Array arguments,
                     std::chrono::milliseconds timeout) {
  SyncOutcome out;
  if (!connection) {
    out.error = Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid, "no connection");
    return out;
  }
  // On the connection's own queue the reply could never be delivered there:
  // it goes straight to this thread instead.
  if (auto q = connection->queue(); q && q->isCurrent()) {
    // Both callbacks write to the local out by reference, so neither may run after this function
    // has returned.
    auto proxy =
        connection->synchronousRemoteObjectProxyWithErrorHandler([&out](const Error& e) { out.error = e; }, timeout);
    proxy->call(selector, std::move(arguments), [&out](Reply reply) {
      if (reply.error)
        out.error = std::move(reply.error);
      else
        out.values = std::move(reply.values);
    });
    out.timedOut = proxy->timedOut();
    return out;
  }
  // Elsewhere the reply runs on the connection's queue, after every call the
  // peer made into us before it answered.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    SyncOutcome outcome;
  };
  auto state = std::make_shared<State>();
  auto finish = [state](std::optional<Error> error, Value::Array values) {
    std::lock_guard l(state->m);
    // The first outcome wins: once an error, a reply or the timeout has set done, anything later
    // is ignored.
    if (state->done) return;
    state->done = true;
    state->outcome.error = std::move(error);
    state->outcome.values = std::move(values);
    state->cv.notify_all();
  };
  auto proxy = connection->remoteObjectProxyWithErrorHandler([finish](const Error& e) { finish(e, {}); });
  // Read before the call is sent, so that its own reply cannot already be part of the count.
  const uint64_t repliesBefore = connection->impl().repliesRead.load();
  {
    // finish() only hands over: on an idle queue the thread that reads the
    // reply may run it.
    ReplyOnIOThreadScope direct;
    proxy->call(selector, std::move(arguments), [finish](Reply reply) {
      if (reply.error) return finish(reply.error, {});
      finish(std::nullopt, std::move(reply.values));
    });
  }
  // The timeout starts once the call has been handed over, on a clock that changes to the system
  // time do not move.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(state->m);
  if (!awaitReply(
          connection->impl(), repliesBefore, l, state->cv, [&] { return state->done; }, deadline)) {
    state->done = true;  // a late reply is dropped
    // No error is set on this path, so callers have to look at timedOut before they take empty
    // values for a reply.
    out.timedOut = true;
    return out;
  }
  // Moving out is sound because the lock is still held and done keeps finish() from writing to
  // outcome again.
  return std::move(state->outcome);
}

}  // namespace detail

}  // namespace velmo::ipc
