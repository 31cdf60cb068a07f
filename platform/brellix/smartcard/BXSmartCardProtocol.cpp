#include "brellix/smartcard/BXSmartCardProtocol.h"

#include "foundation/Error.h"

namespace velmo {

const char* BXSmartCardSlotStateName(int64_t state) {
  switch (state) {
    case 0: return "missing";
    case 1: return "empty";
    case 2: return "probing";
    case 3: return "mute";
    case 4: return "valid";
    default: return "unknown";
  }
}

ipc::InterfacePtr BXSmartCardProtocol::slotInterface() {
  static const ipc::InterfacePtr iface = [] {
    namespace sel = BXSmartCardSelector;
    auto i = std::make_shared<ipc::Interface>("BXSmartCardSlotProtocol");
    i->method(sel::GetSlotState, {}, {{kClassString}, {kClassNumber}, {kClassData, kClassNull}, {kClassNumber}});
    i->method(sel::BeginSession, {}, {});
    i->method(sel::Transmit, {{kClassData}}, {{kClassData}});
    i->method(sel::EndSession, {}, {});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXSmartCardProtocol::observerInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXSmartCardSlotObserver");
    i->oneway(BXSmartCardSelector::SlotStateChanged, {{kClassNumber}, {kClassData, kClassNull}, {kClassNumber}});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

}  // namespace velmo
