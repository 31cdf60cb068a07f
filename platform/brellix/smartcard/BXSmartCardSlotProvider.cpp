/*
 * Emulates a smart card reader slot: a virtual card answers APDUs, and a provider serves that card
 * to clients connecting through an anonymous listener. Card and reader changes pass through
 * setStateLocked, which raises the generation and reports to the connected users. A user calls
 * beginSession, then transmit, then endSession; one connection at a time owns the card, and a
 * change to a state other than ValidCard ends its session. mutex_ guards the slot's changing state
 * and is released before replies, the registration call and invalidations, because the
 * invalidation handlers lock it again.
 */
#include "brellix/smartcard/BXSmartCardSlotProvider.h"

#include <algorithm>

#include "brellix/BXServiceNames.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "brellix/smartcard/BXSmartCardATR.h"
#include "foundation/Log.h"

namespace velmo {

namespace {

const Log& providerLog() {
  static const Log log(BXLogSubsystem, "slotprovider");
  return log;
}

// High byte first, the order in which a card sends SW1 and SW2: 0x6A82 becomes 6A 82.
Value::Bytes statusWord(uint16_t sw) { return {uint8_t(sw >> 8), uint8_t(sw & 0xFF)}; }

Error smartCardError(int64_t code, const char* what) {
  return Error::withDescription(BXSmartCardErrorDomain, code, what);
}

}  // namespace

// --- virtual card -------------------------------------------------------------

BXVirtualSmartCard::BXVirtualSmartCard(Value::Bytes atr, std::vector<BXVirtualSmartCardApplication> applications)
    : atr_(std::move(atr)), applications_(std::move(applications)) {}

void BXVirtualSmartCard::reset() {
  std::lock_guard l(mutex_);
  selected_ = -1;
}

// Only the instruction, P1 and the data field decide the answer; the class byte and P2 are not
// examined. The card has its own mutex, so selection and GET DATA stay consistent without the
// provider's lock.
Value::Bytes BXVirtualSmartCard::respond(const Value::Bytes& apdu) {
  std::lock_guard l(mutex_);
  if (apdu.size() < 4) return statusWord(0x6700);
  const uint8_t ins = apdu[1], p1 = apdu[2];
  // Case 1 (header only), 2 (Le), 3 (Lc data) or 4 (Lc data Le), short form.
  Value::Bytes data;
  if (apdu.size() > 5) {
    size_t lc = apdu[4];
    // The length must fit lc, with at most one Le byte after the data. 00 A4 04 00 02 A0 01 has lc
    // 2, so 7 or 8 bytes pass, while 6 or 9 give 67 00. With exactly 5 bytes the fifth is Le, and
    // this block is skipped.
    if (lc == 0 || apdu.size() < 5 + lc || apdu.size() > 6 + lc) return statusWord(0x6700);
    data.assign(apdu.begin() + 5, apdu.begin() + long(5 + lc));
  }
  if (ins == 0xA4 && p1 == 0x04) {
    for (size_t i = 0; i < applications_.size(); ++i) {
      // Whole AIDs are compared, so a shortened one does not match, and the first of two equal
      // AIDs wins. A SELECT that finds nothing leaves selected_ as it was.
      if (applications_[i].aid == data) {
        selected_ = int(i);
        return statusWord(0x9000);
      }
    }
    return statusWord(0x6A82);
  }
  if (ins == 0xCA) {
    if (selected_ < 0) return statusWord(0x6A88);
    // A copy, because the status word is appended to it: stored data 01 02 is answered as 01 02 90
    // 00.
    Value::Bytes out = applications_[size_t(selected_)].data;
    auto sw = statusWord(0x9000);
    out.insert(out.end(), sw.begin(), sw.end());
    return out;
  }
  return statusWord(0x6D00);
}

// --- provider -------------------------------------------------------------

BXSmartCardSlotProvider::BXSmartCardSlotProvider(std::string proposedName, std::string slotType)
    : name_(std::move(proposedName)), type_(std::move(slotType)), listener_(ipc::Listener::anonymous()) {}

// Delegate and weak_from_this() both need an object already owned by a shared_ptr, so the listener
// is started here and not in the constructor.
std::shared_ptr<BXSmartCardSlotProvider> BXSmartCardSlotProvider::create(std::string proposedName,
                                                                         std::string slotType) {
  auto p = std::make_shared<BXSmartCardSlotProvider>(std::move(proposedName), std::move(slotType));
  p->listener_->setDelegate(p);
  p->listener_->resume();
  return p;
}

// By now the weak references held by the connection handlers can no longer be locked, so
// invalidations started here do not call back into the dying object.
BXSmartCardSlotProvider::~BXSmartCardSlotProvider() {
  listener_->invalidate();
  if (registration_) registration_->invalidate();
  for (auto& w : users_)
    if (auto c = w.lock()) c->invalidate();
}

std::string BXSmartCardSlotProvider::name() const {
  std::lock_guard l(mutex_);
  return name_;
}

int64_t BXSmartCardSlotProvider::state() const {
  std::lock_guard l(mutex_);
  return state_;
}

int64_t BXSmartCardSlotProvider::generation() const {
  std::lock_guard l(mutex_);
  return generation_;
}

bool BXSmartCardSlotProvider::registered() const {
  std::lock_guard l(mutex_);
  return registered_;
}

size_t BXSmartCardSlotProvider::userCount() const {
  std::lock_guard l(mutex_);
  size_t n = 0;
  for (auto& w : users_)
    if (auto c = w.lock(); c && !c->isInvalidated()) ++n;
  return n;
}

void BXSmartCardSlotProvider::setRegistrationEndedHandler(std::function<void()> handler) {
  std::lock_guard l(mutex_);
  registrationEnded_ = std::move(handler);
}

Result<std::string> BXSmartCardSlotProvider::registerWithSlotServer(std::chrono::milliseconds timeout,
                                                                    const std::string& service) {
  std::string proposed;
  {
    std::lock_guard l(mutex_);
    // registration_ is set under this same lock, before the call goes out, so a second caller is
    // refused even while the first still waits. It stays set after a registration has ended; only
    // a failed attempt clears it.
    if (registration_ || unplugged_)
      return smartCardError(BXSmartCardErrorCode::SlotGone, "slot already registered or unplugged");
    proposed = name_;
    registration_ = ipc::Connection::withServiceName(service.empty() ? BXProtocolSlotRegistryName : service);
  }
  auto connection = registration_;
  std::weak_ptr<BXSmartCardSlotProvider> weak = weak_from_this();
  auto ended = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> handler;
    {
      std::lock_guard l(self->mutex_);
      // Clearing registered_ here lets the handler run at most once per registration, and not at
      // all for an attempt that failed. The handler is copied out and called after unlocking, so
      // it may use the provider's accessors.
      if (!self->registered_) return;
      self->registered_ = false;
      handler = self->registrationEnded_;
    }
    providerLog().info("slot %{public}@: registration ended", self->name());
    if (handler) handler();
  };
  ipc::Remote<BXProtocolSlotRegistry> registry(connection);
  connection->setInvalidationHandler(ended);
  // The registration lives with this connection: a server that goes away
  // has forgotten the slot.
  connection->setInterruptionHandler([connection] { connection->invalidate(); });
  connection->resume();
  auto r =
      registry.callSync<BXProtocolSlotRegistry::addSlotWithEndpoint>(timeout, listener_->endpoint(), proposed, type_);
  if (!r) {
    // Invalidated before the lock is taken, since the ended handler locks the same mutex.
    // registered_ is still false at this point, so that handler returns without reporting
    // anything.
    connection->invalidate();
    std::lock_guard l(mutex_);
    registration_.reset();
    return r.error();
  }
  std::string assigned = r->get<0>();
  std::lock_guard l(mutex_);
  name_ = assigned;
  // The connection may have been invalidated between the server's reply and this lock, for
  // instance by unplug(). The ended handler then found registered_ false, so setting it to true
  // here would leave a dead registration marked as live.
  registered_ = !connection->isInvalidated();
  return assigned;
}

