// The protocols of the token daemon's slot server (role -s).
#pragma once

#include "foundation/Value.h"
#include "ipc/Protocol.h"

namespace velmo {

inline constexpr char BXSlotTypeEntitlement[] = "com.velmo.private.brx.slot-type";
inline constexpr char BXSmartCardEntitlement[] = "com.velmo.security.smartcard";
// The slot type of smart-card reader slots.
inline constexpr const char* BXSmartCardSlotType = "smartcard";

// Refusals whose lines the slot server's log has always had; both end the
// connection without an answer.
struct BXSlotTypeRefusal {
  static constexpr bool invalidate = true;
  static void report(const ipc::Connection& peer, const Value::Array& arguments);
};
struct BXSlotClientRefusal {
  static constexpr bool invalidate = true;
  static void report(const ipc::Connection& peer, const Value::Array& arguments);
};

// Service BXProtocolSlotRegistryName, exported to slot providers.
struct BXProtocolSlotRegistry {
  static constexpr const char* name = "BXProtocolSlotRegistry";
  // (slot endpoint, proposed name, slot type) -> [assigned slot name]. One
  // slot per provider connection; the slot-type entitlement must list the type.
  using addSlotWithEndpoint = ipc::Method<"addSlotWithEndpoint", ipc::Returns<std::string>,
                                          ipc::Args<ipc::EndpointPtr, std::string, std::string>,
                                          ipc::RequireListingArgument<BXSlotTypeEntitlement, 2, BXSlotTypeRefusal>>;
  using methods = ipc::Methods<addSlotWithEndpoint>;
};

// Service BXProtocolSlotClientName, exported to slot clients; every client
// needs the smart-card entitlement (checked when it connects).
struct BXProtocolSlotClient {
  static constexpr const char* name = "BXProtocolSlotClient";
  using peer = ipc::RequireEntitlement<BXSmartCardEntitlement, BXSlotClientRefusal>;
  // (slot type, or null for every type) -> [], answered once every current
  // matching slot was delivered and confirmed.
  using reportChangesForSlotType =
      ipc::Method<"reportChangesForSlotType", ipc::Returns<>, ipc::Args<ipc::Nullable<std::string>>>;
  using methods = ipc::Methods<reportChangesForSlotType>;
};

// Exported by each slot client.
struct BXProtocolSlotClientNotification {
  static constexpr const char* name = "BXProtocolSlotClientNotification";
  // (slot name, slot endpoint or null (gone), slot type) -> []
  using setSlotWithName = ipc::Method<"setSlotWithName", ipc::Returns<>,
                                      ipc::Args<std::string, ipc::Nullable<ipc::EndpointPtr>, std::string>>;
  using methods = ipc::Methods<setSlotWithName>;
};

}  // namespace velmo
