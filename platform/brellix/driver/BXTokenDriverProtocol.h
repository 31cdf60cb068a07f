// The two protocols between the token daemon and a token-driver extension.
//
// BXTokenDriverProtocol, exported by the extension (selector: arguments -> reply values):
//   acquireTokenWithInstanceID:  (instanceID string)            -> [endpoint or null, error or null]
//   acquireTokenWithSlotAID:     (slot endpoint, AID data/null) -> [endpoint or null, instanceID string or null,
//                                                                   error or null]
//   configure:                   ()                             -> [success bool, error or null]
//   releaseTokenWithInstanceID:  (instanceID string)            -> []
//
// BXTokenDriverHostProtocol, exported by the daemon to the extension:
//   getTokenConfigurationEndpoint: ()                           -> [endpoint of the configuration service or null]
//
// The daemon begins each extension request with one input item whose user
// info carries the idle time-out and the initial keep-alive choice (keys below).
#pragma once

#include "foundation/Archiver.h"
#include "ipc/Interface.h"

namespace velmo {

namespace BXTokenDriverSelector {
inline constexpr const char* AcquireTokenWithInstanceID = "acquireTokenWithInstanceID";
inline constexpr const char* AcquireTokenWithSlotAID = "acquireTokenWithSlotAID";
inline constexpr const char* Configure = "configure";
inline constexpr const char* ReleaseTokenWithInstanceID = "releaseTokenWithInstanceID";
inline constexpr const char* GetTokenConfigurationEndpoint = "getTokenConfigurationEndpoint";
}  // namespace BXTokenDriverSelector

// Keys of the request's input item.
inline constexpr const char* BXExtensionItemUserInfoKey = "userInfo";
inline constexpr const char* BXTokenDriverIdleTimeoutKey = "idleTimeout";
inline constexpr const char* BXTokenDriverAvoidInitialKeepAliveKey = "avoidInitialKeepAlive";

class BXTokenDriverProtocol {
 public:
  // What the extension exports.
  static ipc::InterfacePtr driverInterface();
  // What the daemon exports to the extension.
  static ipc::InterfacePtr hostInterface();
  // Classes allowed for an error value inside a reply.
  static const ClassSet& errorClasses();
};

}  // namespace velmo
