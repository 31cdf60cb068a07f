// The token configuration protocol of the token daemon's configuration
// service (service name BXTokenConfigurationProtocolName), and a client.
//
// A refused or failed call is answered with an error of BXErrorDomain
// instead of its reply values.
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
#include "ipc/Protocol.h"

namespace velmo {

class BXTokenConfiguration {
 public:
  // The interface of BXTokenConfigurationProtocol (registers BXTokenID).
  static ipc::InterfacePtr interfaceForProtocol();
  // The classes allowed inside secure items (strings, data, numbers, dates,
  // arrays and dictionaries).
  static const ClassSet& vaultryItemClasses();
};

}  // namespace velmo

// A token ID travels as a BXTokenID object.
template <>
struct velmo::ipc::ValueType<velmo::BXTokenID> {
  using View = std::shared_ptr<BXTokenID>;
  static ClassSet classes() {
    BXTokenID::registerClass();
    return {BXTokenID::kClassName};
  }
  static bool matches(const Value& v) { return v.objectAs<BXTokenID>() != nullptr; }
  static View view(const Value& v) { return v.objectAs<BXTokenID>(); }
  static Value toValue(const BXTokenID& id) { return Value(std::make_shared<BXTokenID>(id)); }
  static Value toValue(std::shared_ptr<BXTokenID> id) { return Value(std::move(id)); }
};

namespace velmo {

struct BXTokenConfigurationProtocol {
  static constexpr const char* name = "BXTokenConfigurationProtocol";
  using VaultryItems = ipc::AnyOf<&BXTokenConfiguration::vaultryItemClasses>;
  // () -> [class IDs]
  using getClassIDs = ipc::Method<"getClassIDs", ipc::Returns<ipc::ArrayOf<std::string>>, ipc::Args<>>;
  // (class ID) -> [token IDs]
  using getTokenIDsForClassID =
      ipc::Method<"getTokenIDsForClassID", ipc::Returns<ipc::ArrayOf<BXTokenID>>, ipc::Args<std::string>>;
  // (token ID) -> [data or null]
  using readDataForTokenID =
      ipc::Method<"readDataForTokenID", ipc::Returns<ipc::Nullable<Value::Bytes>>, ipc::Args<BXTokenID>>;
  using beginTransaction = ipc::Method<"beginTransaction", ipc::Returns<>, ipc::Args<>>;
  // (token ID, persistent) -> []
  using createTokenID = ipc::Method<"createTokenID", ipc::Returns<>, ipc::Args<BXTokenID, bool>>;
  using removeTokenID = ipc::Method<"removeTokenID", ipc::Returns<>, ipc::Args<BXTokenID>>;
  // (token ID, data or null) -> []
  using updateTokenID = ipc::Method<"updateTokenID", ipc::Returns<>, ipc::Args<BXTokenID, ipc::Nullable<Value::Bytes>>>;
  // (token ID) -> [array of item dictionaries]
  using getVaultryItemsForTokenID =
      ipc::Method<"getVaultryItemsForTokenID", ipc::Returns<VaultryItems>, ipc::Args<BXTokenID>>;
  // (token ID, array of item dictionaries) -> []
  using updateVaultryItemsForTokenID =
      ipc::Method<"updateVaultryItemsForTokenID", ipc::Returns<>, ipc::Args<BXTokenID, VaultryItems>>;
  using endTransaction = ipc::Method<"endTransaction", ipc::Returns<>, ipc::Args<>>;
  using methods = ipc::Methods<getClassIDs, getTokenIDsForClassID, readDataForTokenID, beginTransaction, createTokenID,
                               removeTokenID, updateTokenID, getVaultryItemsForTokenID, updateVaultryItemsForTokenID,
                               endTransaction>;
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
  const ipc::ConnectionPtr& connection() const { return service_.connection(); }

  explicit BXTokenConfigurationClient(ipc::ConnectionPtr connection);

 private:
  template <class M, class... A>
  Result<ipc::TypedReply<M>> call(A&&... arguments);
  ipc::Remote<BXTokenConfigurationProtocol> service_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

}  // namespace velmo
