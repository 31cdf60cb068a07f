// The key-store kernel-call wrappers.
#include "vkslib/vks_kernel.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "foundation/SecureBytes.h"


namespace {

// A reply buffer of the library's own, wiped whatever happens.
struct Scratch {
    uint8_t *p = nullptr;
    size_t n = 0;
    size_t used = 0;  // the bytes to wipe: all of them unless told fewer were written
    explicit Scratch(size_t size) : p(static_cast<uint8_t *>(calloc(size ? size : 1, 1))), n(size), used(size) {}
    // A large reply buffer: not zero-filled, as only the reply's bytes are read.
    static Scratch reply(size_t size) { return Scratch(size, true); }
    // The call wrote only its first k bytes: the wipe covers those.
    void written(size_t k) { used = k < n ? k : n; }
    ~Scratch() { velmo::secureFree(p, used); }
    Scratch(Scratch &&o) noexcept : p(o.p), n(o.n), used(o.used) { o.p = nullptr; }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

 private:
    Scratch(size_t size, bool) : p(static_cast<uint8_t *>(malloc(size ? size : 1))), n(size), used(size) {}
};

// A packed list, wiped when done.
struct Packed {
    uint8_t *p = nullptr;
    size_t n = 0;
    ~Packed() {
        if (p != nullptr) vks_free_wiped(p, n);
    }
};

const uint8_t kEmpty[1] = {0};

// Packs items; with emptyForNull, null items go as empty ones instead of being skipped.
int pack(const vks_pack_item_s *items, size_t count, bool emptyForNull, Packed &out) {
    if (items == nullptr && count != 0) return VKS_ERR_BAD_ARGUMENT;
    std::vector<vks_pack_item_s> copy(items, items + count);
    if (emptyForNull)
        for (auto &it : copy)
            if (it.bytes == nullptr) it = {kEmpty, 0};
    return vks_pack_list(copy.data(), copy.size(), &out.p, &out.n) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

// Everything one call takes; the wrappers fill what their selector uses.
struct Call {
    uint32_t selector = 0;
    std::vector<uint64_t> scalars;
    const void *in = nullptr;
    size_t inLen = 0;
    std::vector<kernel_memory_range_t> memory;
    uint64_t *scalarOut = nullptr;
    uint32_t *scalarOutCount = nullptr;
    void *out = nullptr;
    size_t *outLen = nullptr;
};

int run(kernel_connect_t conn, Call &c) {
    return kernel_connect_call_method_memory(conn, c.selector, c.scalars.data(), static_cast<uint32_t>(c.scalars.size()),
                                             c.memory.data(), static_cast<uint32_t>(c.memory.size()), c.in, c.inLen,
                                             c.scalarOut, c.scalarOutCount, c.out, c.outLen);
}

uint64_t kb(int32_t keybag) { return static_cast<uint64_t>(static_cast<int64_t>(keybag)); }
uint64_t addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A call with only scalars in and at most one scalar out.
int scalars(uint32_t selector, std::initializer_list<uint64_t> s, uint64_t *result = nullptr) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    uint32_t n = 1;
    Call c;
    c.selector = selector;
    c.scalars = s;
    if (result != nullptr) {
        c.scalarOut = result;
        c.scalarOutCount = &n;
    }
    return run(conn, c);
}

// Copies size bytes into a new buffer for the caller.
int handOut(const uint8_t *bytes, size_t size, uint8_t **out, size_t *out_len) {
    auto *copy = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
    if (copy == nullptr) return VKS_ERR_NO_MEMORY;
    if (size != 0) memcpy(copy, bytes, size);
    *out = copy;
    *out_len = size;
    return 0;
}

// A call whose reply of at most `capacity` bytes is copied for the caller.
int copied(Call &c, size_t capacity, uint8_t **out, size_t *out_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply = Scratch::reply(capacity);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = capacity;
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0) reply.written(n);
    if (rc == 0) rc = n > capacity ? VKS_ERR_BAD_ARGUMENT : handOut(reply.p, n, out, out_len);
    return rc;
}

// A call whose output goes straight into the caller's buffer.
int intoCaller(Call &c, void *out, size_t *out_len, bool required = true) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (required && (out == nullptr || out_len == nullptr)) return VKS_ERR_BAD_ARGUMENT;
    c.out = out;
    c.outLen = out_len;
    return run(conn, c);
}

int inputOnly(Call &c) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    return run(conn, c);
}

