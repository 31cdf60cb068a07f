// Internal-consistency failures: a broken invariant is reported (a fault in
// the log with the message, the source class and the method) and the
// process then exits with kInternalConsistencyExitStatus. The service
// manager starts the daemon again on the next request.
#pragma once

#include <string_view>

#include "foundation/Format.h"

namespace velmo {

inline constexpr int kInternalConsistencyExitStatus = 70;

// Logs fault "*** Internal consistency failure in <source> <method>: <message>"
// (subsystem "com.velmo.foundation", category "consistency"), flushes the
// logs and ends the process with _exit(kInternalConsistencyExitStatus).
[[noreturn]] void reportInternalConsistencyFailure(std::string_view message, std::string_view sourceClass,
                                                   std::string_view method);

// With a format for the message (arguments shown unredacted in the message).
template <class... A>
[[noreturn]] void internalConsistencyFailure(std::string_view sourceClass, std::string_view method,
                                             std::string_view fmt, const A&... args) {
  reportInternalConsistencyFailure(format(fmt, args...), sourceClass, method);
}

}  // namespace velmo
