// Service names, notification names and attribute keys of the token system.
// Every role of the token daemon and each of its peers agree on these.
#pragma once

namespace velmo {

// Services (each a listener under $VELMO_ROOT/run/<name>.sock).
inline constexpr const char* BXTokenConfigurationProtocolName = "com.velmo.brx.configuration";
inline constexpr const char* BXClientTokenServerPortName = "com.velmo.brx.token-server";
inline constexpr const char* BXProtocolWatcherClientName = "com.velmo.brx.token-watcher";
inline constexpr const char* BXProtocolSlotRegistryName = "com.velmo.brx.slot-registry";
inline constexpr const char* BXProtocolSlotClientName = "com.velmo.brx.slot-client";

// Notifications.
inline constexpr const char* BXNotifyNameFirstSlot = "com.velmo.brx.first-slot";
inline constexpr const char* BXTokenWatcherServerStartedNotification = "com.velmo.brx.token-watcher-started";

// Driver-extension contract.
inline constexpr const char* BXTokenExtensionPoint = "com.velmo.brx-tokens";
inline constexpr const char* BXTokenClassDriverClassIDKey = "com.velmo.brx.class-id";
inline constexpr const char* BXTokenClassDriverApplicationIDKey = "com.velmo.brx.application-id";
inline constexpr const char* BXTokenTypeKey = "com.velmo.brx.token-type";
inline constexpr const char* BXTokenTestOnlyKey = "com.velmo.brx.testonly";

// Entitlement of a process that is not a hosted driver extension but may use
// the configuration service: an array of the token class IDs it may touch.
inline constexpr const char* BXTokenConfigurationEntitlement = "com.velmo.private.brx.token-configuration";

// Log subsystem shared by the token daemon and the drivers.
inline constexpr const char* BXLogSubsystem = "com.velmo.Brellix";

}  // namespace velmo
