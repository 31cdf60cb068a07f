// Start-up of the token daemon: role flags, the registry and its store, and
// the main loop.
#pragma once

#include <memory>

#include "brxd/BXHostTokenRegistry.h"
#include "brxd/BXTokenDriverInterface.h"

namespace velmo::brxd {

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
  // The slot server, token service and slot watcher are not built yet; the
  // flags are kept so that the registry is made for the roles that need it.
  bool slotServer_ = false;
  bool tokenServer_ = false;
  bool slotWatcher_ = false;
};

}  // namespace velmo::brxd
