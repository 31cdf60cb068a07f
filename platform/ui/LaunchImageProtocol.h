// The launch-image service's protocol, declared once: the service name, the
// message and reply keys and the one dictionary-message method, with the
// entitlement every caller must hold. Clients use PVLaunchImageClient; the
// service checks admit<PVLaunchImageProviderProtocol>() for every client.
//
// Messages (dictionaries):
//   PVLaunchImageProviderMessageKeyMessageType      int64: 0 get launch image (the default), 1 preheat
//   PVLaunchImageProviderMessageKeyCompatibilityInfo data: archived PVApplicationLaunchCompatibilityInfo
//   PVLaunchImageProviderMessageKeyLaunchRequest     data: archived PVLaunchStateRequest
// Reply to a get-launch-image message (a preheat has none):
//   PVLaunchImageProviderMessageKeyContextID  int64: the layer-context ID or PVInvalidContextId
//   PVLaunchImageProviderMessageKeyError      data: archived PVLaunchImageError, only on error
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/Protocol.h"
#include "ui/LaunchImage.h"

namespace velmo {

inline constexpr const char* PVApplicationLaunchImageServiceName = "com.velmo.pravello.launch-image";
inline constexpr const char* PVLaunchImageProviderMessageKeyMessageType = "PVLaunchImageProviderMessageType";
inline constexpr const char* PVLaunchImageProviderMessageKeyCompatibilityInfo =
    "PVLaunchImageProviderCompatibilityInfo";
inline constexpr const char* PVLaunchImageProviderMessageKeyLaunchRequest = "PVLaunchImageProviderLaunchRequest";
inline constexpr const char* PVLaunchImageProviderMessageKeyContextID = "PVLaunchImageProviderContextID";
inline constexpr const char* PVLaunchImageProviderMessageKeyError = "PVLaunchImageProviderError";
inline constexpr int64_t PVLaunchImageProviderMessageTypeGetLaunchImage = 0;
inline constexpr int64_t PVLaunchImageProviderMessageTypePreheat = 1;

struct PVLaunchImageProviderProtocol {
  static constexpr const char* name = "PVLaunchImageProvider";
  using peer = ipc::RequireEntitlement<"com.velmo.pravello.launch-image-client">;
  // handleMessage: (message) -> [reply]; a preheat is sent without waiting.
  using handleMessage =
      ipc::Method<"handleMessage", ipc::Returns<ipc::PropertyListDictionary>, ipc::Args<ipc::PropertyListDictionary>>;
  using methods = ipc::Methods<handleMessage>;
};

struct PVLaunchImageResult {
  uint32_t contextID = PVInvalidContextId;
  std::shared_ptr<PVLaunchImageError> error;  // the service's error, if any
};

// A client of the launch-image service.
class PVLaunchImageClient {
 public:
  explicit PVLaunchImageClient(std::string serviceName = PVApplicationLaunchImageServiceName);
  ~PVLaunchImageClient();

  // Builds the get-launch-image message from the two objects.
  static Result<Value::Dictionary> getLaunchImageMessage(const PVApplicationLaunchCompatibilityInfo& info,
                                                         const PVLaunchStateRequest& request);
  // Reads a reply.
  static Result<PVLaunchImageResult> resultFromReply(const Value::Dictionary& reply);

  // Asks for a launch image; a transport failure or time-out is the error.
  Result<PVLaunchImageResult> getLaunchImage(const PVApplicationLaunchCompatibilityInfo& info,
                                             const PVLaunchStateRequest& request, std::chrono::milliseconds timeout);
  // Sends any message and waits for its reply.
  Result<Value::Dictionary> sendMessage(const Value::Dictionary& message, std::chrono::milliseconds timeout);
  // Sends a message without waiting (a preheat).
  void postMessage(const Value::Dictionary& message);
  void preheat();
  const ipc::ConnectionPtr& connection() const { return remote_.connection(); }

 private:
  ipc::Remote<PVLaunchImageProviderProtocol> remote_;
};

}  // namespace velmo
