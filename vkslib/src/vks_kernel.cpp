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
  std::vector<uint64_t> scalars{};
  const void *in = nullptr;
  size_t inLen = 0;
  std::vector<kernel_memory_range_t> memory{};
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

// A call refused before it is made: a missing connection is reported ahead
// of a bad argument, as every wrapper does.
int refused() { return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT; }

// Packs items as the call's input; `list` must outlive the call.
bool packedInput(Call &c, const vks_pack_item_s *items, size_t count, bool emptyForNull, Packed &list) {
  if (pack(items, count, emptyForNull, list) != 0) return false;
  c.in = list.p;
  c.inLen = list.n;
  return true;
}

int inputOnly(Call &c) {
  const kernel_connect_t conn = vks_connection();
  if (conn == 0) return VKS_ERR_NO_CONNECTION;
  return run(conn, c);
}

// A call whose only input is a packed list beside its scalars.
int packedOnly(uint32_t selector, std::initializer_list<uint64_t> s, const vks_pack_item_s *items, size_t count,
               bool emptyForNull = false) {
  Call c{.selector = selector, .scalars = s};
  Packed list;
  if (!packedInput(c, items, count, emptyForNull, list)) return refused();
  return inputOnly(c);
}

// A call with one scalar out, which the caller must take.
int oneResult(Call &c, uint64_t *result) {
  const kernel_connect_t conn = vks_connection();
  if (conn == 0) return VKS_ERR_NO_CONNECTION;
  if (result == nullptr) return VKS_ERR_BAD_ARGUMENT;
  uint32_t n = 1;
  c.scalarOut = result;
  c.scalarOutCount = &n;
  return run(conn, c);
}

// A call with only scalars in and nothing out.
int scalars(uint32_t selector, std::initializer_list<uint64_t> s) {
  Call c{.selector = selector, .scalars = s};
  return inputOnly(c);
}

