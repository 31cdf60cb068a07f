/*
 * Checks ByteReader and ByteWriter against each other and against bytes written by hand. A table
 * of integer encodings drives one parameterized test that writes a value, reads it back and then
 * reads it from each shorter prefix. The remaining tests cover malformed varints, views into the
 * input, a record of mixed fields and a writer over a fixed region. Failures are expected to
 * stick: once a call has failed, later calls on that object fail too.
 */
#include "foundation/ByteReader.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

using namespace velmo;

namespace {

using Bytes = std::vector<uint8_t>;

// Each read of every width and byte order, against bytes written out by hand.
struct IntegerCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  Bytes encoded;
  uint64_t value;
  // Both callbacks pass the value as uint64_t, which lets one table hold every width; the
  // narrowing happens inside them.
  std::function<bool(ByteReader&, uint64_t&)> read;
  std::function<void(ByteWriter<Bytes>&, uint64_t)> write;
};

// Adapts a typed member function to the table's signature by reading into a T and widening it. On
// failure it returns before assigning out, so the caller's value stays.
template <class T, bool (ByteReader::*Read)(T&)>
bool readAs(ByteReader& r, uint64_t& out) {
  T v{};
  if (!(r.*Read)(v)) return false;
  out = v;
  return true;
}

// The varint rows carry seven bits per byte, lowest group first, with the top bit meaning that
// more follows. 300 is binary 10 0101100: the low group 0x2C with the top bit set gives 0xAC, and
// the rest gives 0x02. For the largest value nine bytes hold 63 bits, so the tenth holds just bit
// 63, which is 0x01.
std::vector<IntegerCase> integerCases() {
  return {
      {"u8",
       {0xA5},
       0xA5,
       readAs<uint8_t, &ByteReader::u8>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u8(uint8_t(v)); }},
      {"u16le",
       {0x34, 0x12},
       0x1234,
       readAs<uint16_t, &ByteReader::u16le>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u16le(uint16_t(v)); }},
      {"u16be",
       {0x12, 0x34},
       0x1234,
       readAs<uint16_t, &ByteReader::u16be>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u16be(uint16_t(v)); }},
      {"u32le",
       {0x78, 0x56, 0x34, 0x12},
       0x12345678,
       readAs<uint32_t, &ByteReader::u32le>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u32le(uint32_t(v)); }},
      {"u32be",
       {0x12, 0x34, 0x56, 0x78},
       0x12345678,
       readAs<uint32_t, &ByteReader::u32be>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u32be(uint32_t(v)); }},
      {"u64le",
       {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12},
       0x123456789ABCDEF0,
       readAs<uint64_t, &ByteReader::u64le>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u64le(v); }},
      {"u64be",
       {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0},
       0x123456789ABCDEF0,
       readAs<uint64_t, &ByteReader::u64be>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u64be(v); }},
      {"u32le_high_bit",
       {0x00, 0x00, 0x00, 0x80},
       0x80000000,
       readAs<uint32_t, &ByteReader::u32le>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u32le(uint32_t(v)); }},
      {"u64be_all_ones", Bytes(8, 0xFF), ~uint64_t{0}, readAs<uint64_t, &ByteReader::u64be>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.u64be(v); }},
      {"varint_zero",
       {0x00},
       0,
       readAs<uint64_t, &ByteReader::varint>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.varint(v); }},
      {"varint_300",
       {0xAC, 0x02},
       300,
       readAs<uint64_t, &ByteReader::varint>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.varint(v); }},
      {"varint_max",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       ~uint64_t{0},
       readAs<uint64_t, &ByteReader::varint>,
       [](ByteWriter<Bytes>& w, uint64_t v) { w.varint(v); }},
  };
}

class ByteIntegers : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ByteIntegers, ReadWriteAndEveryTruncation) {
  const auto& c = GetParam();
  Bytes written;
  ByteWriter<Bytes> w(written);
  c.write(w, c.value);
  EXPECT_EQ(written, c.encoded);

  ByteReader r(c.encoded);
  uint64_t v = 0;
  ASSERT_TRUE(c.read(r, v));
  EXPECT_EQ(v, c.value);
  EXPECT_TRUE(r.atEnd());

