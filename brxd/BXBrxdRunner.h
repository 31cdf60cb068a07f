// Start-up of the token daemon: role flags, the registry and its store, and
// the main loop.
#pragma once

#include <memory>

#include "BXHostTokenRegistry.h"
#include "BXTokenDriverInterface.h"

namespace velmo::brxd {

class BXSlotServer;
class BXTokenServer;
class BXSlotWatcher;

class BXBrxdRunner {
 public:
  BXBrxdRunner(int argc, char** argv);

  // Starts the roles and runs the main loop; never returns.
  [[noreturn]] void run();

  const std::shared_ptr<BXTokenDriverCacheInterface>& tokenDriverCache();
  const std::shared_ptr<BXHostTokenRegistry>& tokenRegistry();
  bool hasRegistry() const { return tokenRegistry_ != nullptr; }

  bool slotServerRole() const { return slotServer_; }
  bool tokenServerRole() const { return tokenServer_; }
  bool slotWatcherRole() const { return slotWatcher_; }

 private:
  std::shared_ptr<BXTokenDriverCacheInterface> tokenDriverCache_;
  std::shared_ptr<BXHostTokenRegistry> tokenRegistry_;
  // The role flags, and the role objects they made.
  bool slotServer_ = false;
  bool tokenServer_ = false;
  bool slotWatcher_ = false;
  std::shared_ptr<BXSlotServer> slotServerObject_;
  std::shared_ptr<BXTokenServer> tokenServerObject_;
  std::shared_ptr<BXSlotWatcher> slotWatcherObject_;
};

}  // namespace velmo::brxd
