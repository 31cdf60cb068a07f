// The log of the driver, the token, the sessions and the per-request contexts.
#pragma once

#include "foundation/Log.h"

namespace velmo::quorbel {

// Subsystem "com.velmo.Brellix", category "quorbel"; made once.
const Log& quorbelLog();

}  // namespace velmo::quorbel
