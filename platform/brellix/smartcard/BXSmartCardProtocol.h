// The protocol between a reader slot, served by its slot provider at the
// slot's endpoint (an anonymous listener), and the processes that use the
// slot (the slot watcher, smart-card driver extensions).
//
// Generations count the provider's state changes, so that a user ignores a
// report older than the state it already has. A card session belongs to one
// connection; it ends with endSession, when the card goes or when that
// connection ends.
#pragma once

#include <cstdint>

#include "ipc/Protocol.h"

namespace velmo {

// Slot states, as the slot's observable "state" reports them.
enum class BXSmartCardSlotState : int64_t {
  Missing = 0,    // the slot is gone
  Empty = 1,      // no card
  Probing = 2,    // a card was inserted and is being powered up
  MuteCard = 3,   // a card that does not answer
  ValidCard = 4,  // a card that answered
};

const char* BXSmartCardSlotStateName(int64_t state);

inline constexpr const char* BXSmartCardErrorDomain = "com.velmo.brellix.smartcard";
namespace BXSmartCardErrorCode {
inline constexpr int64_t NoCard = 1;         // no valid card in the slot
inline constexpr int64_t Busy = 2;           // another user holds the card's session
inline constexpr int64_t NoSession = 3;      // transmit without a session
inline constexpr int64_t BadAPDU = 4;        // a command APDU that cannot be read
inline constexpr int64_t SlotGone = 5;       // the slot went away
inline constexpr int64_t Communication = 6;  // the provider did not answer
inline constexpr int64_t Status = 7;         // the card answered with a status other than 90 00
}  // namespace BXSmartCardErrorCode

// Key of Status errors' user info: the card's status word (number).
inline constexpr const char* BXSmartCardStatusWordKey = "SW";

// Exported by the provider.
struct BXSmartCardSlotProtocol {
  static constexpr const char* name = "BXSmartCardSlotProtocol";
  // () -> [name, state, ATR or null, generation]
  using getSlotState =
      ipc::Method<"getSlotState", ipc::Returns<std::string, int64_t, ipc::Nullable<Value::Bytes>, int64_t>,
                  ipc::Args<>>;
  // () -> [], or an error: no card, mute card, card busy
  using beginSession = ipc::Method<"beginSession", ipc::Returns<>, ipc::Args<>>;
  // (APDU) -> [response], or an error; needs the caller's session
  using transmit = ipc::Method<"transmit", ipc::Returns<Value::Bytes>, ipc::Args<Value::Bytes>>;
  using endSession = ipc::Method<"endSession", ipc::Returns<>, ipc::Args<>>;
  using methods = ipc::Methods<getSlotState, beginSession, transmit, endSession>;
};

// Exported by every slot user.
struct BXSmartCardSlotObserver {
  static constexpr const char* name = "BXSmartCardSlotObserver";
  // (state, ATR or null, generation)
  using slotStateChanged = ipc::Oneway<"slotStateChanged", ipc::Args<int64_t, ipc::Nullable<Value::Bytes>, int64_t>>;
  using methods = ipc::Methods<slotStateChanged>;
};

}  // namespace velmo
