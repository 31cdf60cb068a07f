// The token configuration protocol of the token daemon's configuration
// service (service name BXTokenConfigurationProtocolName), and a client.
//
// Methods (selector: arguments -> reply values). A refused or failed call is
// answered with an error of BXErrorDomain instead of its reply values.
//   getClassIDs:                   ()                      -> [array of class-ID strings]
//   getTokenIDsForClassID:         (classID string)        -> [array of BXTokenID]
//   readDataForTokenID:            (BXTokenID)             -> [data or null]
//   beginTransaction:              ()                      -> []
//   createTokenID:                 (BXTokenID, bool)       -> []
//   removeTokenID:                 (BXTokenID)             -> []
//   updateTokenID:                 (BXTokenID, data/null)  -> []
//   getVaultryItemsForTokenID:     (BXTokenID)             -> [array of item dictionaries]
//   updateVaultryItemsForTokenID:  (BXTokenID, array of item dictionaries) -> []
//   endTransaction:                ()                      -> []
// Item dictionaries hold strings, data, numbers, dates, arrays and
// dictionaries.
//
// A transaction belongs to the connection that began it; when that
// connection ends, the transactions it left open are committed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brellix/BXTokenID.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Interface.h"

namespace velmo {

namespace BXTokenConfigurationSelector {
inline constexpr const char* GetClassIDs = "getClassIDs";
inline constexpr const char* GetTokenIDsForClassID = "getTokenIDsForClassID";
inline constexpr const char* ReadDataForTokenID = "readDataForTokenID";
inline constexpr const char* BeginTransaction = "beginTransaction";
inline constexpr const char* CreateTokenID = "createTokenID";
inline constexpr const char* RemoveTokenID = "removeTokenID";
inline constexpr const char* UpdateTokenID = "updateTokenID";
inline constexpr const char* GetVaultryItemsForTokenID = "getVaultryItemsForTokenID";
inline constexpr const char* UpdateVaultryItemsForTokenID = "updateVaultryItemsForTokenID";
inline constexpr const char* EndTransaction = "endTransaction";
}  // namespace BXTokenConfigurationSelector

class BXTokenConfiguration {
 public:
  // The interface of BXTokenConfigurationProtocol (registers BXTokenID).
  static ipc::InterfacePtr interfaceForProtocol();
  // The classes allowed inside secure items.
  static const ClassSet& vaultryItemClasses();
};

// Synchronous client of the configuration service. Every call waits at most
// the timeout for its reply.
class BXTokenConfigurationClient {
 public:
  // Connects by service name (empty: BXTokenConfigurationProtocolName).
  static std::shared_ptr<BXTokenConfigurationClient> withServiceName(const std::string& name = "");
  static std::shared_ptr<BXTokenConfigurationClient> withEndpoint(ipc::EndpointPtr endpoint);
  ~BXTokenConfigurationClient();

  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  Result<std::vector<std::string>> getClassIDs();
  Result<std::vector<BXTokenID>> getTokenIDsForClassID(const std::string& classID);
  Result<std::optional<Value::Bytes>> readDataForTokenID(const BXTokenID& tokenID);
  Result<void> beginTransaction();
  Result<void> createTokenID(const BXTokenID& tokenID, bool persistent);
  Result<void> removeTokenID(const BXTokenID& tokenID);
  Result<void> updateTokenID(const BXTokenID& tokenID, const std::optional<Value::Bytes>& data);
  Result<Value::Array> getVaultryItemsForTokenID(const BXTokenID& tokenID);
  Result<void> updateVaultryItemsForTokenID(const BXTokenID& tokenID, const Value::Array& items);
  Result<void> endTransaction();

  void invalidate();
  const ipc::ConnectionPtr& connection() const { return connection_; }

  explicit BXTokenConfigurationClient(ipc::ConnectionPtr connection);

 private:
  Result<Value::Array> call(const char* selector, Value::Array arguments);
  ipc::ConnectionPtr connection_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

}  // namespace velmo