// A reply that must be a SEQUENCE of octet strings, of at most 4096 bytes.
int octetList(Call &c, vks_octet_list_s *list) {
    if (list != nullptr) memset(list, 0, sizeof *list);
    uint8_t *reply = nullptr;
    size_t len = 0;
    if (list == nullptr) {
        const kernel_connect_t conn = vks_connection();
        return conn == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    }
    int rc = copied(c, 4096, &reply, &len);
    if (rc != 0) return rc;
    return vks_octet_list_parse(reply, len, list);
}

// The octet-string content under key in an encoded dictionary, copied into
// dst of capacity *dst_len (*dst_len becomes its length).
int copyEntry(const uint8_t *dict, size_t len, const uint8_t *key, void *dst, size_t *dst_len) {
    const uint8_t *value = nullptr;
    size_t value_len = 0;
    vks_der_item_s item;
    if (!vks_der_lookup(dict, len, key, &value, &value_len) ||
        !vks_der_item_parse(value, value + value_len, &item) || item.tag != VKS_DER_TAG_OCTET_STRING)
        return VKS_ERR_BAD_ARGUMENT;
    if (item.content_length > *dst_len) return VKS_ERR_BAD_ARGUMENT;
    memcpy(dst, item.content, item.content_length);
    *dst_len = item.content_length;
    return 0;
}

}  // namespace

extern "C" {

// ---- records ----

int vks_octet_list_parse(uint8_t *reply, size_t len, vks_octet_list_s *list) {
    if (list == nullptr) {
        if (reply != nullptr) vks_free_wiped(reply, len);
        return VKS_ERR_BAD_ARGUMENT;
    }
    memset(list, 0, sizeof *list);
    vks_der_item_s seq;
    if (reply == nullptr || !vks_der_item_parse(reply, reply + len, &seq) || seq.item_length != len ||
        seq.tag != VKS_DER_TAG_SEQUENCE) {
        if (reply != nullptr) vks_free_wiped(reply, len);
        return VKS_ERR_BAD_ARGUMENT;
    }
    const uint8_t *p = seq.content, *end = seq.content + seq.content_length;
    while (p < end) {
        vks_der_item_s item;
        if (list->count == VKS_OCTET_LIST_MAX || !vks_der_item_parse(p, end, &item) ||
            item.tag != VKS_DER_TAG_OCTET_STRING) {
            memset(list, 0, sizeof *list);
            vks_free_wiped(reply, len);
            return VKS_ERR_BAD_ARGUMENT;
        }
        list->items[list->count] = item.content;
        list->lengths[list->count] = item.content_length;
        ++list->count;
        p += item.item_length;
    }
    list->reply = reply;
    list->reply_length = len;
    return 0;
}

void vks_octet_list_free(vks_octet_list_s *list) {
    if (list == nullptr) return;
    if (list->reply != nullptr) vks_free_wiped(list->reply, list->reply_length);
    memset(list, 0, sizeof *list);
}

// ---- wrappers with a meaning of their own ----

int vks_keybag_unlock(int32_t keybag, const void *secret, size_t len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (secret == nullptr && len != 0) return VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 12;
    c.scalars = {kb(keybag), addr(secret), len};
    c.memory = {{secret, len}};
    return run(conn, c);
}

int vks_keybag_lock(int32_t keybag) { return scalars(13, {kb(keybag)}); }

int vks_keybag_uuid(int32_t keybag, uint8_t uuid[16]) {
    Call c;
    c.selector = 23;
    c.scalars = {kb(keybag)};
    size_t n = 16;
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (uuid == nullptr) return VKS_ERR_BAD_ARGUMENT;
    c.out = uuid;
    c.outLen = &n;
    const int rc = run(conn, c);
    return rc == 0 && n != 16 ? VKS_ERR_BAD_ARGUMENT : rc;
}

int vks_key_info(const uint8_t *blob, size_t len, vks_key_info_s *info) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (blob == nullptr || info == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(4096);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = 85;
    c.in = blob;
    c.inLen = len;
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0 && vks_key_info_decode(reply.p, n, info) != 0) rc = VKS_ERR_BAD_ARGUMENT;
    return rc;
}

int vks_get_state(uint32_t selector, int32_t keybag, vks_state_s *state) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (state == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(4096);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag)};
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0 && vks_state_decode(reply.p, n, state) != 0) rc = VKS_ERR_BAD_ARGUMENT;
    return rc;
}

