// velmo-notifyd: the notification and launch-event broker.
#include <cstdio>

#include "foundation/DescriptorLimit.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/ServiceManager.h"
#include "notifyd/NotifyServer.h"

int main() {
  velmo::raiseDescriptorLimit();
  // Needs shared ownership, since start() takes weak references to the server; this one keeps it
  // alive while the main loop runs.
  auto server = std::make_shared<velmo::notifyd::NotifyServer>();
  auto r = server->start();
  if (!r) {
    velmo::Log("com.velmo.notifyd", "broker").error("cannot start: %{public}@", r.error());
    velmo::flushLogs();
    return 1;
  }
  // Reached only once the service is bound.
  velmo::service::notifyReady();
  velmo::MainLoop::run();
  return 0;
}
