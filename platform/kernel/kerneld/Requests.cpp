/*
 * Decodes one frame body into a Request by reading its fields strictly in wire order and giving up
 * at the first that fails. handle() calls it before writing any reply byte, and an empty result
 * ends the connection.
 */
#include "kernel/kerneld/Requests.h"

namespace velmo::kernel::kerneld {

std::optional<Request> parseRequest(const Bytes& body) {
  wire::Reader rd(body);
  std::uint8_t type = 0;
  if (!rd.u8(type)) return std::nullopt;
  Request r;
  // The cast takes any byte: a value with no enumerator, such as 9, matches no case and falls
  // through to the final nullopt.
  r.type = static_cast<wire::Msg>(type);
  switch (r.type) {
    case wire::Msg::LookupPath:
    case wire::Msg::Match:
      if (!rd.str(r.name, KERNEL_MAX_NAME_LENGTH) || !rd.atEnd()) return std::nullopt;
      return r;
    case wire::Msg::Open:
      if (!rd.str(r.name, KERNEL_MAX_NAME_LENGTH) || !rd.u32(r.clientType) || !rd.atEnd()) return std::nullopt;
      return r;
    case wire::Msg::Close:
      if (!rd.u32(r.client) || !rd.u64(r.secret) || !rd.atEnd()) return std::nullopt;
      return r;
    case wire::Msg::Call: {
      std::uint32_t n = 0, scalarCap = 0, outCap = 0;
      // The count is compared only once it has been read, and before the loop, so it bounds how
      // far scalarsIn can grow.
      if (!rd.u32(r.client) || !rd.u64(r.secret) || !rd.u32(r.call.selector) || !rd.u32(n) || n > KERNEL_MAX_SCALARS)
        return std::nullopt;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t v = 0;
        if (!rd.u64(v)) return std::nullopt;
        r.call.scalarsIn.push_back(v);
      }
      std::span<const std::uint8_t> input;
      if (!rd.u32(scalarCap) || !rd.u32(outCap) || !rd.bytes(input, KERNEL_MAX_STRUCT_SIZE)) return std::nullopt;
      // Bytes left after the input can only be the optional memory section; a count of 0 there is
      // accepted and leaves memory empty.
      if (!rd.atEnd()) {
        // The caller's exposed memory ranges.
        std::uint32_t ranges = 0;
        if (!rd.u32(ranges) || ranges > KERNEL_MAX_MEMORY_RANGES) return std::nullopt;
        for (std::uint32_t i = 0; i < ranges; ++i) {
          sim::UserMemory m;
          if (!rd.u64(m.address) || !rd.bytes(m.bytes, KERNEL_MAX_STRUCT_SIZE)) return std::nullopt;
          r.call.memory.push_back(m);
        }
        if (!rd.atEnd()) return std::nullopt;
      }
      r.call.input = input;
      r.call.scalarOutCapacity = scalarCap;
      r.call.outputCapacity = outCap;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace velmo::kernel::kerneld