int vks_get_large(uint32_t selector, int32_t keybag, uint64_t a, uint64_t b, uint8_t **out, size_t *out_len) {
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag), a, b};
    return copied(c, 15360, out, out_len);
}

int vks_set_notification_port(uint32_t type, kernel_notification_port_t port) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (port == nullptr) return VKS_ERR_BAD_ARGUMENT;
    return kernel_connect_set_notification_port(conn, type, port, 0);
}

// ---- wrappers by selector ----

int vks_kcall_2(uint32_t type, int64_t value, const void *b1, size_t l1, const void *b2, size_t l2,
                uint32_t *handle) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (handle == nullptr || (b1 == nullptr && l1 != 0) || (b2 == nullptr && l2 != 0)) return VKS_ERR_BAD_ARGUMENT;
    uint64_t result = 0;
    uint32_t n = 1;
    Call c;
    c.selector = 2;
    c.scalars = {type, static_cast<uint64_t>(value), addr(b1), l1, addr(b2), l2};
    if (b1 != nullptr) c.memory.push_back({b1, l1});
    if (b2 != nullptr) c.memory.push_back({b2, l2});
    c.scalarOut = &result;
    c.scalarOutCount = &n;
    const int rc = run(conn, c);
    if (rc == 0) *handle = static_cast<uint32_t>(result);
    return rc;
}

int vks_kcall_2_fixed(bool extended, int64_t value, const void *b1, size_t l1, const void *b2, size_t l2,
                      uint32_t *handle) {
    return vks_kcall_2(extended ? 0x8000002u : 2u, value, b1, l1, b2, l2, handle);
}

int vks_kcall_2_unowned(bool extended, const void *b1, size_t l1, const void *b2, size_t l2, uint32_t *handle) {
    return vks_kcall_2_fixed(extended, -1, b1, l1, b2, l2, handle);
}

int vks_kcall_3(int32_t keybag, uint8_t **out, size_t *out_len) {
    Call c;
    c.selector = 3;
    c.scalars = {kb(keybag)};
    return copied(c, 32768, out, out_len);
}

int vks_kcall_4(int32_t keybag) { return scalars(4, {kb(keybag)}); }

int vks_kcall_5(int32_t keybag, uint64_t a, uint64_t b, uint64_t c) { return scalars(5, {kb(keybag), a, b, c}); }

int vks_kcall_6(const void *in, size_t in_len, uint64_t *result) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (in == nullptr || result == nullptr) return VKS_ERR_BAD_ARGUMENT;
    uint32_t n = 1;
    Call c;
    c.selector = 6;
    c.in = in;
    c.inLen = in_len;
    c.scalarOut = result;
    c.scalarOutCount = &n;
    return run(conn, c);
}

int vks_kcall_7(int32_t keybag, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(7, {kb(keybag)}, result);
}

int vks_kcall_8(int32_t keybag, bool flag) { return scalars(flag ? 32 : 8, {kb(keybag)}); }

int vks_kcall_9(int32_t keybag, uint64_t a, uint64_t b) { return scalars(9, {kb(keybag), a, b}); }

int vks_kcall_10(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len,
                 uint64_t *result) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (in == nullptr || out == nullptr || out_len == nullptr || result == nullptr) return VKS_ERR_BAD_ARGUMENT;
    uint32_t n = 1;
    Call c;
    c.selector = 10;
    c.scalars = {kb(keybag), a};
    c.in = in;
    c.inLen = in_len;
    c.scalarOut = result;
    c.scalarOutCount = &n;
    c.out = out;
    c.outLen = out_len;
    return run(conn, c);
}

int vks_kcall_11(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 11;
    c.scalars = {kb(keybag), a};
    c.in = in;
    c.inLen = in_len;
    return intoCaller(c, out, out_len);
}

int vks_kcall_14(const int32_t *keybag, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    uint32_t n = 1;
    Call c;
    c.selector = 14;
    if (keybag != nullptr) c.scalars = {kb(*keybag)};
    c.scalarOut = result;
    c.scalarOutCount = &n;
    return run(conn, c);
}

int vks_kcall_15(const uint64_t s[11], uint64_t *result) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (s == nullptr || result == nullptr) return VKS_ERR_BAD_ARGUMENT;
    uint32_t n = 1;
    Call c;
    c.selector = 15;
    c.scalars.assign(s, s + 11);
    c.scalarOut = result;
    c.scalarOutCount = &n;
    return run(conn, c);
}