// The caller holds mutex_ and has already updated card_. Sending under the lock gives users the
// reports in generation order.
void BXSmartCardSlotProvider::setStateLocked(BXSmartCardSlotState state) {
  if (unplugged_) return;
  state_ = int64_t(state);
  ++generation_;
  if (state != BXSmartCardSlotState::ValidCard) sessionOwner_ = nullptr;
  // The answer to reset is passed on only from MuteCard upwards; while the card is being probed,
  // users get null although card_ is already set.
  const Value::Bytes* atr = card_ && state_ >= int64_t(BXSmartCardSlotState::MuteCard) ? &card_->atr() : nullptr;
  for (auto& w : users_)
    if (auto c = w.lock())
      ipc::Remote<BXSmartCardSlotObserver>(c).send<BXSmartCardSlotObserver::slotStateChanged>(state_, atr, generation_);
}

void BXSmartCardSlotProvider::insertCard(std::shared_ptr<BXVirtualSmartCard> card, bool mute) {
  std::lock_guard l(mutex_);
  if (unplugged_ || !card) return;
  // A swap is reported as a removal first, which also ends the old card's session. Starting at
  // generation 5, a swap reports Empty as 6, Probing as 7 and the final state as 8; filling an
  // empty slot takes two steps.
  if (card_) {
    card_.reset();
    setStateLocked(BXSmartCardSlotState::Empty);
  }
  // The same card object may have been in a slot before; its earlier selection must not survive
  // the insertion.
  card->reset();
  card_ = std::move(card);
  // A card whose answer to reset cannot be read counts as mute.
  mute_ = mute || !BXSmartCardATR::initWithBytes(card_->atr());
  setStateLocked(BXSmartCardSlotState::Probing);
  setStateLocked(mute_ ? BXSmartCardSlotState::MuteCard : BXSmartCardSlotState::ValidCard);
}

