// Codes of the platform's OS-status error domain that token operations return.
#pragma once

#include <cstdint>

#include "foundation/Error.h"

namespace velmo {

inline constexpr const char* BXOSStatusErrorDomain = kOSStatusErrorDomain;

namespace BXOSStatus {
// The operation is not permitted now (for instance, it needs interaction).
inline constexpr int64_t InteractionNotAllowed = -25308;
}  // namespace BXOSStatus

}  // namespace velmo
