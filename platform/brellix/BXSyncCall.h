// A call that waits for its reply, at most for a time-out, from any thread
// but the connection's own queue. The reply may arrive after we stopped
// waiting; it is then dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"

namespace velmo {

// The reply values, or the call's error: the transport's, or the error the
// callee answered with (replyWithError). No reply in time: ETIMEDOUT.
Result<Value::Array> BXSyncCall(const ipc::ConnectionPtr& connection, std::string_view selector,
                                Value::Array arguments,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same, but no reply in time gives nullopt, for callers that report a
// time-out in their own terms.
std::optional<Result<Value::Array>> BXSyncCallWithin(const ipc::ConnectionPtr& connection,
                                                     std::string_view selector, Value::Array arguments,
                                                     std::chrono::milliseconds timeout);

// A reply value that carries an error (an archived VError), if any.
std::optional<Error> BXErrorInReply(const Value& value);

}  // namespace velmo