int vks_kcall_none(uint32_t selector) {
    switch (selector) {
    case 16: case 19: case 37: case 66: case 92: case 95:
        return scalars(selector, {});
    default:
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    }
}

int vks_kcall_18(int32_t keybag, const vks_pack_item_s *items, size_t count) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    Packed list;
    if (int rc = pack(items, count, false, list); rc != 0) return rc;
    Call c;
    c.selector = 18;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return run(conn, c);
}

int vks_kcall_20(int32_t keybag, uint8_t **out, size_t *out_len) {
    Call c;
    c.selector = 20;
    c.scalars = {kb(keybag)};
    return copied(c, 32768, out, out_len);
}

int vks_kcall_21(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, uint64_t d, uint8_t **out, size_t *out_len) {
    Call c;
    c.selector = 21;
    c.scalars = {kb(keybag), a, b, cc, d};
    if (out == nullptr || out_len == nullptr) return inputOnly(c);
    return copied(c, 32768, out, out_len);
}

int vks_kcall_22(int32_t keybag) { return scalars(22, {kb(keybag)}); }

int vks_kcall_24(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *out,
                 size_t *out_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 24;
    c.scalars = {kb(keybag), a, b, cc};
    c.in = in;
    c.inLen = in_len;
    return intoCaller(c, out, out_len);
}

int vks_kcall_26(int32_t keybag, uint64_t a, uint64_t b) { return scalars(26, {kb(keybag), a, b}); }

int vks_kcall_two(uint32_t selector, int32_t keybag, uint64_t a) {
    if (selector != 27 && selector != 100)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(selector, {kb(keybag), a});
}

int vks_kcall_30(int32_t keybag, const void *der, size_t len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (der == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 30;
    c.scalars = {kb(keybag), addr(der), len};
    c.memory = {{der, len}};
    return run(conn, c);
}

int vks_kcall_31(int32_t keybag, uint8_t **out, size_t *out_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply = Scratch::reply(32768);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = 31;
    c.scalars = {kb(keybag)};
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    // A configuration larger than the reply buffer is no configuration of ours.
    if (rc == KERNEL_RETURN_NO_SPACE) rc = VKS_ERR_REPLY_TOO_LARGE;
    if (rc == 0) reply.written(n);
    if (rc == 0) rc = n > reply.n ? VKS_ERR_REPLY_TOO_LARGE : handOut(reply.p, n, out, out_len);
    return rc;
}

int vks_kcall_33(int32_t keybag, uint64_t a, uint64_t b, uint64_t c) { return scalars(33, {kb(keybag), a, b, c}); }

int vks_kcall_34(int32_t keybag, uint64_t a, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(34, {kb(keybag), a}, result);
}

int vks_kcall_one(uint32_t selector, int32_t keybag) {
    switch (selector) {
    case 36: case 51: case 53: case 55: case 60: case 71: case 73: case 91: case 94: case 101:
        return scalars(selector, {kb(keybag)});
    default:
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    }
}

int vks_kcall_38(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, void *out, size_t *out_len) {
    Call c;
    c.selector = 38;
    c.scalars = {kb(keybag), a, b, cc};
    return intoCaller(c, out, out_len);
}

int vks_kcall_40(int32_t keybag, uint64_t a, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(40, {kb(keybag), a}, result);
}

int vks_kcall_41(const void *in, size_t in_len, void *out, size_t *out_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 41;
    c.in = in;
    c.inLen = in_len;
    return intoCaller(c, out, out_len);
}

int vks_kcall_42(int32_t keybag, const vks_pack_item_s *items, size_t count) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    Packed list;
    if (int rc = pack(items, count, true, list); rc != 0) return rc;
    Call c;
    c.selector = 42;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return run(conn, c);
}

int vks_kcall_44(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count, uint64_t *results,
                 uint32_t *result_count) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (results == nullptr || result_count == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Packed list;
    if (int rc = pack(items, count, false, list); rc != 0) return rc;
    Call c;
    c.selector = 44;
    c.scalars = {kb(keybag), a};
    c.in = list.p;
    c.inLen = list.n;
    c.scalarOut = results;
    c.scalarOutCount = result_count;
    return run(conn, c);
}

