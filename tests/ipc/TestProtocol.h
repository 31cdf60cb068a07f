// The interface the cross-process tests speak with ipc_test_peer.
#pragma once

#include "foundation/Archiver.h"
#include "ipc/Endpoint.h"
#include "ipc/Interface.h"

namespace velmo::ipctest {

inline ipc::InterfacePtr testInterface() {
  static const ipc::InterfacePtr i = [] {
    using ipc::Interface;
    auto s = std::make_shared<Interface>("VelmoIPCTestService");
    ClassSet str{kClassString};
    ClassSet num{kClassNumber};
    ClassSet ep{ipc::kEndpointClassName};
    ClassSet epOrNull{ipc::kEndpointClassName, kClassNull};
    s->method("echo", {str}, Interface::Reply{str});
    s->method("whoami", {}, Interface::Reply{num});
    s->method("entitlement", {str}, Interface::Reply{propertyListClasses()});
    s->method("sleepFor", {num}, Interface::Reply{});
    s->method("makeEndpoint", {}, Interface::Reply{ep});
    s->method("storeEndpoint", {ep}, Interface::Reply{});
    s->method("fetchEndpoint", {}, Interface::Reply{epOrNull});
    s->method("echoThroughEndpoint", {ep, str}, Interface::Reply{str});
    s->method("callBack", {str}, Interface::Reply{str});
    s->method("neverReply", {}, Interface::Reply{});
    s->oneway("ping", {str});
    return s;
  }();
  return i;
}

}  // namespace velmo::ipctest
