// The secure-coprocessor token driver: the extension's principal class. It
// declares the token instances and makes a Quorbel token per instance.
#pragma once

#include <memory>

#include "brellix/driver/BXTokenDriver.h"

namespace velmo::quorbel {

// The token that always exists, and the one that needs the coprocessor.
inline constexpr const char* QuorbelInstanceIDVKS = "vks";
inline constexpr const char* QuorbelInstanceIDCoprocessor = "";

// What the extension's manifest carries.
inline constexpr const char* QuorbelExtensionIdentifier = "com.velmo.Brellix.quorbel";
inline constexpr const char* QuorbelPrincipalClass = "QuorbelDriver";
// The token class ID; token IDs built from it are persisted by the daemon,
// so it never changes.
inline constexpr const char* QuorbelClassID = "com.velmo.quorbel";

class QuorbelDriver : public BXTokenDriver, public BXTokenDriverPrivateDelegate {
 public:
  std::shared_ptr<BXToken> tokenDriverTokenForConfiguration(
      BXTokenDriver& driver, const std::shared_ptr<BXTokenInstanceConfiguration>& configuration, Error* error) override;
  void tokenDriverConfigure(BXTokenDriver& driver, BXTokenDriverConfiguration& configuration) override;
};

}  // namespace velmo::quorbel
