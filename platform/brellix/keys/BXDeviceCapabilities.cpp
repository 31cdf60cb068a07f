#include "brellix/keys/BXDeviceCapabilities.h"

#include "foundation/Defaults.h"

namespace velmo {

Value BXDeviceCapabilityCopyAnswer(const std::string& key) {
  return preferences::copyValue(key, BXDeviceCapabilitiesDomain);
}

bool BXDeviceCapabilityGetBool(const std::string& key) {
  const Value v = BXDeviceCapabilityCopyAnswer(key);
  if (auto b = v.boolValue()) return *b;
  if (auto i = v.integerValue()) return *i != 0;
  return false;
}

}  // namespace velmo
