// Token-ID text: what parses prints back to the same text, and what is built
// from the parsed parts parses to an equal ID.
#include <string_view>

#include "FuzzTarget.h"
#include "brellix/BXTokenID.h"

using namespace velmo;

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  for (std::string_view s : {"com.velmo.quorbel:vks", "com.velmo.quorbel:", "cls:a:b:c", ":x", "a", "",
                             "cls:\xc3\xa9t\xc3\xa9", "cls:\x01"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = BXTokenID::initWithTokenID(text);
  if (!id) return 0;
  FUZZ_CHECK(BXTokenID::isValidClassID(id->classID()));
  FUZZ_CHECK(BXTokenID::isValidInstanceID(id->instanceID()));
  FUZZ_CHECK(id->stringRepresentation() == text);
  auto rebuilt = BXTokenID::initWithClassID(id->classID(), id->instanceID());
  FUZZ_CHECK(rebuilt && *rebuilt == *id);
  return 0;
}