void BXSmartCardSlotProvider::setMute(bool mute) {
  std::lock_guard l(mutex_);
  if (!card_ || mute == mute_) return;
  // A card whose answer to reset cannot be parsed stays mute, the same rule insertCard applies.
  if (!mute && !BXSmartCardATR::initWithBytes(card_->atr())) return;
  mute_ = mute;
  // An answering card comes back as after a power cycle, with nothing selected. Its former session
  // ended when it went mute, so users must call beginSession again.
  if (!mute) card_->reset();
  setStateLocked(mute ? BXSmartCardSlotState::MuteCard : BXSmartCardSlotState::ValidCard);
}

void BXSmartCardSlotProvider::removeCard() {
  std::lock_guard l(mutex_);
  if (!card_) return;
  card_.reset();
  mute_ = false;
  setStateLocked(BXSmartCardSlotState::Empty);
}

void BXSmartCardSlotProvider::unplug() {
  ipc::ConnectionPtr registration;
  std::vector<ipc::ConnectionPtr> users;
  {
    std::lock_guard l(mutex_);
    if (unplugged_) return;
    card_.reset();
    // Has to come before unplugged_ is set, because setStateLocked ignores changes on an unplugged
    // slot and the users would not hear of this last one.
    setStateLocked(BXSmartCardSlotState::Missing);
    unplugged_ = true;
    registration = registration_;
    for (auto& w : users_)
      if (auto c = w.lock()) users.push_back(c);
  }
  // Done without the lock, on the copies taken above: invalidation can lead to userEnded or the
  // ended handler, which lock mutex_ and change users_.
  listener_->invalidate();
  if (registration) registration->invalidate();
  // The users were told; their connections end after that report.
  for (auto& c : users) c->invalidate();
}