// A call with only scalars in and one scalar out.
int scalars(uint32_t selector, std::initializer_list<uint64_t> s, uint64_t *result) {
  Call c{.selector = selector, .scalars = s};
  return oneResult(c, result);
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

// A call whose reply lands in a wiped buffer of `capacity` bytes of the
// library's own (zero-filled unless `large`); `use(bytes, n)` reads a
// successful reply and gives the call's result.
template <class Use>
int viaScratch(Call &c, size_t capacity, bool large, Use use) {
  const kernel_connect_t conn = vks_connection();
  if (conn == 0) return VKS_ERR_NO_CONNECTION;
  Scratch reply = large ? Scratch::reply(capacity) : Scratch(capacity);
  if (reply.p == nullptr) return VKS_ERR_NO_MEMORY;
  size_t n = reply.n;
  c.out = reply.p;
  c.outLen = &n;
  const int rc = run(conn, c);
  if (rc != 0) return rc;
  if (large) reply.written(n);
  return use(reply.p, n);
}

// A call whose reply of at most `capacity` bytes is copied for the caller;
// a longer one gives `overflow`.
int copied(Call &c, size_t capacity, uint8_t **out, size_t *out_len, int overflow = VKS_ERR_BAD_ARGUMENT) {
  if (out == nullptr || out_len == nullptr) return refused();
  return viaScratch(c, capacity, true, [&](const uint8_t *reply, size_t n) {
    return n > capacity ? overflow : handOut(reply, n, out, out_len);
  });
}

// A call whose output goes straight into the caller's buffer.
int intoCaller(Call &c, void *out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return refused();
  c.out = out;
  c.outLen = out_len;
  return inputOnly(c);
}

// A reply that must be a SEQUENCE of octet strings, of at most 4096 bytes.
int octetList(Call &c, vks_octet_list_s *list) {
  if (list == nullptr) return refused();
  memset(list, 0, sizeof *list);
  uint8_t *reply = nullptr;
  size_t len = 0;
  int rc = copied(c, 4096, &reply, &len);
  if (rc != 0) return rc;
  return vks_octet_list_parse(reply, len, list);
}

// A fixed record: the reply must fill it exactly.
int fixedRecord(Call &c, void *record, size_t size) {
  if (record == nullptr || size == 0) return refused();
  size_t n = size;
  c.out = record;
  c.outLen = &n;
  const int rc = inputOnly(c);
  return rc == 0 && n != size ? VKS_ERR_BAD_ARGUMENT : rc;
}

// The octet-string content under key in an encoded dictionary, copied into
// dst of capacity *dst_len (*dst_len becomes its length).
int copyEntry(const uint8_t *dict, size_t len, const uint8_t *key, void *dst, size_t *dst_len) {
  const uint8_t *value = nullptr;
  size_t value_len = 0;
  vks_der_item_s item;
  if (!vks_der_lookup(dict, len, key, &value, &value_len) || !vks_der_item_parse(value, value + value_len, &item) ||
      item.tag != VKS_DER_TAG_OCTET_STRING)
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
  if (secret == nullptr && len != 0) return refused();
  Call c{.selector = 12, .scalars = {kb(keybag), addr(secret), len}, .memory = {{secret, len}}};
  return inputOnly(c);
}

int vks_keybag_lock(int32_t keybag) { return scalars(13, {kb(keybag)}); }

int vks_keybag_uuid(int32_t keybag, uint8_t uuid[16]) {
  Call c{.selector = 23, .scalars = {kb(keybag)}};
  return fixedRecord(c, uuid, 16);
}

int vks_key_info(const uint8_t *blob, size_t len, vks_key_info_s *info) {
  if (blob == nullptr || info == nullptr) return refused();
  Call c{.selector = 85, .in = blob, .inLen = len};
  return viaScratch(c, 4096, false, [&](const uint8_t *reply, size_t n) {
    return vks_key_info_decode(reply, n, info) != 0 ? VKS_ERR_BAD_ARGUMENT : 0;
  });
}

int vks_get_state(uint32_t selector, int32_t keybag, vks_state_s *state) {
  if (state == nullptr) return refused();
  Call c{.selector = selector, .scalars = {kb(keybag)}};
  return viaScratch(c, 4096, false, [&](const uint8_t *reply, size_t n) {
    return vks_state_decode(reply, n, state) != 0 ? VKS_ERR_BAD_ARGUMENT : 0;
  });
}

int vks_get_large(uint32_t selector, int32_t keybag, uint64_t a, uint64_t b, uint8_t **out, size_t *out_len) {
  Call c{.selector = selector, .scalars = {kb(keybag), a, b}};
  return copied(c, 15360, out, out_len);
}

int vks_set_notification_port(uint32_t type, kernel_notification_port_t port) {
  const kernel_connect_t conn = vks_connection();
  if (conn == 0) return VKS_ERR_NO_CONNECTION;
  if (port == nullptr) return VKS_ERR_BAD_ARGUMENT;
  return kernel_connect_set_notification_port(conn, type, port, 0);
}

// ---- wrappers by selector ----

int vks_kcall_2(uint32_t type, int64_t value, const void *b1, size_t l1, const void *b2, size_t l2, uint32_t *handle) {
  if (handle == nullptr || (b1 == nullptr && l1 != 0) || (b2 == nullptr && l2 != 0)) return refused();
  Call c{.selector = 2, .scalars = {type, static_cast<uint64_t>(value), addr(b1), l1, addr(b2), l2}};
  if (b1 != nullptr) c.memory.push_back({b1, l1});
  if (b2 != nullptr) c.memory.push_back({b2, l2});
  uint64_t result = 0;
  const int rc = oneResult(c, &result);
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
  Call c{.selector = 3, .scalars = {kb(keybag)}};
  return copied(c, 32768, out, out_len);
}

int vks_kcall_4(int32_t keybag) { return scalars(4, {kb(keybag)}); }

int vks_kcall_5(int32_t keybag, uint64_t a, uint64_t b, uint64_t c) { return scalars(5, {kb(keybag), a, b, c}); }

int vks_kcall_6(const void *in, size_t in_len, uint64_t *result) {
  if (in == nullptr) return refused();
  Call c{.selector = 6, .in = in, .inLen = in_len};
  return oneResult(c, result);
}

int vks_kcall_7(int32_t keybag, uint64_t *result) { return scalars(7, {kb(keybag)}, result); }

int vks_kcall_8(int32_t keybag, bool flag) { return scalars(flag ? 32 : 8, {kb(keybag)}); }

int vks_kcall_9(int32_t keybag, uint64_t a, uint64_t b) { return scalars(9, {kb(keybag), a, b}); }

int vks_kcall_10(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len,
                 uint64_t *result) {
  if (in == nullptr || out == nullptr || out_len == nullptr) return refused();
  Call c{.selector = 10, .scalars = {kb(keybag), a}, .in = in, .inLen = in_len, .out = out, .outLen = out_len};
  return oneResult(c, result);
}

int vks_kcall_11(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 11, .scalars = {kb(keybag), a}, .in = in, .inLen = in_len};
  return intoCaller(c, out, out_len);
}

