// DER dictionary codec: single items, the builder, readers, packed lists.
#include "vkslib/vks_der.h"

#include <cstdlib>
#include <cstring>

#include "foundation/SecureBytes.h"

#include "foundation/ByteReader.h"

namespace {

// The longest text whose length still fits the single short-form length byte. Key buffers below
// are therefore 2 + 127 = 129 bytes: tag, length, text.
constexpr size_t kMaxKeyText = 127;

// Bytes of a header (tag + length) for content of n bytes.
size_t headerSize(size_t n) {
  // Below 128 the length is its own single byte. Above that, one byte announces how many length
  // bytes follow: n = 300 needs two, so the header takes 4 bytes.
  if (n < 0x80) return 2;
  size_t bytes = 0;
  for (size_t v = n; v != 0; v >>= 8) ++bytes;
  return 2 + bytes;
}

// Writes exactly headerSize(n) bytes and returns the position after them, where the content goes.
// The buffer must already have that room, since nothing is checked here.
uint8_t* writeHeader(uint8_t* p, uint8_t tag, size_t n) {
  *p++ = tag;
  if (n < 0x80) {
    *p++ = static_cast<uint8_t>(n);
    return p;
  }
  const size_t bytes = headerSize(n) - 2;
  *p++ = static_cast<uint8_t>(0x80 | bytes);
  // Most significant byte first: n = 300 gives 82 01 2C after the tag.
  for (size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

// A ready-encoded key: UTF8String with a short-form length.
bool keySize(const uint8_t* key, size_t* size) {
  // No buffer length is passed in, so the caller must supply a complete key. For "rk" that is tag,
  // 02, 'r', 'k', and the size is 4.
  if (key == nullptr || key[0] != VKS_DER_TAG_UTF8_STRING || key[1] >= 0x80) return false;
  *size = 2 + static_cast<size_t>(key[1]);
  return true;
}

// Splits an entry into its key item and value item.
bool splitEntry(const uint8_t* entry, size_t size, vks_der_item_s* key, vks_der_item_s* value) {
  vks_der_item_s seq;
  // The bounds for the key and value come from the SEQUENCE's own content, so neither can reach
  // into the entry that follows.
  if (entry == nullptr || !vks_der_item_parse(entry, entry + size, &seq) || seq.tag != VKS_DER_TAG_SEQUENCE)
    return false;
  const uint8_t* end = seq.content + seq.content_length;
  // Refusing long-form lengths keeps each accepted key within 129 bytes, which the fixed key
  // buffer in vks_der_dict_load depends on. It also gives equal texts equal encodings, so keys can
  // be compared with memcmp.
  if (!vks_der_item_parse(seq.content, end, key) || key->tag != VKS_DER_TAG_UTF8_STRING || key->item[1] >= 0x80)
    return false;
  // A null value asks for the key alone; such an entry passes even if its value is malformed.
  if (value == nullptr) return true;
  return vks_der_item_parse(key->item + key->item_length, end, value);
}

// Whether some entry of the SET content [p, end) has the same key as an
// earlier one. Such a dictionary has no one meaning (a reader taking the first
// and one taking the last would disagree), so every reader refuses it.
// Malformed entries end the scan; the callers deal with them.
bool hasRepeatedKey(const uint8_t* p, const uint8_t* end) {
  for (const uint8_t* a = p; a < end;) {
    vks_der_item_s seqA, kA;
    if (!vks_der_item_parse(a, end, &seqA) || !splitEntry(seqA.item, seqA.item_length, &kA, nullptr)) return false;
    // Compares entry a with each entry before it, so the work grows with the square of the entry
    // count. That is why vks_der_lookup uses this only for larger dictionaries.
    for (const uint8_t* b = p; b < a;) {
      vks_der_item_s seqB, kB;
      if (!vks_der_item_parse(b, end, &seqB) || !splitEntry(seqB.item, seqB.item_length, &kB, nullptr)) return false;
      if (kA.item_length == kB.item_length && std::memcmp(kA.item, kB.item, kA.item_length) == 0) return true;
      b = seqB.item + seqB.item_length;
    }
    a = seqA.item + seqA.item_length;
  }
  return false;
}

// Compares the complete key item, tag and length included, so "si" cannot match "si2". keyLen is
// the size reported by keySize.
bool entryHasKey(const vks_der_node_s* node, const uint8_t* key, size_t keyLen) {
  vks_der_item_s k;
  return splitEntry(node->entry, node->entry_size, &k, nullptr) && k.item_length == keyLen &&
         std::memcmp(k.item, key, keyLen) == 0;
}

// Links a new entry SEQUENCE { key, header(tag, n) + content } at the front.
// With tag < 0, `content` is a complete item stored as it is.
int addEntry(vks_der_dict_t* dict, const uint8_t* key, int tag, const void* content, size_t n) {
  size_t keyLen;
  // An existing entry with the same key is not looked for. A caller that wants to replace a value
  // must call vks_der_dict_remove first, as vks_der_dict_load does.
  if (dict == nullptr || !keySize(key, &keyLen) || (content == nullptr && n != 0)) return -1;
  size_t valueLen = n;
  if (tag >= 0) {
    // The margin of 16 covers the largest header, 2 + 8 bytes, so the sums here cannot wrap. The
    // check below does the same for the outer SEQUENCE.
    if (n > SIZE_MAX - 16) return -1;
    valueLen = headerSize(n) + n;
  }
  if (valueLen > SIZE_MAX - keyLen - 16) return -1;
  // Example: the 4-byte key "rk" with 3 content bytes as an octet string gives a value of 2 + 3 =
  // 5, inner 9 and total 11.
  const size_t inner = keyLen + valueLen;
  const size_t total = headerSize(inner) + inner;
  // Entry and node are separate blocks, both owned by the list once linked. Until then *dict is
  // untouched, so a failure leaves the dictionary as it was.
  auto* entry = static_cast<uint8_t*>(std::calloc(1, total));
  auto* node = static_cast<vks_der_node_s*>(std::calloc(1, sizeof(vks_der_node_s)));
  if (entry == nullptr || node == nullptr) {
    velmo::secureFree(entry, total);
    std::free(node);
    return -1;
  }
  uint8_t* p = writeHeader(entry, VKS_DER_TAG_SEQUENCE, inner);
  std::memcpy(p, key, keyLen);
  p += keyLen;
  // A raw item already carries its own header, so only its bytes are copied.
  if (tag >= 0) p = writeHeader(p, static_cast<uint8_t>(tag), n);
  if (n != 0) std::memcpy(p, content, n);
  node->entry = entry;
  node->entry_size = total;
  // Linking at the front means vks_der_dict_find meets the newest entry first.
  node->next = *dict;
  *dict = node;
  return 0;
}

// Orders entries by key text, byte by byte, with a shorter key before a longer one it begins:
// "ad", "ag", "si", "si2". Values play no part.
int compareEntries(const vks_der_node_s* a, const vks_der_node_s* b) {
  vks_der_item_s ka, kb;
  const bool okA = splitEntry(a->entry, a->entry_size, &ka, nullptr);
  const bool okB = splitEntry(b->entry, b->entry_size, &kb, nullptr);
  // Unreadable entries sort after readable ones and equal to each other, which keeps the order
  // consistent for the sort.
  if (!okA || !okB) return okA == okB ? 0 : (okA ? -1 : 1);
  if (ka.tag != kb.tag) return ka.tag < kb.tag ? -1 : 1;
  const size_t n = ka.content_length < kb.content_length ? ka.content_length : kb.content_length;
  const int c = n ? std::memcmp(ka.content, kb.content, n) : 0;
  if (c != 0) return c;
  if (ka.content_length == kb.content_length) return 0;
  return ka.content_length < kb.content_length ? -1 : 1;
}

// In-place quicksort around the middle element.
void sortEntries(vks_der_node_s* a, long lo, long hi) {
  // Both bounds are inclusive, so a single entry (lo = hi = 0) needs no work.
  while (lo < hi) {
    // The pivot is a copy because the swaps below may move the element out of its slot.
    const vks_der_node_s pivot = a[lo + (hi - lo) / 2];
    long i = lo, j = hi;
    while (i <= j) {
      while (compareEntries(&a[i], &pivot) < 0) ++i;
      while (compareEntries(&a[j], &pivot) > 0) --j;
      if (i <= j) {
        const vks_der_node_s t = a[i];
        a[i] = a[j];
        a[j] = t;
        // Stepping past both swapped elements guarantees progress even when they equal the pivot;
        // otherwise equal keys would loop forever.
        ++i;
        --j;
      }
    }
    // Recurse into the smaller side to bound the stack.
    if (j - lo < hi - i) {
      if (lo < j) sortEntries(a, lo, j);
      lo = i;
    } else {
      if (i < hi) sortEntries(a, i, hi);
      hi = j;
    }
  }
}

bool integerValue(const vks_der_item_s& v, int64_t* out) {
  // One to eight content bytes are accepted, which is what fits into 64 bits.
  if (v.tag != VKS_DER_TAG_INTEGER || v.content_length < 1 || v.content_length > 8) return false;
  // Starting from all ones extends the sign of a negative number: FF gives -1 and 80 gives -128,
  // while 00 80 gives 128. With eight bytes the starting value is shifted out completely.
  uint64_t x = (v.content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < v.content_length; ++i) x = (x << 8) | v.content[i];
  *out = static_cast<int64_t>(x);
  return true;
}

}  // namespace

extern "C" {

// Reads one item's header at p and checks that its content lies before end. The content itself is
// not examined, and the result points into the caller's buffer, so it lives only as long as that
// buffer.
bool vks_der_item_parse(const uint8_t* p, const uint8_t* end, vks_der_item_s* out) {
  if (p == nullptr || end == nullptr || out == nullptr || end <= p) return false;
  size_t avail = static_cast<size_t>(end - p);
  if (avail < 2) return false;
  const uint8_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;  // high-tag-number form
  size_t pos = 1;
  const uint8_t first = p[pos++];
  uint64_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 8) return false;  // indefinite, or longer than any size
    // The length bytes themselves must be present before they are read.
    if (avail - pos < n) return false;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[pos++];
  }
  // Comparing with the remaining bytes avoids forming p + len. The header 04 82 01 00, for
  // instance, is refused unless 256 bytes follow it.
  if (len > avail - pos) return false;  // runs past the end (also catches overflow)
  // *out is written only from here on, so a failed parse leaves it unchanged.
  out->tag = tag;
  out->item = p;
  out->item_length = pos + static_cast<size_t>(len);
  out->content = p + pos;
  out->content_length = static_cast<size_t>(len);
  return true;
}

bool vks_der_is_single_item(const uint8_t* p, size_t len) {
  vks_der_item_s it;
  // The item must fill the buffer exactly; trailing bytes make this false. vks_der_call uses it to
  // check a request before sending it.
  return p != nullptr && len != 0 && vks_der_item_parse(p, p + len, &it) && it.item_length == len;
}

int vks_der_dict_remove(vks_der_dict_t* dict, const uint8_t* key) {
  size_t keyLen;
  if (dict == nullptr || !keySize(key, &keyLen)) return -1;
  // link points at whichever pointer leads to the current node, the list head or a next field, so
  // removing the first node needs no special case.
  vks_der_node_s** link = dict;
  while (*link != nullptr) {
    vks_der_node_s* node = *link;
    if (entryHasKey(node, key, keyLen)) {
      *link = node->next;
      // The scan goes on after a match, so all entries with this key go. Finding none also returns
      // 0.
      velmo::secureFree(node->entry, node->entry_size);
      velmo::secureFree(node, sizeof *node);
    } else {
      link = &node->next;
    }
  }
  return 0;
}

// The node still belongs to the dictionary and must not be used after its entry is removed or the
// dictionary is freed.
vks_der_node_s* vks_der_dict_find(vks_der_dict_t dict, const uint8_t* key) {
  size_t keyLen;
  if (!keySize(key, &keyLen)) return nullptr;
  for (vks_der_node_s* n = dict; n != nullptr; n = n->next)
    if (entryHasKey(n, key, keyLen)) return n;
  return nullptr;
}

bool vks_der_dict_get(vks_der_dict_t dict, const uint8_t* key, bool raw, const uint8_t** value, size_t* value_length) {
  vks_der_node_s* n = vks_der_dict_find(dict, key);
  vks_der_item_s k, v;
  if (n == nullptr || !splitEntry(n->entry, n->entry_size, &k, &v)) return false;
  // raw gives the whole value item with its header, otherwise just the content. Either way the
  // pointer leads into the entry and stays owned by the dictionary.
  if (value) *value = raw ? v.item : v.content;
  if (value_length) *value_length = raw ? v.item_length : v.content_length;
  return true;
}

int64_t vks_der_dict_get_integer(vks_der_dict_t dict, const uint8_t* key) {
  vks_der_node_s* n = vks_der_dict_find(dict, key);
  vks_der_item_s k, v;
  int64_t out = 0;
  // A missing key, another type and an integer over eight bytes all yield 0, the same as a stored
  // 0. Callers that must tell them apart need vks_der_dict_get.
  if (n == nullptr || !splitEntry(n->entry, n->entry_size, &k, &v) || !integerValue(v, &out)) return 0;
  return out;
}

int vks_der_dict_get_by_name(vks_der_dict_t dict, const char* name, void* dst, size_t len) {
  if (name == nullptr || (dst == nullptr && len != 0)) return -1;
  const size_t n = std::strlen(name);
  if (n > kMaxKeyText) return -1;
  // Builds the encoded form of the name that the lookup functions expect, without a terminating
  // zero.
  uint8_t key[2 + kMaxKeyText];
  key[0] = VKS_DER_TAG_UTF8_STRING;
  key[1] = static_cast<uint8_t>(n);
  std::memcpy(key + 2, name, n);
  vks_der_node_s* node = vks_der_dict_find(dict, key);
  vks_der_item_s k, v;
  if (node == nullptr || !splitEntry(node->entry, node->entry_size, &k, &v) || v.tag != VKS_DER_TAG_OCTET_STRING)
    return -3;
  // The stored length must match exactly: asking for 32 bytes when 16 are stored gives -19 and
  // leaves dst untouched. A missing key or a value that is no octet string gives -3.
  if (v.content_length != len) return -19;
  if (len != 0) std::memcpy(dst, v.content, len);
  return 0;
}

int vks_der_dict_add_data(vks_der_dict_t* dict, const uint8_t* key, const void* bytes, size_t len) {
  return addEntry(dict, key, VKS_DER_TAG_OCTET_STRING, bytes, len);
}

int vks_der_dict_add_data_by_name(vks_der_dict_t* dict, const char* name, const void* bytes, size_t len) {
  if (name == nullptr) return -1;
  const size_t n = std::strlen(name);
  // A name that is too long gives -11 here, but -1 in vks_der_dict_get_by_name.
  if (n > kMaxKeyText) return -11;
  uint8_t key[2 + kMaxKeyText];
  key[0] = VKS_DER_TAG_UTF8_STRING;
  key[1] = static_cast<uint8_t>(n);
  std::memcpy(key + 2, name, n);
  return addEntry(dict, key, VKS_DER_TAG_OCTET_STRING, bytes, len);
}

int vks_der_dict_add_integer(vks_der_dict_t* dict, const uint8_t* key, int64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  // Stopping at 7 keeps at least one byte, so 0 is stored as 00 and -1 as FF. 128 keeps two bytes,
  // 00 80, because 80 alone would read as -128; 300 becomes 01 2C.
  int start = 0;
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  while (start < 7 &&
         ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) || (b[start] == 0xFF && (b[start + 1] & 0x80) != 0)))
    ++start;
  return addEntry(dict, key, VKS_DER_TAG_INTEGER, b + start, static_cast<size_t>(8 - start));
}

