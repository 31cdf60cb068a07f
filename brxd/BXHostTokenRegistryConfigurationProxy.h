// Serves one configuration client: the token classes, the tokens of a
// class, their configuration data and secure items, and transactions that
// belong to this client's connection.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "brxd/BXHostTokenRegistry.h"
#include "ipc/Connection.h"

namespace velmo::brxd {

class BXHostTokenRegistryConfigurationProxy : public ipc::ExportedObject {
 public:
  // allowedClassIDs: the token classes this client may touch.
  BXHostTokenRegistryConfigurationProxy(const std::shared_ptr<BXHostTokenRegistry>& registry,
                                        std::set<std::string> allowedClassIDs);
  ~BXHostTokenRegistryConfigurationProxy() override;

  void handleInvocation(const ipc::InvocationPtr& invocation) override;
  // The connection ended: its open transactions are committed.
  void connectionEnded();

  const std::set<std::string>& allowedClassIDs() const { return allowed_; }

 private:
  std::weak_ptr<BXHostTokenRegistry> registry_;
  std::set<std::string> allowed_;
};

}  // namespace velmo::brxd
