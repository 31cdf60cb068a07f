// The log of key objects and parameters.
#pragma once

#include "foundation/Log.h"

namespace velmo::quorbel {

// Subsystem "com.velmo.Brellix", category "qvkey"; made once.
const Log& qvkeyLog();

}  // namespace velmo::quorbel