int vks_der_dict_add_bool(vks_der_dict_t* dict, const uint8_t* key, uint8_t value) {
  // The byte is stored as given; vks_der_lookup_bool takes every non-zero value as true.
  return addEntry(dict, key, VKS_DER_TAG_BOOLEAN, &value, 1);
}

int vks_der_dict_add_string(vks_der_dict_t* dict, const uint8_t* key, const char* text) {
  if (text == nullptr) return -1;
  return addEntry(dict, key, VKS_DER_TAG_UTF8_STRING, text, std::strlen(text));
}

int vks_der_dict_add_raw(vks_der_dict_t* dict, const uint8_t* key, const void* bytes, size_t len) {
  vks_der_item_s it;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (p == nullptr || len == 0 || !vks_der_item_parse(p, p + len, &it)) return -1;
  // Only the first item is stored, using its own length rather than len, so bytes after it are
  // dropped.
  return addEntry(dict, key, -1, it.item, it.item_length);
}

int vks_der_dict_add_dict(vks_der_dict_t* dict, const uint8_t* key, vks_der_dict_t other) {
  uint8_t* enc = nullptr;
  size_t encLen = 0;
  // Encoding fails for an empty dictionary, so an empty one cannot be nested: the result is -1 and
  // nothing is added.
  if (dict == nullptr || vks_der_dict_encode(other, &enc, &encLen) != 0) return -1;
  const int rc = addEntry(dict, key, -1, enc, encLen);
  // addEntry has made its own copy, so the temporary encoding is released whether or not the add
  // succeeded.
  velmo::secureFree(enc, encLen);
  return rc;
}

