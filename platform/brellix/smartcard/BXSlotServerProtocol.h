// The protocols of the token daemon's slot server (role -s).
//
// BXProtocolSlotRegistry (service BXProtocolSlotRegistryName), exported to slot providers:
//   addSlotWithEndpoint:      (slot endpoint, proposed name, slot type) -> [assigned slot name]
//     One slot per provider connection; the peer's entitlement
//     "com.velmo.private.brx.slot-type" must allow the type (a string equal
//     to it, or an array holding it). A refused registration is not
//     answered: the connection is invalidated.
// BXProtocolSlotClient (service BXProtocolSlotClientName), exported to slot clients,
// which need the entitlement "com.velmo.security.smartcard" = true:
//   reportChangesForSlotType: (slot type, or null for every type) -> []
//     answered once every current matching slot was delivered and confirmed.
// BXProtocolSlotClientNotification, exported by each slot client:
//   setSlotWithName:          (slot name, slot endpoint or null (gone), slot type) -> []
#pragma once

#include "ipc/Interface.h"

namespace velmo {

inline constexpr const char* BXSlotTypeEntitlement = "com.velmo.private.brx.slot-type";
inline constexpr const char* BXSmartCardEntitlement = "com.velmo.security.smartcard";
// The slot type of smart-card reader slots.
inline constexpr const char* BXSmartCardSlotType = "smartcard";

namespace BXSlotServerSelector {
inline constexpr const char* AddSlotWithEndpoint = "addSlotWithEndpoint";
inline constexpr const char* ReportChangesForSlotType = "reportChangesForSlotType";
inline constexpr const char* SetSlotWithName = "setSlotWithName";
}  // namespace BXSlotServerSelector

class BXSlotServerProtocol {
 public:
  static ipc::InterfacePtr registryInterface();
  static ipc::InterfacePtr clientInterface();
  static ipc::InterfacePtr clientNotificationInterface();
};

}  // namespace velmo
