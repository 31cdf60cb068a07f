// A card in a reader slot: card sessions, APDUs and application selection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "brellix/smartcard/BXSmartCardATR.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace velmo {

class BXSmartCardSlot;

class BXSmartCard {
 public:
  explicit BXSmartCard(std::shared_ptr<BXSmartCardSlot> slot, std::shared_ptr<BXSmartCardATR> atr);
  ~BXSmartCard();
  BXSmartCard(const BXSmartCard&) = delete;
  BXSmartCard& operator=(const BXSmartCard&) = delete;

  const std::shared_ptr<BXSmartCardSlot>& slot() const { return slot_; }
  const std::shared_ptr<BXSmartCardATR>& ATR() const { return atr_; }
  // Class byte of the commands that sendIns builds.
  uint8_t cla = 0x00;

  // Exclusive use of the card until endSession (or until this object ends).
  bool beginSessionWithError(Error* error);
  void endSession();
  bool inSession() const { return session_; }
  // inSessionWithError:executeBlock: runs block inside a session of its own
  // (or the one already open). False, with *error, only when the session
  // could not be opened.
  bool inSessionWithError(Error* error, const std::function<void(BXSmartCard& card)>& block);

  // One command APDU; the response with its status word at the end.
  std::optional<Value::Bytes> transmit(const Value::Bytes& apdu, Error* error);
  // Builds the APDU (short Lc/Le), sends it and splits off the status word.
  std::optional<Value::Bytes> sendIns(uint8_t ins, uint8_t p1, uint8_t p2, const Value::Bytes& data,
                                      std::optional<uint16_t> le, uint16_t* sw, Error* error);
  // selectApplication:error: SELECT by AID (00 A4 04 00). The response data
  // on 90 00; otherwise nothing, with a Status error carrying the SW.
  std::optional<Value::Bytes> selectApplication(const Value::Bytes& aid, Error* error);

 private:
  std::shared_ptr<BXSmartCardSlot> slot_;
  std::shared_ptr<BXSmartCardATR> atr_;
  bool session_ = false;
};

}  // namespace velmo