int vks_der_dict_load(vks_der_dict_t* dict, const uint8_t* der, size_t len) {
  if (dict == nullptr) return -1;
  vks_der_item_s set;
  // Absent input, or input that does not start with a SET, counts as nothing to load: the
  // dictionary stays as it was and the result is 0.
  if (der == nullptr || !vks_der_item_parse(der, der + len, &set) || set.tag != VKS_DER_TAG_SET) return 0;
  const uint8_t* p = set.content;
  const uint8_t* end = set.content + set.content_length;
  while (p < end) {
    vks_der_item_s seq, k, v;
    if (!vks_der_item_parse(p, end, &seq) || seq.tag != VKS_DER_TAG_SEQUENCE) break;
    if (!splitEntry(seq.item, seq.item_length, &k, &v)) break;
    // Later entries replace earlier ones and those already present.
    uint8_t key[2 + kMaxKeyText];
    // Fits because splitEntry accepts only keys of at most 2 + 127 bytes.
    std::memcpy(key, k.item, k.item_length);
    vks_der_dict_remove(dict, key);
    if (addEntry(dict, key, -1, v.item, v.item_length) != 0) break;
    p = seq.item + seq.item_length;
  }
  // Also reached when the loop stopped early, so 0 does not mean that the whole input was loaded.
  return 0;
}

