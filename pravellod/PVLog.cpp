/*
 * Supplies the daemon's two log categories, each created on its first use.
 */
#include "PVLog.h"

namespace velmo::pravellod {

const Log& LogCommon() {
  static const Log l("com.velmo.Pravello", "Common");
  return l;
}

const Log& LogSnapshot() {
  static const Log l("com.velmo.Pravello", "Snapshot");
  return l;
}

}  // namespace velmo::pravellod
