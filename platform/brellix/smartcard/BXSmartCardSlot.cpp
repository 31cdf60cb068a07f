#include "brellix/smartcard/BXSmartCardSlot.h"

#include <vector>

#include "brellix/smartcard/BXSmartCard.h"

namespace velmo {

BXSmartCardSlot::BXSmartCardSlot(ipc::ConnectionPtr connection, std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), timeout_(timeout) {}

BXSmartCardSlot::~BXSmartCardSlot() {
  if (connection_) connection_->invalidate();
}

std::shared_ptr<BXSmartCardSlot> BXSmartCardSlot::initWithEndpoint(const ipc::EndpointPtr& endpoint, Error* error,
                                                                   std::chrono::milliseconds timeout) {
  if (!endpoint) {
    setError(error, Error::withDescription(BXSmartCardErrorDomain, BXSmartCardErrorCode::SlotGone, "no slot endpoint"));
    return nullptr;
  }
  auto connection = ipc::Connection::withEndpoint(endpoint);
  auto slot = std::make_shared<BXSmartCardSlot>(connection, timeout);
  std::weak_ptr<BXSmartCardSlot> weak = slot;
  using Observer = BXSmartCardSlotObserver;
  auto observer = std::make_shared<ipc::Receiver<Observer>>();
  observer->on<Observer::slotStateChanged>(
      [weak](ipc::Call<Observer::slotStateChanged>, int64_t state, const Value::Bytes* atr, int64_t generation) {
        if (auto s = weak.lock()) s->apply(state, atr ? Value(*atr) : Value(), generation);
      });
  connection->setQueue(DispatchQueue::create("com.velmo.brellix.smartcard.slot"));
  ipc::Remote<BXSmartCardSlotProtocol> provider(connection);
  ipc::Receiver<Observer>::exportOn(connection, observer);
  connection->setInvalidationHandler([weak] {
    // The provider (or the reader) went away: the slot is gone for good.
    if (auto s = weak.lock()) s->apply(int64_t(BXSmartCardSlotState::Missing), Value(), INT64_MAX);
  });
  connection->resume();
  auto info = provider.callSync<BXSmartCardSlotProtocol::getSlotState>(timeout);
  if (!info) {
    setError(error, ipc::isMalformedReply(info.error())
                        ? Error::withDescription(BXSmartCardErrorDomain, BXSmartCardErrorCode::Communication,
                                                 "malformed slot state")
                        : info.error());
    connection->invalidate();
    return nullptr;
  }
  slot->name_ = info->get<0>();
  slot->apply(info->get<1>(), info->values()[2], info->get<3>());
  return slot;
}

int64_t BXSmartCardSlot::state() const {
  std::lock_guard l(mutex_);
  return state_;
}

int64_t BXSmartCardSlot::generation() const {
  std::lock_guard l(mutex_);
  return generation_;
}

std::shared_ptr<BXSmartCardATR> BXSmartCardSlot::ATR() const {
  std::lock_guard l(mutex_);
  return atr_;
}

void BXSmartCardSlot::apply(int64_t state, const Value& atr, int64_t generation) {
  int64_t old;
  std::vector<std::shared_ptr<Observer>> toCall;
  // Taken before the state changes, so that whoever sees the new state can
  // wait for its reports (waitForReports).
  std::lock_guard d(delivery_);
  {
    std::lock_guard l(mutex_);
    // Older than what we have (the slot gone counts as the last report).
    if (generation <= generation_) return;
    generation_ = generation;
    old = state_;
    state_ = state;
    atr_ = atr.data() ? BXSmartCardATR::initWithBytes(*atr.data()) : nullptr;
    if (old == state) return;
    for (auto& [token, o] : observers_)
      if (generation > o->since) toCall.push_back(o);
  }
  for (auto& o : toCall) {
    {
      // Removed meanwhile: no more reports.
      std::lock_guard l(mutex_);
      bool present = false;
      for (auto& [token, live] : observers_) present |= live == o;
      if (!present) continue;
    }
    o->fn(state, old);
  }
}

uint64_t BXSmartCardSlot::addStateObserver(StateObserver observer, bool initial) {
  std::lock_guard d(delivery_);
  uint64_t token;
  int64_t state;
  auto o = std::make_shared<Observer>();
  o->fn = std::move(observer);
  {
    std::lock_guard l(mutex_);
    token = nextToken_++;
    o->since = generation_;
    state = state_;
    observers_[token] = o;
  }
  if (initial) o->fn(state, state);
  return token;
}

void BXSmartCardSlot::waitForReports() { std::lock_guard d(delivery_); }

void BXSmartCardSlot::removeStateObserver(uint64_t token) {
  std::lock_guard l(mutex_);
  observers_.erase(token);
}

std::shared_ptr<BXSmartCard> BXSmartCardSlot::makeSmartCard() {
  std::shared_ptr<BXSmartCardATR> atr;
  {
    std::lock_guard l(mutex_);
    if (state_ != int64_t(BXSmartCardSlotState::ValidCard)) return nullptr;
    atr = atr_;
  }
  return std::make_shared<BXSmartCard>(shared_from_this(), std::move(atr));
}

void BXSmartCardSlot::invalidate() {
  if (connection_) connection_->invalidate();
}

}  // namespace velmo