int vks_kcall_14(const int32_t *keybag, uint64_t *result) {
  Call c{.selector = 14};
  if (keybag != nullptr) c.scalars = {kb(*keybag)};
  return oneResult(c, result);
}

int vks_kcall_15(const uint64_t s[11], uint64_t *result) {
  if (s == nullptr) return refused();
  Call c{.selector = 15, .scalars = std::vector<uint64_t>(s, s + 11)};
  return oneResult(c, result);
}

int vks_kcall_none(uint32_t selector) {
  switch (selector) {
    case 16:
    case 19:
    case 37:
    case 66:
    case 92:
    case 95: return scalars(selector, {});
    default: return refused();
  }
}

int vks_kcall_18(int32_t keybag, const vks_pack_item_s *items, size_t count) {
  return packedOnly(18, {kb(keybag)}, items, count);
}

int vks_kcall_20(int32_t keybag, uint8_t **out, size_t *out_len) {
  Call c{.selector = 20, .scalars = {kb(keybag)}};
  return copied(c, 32768, out, out_len);
}

int vks_kcall_21(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, uint64_t d, uint8_t **out, size_t *out_len) {
  Call c{.selector = 21, .scalars = {kb(keybag), a, b, cc, d}};
  if (out == nullptr || out_len == nullptr) return inputOnly(c);
  return copied(c, 32768, out, out_len);
}

int vks_kcall_22(int32_t keybag) { return scalars(22, {kb(keybag)}); }

int vks_kcall_24(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *out,
                 size_t *out_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 24, .scalars = {kb(keybag), a, b, cc}, .in = in, .inLen = in_len};
  return intoCaller(c, out, out_len);
}

int vks_kcall_26(int32_t keybag, uint64_t a, uint64_t b) { return scalars(26, {kb(keybag), a, b}); }

int vks_kcall_two(uint32_t selector, int32_t keybag, uint64_t a) {
  if (selector != 27 && selector != 100) return refused();
  return scalars(selector, {kb(keybag), a});
}

int vks_kcall_30(int32_t keybag, const void *der, size_t len) {
  if (der == nullptr) return refused();
  Call c{.selector = 30, .scalars = {kb(keybag), addr(der), len}, .memory = {{der, len}}};
  return inputOnly(c);
}

int vks_kcall_31(int32_t keybag, uint8_t **out, size_t *out_len) {
  Call c{.selector = 31, .scalars = {kb(keybag)}};
  const int rc = copied(c, 32768, out, out_len, VKS_ERR_REPLY_TOO_LARGE);
  // A configuration larger than the reply buffer is no configuration of ours.
  return rc == KERNEL_RETURN_NO_SPACE ? VKS_ERR_REPLY_TOO_LARGE : rc;
}

int vks_kcall_33(int32_t keybag, uint64_t a, uint64_t b, uint64_t c) { return scalars(33, {kb(keybag), a, b, c}); }

int vks_kcall_34(int32_t keybag, uint64_t a, uint64_t *result) { return scalars(34, {kb(keybag), a}, result); }

int vks_kcall_one(uint32_t selector, int32_t keybag) {
  switch (selector) {
    case 36:
    case 51:
    case 53:
    case 55:
    case 60:
    case 71:
    case 73:
    case 91:
    case 94:
    case 101: return scalars(selector, {kb(keybag)});
    default: return refused();
  }
}

int vks_kcall_38(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, void *out, size_t *out_len) {
  Call c{.selector = 38, .scalars = {kb(keybag), a, b, cc}};
  return intoCaller(c, out, out_len);
}

int vks_kcall_40(int32_t keybag, uint64_t a, uint64_t *result) { return scalars(40, {kb(keybag), a}, result); }

int vks_kcall_41(const void *in, size_t in_len, void *out, size_t *out_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 41, .in = in, .inLen = in_len};
  return intoCaller(c, out, out_len);
}

int vks_kcall_42(int32_t keybag, const vks_pack_item_s *items, size_t count) {
  return packedOnly(42, {kb(keybag)}, items, count, true);
}

