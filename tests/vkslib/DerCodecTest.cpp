// The DER dictionary codec against byte vectors written out by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vkslib/vks_der.h"

namespace {

using V = std::vector<std::uint8_t>;

// Owns a builder; frees it at the end of the test.
struct Dict {
  vks_der_dict_t d = nullptr;
  ~Dict() { vks_der_dict_free(&d); }
  V encode() {
    uint8_t* out = nullptr;
    size_t n = 0;
    if (vks_der_dict_encode(d, &out, &n) != 0) return {};
    V v(out, out + n);
    EXPECT_EQ(vks_der_dict_size(d), n);
    vks_free_wiped(out, n);
    return v;
  }
};

// A heap copy of exactly n bytes, so a read past the end is caught by ASan.
struct Exact {
  explicit Exact(const V& v) : n(v.size()), p(new uint8_t[v.size() ? v.size() : 1]) {
    if (n) std::memcpy(p.get(), v.data(), n);
  }
  size_t n;
  std::unique_ptr<uint8_t[]> p;
};

V cat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DerKeys, TableHoldsReadyEncodedKeys) {
  EXPECT_EQ(V(VKS_KEY(o), VKS_KEY(o) + 3), (V{0x0C, 0x01, 'o'}));
  EXPECT_EQ(V(VKS_KEY(pcmkm), VKS_KEY(pcmkm) + 7), (V{0x0C, 0x05, 'p', 'c', 'm', 'k', 'm'}));
  EXPECT_EQ(std::memcmp(VKS_KEY(oe), VKS_KEY(oe_2), 4), 0);
  EXPECT_EQ(VKS_DER_KEY_rk, 23);
  for (int i = 0; i < VKS_DER_KEY_COUNT; ++i) {
    const uint8_t* k = vks_der_keys[i];
    ASSERT_EQ(k[0], 0x0C) << i;
    ASSERT_GE(k[1], 1) << i;
    ASSERT_LE(k[1], 6) << i;
  }
}

TEST(DerCodec, EncodesEntriesSortedByKeyBytes) {
  Dict d;
  ASSERT_EQ(vks_der_dict_add_data(&d.d, VKS_KEY(o), "\x01", 1), 0);
  ASSERT_EQ(vks_der_dict_add_data(&d.d, VKS_KEY(rk), "\x02", 1), 0);
  ASSERT_EQ(vks_der_dict_add_data(&d.d, VKS_KEY(d), "\x03", 1), 0);
  EXPECT_EQ(d.encode(), (V{0x31, 0x19, 0x30, 0x06, 0x0C, 0x01, 'd',  0x04, 0x01, 0x03, 0x30, 0x06, 0x0C, 0x01,
                           'o',  0x04, 0x01, 0x01, 0x30, 0x07, 0x0C, 0x02, 'r',  'k',  0x04, 0x01, 0x02}));

  // Not by length: "ag" before "o"; a prefix first: "o" < "os" < "osa", "si" < "si2".
  Dict e;
  for (const uint8_t* k : {VKS_KEY(si2), VKS_KEY(osa), VKS_KEY(o), VKS_KEY(si), VKS_KEY(os), VKS_KEY(ag)})
    ASSERT_EQ(vks_der_dict_add_bool(&e.d, k, 0), 0);
  EXPECT_EQ(e.encode(), (V{0x31, 0x37, 0x30, 0x07, 0x0C, 0x02, 'a',  'g',  0x01, 0x01, 0x00, 0x30, 0x06, 0x0C, 0x01,
                           'o',  0x01, 0x01, 0x00, 0x30, 0x07, 0x0C, 0x02, 'o',  's',  0x01, 0x01, 0x00, 0x30, 0x08,
                           0x0C, 0x03, 'o',  's',  'a',  0x01, 0x01, 0x00, 0x30, 0x07, 0x0C, 0x02, 's',  'i',  0x01,
                           0x01, 0x00, 0x30, 0x08, 0x0C, 0x03, 's',  'i',  '2',  0x01, 0x01, 0x00}));
}

struct IntCase {
  int64_t value;
  V content;
};

class DerIntegers : public ::testing::TestWithParam<IntCase> {};

