/*
 * Keeps the declared methods in a map by selector; declaring a selector again replaces its whole
 * entry, including the policy.
 */
#include "ipc/Interface.h"

namespace velmo::ipc {

Interface& Interface::method(std::string selector, std::vector<ClassSet> arguments, Reply reply) {
  // The spec copies the selector because the next line moves it into the key.
  MethodSpec m{selector, std::move(arguments), true, std::move(reply), {}};
  methods_[std::move(selector)] = std::move(m);
  return *this;
}

Interface& Interface::oneway(std::string selector, std::vector<ClassSet> arguments) {
  MethodSpec m{selector, std::move(arguments), false, {}, {}};
  methods_[std::move(selector)] = std::move(m);
  return *this;
}

Interface& Interface::setPolicy(std::string_view selector, PeerPolicy policy) {
  auto it = methods_.find(selector);
  // An undeclared selector is skipped without a report, so declare the method before setting its
  // policy.
  if (it != methods_.end()) it->second.policy = std::move(policy);
  return *this;
}

const MethodSpec* Interface::find(std::string_view selector) const {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace velmo::ipc