int vks_kcall_44(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count, uint64_t *results,
                 uint32_t *result_count) {
  Call c{.selector = 44, .scalars = {kb(keybag), a}};
  Packed list;
  if (results == nullptr || result_count == nullptr || !packedInput(c, items, count, false, list)) return refused();
  c.scalarOut = results;
  c.scalarOutCount = result_count;
  return inputOnly(c);
}

int vks_kcall_49(int32_t keybag, uint64_t a, void *record, size_t record_size) {
  Call c{.selector = 49, .scalars = {kb(keybag), a}};
  return fixedRecord(c, record, record_size);
}

int vks_kcall_50(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count, void *record,
                 size_t record_size) {
  Call c{.selector = 50, .scalars = {kb(keybag), a, b}};
  Packed list;
  if (!packedInput(c, items, count, false, list)) return refused();
  return fixedRecord(c, record, record_size);
}

int vks_kcall_54(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *out,
                 size_t *out_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 54, .scalars = {kb(keybag), a, b, cc}, .in = in, .inLen = in_len};
  return intoCaller(c, out, out_len);
}

int vks_kcall_57(int32_t keybag, const void *in, size_t in_len, size_t reply_capacity, void *puts, size_t *puts_len) {
  if (in == nullptr || puts == nullptr || puts_len == nullptr || reply_capacity == 0) return refused();
  Call c{.selector = 57, .scalars = {kb(keybag)}, .in = in, .inLen = in_len};
  return viaScratch(c, reply_capacity, false,
                    [&](const uint8_t *reply, size_t n) { return copyEntry(reply, n, VKS_KEY(puts), puts, puts_len); });
}

int vks_kcall_58(int32_t keybag, const void *in, size_t in_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 58, .scalars = {kb(keybag)}, .in = in, .inLen = in_len};
  return inputOnly(c);
}

int vks_kcall_59(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len, void *record,
                 size_t record_size) {
  if (in == nullptr) return refused();
  Call c{.selector = 59, .scalars = {kb(keybag), a, b, cc}, .in = in, .inLen = in_len};
  return fixedRecord(c, record, record_size);
}

int vks_kcall_61(int32_t keybag, const void *in, size_t in_len, uint8_t **out, size_t *out_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 61, .scalars = {kb(keybag)}, .in = in, .inLen = in_len};
  return copied(c, 2048, out, out_len);
}

int vks_kcall_62(int32_t keybag, const vks_pack_item_s *items, size_t count, void *record, size_t record_size) {
  Call c{.selector = 62, .scalars = {kb(keybag)}};
  Packed list;
  if (!packedInput(c, items, count, false, list)) return refused();
  return fixedRecord(c, record, record_size);
}

int vks_kcall_63(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, const void *in, size_t in_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 63, .scalars = {kb(keybag), a, b, cc}, .in = in, .inLen = in_len};
  return inputOnly(c);
}

int vks_kcall_65(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count) {
  return packedOnly(65, {kb(keybag), a}, items, count);
}

int vks_kcall_67(int32_t keybag, uint64_t a, uint64_t b, const void *in, size_t in_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 67, .scalars = {kb(keybag), a, b}, .in = in, .inLen = in_len};
  return inputOnly(c);
}

int vks_kcall_68(int32_t keybag, const vks_pack_item_s *items, size_t count, void *out, size_t *out_len) {
  Call c{.selector = 68, .scalars = {kb(keybag)}};
  Packed list;
  if (!packedInput(c, items, count, false, list)) return refused();
  return intoCaller(c, out, out_len);
}

int vks_kcall_opt(uint32_t selector, int32_t keybag, const void *in, size_t in_len) {
  if (selector != 69 && selector != 88) return refused();
  Call c{.selector = selector, .scalars = {kb(keybag)}};
  if (in != nullptr) {
    c.in = in;
    c.inLen = in_len;
  }
  return inputOnly(c);
}

int vks_kcall_70(int32_t keybag, uint64_t a, uint64_t b) { return scalars(70, {kb(keybag), a, b}); }

int vks_kcall_72(int32_t keybag, size_t reply_capacity, void *sert, size_t *sert_len, void *ses, size_t *ses_len) {
  if (sert == nullptr || sert_len == nullptr || ses == nullptr || ses_len == nullptr || reply_capacity == 0)
    return refused();
  Call c{.selector = 72, .scalars = {kb(keybag)}};
  return viaScratch(c, reply_capacity, false, [&](const uint8_t *reply, size_t n) {
    int rc = copyEntry(reply, n, VKS_KEY(sert), sert, sert_len);
    if (rc == 0) rc = copyEntry(reply, n, VKS_KEY(ses), ses, ses_len);
    return rc;
  });
}

