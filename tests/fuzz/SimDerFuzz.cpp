// The simulated key store's own DER dictionary reader (independent of the
// client library's): what decodes encodes to bytes that decode to the same
// entries, and every typed read stays inside its value.
#include "FuzzTarget.h"
#include "kernel/sim/Der.h"

using namespace velmo::kernel::sim;

FuzzSeeds velmoFuzzSeeds() {
  DerDict inner;
  inner.setInteger("iter", 100000);
  inner.setBoolean("ed", true);
  DerDict d;
  const uint8_t blob[] = {9, 8, 7, 6};
  d.setData("rk", blob);
  d.setString("o", "osgn");
  d.setDict("acmh", inner);
  d.setInteger("neg", -42);
  auto a = d.encode();
  auto b = inner.encode();
  return {FuzzSeeds::value_type(a.begin(), a.end()), FuzzSeeds::value_type(b.begin(), b.end()),
          FuzzSeeds::value_type{0x31, 0x00}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)der::parse(in);
  auto d = DerDict::decode(in);
  if (!d) return 0;
  for (const auto& [key, item] : d->entries()) {
    (void)d->integer(key);
    (void)d->boolean(key);
    (void)d->string(key);
    (void)d->dict(key);
    auto raw = d->raw(key);
    FUZZ_CHECK(raw && raw->size() == item.size());
  }
  auto enc = d->encode();
  auto again = DerDict::decode(enc);
  FUZZ_CHECK(again && again->entries() == d->entries());
  return 0;
}
