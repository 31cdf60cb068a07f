// The device-capability query: facts about the hardware a process runs on.
//
// Answers are settings of the platform root, in the preference domain
// BXDeviceCapabilitiesDomain (for example key "HasQVP", a boolean: whether
// the device has the secure key coprocessor). Every call reads the store
// anew, so a change shows at the next question.
#pragma once

#include <string>

#include "foundation/Value.h"

namespace velmo {

inline constexpr const char* BXDeviceCapabilitiesDomain = "com.velmo.device.capabilities";

// The stored answer for key, or null when there is none.
Value BXDeviceCapabilityCopyAnswer(const std::string& key);
// True when the answer is the boolean true or a non-zero integer.
bool BXDeviceCapabilityGetBool(const std::string& key);

}  // namespace velmo
