// The interface the cross-process tests speak with ipc_test_peer.
#pragma once

#include "foundation/Archiver.h"
#include "ipc/Endpoint.h"
#include "ipc/Interface.h"
#include "ipc/Protocol.h"

namespace velmo::ipctest {

// Built on the first call and then shared by the callers of the process; initialisation of a local
// static is thread-safe.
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
    // An entitlement may hold any property list value, so the reply is not tied to one class.
    s->method("entitlement", {str}, Interface::Reply{propertyListClasses()});
    // An empty Reply still is an answer that the caller can wait for, just without values. ping
    // below is oneway and has none.
    s->method("sleepFor", {num}, Interface::Reply{});
    s->method("makeEndpoint", {}, Interface::Reply{ep});
    s->method("storeEndpoint", {ep}, Interface::Reply{});
    // May answer null, which makeEndpoint may not.
    s->method("fetchEndpoint", {}, Interface::Reply{epOrNull});
    s->method("echoThroughEndpoint", {ep, str}, Interface::Reply{str});
    s->method("callBack", {str}, Interface::Reply{str});
    s->method("neverReply", {}, Interface::Reply{});
    s->oneway("ping", {str});
    return s;
  }();
  return i;
}

// One method per kind of peer policy, for the policy tests: each answers
// its argument.
struct LevelPolicy {
  // Words the reason for a refusal, so it states the opposite of what allowed() tests.
  static constexpr const char* description = "level below 2";
  static bool allowed(const ipc::Connection& peer, const Value::Array&) {
    // A missing or non-numeric level counts as 0 and is refused; 2 is the lowest level that
    // passes.
    return peer.valueForEntitlement("com.velmo.test.level").integerValue().value_or(0) >= 2;
  }
};
struct QuietRefusal {
  // The refused call ends the connection instead of being answered with the shared error.
  static constexpr bool invalidate = true;
  // Only declared here: a program that serves strict has to define it. The policy test does so and
  // counts the calls.
  static void report(const ipc::Connection& peer, const Value::Array&);
};

struct PolicyTestProtocol {
  // Part of the refusal log line, which the policy test spells out as text, so the two have to
  // change together.
  static constexpr const char* name = "VelmoIPCPolicyTest";
  using open = ipc::Method<"open", ipc::Returns<std::string>, ipc::Args<std::string>>;
  using flagged = ipc::Method<"flagged", ipc::Returns<std::string>, ipc::Args<std::string>,
                              ipc::RequireEntitlement<"com.velmo.test.flag">>;
  using listed = ipc::Method<"listed", ipc::Returns<std::string>, ipc::Args<std::string>,
                             ipc::RequireListing<"com.velmo.test.list", "alpha">>;
  using listedArgument = ipc::Method<"listedArgument", ipc::Returns<std::string>, ipc::Args<std::string>,
                                     ipc::RequireListingArgument<"com.velmo.test.list", 0>>;
  using leveled =
      ipc::Method<"leveled", ipc::Returns<std::string>, ipc::Args<std::string>, ipc::RequireCallback<LevelPolicy>>;
  using strict = ipc::Method<"strict", ipc::Returns<std::string>, ipc::Args<std::string>,
                             ipc::RequireEntitlement<"com.velmo.test.flag", QuietRefusal>>;
  using note = ipc::Oneway<"note", ipc::Args<std::string>, ipc::RequireEntitlement<"com.velmo.test.flag">>;
  using methods = ipc::Methods<open, flagged, listed, listedArgument, leveled, strict, note>;
};

}  // namespace velmo::ipctest
