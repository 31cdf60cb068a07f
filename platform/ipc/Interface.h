// Interfaces: the methods a side exports, each with the classes allowed in
// every argument and in every value of its reply. Arguments travel as
// Values archived with the foundation archiver; the receiver decodes each
// one with its own allowed-class set, so a peer can never make us build an
// object of a class the method did not name.
//
//   auto iface = std::make_shared<ipc::Interface>("VelmoExample");
//   iface->method("lookUp", {{ipc::kEndpointClassName}, {kClassString}}, ipc::Interface::Reply{{kClassString}});
//   iface->oneway("forget", {{kClassString}});
//
// Protocols of the system are declared with ipc/Protocol.h, which makes
// their Interface.
//
// Selectors are the C++ method names. A set covers the value at every depth
// (an array of strings needs kClassArray and kClassString). A value that may
// be absent names kClassNull in its set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Archiver.h"
#include "foundation/Value.h"

namespace velmo::ipc {

// What a method asks of the calling peer. Kinds: none, an entitlement that
// is true (entitlementIsTrue), an entitlement that lists a value (a string
// equal to it, or an array holding it; the value fixed or an argument of
// the call), or a callback.
class Connection;

struct PeerPolicy {
  enum class Kind { None, Entitlement, EntitlementListing, Callback };
  using Check = std::function<bool(const Connection& peer, const Value::Array& arguments)>;
  using Report = std::function<void(const Connection& peer, const Value::Array& arguments)>;

  Kind kind = Kind::None;
  std::string entitlement;
  std::string listed;                // EntitlementListing with a fixed value
  int listedArgument = -1;           // EntitlementListing with the value of this argument
  Check callback;                    // Callback
  std::string description;           // Callback: the "why" of the shared log line
  Report report;                     // replaces the shared log line when set
  bool invalidateOnRefusal = false;  // instead of answering kConnectionPeerRefused

  bool isNone() const { return kind == Kind::None; }
  bool allows(const Connection& peer, const Value::Array& arguments) const;
  // Logs a refusal: the policy's own report, or the shared line
  // "refusing '<selector>' of <protocol> from pid=<pid>: <why>".
  void logRefusal(const Connection& peer, std::string_view protocol, std::string_view selector,
                  const Value::Array& arguments) const;
};

struct MethodSpec {
  std::string selector;
  std::vector<ClassSet> arguments;
  bool hasReply = false;
  std::vector<ClassSet> reply;
  PeerPolicy policy;  // checked by the connection before the call is handed on
};

class Interface {
 public:
  using Reply = std::vector<ClassSet>;

  explicit Interface(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // A method whose caller gets a reply (an empty Reply: a reply without values).
  Interface& method(std::string selector, std::vector<ClassSet> arguments, Reply reply);
  // A method without reply.
  Interface& oneway(std::string selector, std::vector<ClassSet> arguments);
  // What the peer must be to call a declared method (see PeerPolicy).
  Interface& setPolicy(std::string_view selector, PeerPolicy policy);

  const MethodSpec* find(std::string_view selector) const;
  const std::map<std::string, MethodSpec, std::less<>>& methods() const { return methods_; }

 private:
  std::string name_;
  std::map<std::string, MethodSpec, std::less<>> methods_;
};

using InterfacePtr = std::shared_ptr<const Interface>;

}  // namespace velmo::ipc
