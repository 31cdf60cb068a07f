// The keyed unarchiver on arbitrary bytes, with the classes a token-service
// message may carry. Whatever decodes must archive again and decode to the
// same archive (bytes, not Value equality: a decoded NaN is never equal).
#include "FuzzTarget.h"
#include "brellix/BXTokenID.h"
#include "foundation/Archiver.h"

using namespace velmo;

static const ClassSet& allowed() {
  static const ClassSet* set = [] {
    BXTokenID::registerClass();
    auto* s = new ClassSet(propertyListClasses());
    s->insert(BXTokenID::kClassName);
    return s;
  }();
  return *set;
}

FuzzSeeds velmoFuzzSeeds() {
  BXTokenID::registerClass();
  std::vector<Value> roots = {
      Value(),
      Value(true),
      Value(int64_t(-5)),
      Value(2.5),
      Value("text"),
      Value(Value::Bytes{0, 1, 2, 0xff}),
      Value(Date{1700000000.5}),
      Value(UUID::random()),
      Value(Value::Array{Value(1), Value("a"), Value(Value::Array{})}),
      Value(Value::Dictionary{{"k", Value(1)}, {"nested", Value(Value::Dictionary{{"x", Value("y")}})}}),
      Value(BXTokenID::initWithClassID("com.velmo.quorbel", "vks")),
      Value(Value::Array{Value(BXTokenID::initWithClassID("cls", "")), Value(Value::Bytes(40, 7))}),
  };
  FuzzSeeds seeds;
  for (const auto& r : roots) {
    auto bytes = KeyedArchiver::archivedData(r);
    if (bytes) seeds.push_back(*bytes);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = KeyedUnarchiver::unarchivedValue(allowed(), data, size);
  if (!decoded) return 0;
  auto again = KeyedArchiver::archivedData(*decoded);
  FUZZ_CHECK(again.ok());
  auto twice = KeyedUnarchiver::unarchivedValue(allowed(), *again);
  FUZZ_CHECK(twice.ok());
  auto thrice = KeyedArchiver::archivedData(*twice);
  FUZZ_CHECK(thrice.ok() && *thrice == *again);
  return 0;
}
