// The token daemon's token service (role -t) as its clients see it.
//
// BXClientTokenServerProtocol (service BXClientTokenServerPortName), exported to token clients:
//   getEndpoint:                 ()              -> [endpoint of the token client service]
//   getTokenEndpointForTokenID:  (token-ID text) -> [token endpoint or null, error or null]
//     An invalid token ID is answered with BXErrorDomain -7. The client's
//     connection holds the token it asked for last; the token is released
//     when the connection ends or the next request completes.
// BXProtocolTokenWatcherServer (service BXProtocolWatcherClientName), exported to watchers:
//   startWatching:               ()              -> [array of token entries]
//   getEndpoint:                 ()              -> [endpoint of the watcher service]
// BXProtocolTokenWatcherHost, exported by each watcher:
//   insertedToken:               (token entry)     one-way
//   removedToken:                (token-ID text)   one-way
// A token entry is an array of three strings: the token ID, the token's slot
// name ("" without one), the localized name of the extension serving it
// ("" without a driver).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Interface.h"

namespace velmo {

namespace BXTokenServerSelector {
inline constexpr const char* GetEndpoint = "getEndpoint";
inline constexpr const char* GetTokenEndpointForTokenID = "getTokenEndpointForTokenID";
inline constexpr const char* StartWatching = "startWatching";
inline constexpr const char* InsertedToken = "insertedToken";
inline constexpr const char* RemovedToken = "removedToken";
}  // namespace BXTokenServerSelector

class BXTokenServerProtocol {
 public:
  static ipc::InterfacePtr clientTokenServerInterface();
  static ipc::InterfacePtr watcherServerInterface();
  static ipc::InterfacePtr watcherHostInterface();
};

struct BXTokenWatcherEntry {
  std::string tokenID;
  std::string slotName;
  std::string driverName;
  static std::optional<BXTokenWatcherEntry> fromValue(const Value& v);
  Value toValue() const;
};

// A token client: asks for token endpoints. The token last asked for stays
// acquired while this client lives (or until the next request).
class BXTokenServerClient {
 public:
  // Connects by service name (empty: BXClientTokenServerPortName).
  static std::shared_ptr<BXTokenServerClient> withServiceName(const std::string& name = "");
  explicit BXTokenServerClient(ipc::ConnectionPtr connection);
  ~BXTokenServerClient();
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  Result<ipc::EndpointPtr> getTokenEndpointForTokenID(const std::string& tokenID);
  Result<ipc::EndpointPtr> getEndpoint();
  void invalidate();
  const ipc::ConnectionPtr& connection() const { return connection_; }

 private:
  ipc::ConnectionPtr connection_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

// A token watcher: the tokens in the system, then every insertion and
// removal. Handlers run on the connection's queue, in the daemon's order.
class BXTokenWatcherClient {
 public:
  using Inserted = std::function<void(const BXTokenWatcherEntry& entry)>;
  using Removed = std::function<void(const std::string& tokenID)>;

  // Connects by service name (empty: BXProtocolWatcherClientName).
  static std::shared_ptr<BXTokenWatcherClient> withServiceName(Inserted inserted, Removed removed,
                                                               const std::string& name = "");
  BXTokenWatcherClient(ipc::ConnectionPtr connection, Inserted inserted, Removed removed);
  ~BXTokenWatcherClient();
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  Result<std::vector<BXTokenWatcherEntry>> startWatching();
  void invalidate();
  const ipc::ConnectionPtr& connection() const { return connection_; }

 private:
  ipc::ConnectionPtr connection_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

}  // namespace velmo
