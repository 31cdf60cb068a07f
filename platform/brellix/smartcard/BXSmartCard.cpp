#include "brellix/smartcard/BXSmartCard.h"

#include "brellix/smartcard/BXSmartCardProtocol.h"
#include "brellix/smartcard/BXSmartCardSlot.h"

namespace velmo {

BXSmartCard::BXSmartCard(std::shared_ptr<BXSmartCardSlot> slot, std::shared_ptr<BXSmartCardATR> atr)
    : slot_(std::move(slot)), atr_(std::move(atr)) {}

BXSmartCard::~BXSmartCard() { endSession(); }

bool BXSmartCard::beginSessionWithError(Error* error) {
  if (session_) return true;
  auto r = ipc::Remote<BXSmartCardSlotProtocol>(slot_->connection())
               .callSync<BXSmartCardSlotProtocol::beginSession>(slot_->timeout());
  if (!r) {
    setError(error, r.error());
    return false;
  }
  session_ = true;
  return true;
}

void BXSmartCard::endSession() {
  if (!session_) return;
  session_ = false;
  // Nobody waits for this; the provider also ends the session when the
  // connection goes.
  ipc::Remote<BXSmartCardSlotProtocol>(slot_->connection()).call<BXSmartCardSlotProtocol::endSession>([](auto) {});
}

bool BXSmartCard::inSessionWithError(Error* error, const std::function<void(BXSmartCard&)>& block) {
  bool opened = !session_;
  if (!beginSessionWithError(error)) return false;
  block(*this);
  if (opened) endSession();
  return true;
}

std::optional<Value::Bytes> BXSmartCard::transmit(const Value::Bytes& apdu, Error* error) {
  auto r = ipc::Remote<BXSmartCardSlotProtocol>(slot_->connection())
               .callSync<BXSmartCardSlotProtocol::transmit>(slot_->timeout(), apdu);
  if (!r) {
    setError(error, r.error());
    return std::nullopt;
  }
  const Value::Bytes& response = r->get<0>();
  if (response.size() < 2) {
    setError(error, Error::withDescription(BXSmartCardErrorDomain, BXSmartCardErrorCode::Communication,
                                           "response without status word"));
    return std::nullopt;
  }
  return response;
}

std::optional<Value::Bytes> BXSmartCard::sendIns(uint8_t ins, uint8_t p1, uint8_t p2, const Value::Bytes& data,
                                                 std::optional<uint16_t> le, uint16_t* sw, Error* error) {
  if (data.size() > 255 || (le && *le > 256)) {
    setError(error, Error::withDescription(BXSmartCardErrorDomain, BXSmartCardErrorCode::BadAPDU,
                                           "command too long for a short APDU"));
    return std::nullopt;
  }
  Value::Bytes apdu{cla, ins, p1, p2};
  if (!data.empty()) {
    apdu.push_back(uint8_t(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
  }
  if (le) apdu.push_back(uint8_t(*le == 256 ? 0 : *le));
  auto response = transmit(apdu, error);
  if (!response) return std::nullopt;
  uint16_t status = uint16_t(response->at(response->size() - 2) << 8 | response->back());
  if (sw) *sw = status;
  response->resize(response->size() - 2);
  return response;
}

std::optional<Value::Bytes> BXSmartCard::selectApplication(const Value::Bytes& aid, Error* error) {
  uint16_t sw = 0;
  auto data = sendIns(0xA4, 0x04, 0x00, aid, uint16_t(256), &sw, error);
  if (!data) return std::nullopt;
  if (sw != 0x9000) {
    setError(error, Error(BXSmartCardErrorDomain, BXSmartCardErrorCode::Status,
                          {{BXSmartCardStatusWordKey, Value(int64_t(sw))}}));
    return std::nullopt;
  }
  return data;
}

}  // namespace velmo
