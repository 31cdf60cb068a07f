// Answer-to-reset records: a parsed record keeps exactly its bytes, its
// historical bytes lie inside them, and parsing its bytes again agrees.
#include <algorithm>

#include "FuzzTarget.h"
#include "brellix/smartcard/BXSmartCardATR.h"

using namespace velmo;

FuzzSeeds velmoFuzzSeeds() {
  return {
      {0x3b, 0x00},
      {0x3b, 0x8f, 0x80, 0x01, 0x80, 0x4f, 0x0c, 0xa0, 0x00, 0x00,
       0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6a},
      {0x3b, 0xf8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xfe, 0x15, 0x59, 0x75, 0x62, 0x69, 0x6b, 0x65, 0x79, 0x34, 0xd4},
      {0x3f, 0x65, 0x25, 0x08, 0x22, 0x04, 0x68, 0x90, 0x00},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Value::Bytes bytes(data, data + size);
  auto atr = BXSmartCardATR::initWithBytes(bytes);
  // A refused record ends the run without a finding; the properties below bind only what the
  // parser accepts.
  if (!atr) return 0;
  // Compares the whole input, so the parser may not silently drop trailing bytes: it has to refuse
  // them or keep them.
  FUZZ_CHECK(atr->bytes() == bytes);
  const auto& h = atr->historicalBytes();
  FUZZ_CHECK(h.size() <= bytes.size());
  // A record may have no historical bytes, which passes at once. Otherwise the search goes by
  // value: it shows that the run occurs in the record, not at which offset.
  FUZZ_CHECK(h.empty() || std::search(bytes.begin(), bytes.end(), h.begin(), h.end()) != bytes.end());
  FUZZ_CHECK(!atr->protocols().empty());
  auto again = BXSmartCardATR::initWithBytes(atr->bytes());
  FUZZ_CHECK(again && again->protocols() == atr->protocols());
  (void)atr->description();
  return 0;
}
