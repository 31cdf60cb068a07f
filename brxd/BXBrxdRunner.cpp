#include "brxd/BXBrxdRunner.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "brellix/BXServiceNames.h"
#include "brxd/BXManifestTokenDriverCache.h"
#include "brxd/hosting/BXHostTokenDriver.h"
#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
}  // namespace

BXBrxdRunner::BXBrxdRunner(int argc, char** argv) {
  opterr = 0;  // unknown flags are ignored, without a message
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "stw")) != -1) {
    switch (c) {
      case 's':
        slotServer_ = true;
        break;
      case 't':
        tokenServer_ = true;
        tokenRegistry();
        break;
      case 'w':
        slotWatcher_ = true;
        tokenRegistry();
        break;
      default:
        break;
    }
  }
}

const std::shared_ptr<BXTokenDriverCacheInterface>& BXBrxdRunner::tokenDriverCache() {
  if (!tokenDriverCache_) {
    // Driver extensions are hosted; tests of the registry may ask for
    // drivers simulated from their manifests instead.
    const char* simulate = std::getenv("VELMO_BRXD_SIMULATED_DRIVERS");
    if (simulate && std::strcmp(simulate, "1") == 0)
      tokenDriverCache_ = std::make_shared<BXManifestTokenDriverCache>(true);
    else
      tokenDriverCache_ = BXHostTokenDriverCache::init();
  }
  return tokenDriverCache_;
}

const std::shared_ptr<BXHostTokenRegistry>& BXBrxdRunner::tokenRegistry() {
  if (!tokenRegistry_) {
    auto listener = ipc::Listener::withServiceName(BXTokenConfigurationProtocolName);
    if (!listener) {
      hostLog().fault("cannot serve %{public}@: %{public}@", BXTokenConfigurationProtocolName, listener.error());
      flushLogs();
      std::_Exit(EXIT_FAILURE);
    }
    tokenRegistry_ = BXHostTokenRegistry::initWithDriverCache(tokenDriverCache(), listener.value());
  }
  return tokenRegistry_;
}

void BXBrxdRunner::run() {
  if (tokenRegistry_) {
    auto registry = tokenRegistry_;
    registry->loadTokensFromStore("brxd", [registry] { registry->resumeListener(); });
  }
  MainLoop::run();
  flushLogs();
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace velmo::brxd