int vks_kcall_74(uint32_t selector, int32_t keybag, uint64_t a, void *out, size_t *out_len) {
  if (selector != 74 && selector != 77 && selector != 99) return refused();
  Call c{.selector = selector, .scalars = {kb(keybag), a}};
  return intoCaller(c, out, out_len);
}

int vks_kcall_75(int32_t keybag, uint64_t a, uint64_t b, void *out, size_t *out_len) {
  Call c{.selector = 75, .scalars = {kb(keybag), a, b}};
  return intoCaller(c, out, out_len);
}

int vks_kcall_76(int32_t keybag, uint64_t a, uint64_t b, vks_octet_list_s *list) {
  Call c{.selector = 76, .scalars = {kb(keybag), a, b}};
  return octetList(c, list);
}

int vks_kcall_78(int32_t keybag, const void *in, size_t in_len, uint64_t *result) {
  if (in == nullptr) return refused();
  Call c{.selector = 78, .scalars = {kb(keybag)}, .in = in, .inLen = in_len};
  return oneResult(c, result);
}

int vks_kcall_79(int32_t keybag, const void *in, size_t in_len, vks_octet_list_s *list) {
  if (in == nullptr) {
    if (list != nullptr) memset(list, 0, sizeof *list);
    return refused();
  }
  Call c{.selector = 79, .scalars = {kb(keybag)}, .in = in, .inLen = in_len};
  return octetList(c, list);
}

int vks_kcall_80(uint32_t selector, int32_t keybag, const vks_pack_item_s *items, size_t count, void *out,
                 size_t *out_len) {
  Call c{.selector = selector, .scalars = {kb(keybag)}};
  Packed list;
  if ((selector != 80 && selector != 81) || !packedInput(c, items, count, true, list)) return refused();
  return intoCaller(c, out, out_len);
}

int vks_kcall_82(int32_t keybag, uint64_t *result) { return scalars(82, {kb(keybag)}, result); }

int vks_kcall_83(int32_t keybag, uint64_t a) { return scalars(83, {kb(keybag), a}); }

int vks_kcall_84(int32_t keybag, uint64_t a, uint64_t b, uint64_t cc, vks_octet_list_s *list) {
  Call c{.selector = 84, .scalars = {kb(keybag), a, b, cc}};
  return octetList(c, list);
}

int vks_kcall_86(int32_t keybag, uint64_t a, uint64_t b, uint64_t *result) {
  return scalars(86, {kb(keybag), a, b}, result);
}

int vks_kcall_87(const void *in, size_t in_len) {
  if (in == nullptr) return refused();
  Call c{.selector = 87, .in = in, .inLen = in_len};
  return inputOnly(c);
}

int vks_kcall_89(uint32_t selector, int32_t keybag, void *reply_out, size_t *reply_len) {
  if ((selector != 89 && selector != 90) || (reply_out != nullptr && reply_len == nullptr)) return refused();
  Call c{.selector = selector, .scalars = {kb(keybag)}};
  return viaScratch(c, 4096, false, [&](const uint8_t *reply, size_t n) {
    if (reply_out == nullptr) return 0;
    if (n > *reply_len) return VKS_ERR_BAD_ARGUMENT;
    memcpy(reply_out, reply, n);
    *reply_len = n;
    return 0;
  });
}

int vks_kcall_93(int32_t keybag, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return refused();
  Call c{.selector = 93, .scalars = {kb(keybag)}};
  return viaScratch(c, 4096, false, [&](const uint8_t *reply, size_t n) {
    return (n == 0 || n > 4096) ? VKS_ERR_BAD_ARGUMENT : handOut(reply, n, out, out_len);
  });
}

int vks_kcall_96(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count) {
  return packedOnly(96, {kb(keybag), a, b}, items, count);
}

int vks_kcall_97(int32_t keybag, uint8_t **out, size_t *out_len) {
  Call c{.selector = 97, .scalars = {kb(keybag)}};
  return copied(c, 8192, out, out_len);
}

int vks_kcall_98(int32_t keybag, const vks_pack_item_s *items, size_t count) {
  return packedOnly(98, {kb(keybag)}, items, count);
}

}  // extern "C"