size_t vks_der_dict_size(vks_der_dict_t dict) {
  if (dict == nullptr) return 0;
  size_t sum = 0;
  for (vks_der_node_s* n = dict; n != nullptr; n = n->next) {
    // Returns 0 when the sum would overflow. Otherwise the result equals the length that
    // vks_der_dict_encode produces.
    if (n->entry_size > SIZE_MAX - sum - 16) return 0;
    sum += n->entry_size;
  }
  return headerSize(sum) + sum;
}

bool vks_der_dict_is_empty(vks_der_dict_t dict) { return dict == nullptr; }

int vks_der_dict_encode(vks_der_dict_t dict, uint8_t** out, size_t* out_length) {
  // An empty dictionary has no encoding here; callers get -1 rather than an empty SET.
  if (dict == nullptr || out == nullptr || out_length == nullptr) return -1;
  size_t count = 0;
  size_t sum = 0;
  for (vks_der_node_s* n = dict; n != nullptr; n = n->next) {
    if (n->entry_size > SIZE_MAX - sum - 16) return -1;
    sum += n->entry_size;
    ++count;
  }
  const size_t arrBytes = count * sizeof(vks_der_node_s);
  // The array holds shallow copies for sorting. The entry buffers still belong to the list, whose
  // own order does not change, so only the array is freed afterwards.
  auto* arr = static_cast<vks_der_node_s*>(std::calloc(count, sizeof(vks_der_node_s)));
  if (arr == nullptr) return -1;
  size_t i = 0;
  for (vks_der_node_s* n = dict; n != nullptr; n = n->next) {
    arr[i].entry = n->entry;
    arr[i].entry_size = n->entry_size;
    ++i;
  }
  // Sorting makes the output independent of the order in which distinct keys were added.
  sortEntries(arr, 0, static_cast<long>(count) - 1);
  const size_t total = headerSize(sum) + sum;
  auto* buf = static_cast<uint8_t*>(std::calloc(1, total));
  if (buf == nullptr) {
    velmo::secureFree(arr, arrBytes);
    return -1;
  }
  uint8_t* p = writeHeader(buf, VKS_DER_TAG_SET, sum);
  for (i = 0; i < count; ++i) {
    std::memcpy(p, arr[i].entry, arr[i].entry_size);
    p += arr[i].entry_size;
  }
  velmo::secureFree(arr, arrBytes);
  *out = buf;
  *out_length = total;
  return 0;
}

