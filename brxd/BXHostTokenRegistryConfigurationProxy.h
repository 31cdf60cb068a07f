// Serves one configuration client: the token classes, the tokens of a
// class, their configuration data and secure items, and transactions that
// belong to this client's connection.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "brellix/BXTokenConfiguration.h"
#include "BXHostTokenRegistry.h"
#include "ipc/Protocol.h"

namespace velmo::brxd {

class BXHostTokenRegistryConfigurationProxy : public ipc::Receiver<BXTokenConfigurationProtocol> {
 public:
  using P = BXTokenConfigurationProtocol;
  // allowedClassIDs: the token classes this client may touch.
  BXHostTokenRegistryConfigurationProxy(const std::shared_ptr<BXHostTokenRegistry>& registry,
                                        std::set<std::string> allowedClassIDs);
  ~BXHostTokenRegistryConfigurationProxy() override;

  // The connection ended: its open transactions are committed.
  void connectionEnded();

  const std::set<std::string>& allowedClassIDs() const { return allowed_; }

 private:
  void getClassIDs(ipc::Call<P::getClassIDs> call);
  void getTokenIDsForClassID(ipc::Call<P::getTokenIDsForClassID> call, const std::string& classID);
  void readDataForTokenID(ipc::Call<P::readDataForTokenID> call, const std::shared_ptr<BXTokenID>& tokenID);
  void beginTransaction(ipc::Call<P::beginTransaction> call);
  void createTokenID(ipc::Call<P::createTokenID> call, const std::shared_ptr<BXTokenID>& tokenID, bool persistent);
  void removeTokenID(ipc::Call<P::removeTokenID> call, const std::shared_ptr<BXTokenID>& tokenID);
  void updateTokenID(ipc::Call<P::updateTokenID> call, const std::shared_ptr<BXTokenID>& tokenID,
                     const Value::Bytes* data);
  void getVaultryItemsForTokenID(ipc::Call<P::getVaultryItemsForTokenID> call,
                                 const std::shared_ptr<BXTokenID>& tokenID);
  void updateVaultryItemsForTokenID(ipc::Call<P::updateVaultryItemsForTokenID> call,
                                    const std::shared_ptr<BXTokenID>& tokenID, const Value& items);
  void endTransaction(ipc::Call<P::endTransaction> call);

  // Runs body with the registry locked when the registry still lives and
  // classID (if any) is one of the client's; answers with body's error, or
  // with the reply values answer() gives once the lock is released.
  template <class M, class Body>
  void serve(const ipc::Call<M>& call, const std::string* classID, Body body);

  std::weak_ptr<BXHostTokenRegistry> registry_;
  std::set<std::string> allowed_;
};

}  // namespace velmo::brxd
