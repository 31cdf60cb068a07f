// A token of the secure-coprocessor driver. Stateless: every client
// connection gets its own QuorbelSession.
#pragma once

#include <memory>
#include <string>

#include "brellix/driver/BXTokenDriver.h"
#include "brellix/token/BXTokenSession.h"

namespace velmo::quorbel {

class Quorbel : public BXToken, public BXTokenDelegate {
 public:
  // Nothing, with BXErrorDomain -1 "quorbel requires dorvane", for an
  // instance other than "vks" on a device without the coprocessor.
  static std::shared_ptr<Quorbel> initWithTokenDriver(const std::shared_ptr<BXTokenDriver>& driver,
                                                      const std::string& instanceID, Error* error);

  std::shared_ptr<BXTokenSession> tokenCreateSessionWithError(BXToken& token, Error* error) override;

  Quorbel(const std::shared_ptr<BXTokenDriver>& driver, std::string instanceID)
      : BXToken(driver, std::move(instanceID)) {}

 protected:
  bool acceptTokenConnection(const ipc::ConnectionPtr& connection) override;
};

}  // namespace velmo::quorbel