void vks_der_dict_free(vks_der_dict_t* dict) {
  if (dict == nullptr) return;
  vks_der_node_s* n = *dict;
  while (n != nullptr) {
    // next must be read before the node holding it is freed.
    vks_der_node_s* next = n->next;
    velmo::secureFree(n->entry, n->entry_size);
    velmo::secureFree(n, sizeof *n);
    n = next;
  }
  *dict = nullptr;
}

// Searches an encoded dictionary without building a list. The result is the whole value item,
// header included, and points into der.
bool vks_der_lookup(const uint8_t* der, size_t len, const uint8_t* key, const uint8_t** value, size_t* value_length) {
  size_t keyLen;
  vks_der_item_s set;
  if (!keySize(key, &keyLen) || der == nullptr || !vks_der_item_parse(der, der + len, &set) ||
      set.tag != VKS_DER_TAG_SET)
    return false;
  const uint8_t* p = set.content;
  const uint8_t* end = set.content + set.content_length;
  // Each entry parsed once, for both the repeated-key check and the lookup
  // (the check alone parses every earlier entry again for each entry); a
  // dictionary of more entries takes the general path below. Same answers:
  // the key scan ends at the first entry whose key is malformed, the lookup
  // at the first entry that is malformed at all.
  constexpr size_t kFewEntries = 32;
  struct Entry {
    vks_der_item_s key, value;
    bool whole;  // the value parses too
  };
  Entry few[kFewEntries];
  size_t n = 0;
  bool fits = true;
  for (const uint8_t* q = p; q < end;) {
    vks_der_item_s seq;
    Entry e{};
    if (!vks_der_item_parse(q, end, &seq)) break;
    e.whole = splitEntry(seq.item, seq.item_length, &e.key, &e.value);
    // An entry with a good key but a bad value is still recorded, so that its key takes part in
    // the repeated-key check.
    if (!e.whole && !splitEntry(seq.item, seq.item_length, &e.key, nullptr)) break;
    // Reached only by a 33rd entry with a readable key; exactly 32 still fit.
    if (n == kFewEntries) {
      fits = false;
      break;
    }
    few[n++] = e;
    q = seq.item + seq.item_length;
  }
  if (fits) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (few[i].key.item_length == few[j].key.item_length &&
            std::memcmp(few[i].key.item, few[j].key.item, few[i].key.item_length) == 0)
          return false;
    // Runs in encoded order. If "ad" is whole and the following "ed" has a bad value, looking up
    // "ad" succeeds, while "ed" and keys after it fail.
    for (size_t i = 0; i < n; ++i) {
      if (!few[i].whole) return false;
      if (few[i].key.item_length == keyLen && std::memcmp(few[i].key.item, key, keyLen) == 0) {
        if (value) *value = few[i].value.item;
        if (value_length) *value_length = few[i].value.item_length;
        return true;
      }
    }
    return false;
  }
  // Checked over the whole dictionary before searching, because the loop below stops at its first
  // match and would miss a later repeat.
  if (hasRepeatedKey(p, end)) return false;
  while (p < end) {
    vks_der_item_s seq, k, v;
    if (!vks_der_item_parse(p, end, &seq) || !splitEntry(seq.item, seq.item_length, &k, &v)) return false;
    if (k.item_length == keyLen && std::memcmp(k.item, key, keyLen) == 0) {
      if (value) *value = v.item;
      if (value_length) *value_length = v.item_length;
      return true;
    }
    p = seq.item + seq.item_length;
  }
  return false;
}

