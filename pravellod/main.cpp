// pravellod: the launch-image daemon.
#include <cstdlib>

#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/ServiceManager.h"
#include "PVLaunchImageProviderServer.h"
#include "PVLog.h"

int main() {
  using namespace velmo;
  auto server = pravellod::PVLaunchImageProviderServer::sharedInstance();
  // Readiness is announced further down, after serving has started; a failure flushes the logs
  // first because the process then exits at once.
  if (auto r = server->run(); !r) {
    pravellod::LogCommon().fault("cannot serve %{public}s: %{public}@", server->serviceName(), r.error());
    flushLogs();
    return EXIT_FAILURE;
  }
  velmo::service::notifyReady();
  MainLoop::run();
  flushLogs();
  // Reached when the main loop returns, and reported as a nonzero exit status.
  return -1;
}
