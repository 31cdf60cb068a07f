/*
 * Makes tokens for the driver and a fresh session for each session request. Creation goes through
 * initWithTokenDriver, which checks for the coprocessor before a token exists; later connections
 * are handed to the framework's accept function.
 */
#include "driver/Quorbel.h"

#include "brellix/BXError.h"
#include "driver/QuorbelDriver.h"
#include "driver/QuorbelLog.h"
#include "driver/QuorbelSession.h"
#include "keys/QVKey.h"

namespace velmo::quorbel {

std::shared_ptr<Quorbel> Quorbel::initWithTokenDriver(const std::shared_ptr<BXTokenDriver>& driver,
                                                      const std::string& instanceID, Error* error) {
  quorbelLog().debug("token: instanceID='%{public}@'", instanceID);
  // "vks" never needs the capability query.
  if (instanceID != QuorbelInstanceIDVKS && !QVKey::hasQVP()) {
    static constexpr const char* kText = "quorbel requires dorvane";
    setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::NotImplemented, kText));
    quorbelLog().error("%{public}s", kText);
    return nullptr;
  }
  // Reached for "vks" on any device, and for other instance IDs once the capability check has
  // passed.
  return std::make_shared<Quorbel>(driver, instanceID);
}

std::shared_ptr<BXTokenSession> Quorbel::tokenCreateSessionWithError(BXToken& token, Error*) {
  // The session is given a shared pointer to the token, so the token must itself be owned by one.
  return std::make_shared<QuorbelSession>(token.shared_from_this());
}

bool Quorbel::acceptTokenConnection(const ipc::ConnectionPtr& connection) {
  return BXTokenAcceptSessionConnection(*this, connection);
}

}  // namespace velmo::quorbel
