#include "brellix/smartcard/BXSlotServerProtocol.h"

#include "brellix/BXServiceNames.h"
#include "foundation/Log.h"

namespace velmo {

namespace {
const Log& slotLog() {
  static const Log log(BXLogSubsystem, "smartcard");
  return log;
}
}  // namespace

void BXSlotTypeRefusal::report(const ipc::Connection& peer, const Value::Array& arguments) {
  const std::string* type = arguments.size() > 2 ? arguments[2].string() : nullptr;
  slotLog().error("refusing slot registration from pid=%d: slot type '%@' not allowed by entitlement '%@'",
                  (int)peer.processIdentifier(), type ? *type : std::string(), BXSlotTypeEntitlement);
}

void BXSlotClientRefusal::report(const ipc::Connection& peer, const Value::Array&) {
  slotLog().error("refusing client pid=%d: BXSmartCardSlot usage not allowed by entitlement '%@'",
                  (int)peer.processIdentifier(), BXSmartCardEntitlement);
}

}  // namespace velmo