TEST_P(DerIntegers, MinimalTwosComplementAndBack) {
  const auto& c = GetParam();
  Dict d;
  ASSERT_EQ(vks_der_dict_add_integer(&d.d, VKS_KEY(iter), c.value), 0);
  const uint8_t n = static_cast<uint8_t>(c.content.size());
  const V entry = cat({{0x30, static_cast<uint8_t>(8 + n), 0x0C, 0x04, 'i', 't', 'e', 'r', 0x02, n}, c.content});
  const V expected = cat({{0x31, static_cast<uint8_t>(entry.size())}, entry});
  EXPECT_EQ(d.encode(), expected);
  EXPECT_EQ(vks_der_dict_get_integer(d.d, VKS_KEY(iter)), c.value);
  Exact x(expected);
  EXPECT_EQ(vks_der_lookup_integer(x.p.get(), x.n, VKS_KEY(iter)), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWidth, DerIntegers,
    ::testing::Values(IntCase{0, {0x00}}, IntCase{1, {0x01}}, IntCase{127, {0x7F}}, IntCase{128, {0x00, 0x80}},
                      IntCase{255, {0x00, 0xFF}}, IntCase{256, {0x01, 0x00}}, IntCase{-1, {0xFF}},
                      IntCase{-128, {0x80}}, IntCase{-129, {0xFF, 0x7F}}, IntCase{32767, {0x7F, 0xFF}},
                      IntCase{32768, {0x00, 0x80, 0x00}}, IntCase{-32768, {0x80, 0x00}},
                      IntCase{0x800000, {0x00, 0x80, 0x00, 0x00}}, IntCase{0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}},
                      IntCase{0x80000000LL, {0x00, 0x80, 0x00, 0x00, 0x00}},
                      IntCase{-0x80000000LL, {0x80, 0x00, 0x00, 0x00}},
                      IntCase{0x8000000000LL, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
                      IntCase{0x800000000000LL, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
                      IntCase{0x80000000000000LL, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                      IntCase{INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      IntCase{INT64_MIN, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<IntCase>& info) {
      // INT64_MIN has no positive counterpart, so the magnitude is built unsigned.
      const int64_t v = info.param.value;
      const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return (v < 0 ? "Minus" : "Plus") + std::to_string(magnitude);
    });

TEST(DerCodec, IntegerReadersRefuseBadItems) {
  const std::vector<V> items = {
      {0x02, 0x09, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 9 content bytes
      {0x02, 0x00},                                                        // no content
      {0x04, 0x01, 0x05},                                                  // not an INTEGER
  };
  for (const auto& item : items) {
    Dict d;
    ASSERT_EQ(vks_der_dict_add_raw(&d.d, VKS_KEY(iter), item.data(), item.size()), 0);
    EXPECT_EQ(vks_der_dict_get_integer(d.d, VKS_KEY(iter)), 0);
    V enc = d.encode();
    Exact x(enc);
    EXPECT_EQ(vks_der_lookup_integer(x.p.get(), x.n, VKS_KEY(iter)), 0);
  }
  Dict empty;
  EXPECT_EQ(vks_der_dict_get_integer(empty.d, VKS_KEY(iter)), 0);
}

TEST(DerCodec, ValueKindsAndNestedDictionaries) {
  Dict inner;
  ASSERT_EQ(vks_der_dict_add_integer(&inner.d, VKS_KEY(kt), 4), 0);
  Dict outer;
  ASSERT_EQ(vks_der_dict_add_dict(&outer.d, VKS_KEY(rk), inner.d), 0);
  ASSERT_EQ(vks_der_dict_add_string(&outer.d, VKS_KEY(o), "oc"), 0);
  // inner SET 31 09 { 30 07 { 0C 02 "kt", 02 01 04 } } under "rk", after "o".
  ASSERT_EQ(outer.encode(), (V{0x31, 0x1A, 0x30, 0x07, 0x0C, 0x01, 'o',  0x0C, 0x02, 'o', 'c', 0x30, 0x0F, 0x0C,
                               0x02, 'r',  'k',  0x31, 0x09, 0x30, 0x07, 0x0C, 0x02, 'k', 't', 0x02, 0x01, 0x04}));

  // Raw value vs content; the nested dictionary reads back through the readers.
  const uint8_t* v = nullptr;
  size_t n = 0;
  ASSERT_TRUE(vks_der_dict_get(outer.d, VKS_KEY(rk), true, &v, &n));
  EXPECT_EQ(V(v, v + n), (V{0x31, 0x09, 0x30, 0x07, 0x0C, 0x02, 'k', 't', 0x02, 0x01, 0x04}));
  EXPECT_EQ(vks_der_lookup_integer(v, n, VKS_KEY(kt)), 4);
  ASSERT_TRUE(vks_der_dict_get(outer.d, VKS_KEY(o), false, &v, &n));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), n), "oc");
  EXPECT_FALSE(vks_der_dict_get(outer.d, VKS_KEY(d), false, &v, &n));

  // Booleans are written with the caller's byte and read as non-zero.
  Dict b;
  ASSERT_EQ(vks_der_dict_add_bool(&b.d, VKS_KEY(oe), 0x01), 0);
  ASSERT_EQ(vks_der_dict_add_bool(&b.d, VKS_KEY(ro), 0x00), 0);
  V enc = b.encode();
  EXPECT_EQ(enc, (V{0x31, 0x12, 0x30, 0x07, 0x0C, 0x02, 'o', 'e',  0x01, 0x01,
                    0x01, 0x30, 0x07, 0x0C, 0x02, 'r',  'o', 0x01, 0x01, 0x00}));
  Exact x(enc);
  EXPECT_TRUE(vks_der_lookup_bool(x.p.get(), x.n, VKS_KEY(oe)));
  EXPECT_FALSE(vks_der_lookup_bool(x.p.get(), x.n, VKS_KEY(ro)));
  EXPECT_FALSE(vks_der_lookup_bool(x.p.get(), x.n, VKS_KEY(d)));

  // An empty nested builder cannot be encoded, so it cannot be added.
  Dict none;
  EXPECT_EQ(vks_der_dict_add_dict(&outer.d, VKS_KEY(ed), none.d), -1);
  EXPECT_EQ(vks_der_dict_find(outer.d, VKS_KEY(ed)), nullptr);
}

TEST(DerCodec, LongFormLengths) {
  for (size_t len : {size_t{127}, size_t{128}, size_t{200}, size_t{300}, size_t{70000}}) {
    const V data(len, 0xA5);
    Dict d;
    ASSERT_EQ(vks_der_dict_add_data(&d.d, VKS_KEY(d), data.data(), data.size()), 0);
    V enc = d.encode();
    if (len == 200) {
      // 04 81 C8 | entry 30 81 CE | SET 31 81 D1
      EXPECT_EQ(V(enc.begin(), enc.begin() + 11), (V{0x31, 0x81, 0xD1, 0x30, 0x81, 0xCE, 0x0C, 0x01, 'd', 0x04, 0x81}));
      EXPECT_EQ(enc[11], 0xC8);
      EXPECT_EQ(enc.size(), 212u);
    }
    if (len == 300) {
      EXPECT_EQ(V(enc.begin(), enc.begin() + 13),
                (V{0x31, 0x82, 0x01, 0x37, 0x30, 0x82, 0x01, 0x33, 0x0C, 0x01, 'd', 0x04, 0x82}));
      EXPECT_EQ(enc[13], 0x01);
      EXPECT_EQ(enc[14], 0x2C);
      EXPECT_EQ(enc.size(), 315u);
    }
    Exact x(enc);
    const uint8_t* v = nullptr;
    size_t n = 0;
    ASSERT_TRUE(vks_der_lookup(x.p.get(), x.n, VKS_KEY(d), &v, &n)) << len;
    vks_der_item_s item;
    ASSERT_TRUE(vks_der_item_parse(v, v + n, &item));
    EXPECT_EQ(item.content_length, len);
    std::vector<uint8_t> copy(len);
    EXPECT_EQ(vks_der_dict_get_by_name(d.d, "d", copy.data(), len), 0);
    EXPECT_EQ(copy, data);
  }
}

// A dictionary holding one key twice has no one meaning: the reader finds
// nothing in it, whichever key it asks for.
TEST(DerCodec, LookupRefusesADictionaryWithARepeatedKey) {
  const V dup{0x31, 0x1D, 0x30, 0x09, 0x0C, 0x04, 'i',  't',  'e',  'r', 0x02, 0x01, 0x07, 0x30, 0x06, 0x0C,
              0x01, 'd',  0x04, 0x01, 0x00, 0x30, 0x08, 0x0C, 0x04, 'i', 't',  'e',  'r',  0x05, 0x00};
  const uint8_t* v = nullptr;
  size_t n = 0;
  EXPECT_FALSE(vks_der_lookup(dup.data(), dup.size(), VKS_KEY(iter), &v, &n));
  EXPECT_FALSE(vks_der_lookup(dup.data(), dup.size(), VKS_KEY(d), &v, &n));
  EXPECT_EQ(vks_der_lookup_integer(dup.data(), dup.size(), VKS_KEY(iter)), 0);
  // Without the repeat, both are found.
  const V once{0x31, 0x13, 0x30, 0x09, 0x0C, 0x04, 'i', 't',  'e',  'r', 0x02,
               0x01, 0x07, 0x30, 0x06, 0x0C, 0x01, 'd', 0x04, 0x01, 0x00};
  EXPECT_EQ(vks_der_lookup_integer(once.data(), once.size(), VKS_KEY(iter)), 7);
  EXPECT_TRUE(vks_der_lookup(once.data(), once.size(), VKS_KEY(d), &v, &n));
}

// DER item with a short or long length.
V der(uint8_t tag, const V& content) {
  V out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
V entry(const std::string& key, const V& value) {
  return der(0x30, cat({der(0x0C, V(key.begin(), key.end())), value}));
}

// Where a dictionary has a malformed entry, what a lookup finds depends on
// where it is: the repeated-key check reads on past an entry whose value
// alone is malformed, the lookup stops at it, and both stop at a malformed
// key. Small dictionaries and large ones answer alike.
TEST(DerCodec, LookupAroundMalformedEntries) {
  const V one = der(0x02, {0x01}), two = der(0x02, {0x02});
  const V badValue = der(0x30, cat({der(0x0C, {'b'}), V{0x02, 0x05, 0x01}}));
  const V badKey = der(0x30, cat({der(0x04, {'x'}), one}));
  struct Case {
    const char* name;
    std::vector<V> entries;
    std::string key;
    int found;  // the integer found, or -1 for none
  };
  std::vector<V> many;
  for (int i = 0; i < 40; ++i) many.push_back(entry("k" + std::to_string(i), der(0x02, {uint8_t(i)})));
  std::vector<V> manyRepeated = many;
  manyRepeated.push_back(entry("k0", two));
  const std::vector<Case> cases = {
      {"repeat past a bad value", {entry("a", one), badValue, entry("a", two)}, "a", -1},
      {"before a bad value", {entry("a", one), badValue}, "a", 1},
      {"after a bad value", {badValue, entry("a", one)}, "a", -1},
      {"repeat past a bad key", {entry("a", one), badKey, entry("a", two)}, "a", 1},
      {"after a bad key", {badKey, entry("a", one)}, "a", -1},
      {"many, the last", many, "k39", 39},
      {"many, one repeated", manyRepeated, "k5", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V content;
    for (const auto& e : c.entries) content.insert(content.end(), e.begin(), e.end());
    const Exact set(der(0x31, content));
    V key = der(0x0C, V(c.key.begin(), c.key.end()));
    const uint8_t* v = nullptr;
    size_t n = 0;
    const bool found = vks_der_lookup(set.p.get(), set.n, key.data(), &v, &n);
    EXPECT_EQ(found, c.found >= 0);
    if (found && c.found >= 0) {
      EXPECT_EQ(V(v, v + n), der(0x02, {uint8_t(c.found)}));
    }
  }
}

TEST(DerCodec, LoadReplacesDuplicateKeys) {
  // {"iter": 1} then {"iter": 2}: one entry, 2.
  const V one{0x31, 0x0B, 0x30, 0x09, 0x0C, 0x04, 'i', 't', 'e', 'r', 0x02, 0x01, 0x01};
  const V two{0x31, 0x0B, 0x30, 0x09, 0x0C, 0x04, 'i', 't', 'e', 'r', 0x02, 0x01, 0x02};
  Dict d;
  ASSERT_EQ(vks_der_dict_load(&d.d, one.data(), one.size()), 0);
  ASSERT_EQ(vks_der_dict_load(&d.d, two.data(), two.size()), 0);
  EXPECT_EQ(d.encode(), two);

  // The same key twice inside one dictionary, unsorted: the later wins.
  const V dup{0x31, 0x1D, 0x30, 0x09, 0x0C, 0x04, 'i',  't',  'e',  'r', 0x02, 0x01, 0x07, 0x30, 0x06, 0x0C,
              0x01, 'd',  0x04, 0x01, 0x00, 0x30, 0x08, 0x0C, 0x04, 'i', 't',  'e',  'r',  0x05, 0x00};
  Dict e;
  ASSERT_EQ(vks_der_dict_add_integer(&e.d, VKS_KEY(iter), 99), 0);
  ASSERT_EQ(vks_der_dict_load(&e.d, dup.data(), dup.size()), 0);
  EXPECT_EQ(e.encode(), (V{0x31, 0x12, 0x30, 0x06, 0x0C, 0x01, 'd', 0x04, 0x01, 0x00,
                           0x30, 0x08, 0x0C, 0x04, 'i',  't',  'e', 'r',  0x05, 0x00}));

  // Adding without removing keeps both.
  Dict f;
  ASSERT_EQ(vks_der_dict_add_integer(&f.d, VKS_KEY(iter), 1), 0);
  ASSERT_EQ(vks_der_dict_add_integer(&f.d, VKS_KEY(iter), 2), 0);
  EXPECT_EQ(f.encode().size(), 2u + 2 * 11);
  ASSERT_EQ(vks_der_dict_remove(&f.d, VKS_KEY(iter)), 0);
  EXPECT_TRUE(vks_der_dict_is_empty(f.d));
  EXPECT_EQ(vks_der_dict_remove(&f.d, VKS_KEY(iter)), 0);  // missing key: no error
}

TEST(DerCodec, LoadStopsAtTheFirstBadElement) {
  const V dEntry{0x30, 0x06, 0x0C, 0x01, 'd', 0x04, 0x01, 0x01};
  const V oEntry{0x30, 0x06, 0x0C, 0x01, 'o', 0x04, 0x01, 0x02};
  const std::vector<V> bad = {
      {0x02, 0x01, 0x05},                               // not a SEQUENCE
      {0x30, 0x05, 0x04, 0x01, 'x', 0x04, 0x00},        // key not a UTF8String
      {0x30, 0x06, 0x0C, 0x81, 0x01, 'x', 0x04, 0x00},  // key in long form
      {0x30, 0x03, 0x0C, 0x01, 'x'},                    // no value
      {0x30, 0x05, 0x0C, 0x01, 'x', 0x04, 0x05},        // value runs past its entry
  };
  for (const auto& b : bad) {
    const V body = cat({dEntry, b, oEntry});
    const V set = cat({{0x31, static_cast<uint8_t>(body.size())}, body});
    Exact x(set);
    Dict d;
    EXPECT_EQ(vks_der_dict_load(&d.d, x.p.get(), x.n), 0);
    EXPECT_EQ(d.encode(), cat({{0x31, 0x08}, dEntry})) << ::testing::PrintToString(b);
    // The readers stop there too, without reading past the input.
    EXPECT_FALSE(vks_der_lookup(x.p.get(), x.n, VKS_KEY(o), nullptr, nullptr));
    EXPECT_TRUE(vks_der_lookup(x.p.get(), x.n, VKS_KEY(d), nullptr, nullptr));
  }
  // Not a dictionary at all: nothing loaded, still 0.
  Dict d;
  const V notSet{0x30, 0x00};
  EXPECT_EQ(vks_der_dict_load(&d.d, notSet.data(), notSet.size()), 0);
  EXPECT_TRUE(vks_der_dict_is_empty(d.d));
  EXPECT_EQ(vks_der_dict_load(nullptr, notSet.data(), notSet.size()), -1);
}

struct ItemCase {
  const char* what;
  V bytes;
  bool ok;
  size_t itemLength;
};

class DerItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(DerItems, ParseNeverReadsPastItsInput) {
  const auto& c = GetParam();
  Exact x(c.bytes);
  vks_der_item_s item;
  EXPECT_EQ(vks_der_item_parse(x.p.get(), x.p.get() + x.n, &item), c.ok) << c.what;
  if (c.ok) {
    EXPECT_EQ(item.item_length, c.itemLength) << c.what;
  }
  EXPECT_EQ(vks_der_is_single_item(x.p.get(), x.n), c.ok && c.itemLength == x.n) << c.what;
  // As a dictionary body the same bytes must never crash the readers.
  vks_der_dict_t d = nullptr;
  vks_der_dict_load(&d, x.p.get(), x.n);
  vks_der_dict_free(&d);
  vks_der_lookup(x.p.get(), x.n, VKS_KEY(o), nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DerItems,
    ::testing::Values(
        ItemCase{"empty octet string", {0x04, 0x00}, true, 2},
        ItemCase{"short form", {0x04, 0x02, 0xAA, 0xBB}, true, 4},
        ItemCase{"trailing byte", {0x04, 0x01, 0xAA, 0x00}, true, 3},
        ItemCase{"two items", {0x04, 0x00, 0x04, 0x00}, true, 2},
        ItemCase{"long form 1 byte", cat({{0x04, 0x81, 0x80}, V(128, 1)}), true, 131},
        ItemCase{"long form 8 bytes", {0x04, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAA}, true, 11},
        ItemCase{"empty input", {}, false, 0}, ItemCase{"tag only", {0x04}, false, 0},
        ItemCase{"indefinite length", {0x30, 0x80, 0x00, 0x00}, false, 0},
        ItemCase{"length of length 9", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAA}, false, 0},
        ItemCase{"length of length 127", {0x04, 0xFF, 0x01}, false, 0},
        ItemCase{"length bytes cut off", {0x04, 0x82, 0x01}, false, 0},
        ItemCase{"runs past the end", {0x04, 0x05, 0x01, 0x02}, false, 0},
        ItemCase{"long form past the end", {0x04, 0x81, 0x03, 0x01}, false, 0},
        ItemCase{"overflowing length", {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false, 0},
        ItemCase{"length near SIZE_MAX", {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF5, 0x00}, false, 0},
        ItemCase{"high tag number", {0x1F, 0x81, 0x00, 0x00}, false, 0}),
    [](const ::testing::TestParamInfo<ItemCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(DerCodec, ByNameAccessors) {
  Dict d;
  ASSERT_EQ(vks_der_dict_add_data_by_name(&d.d, "salt", "abcd", 4), 0);
  ASSERT_EQ(vks_der_dict_add_integer(&d.d, VKS_KEY(kt), 4), 0);
  uint8_t buf[8];
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, "salt", buf, 4), 0);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, "salt", buf, 3), -19);
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, "pepper", buf, 4), -3);
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, "kt", buf, 1), -3);  // not an octet string
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, nullptr, buf, 4), -1);

  const std::string k127(127, 'k'), k128(128, 'k');
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, k128.c_str(), buf, 4), -1);
  EXPECT_EQ(vks_der_dict_add_data_by_name(&d.d, k128.c_str(), "x", 1), -11);
  ASSERT_EQ(vks_der_dict_add_data_by_name(&d.d, k127.c_str(), "x", 1), 0);
  EXPECT_EQ(vks_der_dict_get_by_name(d.d, k127.c_str(), buf, 1), 0);
  EXPECT_EQ(buf[0], 'x');
}

