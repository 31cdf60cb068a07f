#include "brellix/smartcard/BXSmartCardProtocol.h"

#include "foundation/Error.h"

namespace velmo {

const char* BXSmartCardSlotStateName(int64_t state) {
  switch (state) {
    case 0: return "missing";
    case 1: return "empty";
    case 2: return "probing";
    case 3: return "mute";
    case 4: return "valid";
    default: return "unknown";
  }
}

}  // namespace velmo