namespace {
// A fixed record: the reply must fill it exactly.
int fixedRecord(Call &c, void *record, size_t size) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (record == nullptr || size == 0) return VKS_ERR_BAD_ARGUMENT;
    size_t n = size;
    c.out = record;
    c.outLen = &n;
    const int rc = run(conn, c);
    return rc == 0 && n != size ? VKS_ERR_BAD_ARGUMENT : rc;
}
}  // namespace

int vks_kcall_49(int32_t keybag, uint64_t a, void *record, size_t record_size) {
    Call c;
    c.selector = 49;
    c.scalars = {kb(keybag), a};
    return fixedRecord(c, record, record_size);
}

int vks_kcall_50(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count, void *record,
                 size_t record_size) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 50;
    c.scalars = {kb(keybag), a, b};
    c.in = list.p;
    c.inLen = list.n;
    return fixedRecord(c, record, record_size);
}

int vks_kcall_54(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *out,
                 size_t *out_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 54;
    c.scalars = {kb(keybag), a, b, cc};
    c.in = in;
    c.inLen = in_len;
    return intoCaller(c, out, out_len);
}

int vks_kcall_57(int32_t keybag, const void *in, size_t in_len, size_t reply_capacity, void *puts,
                 size_t *puts_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (in == nullptr || puts == nullptr || puts_len == nullptr || reply_capacity == 0) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(reply_capacity);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = 57;
    c.scalars = {kb(keybag)};
    c.in = in;
    c.inLen = in_len;
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0) rc = copyEntry(reply.p, n, VKS_KEY(puts), puts, puts_len);
    return rc;
}

int vks_kcall_58(int32_t keybag, const void *in, size_t in_len) {
    Call c;
    c.selector = 58;
    c.scalars = {kb(keybag)};
    c.in = in;
    c.inLen = in_len;
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return inputOnly(c);
}

int vks_kcall_59(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *record,
                 size_t record_size) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 59;
    c.scalars = {kb(keybag), a, b, cc};
    c.in = in;
    c.inLen = in_len;
    return fixedRecord(c, record, record_size);
}

int vks_kcall_61(int32_t keybag, const void *in, size_t in_len, uint8_t **out, size_t *out_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 61;
    c.scalars = {kb(keybag)};
    c.in = in;
    c.inLen = in_len;
    return copied(c, 2048, out, out_len);
}

int vks_kcall_62(int32_t keybag, const vks_pack_item_s *items, size_t count, void *record, size_t record_size) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 62;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return fixedRecord(c, record, record_size);
}

int vks_kcall_63(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 63;
    c.scalars = {kb(keybag), a, b, cc};
    c.in = in;
    c.inLen = in_len;
    return inputOnly(c);
}

int vks_kcall_65(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 65;
    c.scalars = {kb(keybag), a};
    c.in = list.p;
    c.inLen = list.n;
    return inputOnly(c);
}

int vks_kcall_67(int32_t keybag, uint64_t a, uint64_t b, const void *in, size_t in_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 67;
    c.scalars = {kb(keybag), a, b};
    c.in = in;
    c.inLen = in_len;
    return inputOnly(c);
}

int vks_kcall_68(int32_t keybag, const vks_pack_item_s *items, size_t count, void *out, size_t *out_len) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 68;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return intoCaller(c, out, out_len);
}

int vks_kcall_opt(uint32_t selector, int32_t keybag, const void *in, size_t in_len) {
    if (selector != 69 && selector != 88)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag)};
    if (in != nullptr) {
        c.in = in;
        c.inLen = in_len;
    }
    return inputOnly(c);
}

int vks_kcall_70(int32_t keybag, uint64_t a, uint64_t b) { return scalars(70, {kb(keybag), a, b}); }

int vks_kcall_72(int32_t keybag, size_t reply_capacity, void *sert, size_t *sert_len, void *ses, size_t *ses_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (sert == nullptr || sert_len == nullptr || ses == nullptr || ses_len == nullptr || reply_capacity == 0)
        return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(reply_capacity);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = 72;
    c.scalars = {kb(keybag)};
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0) rc = copyEntry(reply.p, n, VKS_KEY(sert), sert, sert_len);
    if (rc == 0) rc = copyEntry(reply.p, n, VKS_KEY(ses), ses, ses_len);
    return rc;
}

int vks_kcall_74(uint32_t selector, int32_t keybag, uint64_t a, void *out, size_t *out_len) {
    if (selector != 74 && selector != 77 && selector != 99)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag), a};
    return intoCaller(c, out, out_len);
}