TEST(DerCodec, AddRawStoresOnlyTheFirstItem) {
  Dict d;
  const V two{0x30, 0x00, 0xFF, 0xFF};
  ASSERT_EQ(vks_der_dict_add_raw(&d.d, VKS_KEY(ag), two.data(), two.size()), 0);
  EXPECT_EQ(d.encode(), (V{0x31, 0x08, 0x30, 0x06, 0x0C, 0x02, 'a', 'g', 0x30, 0x00}));
  const V cut{0x30, 0x03, 0x01};
  EXPECT_EQ(vks_der_dict_add_raw(&d.d, VKS_KEY(ed), cut.data(), cut.size()), -1);
  EXPECT_EQ(vks_der_dict_add_raw(&d.d, VKS_KEY(ed), nullptr, 2), -1);
  EXPECT_EQ(vks_der_dict_add_data(&d.d, nullptr, "x", 1), -1);
  EXPECT_EQ(vks_der_dict_add_string(&d.d, VKS_KEY(o), nullptr), -1);
  EXPECT_EQ(d.encode().size(), 10u);  // failed adds changed nothing

  Dict empty;
  uint8_t* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(vks_der_dict_encode(empty.d, &out, &n), -1);
  EXPECT_EQ(vks_der_dict_size(empty.d), 0u);
}

TEST(PackedList, CountsOnlyWrittenItemsAndPads) {
  const vks_pack_item_s items[] = {{"abc", 3}, {nullptr, 5}, {"", 0}, {"abcd", 4}, {"abcde", 5}};
  uint8_t* out = nullptr;
  size_t n = 0;
  ASSERT_EQ(vks_pack_list(items, 5, &out, &n), 0);
  const V expected{0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b',  'c',  0x00,
                   0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b',  'c',  'd',
                   0x05, 0x00, 0x00, 0x00, 'a',  'b',  'c',  'd',  'e', 0x00, 0x00, 0x00};
  EXPECT_EQ(V(out, out + n), expected);
  vks_free_wiped(out, n);

  ASSERT_EQ(vks_pack_list(nullptr, 0, &out, &n), 0);
  EXPECT_EQ(V(out, out + n), (V{0, 0, 0, 0}));
  vks_free_wiped(out, n);
  EXPECT_EQ(vks_pack_list(items, 1, nullptr, &n), -1);
}

}  // namespace
