#include "ipc/Interface.h"

namespace velmo::ipc {

Interface& Interface::method(std::string selector, std::vector<ClassSet> arguments, Reply reply) {
  MethodSpec m{selector, std::move(arguments), true, std::move(reply)};
  methods_[std::move(selector)] = std::move(m);
  return *this;
}

Interface& Interface::oneway(std::string selector, std::vector<ClassSet> arguments) {
  MethodSpec m{selector, std::move(arguments), false, {}};
  methods_[std::move(selector)] = std::move(m);
  return *this;
}

const MethodSpec* Interface::find(std::string_view selector) const {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace velmo::ipc
