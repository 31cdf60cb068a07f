// The token daemon's token service (role -t) as its clients see it.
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
#include "ipc/Protocol.h"

namespace velmo {

// A token entry: the token ID, the token's slot name ("" without one), the
// localized name of the extension serving it ("" without a driver); on the
// wire an array of three strings.
struct BXTokenWatcherEntry {
  std::string tokenID;
  std::string slotName;
  std::string driverName;
  static std::optional<BXTokenWatcherEntry> fromValue(const Value& v);
  Value toValue() const;
};

}  // namespace velmo

template <>
struct velmo::ipc::ValueType<velmo::BXTokenWatcherEntry> {
  using View = BXTokenWatcherEntry;
  static ClassSet classes() { return {kClassArray, kClassString}; }
  static bool matches(const Value& v) { return BXTokenWatcherEntry::fromValue(v).has_value(); }
  static View view(const Value& v) { return *BXTokenWatcherEntry::fromValue(v); }
  static Value toValue(const BXTokenWatcherEntry& e) { return e.toValue(); }
};

namespace velmo {

// Service BXClientTokenServerPortName, exported to token clients. The
// client's connection holds the token it asked for last; the token is
// released when the connection ends or the next request completes.
struct BXClientTokenServerProtocol {
  static constexpr const char* name = "BXClientTokenServerProtocol";
  // () -> [endpoint of the token client service]
  using getEndpoint = ipc::Method<"getEndpoint", ipc::Returns<ipc::Nullable<ipc::EndpointPtr>>, ipc::Args<>>;
  // (token-ID text) -> [token endpoint or null, error or null]; an invalid
  // token ID is answered with BXErrorDomain -7.
  using getTokenEndpointForTokenID =
      ipc::Method<"getTokenEndpointForTokenID", ipc::Returns<ipc::Nullable<ipc::EndpointPtr>, ipc::Nullable<Error>>,
                  ipc::Args<std::string>>;
  using methods = ipc::Methods<getEndpoint, getTokenEndpointForTokenID>;
};

// Service BXProtocolWatcherClientName, exported to watchers.
struct BXProtocolTokenWatcherServer {
  static constexpr const char* name = "BXProtocolTokenWatcherServer";
  // () -> [token entries]
  using startWatching = ipc::Method<"startWatching", ipc::Returns<ipc::ArrayOf<BXTokenWatcherEntry>>, ipc::Args<>>;
  // () -> [endpoint of the watcher service]
  using getEndpoint = ipc::Method<"getEndpoint", ipc::Returns<ipc::Nullable<ipc::EndpointPtr>>, ipc::Args<>>;
  using methods = ipc::Methods<startWatching, getEndpoint>;
};

// Exported by each watcher.
struct BXProtocolTokenWatcherHost {
  static constexpr const char* name = "BXProtocolTokenWatcherHost";
  using insertedToken = ipc::Oneway<"insertedToken", ipc::Args<BXTokenWatcherEntry>>;
  using removedToken = ipc::Oneway<"removedToken", ipc::Args<std::string>>;
  using methods = ipc::Methods<insertedToken, removedToken>;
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
  const ipc::ConnectionPtr& connection() const { return server_.connection(); }

 private:
  ipc::Remote<BXClientTokenServerProtocol> server_;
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
  const ipc::ConnectionPtr& connection() const { return server_.connection(); }

 private:
  ipc::Remote<BXProtocolTokenWatcherServer> server_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

}  // namespace velmo
