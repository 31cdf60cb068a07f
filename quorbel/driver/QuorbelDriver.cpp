/*
 * Declares which token instances this device offers, then turns a configuration chosen by the
 * framework into a Quorbel token.
 */
#include "driver/QuorbelDriver.h"

#include "driver/Quorbel.h"
#include "keys/QVKey.h"

namespace velmo::quorbel {

std::shared_ptr<BXToken> QuorbelDriver::tokenDriverTokenForConfiguration(
    BXTokenDriver& driver, const std::shared_ptr<BXTokenInstanceConfiguration>& configuration, Error* error) {
  // A missing configuration yields no token and leaves error untouched.
  if (!configuration) return nullptr;
  return Quorbel::initWithTokenDriver(driver.shared_from_this(), configuration->instanceID(), error);
}

void QuorbelDriver::tokenDriverConfigure(BXTokenDriver&, BXTokenDriverConfiguration& configuration) {
  // The same capability is tested again when the token is made.
  if (QVKey::hasQVP()) configuration.addTokenConfigurationForTokenInstanceID(QuorbelInstanceIDCoprocessor);
  configuration.addTokenConfigurationForTokenInstanceID(QuorbelInstanceIDVKS);
}

}  // namespace velmo::quorbel
