/*
 * Turns the command-line flags into daemon roles and then runs them on the main loop. The
 * constructor claims the service names and builds one object per flag, and run() starts those that
 * exist, so it must come second. The token server and the watcher share one token registry, which
 * is made on first use along with its driver cache. A service name that cannot be claimed ends the
 * process.
 */
#include "BXBrxdRunner.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "brellix/BXServiceNames.h"
#include "hosting/BXHostTokenDriver.h"
#include "service/BXSlotServer.h"
#include "service/BXSlotWatcher.h"
#include "service/BXTokenServer.h"
#include "ipc/Notify.h"
#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/ServiceManager.h"

namespace velmo::brxd {

namespace {
const Log& hostLog() {
  static const Log log(BXLogSubsystem, "tokenhost");
  return log;
}
// A listener on the service, or the daemon ends: a role cannot run without it.
ipc::ListenerPtr serveOrExit(const char* name) {
  auto listener = ipc::Listener::withServiceName(name);
  if (!listener) {
    hostLog().fault("cannot serve %{public}@: %{public}@", name, listener.error());
    // _Exit skips the exit handlers, so the log is flushed by hand first or the fault message
    // could be lost.
    flushLogs();
    std::_Exit(EXIT_FAILURE);
  }
  return listener.value();
}
}  // namespace

BXBrxdRunner::BXBrxdRunner(int argc, char** argv) {
  opterr = 0;  // unknown flags are ignored, without a message
  // getopt keeps its position in a global; resetting it makes the parse start at the first
  // argument even if getopt has run before in this process.
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "stw")) != -1) {
    switch (c) {
      case 's':
        slotServer_ = true;
        slotServerObject_ = nullptr;  // a repeated flag replaces the object (and its listeners)
        slotServerObject_ = BXSlotServer::initWithRegistryListener(serveOrExit(BXProtocolSlotRegistryName),
                                                                   serveOrExit(BXProtocolSlotClientName));
        break;
      case 't':
        tokenServer_ = true;
        tokenServerObject_ = nullptr;
        // tokenRegistry() returns the same object here and for the w flag, so the order of the two
        // flags does not matter.
        tokenServerObject_ = BXTokenServer::initWithTokenServer(
            serveOrExit(BXClientTokenServerPortName), serveOrExit(BXProtocolWatcherClientName), tokenRegistry());
        break;
      case 'w':
        slotWatcher_ = true;
        slotWatcherObject_ = BXSlotWatcher::initWithTokenRegistry(tokenRegistry());
        break;
      default: break;
    }
  }
}

const std::shared_ptr<BXTokenDriverCacheInterface>& BXBrxdRunner::tokenDriverCache() {
  if (!tokenDriverCache_) {
    tokenDriverCache_ = BXHostTokenDriverCache::init();
  }
  return tokenDriverCache_;
}

const std::shared_ptr<BXHostTokenRegistry>& BXBrxdRunner::tokenRegistry() {
  // Created on first request, so a process with the slot server alone never claims the token
  // configuration name.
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
  // Tests the member and not the accessor, which would create a registry. The listener is resumed
  // only from the load's callback, so clients are not answered before the tokens are there. The
  // captured pointer keeps the registry alive until then.
  if (tokenRegistry_) {
    auto registry = tokenRegistry_;
    registry->loadTokensFromStore("brxd", [registry] { registry->resumeListener(); });
  }
  if (slotServerObject_) {
    auto server = slotServerObject_;
    server->start();
    int token = 0;
    ipc::notify::registerDispatch("com.velmo.system.gatelum.desktopUp", &token, DispatchQueue::main(),
                                  [server](int) { server->notifyNewUserSession(); });
  }
  if (tokenServerObject_) tokenServerObject_->start();
  if (slotWatcherObject_) {
    auto watcher = slotWatcherObject_;
    watcher->startWithSlotServer(
        ipc::Connection::withServiceName(BXProtocolSlotClientName, ipc::Connection::Privileged));
    // The first slot revives a watcher that had nothing to watch.
    ipc::notify::setEventStreamHandler(
        "com.velmo.hermid.matching", DispatchQueue::main(), [watcher](const Value::Dictionary& event) {
          auto name = event.find(ipc::kEventKeyName);
          // Events without a name, with a name that is not a string, or with another name are
          // ignored. A match starts the watcher again over a new connection.
          if (name == event.end() || !name->second.string() || *name->second.string() != BXNotifyNameFirstSlot) return;
          watcher->startWithSlotServer(
              ipc::Connection::withServiceName(BXProtocolSlotClientName, ipc::Connection::Privileged));
        });
  }
  // The store is loaded and every role serves.
  service::notifyReady();
  // Once the main loop returns, the logs are flushed and the process ends at once, without running
  // static destructors.
  MainLoop::run();
  flushLogs();
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace velmo::brxd
