// What the registry needs of driver hosting: the installed token-driver
// extensions by class ID, and per class a driver that acquires, releases and
// configures tokens. The hosting layer implements these; tests use a fake.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brellix/BXTokenID.h"
#include "foundation/Error.h"
#include "foundation/UUID.h"
#include "ipc/Endpoint.h"

namespace velmo::ipc {
class PeerIdentity;
}

namespace velmo::brxd {

class BXHostTokenRegistry;

struct BXTokenExtensionInfo {
  std::string identifier;
  std::string classID;
  UUID pluginUUID;
  std::string localizedName;
};

class BXTokenDriverInterface {
 public:
  virtual ~BXTokenDriverInterface() = default;
  virtual std::string extensionIdentifier() const = 0;
  virtual std::string classID() const = 0;
  virtual bool valid() const = 0;
  // The endpoint of the token's service inside its extension (the token
  // service hands it to clients), or nothing with *error set.
  virtual ipc::EndpointPtr acquireTokenWithTokenID(const BXTokenID& tokenID, Error* error) = 0;
  virtual void releaseTokenWithTokenID(const BXTokenID& tokenID) = 0;
  // Synchronous: may call back into the configuration service.
  virtual bool configureWithError(Error* error) = 0;
};

class BXTokenDriverCacheInterface {
 public:
  virtual ~BXTokenDriverCacheInterface() = default;
  // Every usable installed token extension, one per class ID.
  virtual std::map<std::string, BXTokenExtensionInfo> installedTokenExtensions() = 0;
  // The driver of the class; nothing with BXErrorDomain -7 when no extension serves it.
  virtual std::shared_ptr<BXTokenDriverInterface> hostTokenDriverWithClassID(const std::string& classID,
                                                                             Error* error) = 0;
  // The token classes whose driver extension the peer is (a process this
  // host started for a driver); empty for any other process.
  virtual std::vector<std::string> classIDsOfHostedPeer(const ipc::PeerIdentity& peer) = 0;
  // Set by the registry when it is made: the hosted extensions are told of
  // its configuration service.
  virtual void setRegistry(const std::weak_ptr<BXHostTokenRegistry>& registry) { (void)registry; }
};

}  // namespace velmo::brxd
