#include "brellix/driver/BXTokenDriverProtocol.h"

#include "foundation/Error.h"
#include "ipc/Endpoint.h"

namespace velmo {

namespace sel = BXTokenDriverSelector;

const ClassSet& BXTokenDriverProtocol::errorClasses() {
  static const ClassSet classes = [] {
    ClassSet c = propertyListClasses();
    c.insert(kErrorClassName);
    c.insert(kClassNull);
    return c;
  }();
  return classes;
}

ipc::InterfacePtr BXTokenDriverProtocol::driverInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXTokenDriverProtocol");
    const ClassSet endpoint{ipc::kEndpointClassName, kClassNull};
    i->method(sel::AcquireTokenWithInstanceID, {{kClassString}}, {endpoint, errorClasses()});
    i->method(sel::AcquireTokenWithSlotAID, {{ipc::kEndpointClassName}, {kClassData, kClassNull}},
              {endpoint, {kClassString, kClassNull}, errorClasses()});
    i->method(sel::Configure, {}, {{kClassNumber, kClassNull}, errorClasses()});
    i->method(sel::ReleaseTokenWithInstanceID, {{kClassString}}, {});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

ipc::InterfacePtr BXTokenDriverProtocol::hostInterface() {
  static const ipc::InterfacePtr iface = [] {
    auto i = std::make_shared<ipc::Interface>("BXTokenDriverHostProtocol");
    i->method(sel::GetTokenConfigurationEndpoint, {}, {{ipc::kEndpointClassName, kClassNull}});
    return ipc::InterfacePtr(std::move(i));
  }();
  return iface;
}

}  // namespace velmo
