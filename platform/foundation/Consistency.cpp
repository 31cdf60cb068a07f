#include "foundation/Consistency.h"

#include <unistd.h>

#include "foundation/Log.h"

namespace velmo {

void reportInternalConsistencyFailure(std::string_view message, std::string_view sourceClass, std::string_view method) {
  static const Log log("com.velmo.foundation", "consistency");
  log.fault("*** Internal consistency failure in %{public}s %{public}s: %{public}s", sourceClass, method, message);
  flushLogs();
  // _exit: other threads keep running, so static destructors must not.
  ::_exit(kInternalConsistencyExitStatus);
}

}  // namespace velmo
