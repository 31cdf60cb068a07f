// The requests velmo-kerneld reads from its clients, parsed apart from
// serving them so that the parser can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/Wire.h"
#include "kernel/ServiceHost.h"

namespace velmo::kernel::kerneld {

struct Request {
  wire::Msg type = wire::Msg::LookupPath;
  std::string name;              // LookupPath: the path; Match, Open: the service name
  std::uint32_t clientType = 0;  // Open
  std::uint32_t client = 0;      // Close, Call
  std::uint64_t secret = 0;      // Close, Call
  sim::MethodCall call;          // Call; its spans point into the parsed body
};

// The request in body, or nothing when it is malformed (unknown type,
// fields missing, limits passed, bytes left over).
std::optional<Request> parseRequest(const Bytes& body);

}  // namespace velmo::kernel::kerneld
