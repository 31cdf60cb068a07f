// BER-TLV records and their property lists: a record read from bytes spans
// them exactly, and a property list it stands for encodes to a record that
// stands for the same list.
#include "FuzzTarget.h"
#include "brellix/keys/BXBERTLVRecord.h"

using namespace velmo;

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  std::vector<Value> lists = {
      Value(Value::Dictionary{{"a", Value(int64_t(1))}, {"ab", Value("text")}, {"b", Value(true)}}),
      Value(Value::Array{Value(Value::Bytes{1, 2, 3}), Value(int64_t(-129)), Value(Value::Array{})}),
      Value(Value::Bytes(200, 0x5a)),
  };
  for (const auto& l : lists)
    if (auto r = BXBERTLVRecord::initWithPropertyList(l)) seeds.push_back(r->data());
  const uint8_t v[] = {0xa0, 0x00, 0x00, 0x03, 0x08};
  if (auto r = BXBERTLVRecord::initWithTag(0x5F2D, v)) seeds.push_back(r->data());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BXBERTLVRecord::ByteView in(data, size);
  if (auto r = BXBERTLVRecord::recordFromData(in)) {
    FUZZ_CHECK(r->data().size() == size && std::equal(r->data().begin(), r->data().end(), data));
    FUZZ_CHECK(r->value().size() <= size);
    Value list = r->propertyList();
    if (!list.isNull()) {
      auto again = BXBERTLVRecord::initWithPropertyList(list);
      FUZZ_CHECK(again && again->propertyList() == list);
    }
    (void)r->description();
  }
  if (auto seq = BXBERTLVRecord::sequenceOfRecordsFromData(in)) {
    size_t total = 0;
    for (const auto& r : *seq) total += r->data().size();
    FUZZ_CHECK(total == size);
  }
  return 0;
}
