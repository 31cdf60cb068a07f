// The provider side of a reader slot: serves the slot at an anonymous
// endpoint, registers it with the slot server and reports its state. With
// BXVirtualSmartCard it is a scriptable reader: insert a card with a given
// answer to reset and applications, make it mute, remove it, unplug the
// reader.
//
//   auto slot = BXSmartCardSlotProvider::create("Reader", "smartcard");
//   auto name = slot->registerWithSlotServer();      // "Reader", "Reader 01", ...
//   slot->insertCard(std::make_shared<BXVirtualSmartCard>(atr, apps));
//   slot->removeCard();
//   slot->unplug();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brellix/smartcard/BXSmartCardProtocol.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"

namespace velmo {

struct BXVirtualSmartCardApplication {
  Value::Bytes aid;
  Value::Bytes data;  // answered to GET DATA (00 CA 00 00) while selected
};

// A card that answers SELECT by AID (exact match: 90 00 with no data,
// otherwise 6A 82), GET DATA of the selected application (6A 88 when none
// is selected) and nothing else (6D 00). Thread safe.
class BXVirtualSmartCard {
 public:
  BXVirtualSmartCard(Value::Bytes atr, std::vector<BXVirtualSmartCardApplication> applications);
  const Value::Bytes& atr() const { return atr_; }
  const std::vector<BXVirtualSmartCardApplication>& applications() const { return applications_; }
  Value::Bytes respond(const Value::Bytes& apdu);
  // Power cycle: nothing selected.
  void reset();

 private:
  Value::Bytes atr_;
  std::vector<BXVirtualSmartCardApplication> applications_;
  std::mutex mutex_;
  int selected_ = -1;
};

class BXSmartCardSlotProvider : public std::enable_shared_from_this<BXSmartCardSlotProvider>,
                                public ipc::ListenerDelegate {
 public:
  static std::shared_ptr<BXSmartCardSlotProvider> create(std::string proposedName, std::string slotType);
  ~BXSmartCardSlotProvider() override;

  // Registers the slot (addSlotWithEndpoint) with the slot server behind
  // the service (empty: BXProtocolSlotRegistryName) and returns the name it
  // assigned, which becomes the slot's name. A refused registration ends
  // with the connection's error.
  Result<std::string> registerWithSlotServer(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             const std::string& service = "");
  // Runs when the slot server drops the registration (refusal, server gone).
  void setRegistrationEndedHandler(std::function<void()> handler);
  bool registered() const;

  ipc::EndpointPtr endpoint() const { return listener_->endpoint(); }
  std::string name() const;
  const std::string& slotType() const { return type_; }
  int64_t state() const;
  // Counts the state changes reported to users.
  int64_t generation() const;
  // Connections of slot users now open.
  size_t userCount() const;

  // Empty -> probing -> valid (or mute, when the card is mute or its answer
  // to reset is malformed). A card already in the slot is removed first.
  void insertCard(std::shared_ptr<BXVirtualSmartCard> card, bool mute = false);
  // A valid card stops answering (3), or a mute card answers again (4).
  void setMute(bool mute);
  void removeCard();
  // The reader goes: state 0, then the endpoint and the registration end.
  void unplug();

  bool shouldAcceptNewConnection(ipc::Listener& listener, const ipc::ConnectionPtr& connection) override;

  BXSmartCardSlotProvider(std::string proposedName, std::string slotType);

 private:
  void setStateLocked(BXSmartCardSlotState state);
  void getSlotState(ipc::Call<BXSmartCardSlotProtocol::getSlotState> call);
  void beginSession(ipc::Call<BXSmartCardSlotProtocol::beginSession> call);
  void transmit(ipc::Call<BXSmartCardSlotProtocol::transmit> call, const Value::Bytes& apdu);
  void endSession(ipc::Call<BXSmartCardSlotProtocol::endSession> call);
  std::optional<Error> noValidCardLocked() const;
  void userEnded(const ipc::Connection* connection);

  mutable std::mutex mutex_;
  std::string name_;
  const std::string type_;
  ipc::ListenerPtr listener_;
  ipc::ConnectionPtr registration_;
  std::function<void()> registrationEnded_;
  bool registered_ = false;
  bool unplugged_ = false;
  int64_t state_ = int64_t(BXSmartCardSlotState::Empty);
  int64_t generation_ = 0;
  std::shared_ptr<BXVirtualSmartCard> card_;
  bool mute_ = false;
  const ipc::Connection* sessionOwner_ = nullptr;
  std::vector<std::weak_ptr<ipc::Connection>> users_;
};

}  // namespace velmo
