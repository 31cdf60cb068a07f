// The launch-image request server: receives dictionary messages on its
// server queue, renders each get-launch-image request on the main thread
// (while the server queue waits, so one image is made at a time), records
// the daemon's memory and replies with the layer-context ID or the error.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/Transaction.h"
#include "ipc/DictionaryServer.h"
#include "PVLaunchImageContextWrapper.h"
#include "PVMemoryMonitor.h"

namespace velmo::pravellod {

// Bounds of what a request may ask for.
inline constexpr double kPVMaxNaturalDimension = 8192;
// Longest wait of the server queue for the main thread; beyond it the main
// thread is stuck and the daemon stops so that it is started afresh.
inline constexpr std::chrono::seconds kPVMainThreadTimeout{60};

// One connected client: holds the process alive while it exists.
class PVLaunchImageClientTransactionWork {
 public:
  PVLaunchImageClientTransactionWork();
  const std::shared_ptr<PVLaunchImageContextWrapper>& contextWrapper() const { return contextWrapper_; }
  void setContextWrapper(std::shared_ptr<PVLaunchImageContextWrapper> w) { contextWrapper_ = std::move(w); }

 private:
  std::shared_ptr<ProcessTransaction> transaction_;
  std::shared_ptr<PVLaunchImageContextWrapper> contextWrapper_;
};

class PVLaunchImageProviderServer : public ipc::DictionaryServer {
 public:
  static std::shared_ptr<PVLaunchImageProviderServer> sharedInstance();
  explicit PVLaunchImageProviderServer(std::string serviceName);
  ~PVLaunchImageProviderServer() override;

  const std::shared_ptr<PVMemoryMonitor>& memoryMonitor() const { return memoryMonitor_; }
  size_t clientCount() const;

  uint32_t _onMain_createLaunchWindowForClient(const ClientPtr& client,
                                               const std::shared_ptr<PVLaunchStateRequest>& request,
                                               const std::shared_ptr<PVApplicationLaunchCompatibilityInfo>& info,
                                               std::shared_ptr<PVLaunchImageError>* error);

 protected:
  void queue_clientAdded(const ClientPtr& client) override;
  void queue_handleMessage(const ipc::DictionaryMessagePtr& message, const ClientPtr& client) override;
  void queue_clientRemoved(const ClientPtr& client) override;

 private:
  void _handlePreheat(const ipc::DictionaryMessagePtr& message, const ClientPtr& client);
  void _queue_handleGetLaunchImage(const ipc::DictionaryMessagePtr& message, const ClientPtr& client);
  std::shared_ptr<PVLaunchImageClientTransactionWork> workFor(const ClientPtr& client) const;
  void reply(const ipc::DictionaryMessagePtr& message, uint32_t contextID,
             const std::shared_ptr<PVLaunchImageError>& error);

  std::shared_ptr<PVMemoryMonitor> memoryMonitor_;
  mutable std::mutex m_;
  std::map<ClientPtr, std::shared_ptr<PVLaunchImageClientTransactionWork>> clientTransactionWorkMap_;
  std::map<ClientPtr, bool> refused_;
};

}  // namespace velmo::pravellod