bool BXSmartCardSlotProvider::shouldAcceptNewConnection(ipc::Listener&, const ipc::ConnectionPtr& connection) {
  std::weak_ptr<BXSmartCardSlotProvider> weak = weak_from_this();
  using P = BXSmartCardSlotProtocol;
  auto table = std::make_shared<ipc::Receiver<P>>();
  table->on<P::getSlotState>(weak, &BXSmartCardSlotProvider::getSlotState)
      .on<P::beginSession>(weak, &BXSmartCardSlotProvider::beginSession)
      .on<P::transmit>(weak, &BXSmartCardSlotProvider::transmit)
      .on<P::endSession>(weak, &BXSmartCardSlotProvider::endSession);
  // Serves only as an identity to compare with. Capturing the owning pointer in the connection's
  // own handler would make the connection keep itself alive.
  const ipc::Connection* raw = connection.get();
  ipc::Receiver<P>::exportOn(connection, table);
  connection->setRemoteInterface(ipc::interfaceOf<BXSmartCardSlotObserver>());
  connection->setInvalidationHandler([weak, raw] {
    if (auto self = weak.lock()) self->userEnded(raw);
  });
  {
    std::lock_guard l(mutex_);
    // Checked under the same lock as the insertion into users_: a connection is either listed
    // before unplug() copies the list, and is ended by it, or is refused here.
    if (unplugged_) return false;
    users_.erase(std::remove_if(users_.begin(), users_.end(), [](auto& w) { return w.expired(); }), users_.end());
    users_.push_back(connection);
  }
  connection->resume();
  return true;
}

void BXSmartCardSlotProvider::userEnded(const ipc::Connection* connection) {
  std::lock_guard l(mutex_);
  // Without this the slot would stay busy after its owner disconnected, and a later connection
  // allocated at the same address could pass as the owner.
  if (sessionOwner_ == connection) sessionOwner_ = nullptr;
  users_.erase(std::remove_if(users_.begin(), users_.end(),
                              [connection](auto& w) {
                                auto c = w.lock();
                                return !c || c.get() == connection;
                              }),
               users_.end());
}

void BXSmartCardSlotProvider::getSlotState(ipc::Call<BXSmartCardSlotProtocol::getSlotState> call) {
  // The fields are copied under one lock, so state, answer to reset and generation belong
  // together. A user can compare this generation with those in the reports to tell which is newer.
  std::unique_lock l(mutex_);
  std::optional<Value::Bytes> atr;
  if (card_ && state_ >= int64_t(BXSmartCardSlotState::MuteCard)) atr = card_->atr();
  std::string name = name_;
  int64_t state = state_, generation = generation_;
  l.unlock();
  call.reply(std::move(name), state, std::move(atr), generation);
}

void BXSmartCardSlotProvider::endSession(ipc::Call<BXSmartCardSlotProtocol::endSession> call) {
  {
    std::lock_guard l(mutex_);
    if (sessionOwner_ == call.connection().get()) sessionOwner_ = nullptr;
  }
  call.reply();
}

// The caller holds mutex_. An empty result means the card can be used.
std::optional<Error> BXSmartCardSlotProvider::noValidCardLocked() const {
  if (state_ == int64_t(BXSmartCardSlotState::ValidCard) && card_) return std::nullopt;
  return smartCardError(BXSmartCardErrorCode::NoCard, state_ == int64_t(BXSmartCardSlotState::MuteCard)
                                                          ? "the card does not answer"
                                                          : "no card in the slot");
}

void BXSmartCardSlotProvider::beginSession(ipc::Call<BXSmartCardSlotProtocol::beginSession> call) {
  auto caller = call.connection();
  std::unique_lock l(mutex_);
  if (auto e = noValidCardLocked()) {
    l.unlock();
    return call.replyWithError(*e);
  }
  // The owner may call beginSession again and succeeds, but calls are not counted: a single
  // endSession releases the card.
  if (sessionOwner_ && sessionOwner_ != caller.get()) {
    l.unlock();
    return call.replyWithError(smartCardError(BXSmartCardErrorCode::Busy, "the card is in use"));
  }
  sessionOwner_ = caller.get();
  l.unlock();
  call.reply();
}

void BXSmartCardSlotProvider::transmit(ipc::Call<BXSmartCardSlotProtocol::transmit> call, const Value::Bytes& apdu) {
  auto caller = call.connection();
  std::unique_lock l(mutex_);
  if (auto e = noValidCardLocked()) {
    l.unlock();
    return call.replyWithError(*e);
  }
  if (sessionOwner_ != caller.get()) {
    l.unlock();
    return call.replyWithError(smartCardError(BXSmartCardErrorCode::NoSession, "transmit without a card session"));
  }
  // This reference keeps the card alive if removeCard() runs during respond(); such an APDU is
  // still answered by the removed card.
  auto card = card_;
  l.unlock();
  call.reply(card->respond(apdu));
}

}  // namespace velmo
