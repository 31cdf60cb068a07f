#include "brellix/smartcard/BXSlotServerProtocol.h"

#include "foundation/Value.h"
#include "ipc/Endpoint.h"

namespace velmo {

namespace sel = BXSlotServerSelector;

ipc::InterfacePtr BXSlotServerProtocol::registryInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXProtocolSlotRegistry");
    i->method(sel::AddSlotWithEndpoint, {{ipc::kEndpointClassName}, {kClassString}, {kClassString}},
              {{kClassString}});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXSlotServerProtocol::clientInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXProtocolSlotClient");
    i->method(sel::ReportChangesForSlotType, {{kClassString, kClassNull}}, {});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXSlotServerProtocol::clientNotificationInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXProtocolSlotClientNotification");
    i->method(sel::SetSlotWithName, {{kClassString}, {ipc::kEndpointClassName, kClassNull}, {kClassString}}, {});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

}  // namespace velmo
