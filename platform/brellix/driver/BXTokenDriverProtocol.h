// The two protocols between the token daemon and a token-driver extension.
//
// The daemon begins each extension request with one input item whose user
// info carries the idle time-out and the initial keep-alive choice (keys below).
#pragma once

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Protocol.h"

namespace velmo {

// Keys of the request's input item.
inline constexpr const char* BXExtensionItemUserInfoKey = "userInfo";
inline constexpr const char* BXTokenDriverIdleTimeoutKey = "idleTimeout";
inline constexpr const char* BXTokenDriverAvoidInitialKeepAliveKey = "avoidInitialKeepAlive";

// Exported by the extension.
struct BXTokenDriverProtocol {
  static constexpr const char* name = "BXTokenDriverProtocol";
  // (instance ID) -> [endpoint or null, error or null]
  using acquireTokenWithInstanceID =
      ipc::Method<"acquireTokenWithInstanceID", ipc::Returns<ipc::Nullable<ipc::EndpointPtr>, ipc::Nullable<Error>>,
                  ipc::Args<std::string>>;
  // (slot endpoint, AID or null) -> [endpoint or null, instance ID or null, error or null]
  using acquireTokenWithSlotAID =
      ipc::Method<"acquireTokenWithSlotAID",
                  ipc::Returns<ipc::Nullable<ipc::EndpointPtr>, ipc::Nullable<std::string>, ipc::Nullable<Error>>,
                  ipc::Args<ipc::EndpointPtr, ipc::Nullable<Value::Bytes>>>;
  // () -> [success or null, error or null]
  using configure = ipc::Method<"configure", ipc::Returns<ipc::Nullable<bool>, ipc::Nullable<Error>>, ipc::Args<>>;
  // (instance ID) -> []
  using releaseTokenWithInstanceID = ipc::Method<"releaseTokenWithInstanceID", ipc::Returns<>, ipc::Args<std::string>>;
  using methods =
      ipc::Methods<acquireTokenWithInstanceID, acquireTokenWithSlotAID, configure, releaseTokenWithInstanceID>;
};

// Exported by the daemon to the extension.
struct BXTokenDriverHostProtocol {
  static constexpr const char* name = "BXTokenDriverHostProtocol";
  // () -> [endpoint of the configuration service or null]
  using getTokenConfigurationEndpoint =
      ipc::Method<"getTokenConfigurationEndpoint", ipc::Returns<ipc::Nullable<ipc::EndpointPtr>>, ipc::Args<>>;
  using methods = ipc::Methods<getTokenConfigurationEndpoint>;
};

}  // namespace velmo
