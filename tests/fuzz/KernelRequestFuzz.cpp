// Requests to velmo-kerneld: whatever parses encodes back, the way clients
// write it, to a request that parses to the same fields, and no span of a
// parsed call reaches past the body.
#include "FuzzTarget.h"
#include "kernel/kerneld/Requests.h"

using namespace velmo::kernel;
using velmo::kernel::kerneld::parseRequest;
using velmo::kernel::kerneld::Request;

namespace {

// Writes the type byte and then only the fields that type carries, in the order parseRequest reads
// them. Fields a type does not use are left out, so they survive the round trip only if the parser
// gives them the same values both times.
Bytes encode(const Request& r) {
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(r.type));
  switch (r.type) {
    case wire::Msg::LookupPath:
    case wire::Msg::Match: w.str(r.name); break;
    case wire::Msg::Open:
      w.str(r.name);
      w.u32(r.clientType);
      break;
    case wire::Msg::Close:
      w.u32(r.client);
      w.u64(r.secret);
      break;
    case wire::Msg::Call:
      w.u32(r.client);
      w.u64(r.secret);
      w.u32(r.call.selector);
      w.u32(static_cast<std::uint32_t>(r.call.scalarsIn.size()));
      for (auto v : r.call.scalarsIn) w.u64(v);
      w.u32(r.call.scalarOutCapacity);
      w.u32(static_cast<std::uint32_t>(r.call.outputCapacity));
      w.bytes(r.call.input);
      // Without memory ranges not even a zero count is written: the body ends after the input, and
      // parseRequest has to take that as an empty list.
      if (!r.call.memory.empty()) {
        w.u32(static_cast<std::uint32_t>(r.call.memory.size()));
        for (const auto& m : r.call.memory) {
          w.u64(m.address);
          w.bytes(m.bytes);
        }
      }
      break;
  }
  return w.data();
}

// An empty span passes whatever its pointer, since it may point nowhere. Otherwise both ends are
// checked: in a 10-byte body, 4 bytes at offset 6 pass (6 + 4 = 10) and 5 bytes there fail.
bool within(std::span<const std::uint8_t> s, const Bytes& body) {
  return s.empty() || (s.data() >= body.data() && s.data() + s.size() <= body.data() + body.size());
}

// Compares spans by content, because those of a and b point into different buffers. The memory
// counts are matched before the loop, so one index serves both lists.
bool same(const Request& a, const Request& b) {
  auto spans = [](std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  };
  if (a.type != b.type || a.name != b.name || a.clientType != b.clientType || a.client != b.client ||
      a.secret != b.secret || a.call.selector != b.call.selector || a.call.scalarsIn != b.call.scalarsIn ||
      a.call.scalarOutCapacity != b.call.scalarOutCapacity || a.call.outputCapacity != b.call.outputCapacity ||
      !spans(a.call.input, b.call.input) || a.call.memory.size() != b.call.memory.size())
    return false;
  for (size_t i = 0; i < a.call.memory.size(); ++i)
    if (a.call.memory[i].address != b.call.memory[i].address || !spans(a.call.memory[i].bytes, b.call.memory[i].bytes))
      return false;
  return true;
}

}  // namespace

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  // Encodes at once and stores a copy of the bytes, so a caller may go on changing the same
  // Request and add it again, as is done for the call with and without memory.
  auto add = [&](const Request& r) {
    Bytes b = encode(r);
    seeds.emplace_back(b.begin(), b.end());
  };
  Request lookup;
  lookup.type = wire::Msg::LookupPath;
  lookup.name = "VelmoRoot/VelmoKeyStore";
  add(lookup);
  Request match = lookup;
  match.type = wire::Msg::Match;
  match.name = "VelmoKeyStore";
  add(match);
  Request open = match;
  open.type = wire::Msg::Open;
  open.clientType = 1;
  add(open);
  Request close;
  close.type = wire::Msg::Close;
  close.client = 7;
  close.secret = 0x1122334455667788;
  add(close);
  // The request only borrows these arrays through spans, so they must outlive the calls to add.
  static const std::uint8_t input[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  static const std::uint8_t memory[] = {1, 2, 3, 4};
  Request call = close;
  call.type = wire::Msg::Call;
  call.call.selector = 0x2b;
  call.call.scalarsIn = {0, 42};
  call.call.scalarOutCapacity = 2;
  call.call.outputCapacity = 4096;
  call.call.input = input;
  add(call);
  call.call.memory.push_back({0x1000, memory});
  add(call);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The spans in r point into body, which therefore has to stay alive and unchanged until the last
  // comparison.
  Bytes body(data, data + size);
  auto r = parseRequest(body);
  if (!r) return 0;
  FUZZ_CHECK(r->call.scalarsIn.size() <= KERNEL_MAX_SCALARS);
  FUZZ_CHECK(within(r->call.input, body));
  for (const auto& m : r->call.memory) FUZZ_CHECK(within(m.bytes, body));
  // Kept in a named variable because the spans in back point into it; a temporary would be gone
  // before same() reads them.
  Bytes again = encode(*r);
  auto back = parseRequest(again);
  FUZZ_CHECK(back && same(*r, *back));
  return 0;
}
