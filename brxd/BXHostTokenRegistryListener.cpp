// Who may use the configuration service.
#include <set>

#include "brellix/BXServiceNames.h"
#include "brellix/BXTokenConfiguration.h"
#include "BXHostTokenRegistry.h"
#include "BXHostTokenRegistryConfigurationProxy.h"
#include "foundation/Log.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
}  // namespace

// A client's allowed classes are the union of those its hosted driver extension serves and those
// its entitlement lists. The set is fixed when the connection is accepted.
bool BXHostTokenRegistry::shouldAcceptNewConnection(ipc::Listener&, const ipc::ConnectionPtr& connection) {
  std::set<std::string> allowed;
  if (driverCache_)
    for (auto& c : driverCache_->classIDsOfHostedPeer(connection->peerIdentity())) allowed.insert(c);
  // An entitlement that is not an array adds nothing, and elements that are not strings are
  // skipped: an array of "a" and 7 adds only "a".
  Value granted = connection->valueForEntitlement(BXTokenConfigurationEntitlement);
  if (const Value::Array* classes = granted.array())
    for (const Value& c : *classes)
      if (c.string()) allowed.insert(*c.string());
  if (allowed.empty()) {
    hostLog().error(
        "refusing configuration client pid=%d: not a token driver extension and no entitlement '%{public}@'",
        (int)connection->processIdentifier(), BXTokenConfigurationEntitlement);
    return false;
  }
  auto proxy = std::make_shared<BXHostTokenRegistryConfigurationProxy>(shared_from_this(), std::move(allowed));
  // Weak, so the handler does not keep the proxy alive; if the proxy is already gone, its
  // destructor has called connectionEnded().
  std::weak_ptr<BXHostTokenRegistryConfigurationProxy> weakProxy = proxy;
  connection->setExportedInterface(BXTokenConfiguration::interfaceForProtocol());
  connection->setExportedObject(proxy);
  connection->setInvalidationHandler([weakProxy] {
    if (auto p = weakProxy.lock()) p->connectionEnded();
  });
  // Resumed last, once the interface, proxy and invalidation handler are in place.
  connection->resume();
  return true;
}

}  // namespace velmo::brxd
