// The simulated key store's own DER dictionary reader and writer.
#include <gtest/gtest.h>

#include "kernel/sim/Der.h"

using namespace velmo::kernel;
using namespace velmo::kernel::sim;

namespace {

using V = std::vector<std::uint8_t>;

V vec(const Bytes& b) { return V(b.begin(), b.end()); }

TEST(SimDer, EncodesSortedWithMinimalIntegers) {
  DerDict d;
  d.setInteger("rk", 0x80);
  d.setData("o", V{0x01});
  d.setInteger("ag", -1);
  // "ag" < "o" < "rk": byte order, not length order.
  EXPECT_EQ(vec(d.encode()),
            (V{0x31, 0x1B, 0x30, 0x07, 0x0C, 0x02, 'a',  'g',  0x02, 0x01, 0xFF, 0x30, 0x06, 0x0C, 0x01,
               'o',  0x04, 0x01, 0x01, 0x30, 0x08, 0x0C, 0x02, 'r',  'k',  0x02, 0x02, 0x00, 0x80}));
}

TEST(SimDer, DecodeIsStrict) {
  const V good{0x31, 0x08, 0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'x'};
  auto d = DerDict::decode(good);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->string("o"), "x");
  EXPECT_FALSE(d->data("o"));  // wrong kind

  const std::vector<V> bad = {
      {},
      {0x31, 0x08, 0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'x', 0x00},  // trailing byte
      {0x30, 0x00},                                                      // not a SET
      {0x31, 0x80, 0x00, 0x00},                                          // indefinite
      {0x31, 0x03, 0x02, 0x01, 0x01},                                    // element not a SEQUENCE
      {0x31, 0x05, 0x30, 0x03, 0x04, 0x01, 'o'},                         // key not UTF8
      {0x31, 0x06, 0x30, 0x04, 0x0C, 0x01, 'o', 0x05},                   // value truncated
      {0x31, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0},                           // 9 length bytes
      {0x31, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},      // huge length
      {0x31, 0x10, 0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'x',         // "o" twice
       0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'y'},
      {0x31, 0x18, 0x30, 0x06, 0x0C, 0x01, 'o',  0x0C, 0x01, 'x',  // "o" twice, apart
       0x30, 0x06, 0x0C, 0x01, 'p',  0x0C, 0x01, 'z',  0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'y'},
  };
  for (const auto& b : bad) EXPECT_FALSE(DerDict::decode(b)) << ::testing::PrintToString(b);
}

TEST(SimDer, RoundTripsEveryKind) {
  DerDict inner;
  inner.setInteger("kt", 4);
  DerDict d;
  d.setDict("rk", inner);
  d.setBoolean("oe", true);
  d.setString("o", "osgn");
  d.setData("d", V(300, 0x5A));
  d.setInteger("min", INT64_MIN);
  d.setInteger("max", INT64_MAX);
  auto back = DerDict::decode(d.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dict("rk")->integer("kt"), 4);
  EXPECT_EQ(back->boolean("oe"), true);
  EXPECT_EQ(back->string("o"), "osgn");
  EXPECT_EQ(back->data("d")->size(), 300u);
  EXPECT_EQ(back->integer("min"), INT64_MIN);
  EXPECT_EQ(back->integer("max"), INT64_MAX);
  EXPECT_FALSE(d.setRaw("x", V{0x04, 0x02, 0x01}));
  EXPECT_TRUE(d.setRaw("x", V{0x04, 0x01, 0x01}));
}

}  // namespace