  // Every proper prefix fails without moving, leaving the output alone,
  // and so does every read after it.
  for (size_t n = 0; n < c.encoded.size(); ++n) {
    ByteReader cut(c.encoded.data(), n);
    uint64_t out = 0x5A5A;
    EXPECT_FALSE(c.read(cut, out)) << n << " bytes";
    EXPECT_EQ(out, 0x5A5Au) << n << " bytes";
    EXPECT_EQ(cut.position(), 0u);
    EXPECT_TRUE(cut.failed() && cut.truncated());
    uint8_t b;
    // For a prefix of one byte or more this read would fit, since the position is still 0; it
    // fails because the earlier failure sticks.
    EXPECT_FALSE(cut.u8(b));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ByteIntegers, ::testing::ValuesIn(integerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// These inputs must count as malformed rather than short, because more bytes could not repair
// them. 0x80 0x00 spends a second byte on an empty group, a tenth byte of 0x02 would set bit 64,
// and in the last case the tenth byte still asks for another.
TEST(ByteReader, MalformedVarintsFailWithoutTruncation) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"trailing zero group", {0x80, 0x00}},
      {"past 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    uint64_t v = 7;
    EXPECT_FALSE(r.varint(v)) << c.name;
    EXPECT_EQ(v, 7u) << c.name;
    EXPECT_TRUE(r.failed()) << c.name;
    EXPECT_FALSE(r.truncated()) << c.name;
    EXPECT_EQ(r.position(), 0u) << c.name;
  }
}

TEST(ByteReader, ByteStringsStayInsideTheInput) {
  const Bytes in{3, 'a', 'b', 'c', 0xEE};
  ByteReader r(in);
  uint8_t n;
  std::span<const uint8_t> s;
  ASSERT_TRUE(r.u8(n) && r.bytes(n, s));
  // Comparing addresses shows that the span points into the input rather than at a copy, so the
  // input must outlive it.
  EXPECT_EQ(s.data(), in.data() + 1);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.rest().data(), in.data() + 4);
  // Lengths that reach past the end, including ones that would wrap a
  // pointer, are refused.
  for (size_t len : {size_t{2}, size_t{1} << 40, ~size_t{0}}) {
    // Each length gets its own copy of the reader, with one byte left, because a failed read would
    // spoil r for the next round.
    ByteReader again(r);
    EXPECT_FALSE(again.bytes(len, s)) << len;
    EXPECT_FALSE(again.skip(0)) << "a failure sticks";
  }
  std::string text;
  ByteReader t(in.data() + 1, 3);
  ASSERT_TRUE(t.text(3, text));
  EXPECT_EQ(text, "abc");
  uint8_t copy[6] = {};
  ByteReader c(in);
  // Keeps the next check meaningful: the copy asks for six bytes and the input has five.
  ASSERT_LT(in.size(), sizeof copy);
  EXPECT_FALSE(c.copy(sizeof copy, copy));
  EXPECT_EQ(copy[0], 0);
  ByteReader empty;
  EXPECT_TRUE(empty.atEnd() && empty.skip(0) && empty.bytes(0, s));
}

TEST(ByteWriter, RoundTripsAMixedRecord) {
  Bytes out;
  ByteWriter<Bytes> w(out);
  const uint8_t blob[] = {9, 8, 7};
  w.u8(1);
  w.u16be(0xBEEF);
  w.u32le(0xDEADBEEF);
  w.varint(1u << 20);
  w.bytes(blob);
  w.text("hi");
  w.u64be(42);
  EXPECT_FALSE(w.failed());

  ByteReader r(out);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d, e;
  std::span<const uint8_t> f;
  std::string g;
  // Nothing in the output marks types or lengths, so the reads must follow the order of the
  // writes, and the reader supplies the lengths 3 and 2 itself. The span f views out, which must
  // not change while f is in use.
  ASSERT_TRUE(r.u8(a) && r.u16be(b) && r.u32le(c) && r.varint(d) && r.bytes(3, f) && r.text(2, g) && r.u64be(e));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0xBEEF);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 1u << 20);
  EXPECT_EQ(Bytes(f.begin(), f.end()), Bytes(blob, blob + 3));
  EXPECT_EQ(g, "hi");
  EXPECT_EQ(e, 42u);
  EXPECT_TRUE(r.atEnd());
}

TEST(ByteWriter, FixedRegionRefusesWhatDoesNotFit) {
  std::array<uint8_t, 6> region{};
  ByteWriter w{std::span<uint8_t>(region)};
  EXPECT_TRUE(w.u32be(0x01020304));
  EXPECT_FALSE(w.u32le(0x05060708));  // two bytes left: writes nothing
  EXPECT_EQ(w.position(), 4u);
  // Two bytes are still free here, so only the earlier failure makes this write fail.
  EXPECT_FALSE(w.u8(9)) << "a failure sticks";
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(region, (std::array<uint8_t, 6>{1, 2, 3, 4, 0, 0}));

  // Filling a region to its last byte is the boundary case and counts as success.
  std::array<uint8_t, 3> exact{};
  ByteWriter x{std::span<uint8_t>(exact)};
  const uint8_t three[] = {7, 7, 7};
  EXPECT_TRUE(x.bytes(three));
  EXPECT_FALSE(x.failed());
  EXPECT_EQ(x.position(), 3u);
}

}  // namespace
