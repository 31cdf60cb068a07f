/*
 * Builds the log on first use and keeps it until the process ends.
 */
#include "driver/QuorbelLog.h"

#include "brellix/BXServiceNames.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::quorbel {

const Log& quorbelLog() {
  static const NeverDestroyed<Log> log(BXLogSubsystem, "quorbel");
  return *log;
}

}  // namespace velmo::quorbel