int vks_kcall_75(int32_t keybag, uint64_t a, uint64_t b, void *out, size_t *out_len) {
    Call c;
    c.selector = 75;
    c.scalars = {kb(keybag), a, b};
    return intoCaller(c, out, out_len);
}

int vks_kcall_76(int32_t keybag, uint64_t a, uint64_t b, vks_octet_list_s *list) {
    Call c;
    c.selector = 76;
    c.scalars = {kb(keybag), a, b};
    return octetList(c, list);
}

int vks_kcall_78(int32_t keybag, const void *in, size_t in_len, uint64_t *result) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (in == nullptr || result == nullptr) return VKS_ERR_BAD_ARGUMENT;
    uint32_t n = 1;
    Call c;
    c.selector = 78;
    c.scalars = {kb(keybag)};
    c.in = in;
    c.inLen = in_len;
    c.scalarOut = result;
    c.scalarOutCount = &n;
    return run(conn, c);
}

int vks_kcall_79(int32_t keybag, const void *in, size_t in_len, vks_octet_list_s *list) {
    if (in == nullptr) {
        if (list != nullptr) memset(list, 0, sizeof *list);
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    }
    Call c;
    c.selector = 79;
    c.scalars = {kb(keybag)};
    c.in = in;
    c.inLen = in_len;
    return octetList(c, list);
}

int vks_kcall_80(uint32_t selector, int32_t keybag, const vks_pack_item_s *items, size_t count, void *out,
                 size_t *out_len) {
    Packed list;
    if ((selector != 80 && selector != 81) || pack(items, count, true, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return intoCaller(c, out, out_len);
}

int vks_kcall_82(int32_t keybag, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(82, {kb(keybag)}, result);
}

int vks_kcall_83(int32_t keybag, uint64_t a) { return scalars(83, {kb(keybag), a}); }

int vks_kcall_84(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, vks_octet_list_s *list) {
    Call c;
    c.selector = 84;
    c.scalars = {kb(keybag), a, b, cc};
    return octetList(c, list);
}

int vks_kcall_86(int32_t keybag, uint64_t a, uint64_t b, uint64_t *result) {
    if (result == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    return scalars(86, {kb(keybag), a, b}, result);
}

int vks_kcall_87(const void *in, size_t in_len) {
    if (in == nullptr) return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 87;
    c.in = in;
    c.inLen = in_len;
    return inputOnly(c);
}

int vks_kcall_89(uint32_t selector, int32_t keybag, void *reply_out, size_t *reply_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if ((selector != 89 && selector != 90) || (reply_out != nullptr && reply_len == nullptr))
        return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(4096);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = selector;
    c.scalars = {kb(keybag)};
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0 && reply_out != nullptr) {
        if (n > *reply_len) {
            rc = VKS_ERR_BAD_ARGUMENT;
        } else {
            memcpy(reply_out, reply.p, n);
            *reply_len = n;
        }
    }
    return rc;
}

int vks_kcall_93(int32_t keybag, uint8_t **out, size_t *out_len) {
    const kernel_connect_t conn = vks_connection();
    if (conn == 0) return VKS_ERR_NO_CONNECTION;
    if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
    Scratch reply(4096);
    if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
    size_t n = reply.n;
    Call c;
    c.selector = 93;
    c.scalars = {kb(keybag)};
    c.out = reply.p;
    c.outLen = &n;
    int rc = run(conn, c);
    if (rc == 0) rc = (n == 0 || n > 4096) ? VKS_ERR_BAD_ARGUMENT : handOut(reply.p, n, out, out_len);
    return rc;
}

int vks_kcall_96(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 96;
    c.scalars = {kb(keybag), a, b};
    c.in = list.p;
    c.inLen = list.n;
    return inputOnly(c);
}

int vks_kcall_97(int32_t keybag, uint8_t **out, size_t *out_len) {
    Call c;
    c.selector = 97;
    c.scalars = {kb(keybag)};
    return copied(c, 8192, out, out_len);
}

int vks_kcall_98(int32_t keybag, const vks_pack_item_s *items, size_t count) {
    Packed list;
    if (pack(items, count, false, list) != 0)
        return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
    Call c;
    c.selector = 98;
    c.scalars = {kb(keybag)};
    c.in = list.p;
    c.inLen = list.n;
    return inputOnly(c);
}

}  // extern "C"
