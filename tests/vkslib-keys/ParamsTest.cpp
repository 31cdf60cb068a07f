// Parameters records: encodings checked against byte vectors written out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "vkslib/vks_client.h"
#include "vkslib/vks_params.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Params {
  vks_params_t p = vks_params_new(nullptr, 0);
  ~Params() {
    if (p != nullptr) vks_params_release(&p);
  }
};

Bytes encode(vks_params_t p, int *rc = nullptr) {
  uint8_t *out = nullptr;
  size_t len = 0;
  int r = vks_params_encode(p, &out, &len);
  if (rc != nullptr) *rc = r;
  Bytes b(out, out + (r == 0 ? len : 0));
  free(out);
  return b;
}

const Bytes kContextA(16, 0xAA);
const Bytes kContextB = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(VksParams, ContextAndPaymentFlagEncodeInKeyOrder) {
  Params params;
  int64_t four = 4;
  ASSERT_EQ(vks_params_put_integer(params.p, VKS_PARAM_RKO, &four), 0);
  ASSERT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ACMH, kContextB.data(), kContextB.size()), 0);
  const Bytes expected = {
      0x31, 0x24,                                                                             // SET, 36 bytes
      0x30, 0x18,                                                                             //   SEQUENCE, 24 bytes
      0x0C, 0x04, 'a',  'c', 'm', 'h',                                                        //     "acmh"
      0x04, 0x10, 0,    1,   2,   3,   4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x30, 0x08,  //   SEQUENCE, 8 bytes
      0x0C, 0x03, 'r',  'k', 'o',                                                             //     "rko"
      0x02, 0x01, 0x04,                                                                       //     INTEGER 4
  };
  EXPECT_EQ(encode(params.p), expected);
}

TEST(VksParams, IntegersUseMinimalTwosComplement) {
  struct Case {
    int64_t value;
    Bytes item;
  } cases[] = {
      {0, {0x02, 0x01, 0x00}},
      {0x80, {0x02, 0x02, 0x00, 0x80}},
      {-1, {0x02, 0x01, 0xFF}},
      {-129, {0x02, 0x02, 0xFF, 0x7F}},
      {0x7FFFFFFFFFFFFFFF, {0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &c : cases) {
    Params params;
    ASSERT_EQ(vks_params_put_integer(params.p, VKS_PARAM_RO, &c.value), 0);
    Bytes expected = {
        0x31, static_cast<uint8_t>(6 + c.item.size()), 0x30, static_cast<uint8_t>(4 + c.item.size()), 0x0C, 0x02, 'r',
        'o'};
    expected.insert(expected.end(), c.item.begin(), c.item.end());
    EXPECT_EQ(encode(params.p), expected) << c.value;
    int64_t back = 0;
    EXPECT_TRUE(vks_params_get_integer(params.p, VKS_PARAM_RO, &back));
    EXPECT_EQ(back, c.value);
  }
}

TEST(VksParams, EveryIdHasItsKeyAndKind) {
  struct Case {
    int id;
    const char *key;
    bool integer;
  } cases[] = {
      {1, "ag", false},    {2, "ed", false},    {3, "acmh", false},  {4, "salt", false},    {5, "d", false},
      {6, "ecdhs", false}, {7, "ecdhi", false}, {8, "ro", true},     {9, "rko", true},      {10, "si", false},
      {11, "si2", false},  {12, "tsi", false},  {13, "tsi2", false}, {14, "tecdhs", false}, {15, "prsn", false},
      {16, "skat", true},  {100, "tf", true},
  };
  for (const auto &c : cases) {
    Params params;
    const int64_t seven = 7;
    const Bytes ag = {0x30, 0x00}, ed = {0x31, 0x00}, data = {0x5A};
    const Bytes &bytes = c.id == 1 ? ag : c.id == 2 ? ed : data;
    if (c.integer) {
      EXPECT_EQ(vks_params_put_bytes(params.p, c.id, data.data(), data.size()), VKS_ERR_BAD_ARGUMENT) << c.key;
      ASSERT_EQ(vks_params_put_integer(params.p, c.id, &seven), 0) << c.key;
    } else {
      EXPECT_EQ(vks_params_put_integer(params.p, c.id, &seven), VKS_ERR_BAD_ARGUMENT) << c.key;
      ASSERT_EQ(vks_params_put_bytes(params.p, c.id, bytes.data(), bytes.size()), 0) << c.key;
    }
    const size_t k = strlen(c.key);
    const Bytes value = c.integer ? Bytes{0x02, 0x01, 0x07} : (c.id <= 2 ? bytes : Bytes{0x04, 0x01, 0x5A});
    Bytes expected = {0x31, static_cast<uint8_t>(4 + k + value.size()),
                      0x30, static_cast<uint8_t>(2 + k + value.size()),
                      0x0C, static_cast<uint8_t>(k)};
    expected.insert(expected.end(), c.key, c.key + k);
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(encode(params.p), expected) << c.key;
  }
  Params params;
  const int64_t one = 1;
  EXPECT_EQ(vks_params_put_integer(params.p, 17, &one), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_params_put_bytes(params.p, 0, "x", 1), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksParams, PutReplacesAndNullRemoves) {
  Params params;
  ASSERT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ACMH, kContextA.data(), kContextA.size()), 0);
  ASSERT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ACMH, kContextB.data(), kContextB.size()), 0);
  size_t len = 0;
  const uint8_t *got = vks_params_get_bytes(params.p, VKS_PARAM_ACMH, &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Bytes(got, got + len), kContextB);
  EXPECT_EQ(encode(params.p).size(), 2u + 2 + 6 + 18);  // one entry only

  int64_t four = 4;
  ASSERT_EQ(vks_params_put_integer(params.p, VKS_PARAM_RKO, &four), 0);
  ASSERT_EQ(vks_params_put_integer(params.p, VKS_PARAM_RKO, nullptr), 0);
  EXPECT_FALSE(vks_params_get_integer(params.p, VKS_PARAM_RKO, &four));
  ASSERT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ACMH, nullptr, 0), 0);
  EXPECT_EQ(vks_params_get_bytes(params.p, VKS_PARAM_ACMH, &len), nullptr);
  int rc = 0;
  encode(params.p, &rc);
  EXPECT_EQ(rc, -1);  // empty again
}

