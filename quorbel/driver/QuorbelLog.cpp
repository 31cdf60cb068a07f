#include "driver/QuorbelLog.h"

#include "brellix/BXServiceNames.h"

namespace velmo::quorbel {

const Log& quorbelLog() {
  static const Log* log = new Log(BXLogSubsystem, "quorbel");
  return *log;
}

}  // namespace velmo::quorbel
