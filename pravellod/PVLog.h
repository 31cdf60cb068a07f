// The daemon's two log handles, subsystem "com.velmo.Pravello".
#pragma once

#include "foundation/Log.h"

namespace velmo::pravellod {

const Log& LogCommon();    // category "Common"
const Log& LogSnapshot();  // category "Snapshot"

}  // namespace velmo::pravellod