TEST(VksParams, ExternalDataMustBeASet) {
  Params params;
  const Bytes ed = {0x31, 0x03, 0x01, 0x01, 0xFF};  // raw item, stored unchanged
  ASSERT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ED, ed.data(), ed.size()), 0);
  size_t len = 0;
  const uint8_t *got = vks_params_get_bytes(params.p, VKS_PARAM_ED, &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Bytes(got, got + len), ed);

  const Bytes seq = {0x30, 0x00};
  EXPECT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_ED, seq.data(), seq.size()), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_params_get_bytes(params.p, VKS_PARAM_ED, &len), nullptr);  // the earlier "ed" is gone
  const Bytes set = {0x31, 0x00};
  EXPECT_EQ(vks_params_put_bytes(params.p, VKS_PARAM_AG, set.data(), set.size()), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksParams, LoadedRecordTakesNewContext) {
  const Bytes loaded = {
      0x31, 0x1C, 0x30, 0x0C, 0x0C, 0x04, 'a', 'c', 'm', 'h',  0x04, 0x04, 1, 2, 3,
      4,    0x30, 0x0C, 0x0C, 0x04, 's',  'a', 'l', 't', 0x04, 0x04, 9,    9, 9, 9,
  };
  vks_params_t p = vks_params_new(loaded.data(), loaded.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(encode(p), loaded);
  const Bytes ctx = {7, 7};
  ASSERT_EQ(vks_params_put_bytes(p, VKS_PARAM_ACMH, ctx.data(), ctx.size()), 0);
  const Bytes expected = {
      0x31, 0x1A, 0x30, 0x0A, 0x0C, 0x04, 'a', 'c', 'm',  'h',  0x04, 0x02, 7, 7,
      0x30, 0x0C, 0x0C, 0x04, 's',  'a',  'l', 't', 0x04, 0x04, 9,    9,    9, 9,
  };
  EXPECT_EQ(encode(p), expected);
  EXPECT_EQ(vks_params_release(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vks_params_release(&p), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_params_release(nullptr), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksParams, MalformedDictionaryLoadsItsGoodPrefix) {
  const Bytes bad = {
      0x31, 0x0C, 0x30, 0x07, 0x0C, 0x02, 'r',
      'o',  0x02, 0x01, 0x05, 0x04, 0x01, 0x00,  // not a SEQUENCE: the walk stops here
  };
  vks_params_t p = vks_params_new(bad.data(), bad.size());
  ASSERT_NE(p, nullptr);
  int64_t ro = 0;
  EXPECT_TRUE(vks_params_get_integer(p, VKS_PARAM_RO, &ro));
  EXPECT_EQ(ro, 5);
  vks_params_release(&p);
}

TEST(VksParams, EncodeRefusesMissingArguments) {
  Params params;
  uint8_t *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vks_params_encode(params.p, &out, &len), -1);
  EXPECT_EQ(vks_params_encode(nullptr, &out, &len), -1);
  const int64_t one = 1;
  vks_params_put_integer(params.p, VKS_PARAM_TF, &one);
  EXPECT_EQ(vks_params_encode(params.p, nullptr, &len), -1);
  EXPECT_EQ(vks_params_put_integer(nullptr, VKS_PARAM_TF, &one), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksParams, BuildFromParts) {
  const Bytes ag = {0x30, 0x03, 0x02, 0x01, 0x01};
  const Bytes ed = {0x31, 0x00};
  const Bytes ctx = {0xC0, 0xC1};
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_params_build(ag.data(), ag.size(), ed.data(), ed.size(), ctx.data(), ctx.size(), &out, &len), 0);
  const Bytes expected = {
      0x31, 0x1F, 0x30, 0x0A, 0x0C, 0x04, 'a',  'c',  'm',  'h',  0x04, 0x02, 0xC0, 0xC1, 0x30, 0x09, 0x0C,
      0x02, 'a',  'g',  0x30, 0x03, 0x02, 0x01, 0x01, 0x30, 0x06, 0x0C, 0x02, 'e',  'd',  0x31, 0x00,
  };
  EXPECT_EQ(Bytes(out, out + len), expected);
  free(out);

  // An "ed" that is not exactly one item is left out.
  const Bytes twoItems = {0x31, 0x00, 0x31, 0x00};
  ASSERT_EQ(vks_params_build(nullptr, 0, twoItems.data(), twoItems.size(), ctx.data(), ctx.size(), &out, &len), 0);
  const Bytes contextOnly = {0x31, 0x0C, 0x30, 0x0A, 0x0C, 0x04, 'a', 'c', 'm', 'h', 0x04, 0x02, 0xC0, 0xC1};
  EXPECT_EQ(Bytes(out, out + len), contextOnly);
  free(out);
  EXPECT_EQ(vks_params_build(nullptr, 0, nullptr, 0, nullptr, 0, &out, &len), -1);
}

}  // namespace