int64_t vks_der_lookup_integer(const uint8_t* der, size_t len, const uint8_t* key) {
  const uint8_t* v = nullptr;
  size_t vl = 0;
  vks_der_item_s it;
  int64_t out = 0;
  // The lookup returns a whole item, so its header is parsed again to reach the content. As in
  // vks_der_dict_get_integer, each failure gives 0.
  if (!vks_der_lookup(der, len, key, &v, &vl) || !vks_der_item_parse(v, v + vl, &it) || !integerValue(it, &out))
    return 0;
  return out;
}

bool vks_der_lookup_bool(const uint8_t* der, size_t len, const uint8_t* key) {
  const uint8_t* v = nullptr;
  size_t vl = 0;
  vks_der_item_s it;
  if (!vks_der_lookup(der, len, key, &v, &vl) || !vks_der_item_parse(v, v + vl, &it)) return false;
  // Absent, malformed and non-boolean values all read as false.
  return it.tag == VKS_DER_TAG_BOOLEAN && it.content_length == 1 && it.content[0] != 0;
}

// Packs a little-endian 32-bit count, then for each item a 32-bit length and its bytes padded to a
// multiple of four. The first loop sizes the buffer and the second fills it, so both must skip and
// round alike.
int vks_pack_list(const vks_pack_item_s* items, size_t count, uint8_t** out, size_t* out_length) {
  if ((items == nullptr && count != 0) || out == nullptr || out_length == nullptr) return -1;
  size_t total = 4;
  uint32_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    // Items with null bytes are left out and not counted. An item with a non-null pointer and
    // length 0 is still written, as a bare length field.
    if (items[i].bytes == nullptr) continue;
    if (items[i].length > UINT32_MAX || written == UINT32_MAX) return -1;
    // Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8. Items of 5 and 0 bytes give a
    // total of 4 + (4 + 8) + 4 = 20.
    const size_t padded = (items[i].length + 3) & ~size_t{3};
    if (padded > SIZE_MAX - total - 4) return -1;
    total += 4 + padded;
    ++written;
  }
  // The zeroed buffer supplies the padding bytes, which are never written below.
  auto* buf = static_cast<uint8_t*>(std::calloc(1, total));
  if (buf == nullptr) return -1;
  auto put32 = [](uint8_t* p, uint32_t v) { velmo::storeLittleEndian<uint32_t>(p, v); };
  put32(buf, written);
  uint8_t* p = buf + 4;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].bytes == nullptr) continue;
    // Stores the unpadded length, so a reader must round it up itself to find the next item.
    put32(p, static_cast<uint32_t>(items[i].length));
    p += 4;
    if (items[i].length) std::memcpy(p, items[i].bytes, items[i].length);
    p += (items[i].length + 3) & ~size_t{3};
  }
  *out = buf;
  *out_length = total;
  return 0;
}

// For buffers from vks_der_dict_encode and vks_pack_list, the length handed out is the full
// allocated size and is the one to pass here.
void vks_free_wiped(void* p, size_t len) { velmo::secureFree(p, len); }

}  // extern "C"
