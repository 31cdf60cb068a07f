// A reader slot as its users see it: opened from the slot's endpoint, with
// its name, its observable "state" and the answer to reset of the card in
// it; a card object is made from it while it holds a valid card.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brellix/smartcard/BXSmartCardATR.h"
#include "brellix/smartcard/BXSmartCardProtocol.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"

namespace velmo {

class BXSmartCard;

class BXSmartCardSlot : public std::enable_shared_from_this<BXSmartCardSlot> {
 public:
  // initWithEndpoint:error: connects to the slot and reads its state; nothing
  // (with *error) when the provider does not answer in time.
  static std::shared_ptr<BXSmartCardSlot> initWithEndpoint(
      const ipc::EndpointPtr& endpoint, Error* error, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~BXSmartCardSlot();
  BXSmartCardSlot(const BXSmartCardSlot&) = delete;
  BXSmartCardSlot& operator=(const BXSmartCardSlot&) = delete;

  const std::string& name() const { return name_; }
  int64_t state() const;
  // The provider's count of state changes, as last reported.
  int64_t generation() const;
  // The answer to reset of the card in the slot, or nothing.
  std::shared_ptr<BXSmartCardATR> ATR() const;

  // Observes "state". With initial, the current state is reported at once on
  // the calling thread (old = new). Changes are reported in order on the
  // slot's notification queue; reports to one observer never overlap. When
  // the provider goes away the state becomes Missing (0) and stays.
  using StateObserver = std::function<void(int64_t newState, int64_t oldState)>;
  uint64_t addStateObserver(StateObserver observer, bool initial);
  void removeStateObserver(uint64_t token);
  // Returns once the reports of the state now seen have been delivered.
  void waitForReports();

  // makeSmartCard: a card object for the card now in the slot; nothing
  // unless the slot holds a valid card.
  std::shared_ptr<BXSmartCard> makeSmartCard();

  // Ends the connection to the provider (any session of this user ends).
  void invalidate();
  const ipc::ConnectionPtr& connection() const { return connection_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  explicit BXSmartCardSlot(ipc::ConnectionPtr connection, std::chrono::milliseconds timeout);

 private:
  void apply(int64_t state, const Value& atr, int64_t generation);

  ipc::ConnectionPtr connection_;
  std::chrono::milliseconds timeout_;
  std::string name_;
  mutable std::mutex mutex_;
  // Held while observers are called, so that the initial report and the
  // change reports of one observer never run at the same time.
  std::recursive_mutex delivery_;
  int64_t state_ = int64_t(BXSmartCardSlotState::Missing);
  int64_t generation_ = -1;
  std::shared_ptr<BXSmartCardATR> atr_;
  struct Observer {
    StateObserver fn;
    int64_t since;  // reports of later generations only
  };
  std::map<uint64_t, std::shared_ptr<Observer>> observers_;
  uint64_t nextToken_ = 1;
};

}  // namespace velmo
