// Every reader of the DER dictionary codec on arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vkslib/vks_der.h"

#include "FuzzTarget.h"

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  // Takes over d and frees it even when encoding fails, so callers must not free what they pass.
  // The encoded buffer is copied into the seed before it is wiped and freed.
  auto add = [&](vks_der_dict_t d) {
    uint8_t* enc = nullptr;
    size_t n = 0;
    if (vks_der_dict_encode(d, &enc, &n) == 0) {
      seeds.emplace_back(enc, enc + n);
      vks_free_wiped(enc, n);
    }
    vks_der_dict_free(&d);
  };
  // A null handle is the empty dictionary; the add calls take its address so that they can set it.
  vks_der_dict_t a = nullptr;
  vks_der_dict_add_integer(&a, VKS_KEY(iter), 10000);
  vks_der_dict_add_bool(&a, VKS_KEY(ed), 1);
  const uint8_t blob[] = {1, 2, 3, 4, 5, 6, 7, 8};
  vks_der_dict_add_data(&a, VKS_KEY(rk), blob, sizeof blob);
  add(a);
  vks_der_dict_t inner = nullptr;
  vks_der_dict_add_integer(&inner, VKS_KEY(o), -3);
  vks_der_dict_t outer = nullptr;
  vks_der_dict_add_string(&outer, VKS_KEY(o), "text");
  vks_der_dict_add_dict(&outer, VKS_KEY(rk), inner);
  // Happens before outer is encoded, so outer must not need inner once the add has returned.
  vks_der_dict_free(&inner);
  add(outer);
  // The empty input, for which the start and end pointers handed to the parser are equal.
  seeds.push_back({});
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(in.get(), data, size);
  const uint8_t* p = in.get();

  vks_der_item_s item;
  if (vks_der_item_parse(p, p + size, &item)) {
    // An accepted item must lie within the input, header and content alike.
    if (item.item < p || item.item_length > size || item.content + item.content_length > p + size) std::abort();
  }
  (void)vks_der_is_single_item(p, size);

  for (const uint8_t* key : {VKS_KEY(o), VKS_KEY(rk), VKS_KEY(iter), VKS_KEY(ed)}) {
    const uint8_t* v = nullptr;
    size_t n = 0;
    // The pointer and length are looked at only after a successful lookup.
    if (vks_der_lookup(p, size, key, &v, &n) && (v < p || v + n > p + size)) std::abort();
    (void)vks_der_lookup_integer(p, size, key);
    (void)vks_der_lookup_bool(p, size, key);
  }

  // Load, read back and re-encode; what was loaded must encode and reload.
  vks_der_dict_t d = nullptr;
  // The result is not tested on purpose: whatever d holds after a refused load, the calls below
  // have to cope with it.
  vks_der_dict_load(&d, p, size);
  (void)vks_der_dict_get_integer(d, VKS_KEY(iter));
  const uint8_t* v = nullptr;
  size_t n = 0;
  (void)vks_der_dict_get(d, VKS_KEY(rk), true, &v, &n);
  uint8_t* enc = nullptr;
  size_t encLen = 0;
  if (vks_der_dict_encode(d, &enc, &encLen) == 0) {
    // The predicted size must equal the length actually encoded.
    if (encLen != vks_der_dict_size(d)) std::abort();
    vks_der_dict_t again = nullptr;
    vks_der_dict_load(&again, enc, encLen);
    // The reload is checked by its total size, not entry by entry.
    if (vks_der_dict_size(again) != encLen) std::abort();
    vks_der_dict_free(&again);
    vks_free_wiped(enc, encLen);
  }
  vks_der_dict_free(&d);
  return 0;
}
