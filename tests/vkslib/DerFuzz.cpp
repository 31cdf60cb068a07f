// libFuzzer target: every reader of the DER dictionary codec on arbitrary
// input. Run: vkslib_der_fuzz [corpus-dir]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vkslib/vks_der.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so any read past the end is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    const uint8_t* p = in.get();

    vks_der_item_s item;
    if (vks_der_item_parse(p, p + size, &item)) {
        if (item.item < p || item.item_length > size || item.content + item.content_length > p + size) std::abort();
    }
    (void)vks_der_is_single_item(p, size);

    for (const uint8_t* key : {VKS_KEY(o), VKS_KEY(rk), VKS_KEY(iter), VKS_KEY(ed)}) {
        const uint8_t* v = nullptr;
        size_t n = 0;
        if (vks_der_lookup(p, size, key, &v, &n) && (v < p || v + n > p + size)) std::abort();
        (void)vks_der_lookup_integer(p, size, key);
        (void)vks_der_lookup_bool(p, size, key);
    }

    // Load, read back and re-encode; what was loaded must encode and reload.
    vks_der_dict_t d = nullptr;
    vks_der_dict_load(&d, p, size);
    (void)vks_der_dict_get_integer(d, VKS_KEY(iter));
    const uint8_t* v = nullptr;
    size_t n = 0;
    (void)vks_der_dict_get(d, VKS_KEY(rk), true, &v, &n);
    uint8_t* enc = nullptr;
    size_t encLen = 0;
    if (vks_der_dict_encode(d, &enc, &encLen) == 0) {
        if (encLen != vks_der_dict_size(d)) std::abort();
        vks_der_dict_t again = nullptr;
        vks_der_dict_load(&again, enc, encLen);
        if (vks_der_dict_size(again) != encLen) std::abort();
        vks_der_dict_free(&again);
        vks_free_wiped(enc, encLen);
    }
    vks_der_dict_free(&d);
    return 0;
}
