// AID text of the slot watcher: what parses is whole pairs of hexadecimal
// digits, and the parsed bytes written back as text (either case, with or
// without blanks) parse to the same bytes.
#include <string>

#include "FuzzTarget.h"
#include "service/BXSlotWatcher.h"

using namespace velmo;
using velmo::brxd::BXSlotWatch;

namespace {
std::string hexText(const Value::Bytes& b, bool upper, bool spaced) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (spaced && i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}
}  // namespace

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  for (std::string s :
       {"A0 00 00 03 08", "a000000308", "A0000003080000100001", "", " ", "A0 0", "0x12", "+1", "A0\t00", "zz"})
    seeds.emplace_back(s.begin(), s.end());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Value::Bytes> aids;
  BXSlotWatch::parseAIDForAttribute(Value(text), aids);
  FUZZ_CHECK(aids.size() <= 1);
  if (aids.empty()) return 0;
  size_t digits = 0;
  for (char c : text) digits += c != ' ';
  FUZZ_CHECK(digits == 2 * aids[0].size() || digits == 2 * aids[0].size() + 1);  // a lone last digit goes
  for (bool upper : {false, true})
    for (bool spaced : {false, true}) {
      std::vector<Value::Bytes> again;
      BXSlotWatch::parseAIDForAttribute(Value(hexText(aids[0], upper, spaced)), again);
      FUZZ_CHECK(again.size() == 1 && again[0] == aids[0]);
    }
  return 0;
}
