// Interfaces: the methods a side exports, each with the classes allowed in
// every argument and in every value of its reply. Arguments travel as
// Values archived with the foundation archiver; the receiver decodes each
// one with its own allowed-class set, so a peer can never make us build an
// object of a class the method did not name.
//
//   auto iface = std::make_shared<ipc::Interface>("BXProtocolSlotRegistry");
//   iface->method("addSlotWithEndpoint", {{ipc::kEndpointClassName}, {kClassString}, {kClassString}},
//                 ipc::Interface::Reply{{kClassString}});
//   iface->oneway("removedToken", {{kClassString}});
//
// Selectors are the C++ method names. A set covers the value at every depth
// (an array of strings needs kClassArray and kClassString). A value that may
// be absent names kClassNull in its set.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Archiver.h"

namespace velmo::ipc {

struct MethodSpec {
  std::string selector;
  std::vector<ClassSet> arguments;
  bool hasReply = false;
  std::vector<ClassSet> reply;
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

  const MethodSpec* find(std::string_view selector) const;
  const std::map<std::string, MethodSpec, std::less<>>& methods() const { return methods_; }

 private:
  std::string name_;
  std::map<std::string, MethodSpec, std::less<>> methods_;
};

using InterfacePtr = std::shared_ptr<const Interface>;

}  // namespace velmo::ipc
