#include "brellix/BXSyncCall.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "brellix/BXError.h"

namespace velmo {

std::optional<Result<Value::Array>> BXSyncCallWithin(const ipc::ConnectionPtr& connection,
                                                     std::string_view selector, Value::Array arguments,
                                                     std::chrono::milliseconds timeout) {
  if (!connection)
    return Result<Value::Array>(
        Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid, "no connection"));
  // Shared with the handlers: a reply may come after we stopped waiting.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
    Value::Array values;
  };
  auto state = std::make_shared<State>();
  auto finish = [state](std::optional<Error> error, Value::Array values) {
    std::lock_guard l(state->m);
    if (state->done) return;
    state->done = true;
    state->error = std::move(error);
    state->values = std::move(values);
    state->cv.notify_all();
  };
  auto proxy = connection->remoteObjectProxyWithErrorHandler([finish](const Error& e) { finish(e, {}); });
  proxy->call(selector, std::move(arguments), [finish](ipc::Reply reply) {
    if (reply.error) return finish(reply.error, {});
    finish(std::nullopt, std::move(reply.values));
  });
  std::unique_lock l(state->m);
  if (!state->cv.wait_for(l, timeout, [&] { return state->done; })) {
    state->done = true;  // a late reply is dropped
    return std::nullopt;
  }
  if (state->error) return Result<Value::Array>(*state->error);
  return Result<Value::Array>(std::move(state->values));
}

Result<Value::Array> BXSyncCall(const ipc::ConnectionPtr& connection, std::string_view selector,
                                Value::Array arguments, std::chrono::milliseconds timeout) {
  if (auto r = BXSyncCallWithin(connection, selector, std::move(arguments), timeout)) return std::move(*r);
  return Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT, "no reply to '" + std::string(selector) + "' in time");
}

std::optional<Error> BXErrorInReply(const Value& value) {
  if (value.isNull()) return std::nullopt;
  return Error::fromValue(value);
}

}  // namespace velmo
