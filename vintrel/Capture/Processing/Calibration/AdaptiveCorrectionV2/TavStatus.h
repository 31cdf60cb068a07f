// Status codes of the calibration plug-in: 0 success, negative on failure.
#pragma once

#include <cstdint>

namespace velmo::vintrel {

inline constexpr int32_t kTavStatus_OK = 0;
inline constexpr int32_t kTavBaseObjectError_ParamErr = -12780;
inline constexpr int32_t kTavBaseObjectError_AllocationFailed = -12786;

}  // namespace velmo::vintrel
