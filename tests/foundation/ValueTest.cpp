/*
 * Pins down equality, typed access and text forms of Value trees, the parsing and layout of UUIDs,
 * the value form of errors, and printf-like formatting that also takes objects through %@. Larger
 * sets of cases sit in tables run by one loop, with the failing input or name printed where the
 * table carries one.
 */
#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "foundation/Format.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"

namespace velmo {
namespace {

// Each call builds a new tree, so comparing two results tests equality by content. The tree mixes
// a bool, a negative integer, a string, bytes, a null and a nested dictionary.
Value sample() {
  return Value(Value::Dictionary{
      {"b", Value(true)},
      {"i", Value(-5)},
      {"list", Value(Value::Array{Value("x"), Value(Value::Bytes{1, 2}), Value()})},
      {"nested", Value(Value::Dictionary{{"d", Value(2.5)}})},
  });
}

// The type takes part in equality: 1 differs from 1.0, true from 1, and an empty array from an
// empty dictionary. The nested case changes a single byte, 2 to 3, inside the list, so the
// comparison has to descend to the leaves.
TEST(Value, DeepEqualityAndTypeDistinctions) {
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  } cases[] = {
      {"same tree built twice", sample(), sample(), true},
      {"nested difference", sample(),
       Value(Value::Dictionary{{"b", Value(true)},
                               {"i", Value(-5)},
                               {"list", Value(Value::Array{Value("x"), Value(Value::Bytes{1, 3}), Value()})},
                               {"nested", Value(Value::Dictionary{{"d", Value(2.5)}})}}),
       false},
      {"int vs double", Value(1), Value(1.0), false},
      {"bool vs int", Value(true), Value(1), false},
      {"string vs data", Value("ab"), Value::data("ab"), false},
      {"null vs empty string", Value(), Value(""), false},
      {"empty array vs empty dict", Value(Value::Array{}), Value(Value::Dictionary{}), false},
      {"uuid", Value(*UUID::fromString("00000000-0000-0000-0000-000000000001")),
       Value(*UUID::fromString("00000000-0000-0000-0000-000000000001")), true},
      {"date", Value(Date{10}), Value(Date{10.5}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(Value, WrongTypedAccessGivesNothing) {
  Value s("text");
  EXPECT_FALSE(s.integerValue());
  EXPECT_FALSE(s.boolValue());
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.dictionary(), nullptr);
  // A key looked up in a string and an index past the end of an array both give a null Value, so
  // lookups can be chained as in the last check of this test.
  EXPECT_TRUE(s["key"].isNull());
  EXPECT_TRUE(Value(Value::Array{Value(1)}).at(1).isNull());
  // Integers widen to double, not the other way round.
  EXPECT_EQ(Value(3).doubleValue(), 3.0);
  EXPECT_FALSE(Value(3.0).integerValue());
  EXPECT_EQ(sample()["nested"]["d"].doubleValue(), 2.5);
}

// A string prints bare on its own but quoted inside an array or dictionary, and bytes print as
// lower-case hex in angle brackets.
TEST(Value, Description) {
  EXPECT_EQ(Value("top").description(), "top");
  EXPECT_EQ(Value(Value::Array{Value("a"), Value(1)}).description(), "(\"a\", 1)");
  EXPECT_EQ(Value(Value::Dictionary{{"k", Value::data("\x01\xff", 2)}}).description(), "{\"k\" = <01ff>}");
  EXPECT_EQ(Value(Date{0}).description(), "1970-01-01 00:00:00 +0000");
}

// Either case is accepted and upper case is written back. Braces, missing hyphens, another
// separator, a digit too few and a non-hex digit are all refused.
TEST(UUID, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", nullptr},
      {"6ba7b8109dad11d180b400c04fd430c8", nullptr},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", nullptr},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", nullptr},
      {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto u = UUID::fromString(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(u) << c.text;
    } else {
      ASSERT_TRUE(u) << c.text;
      EXPECT_EQ(u->string(), c.canonical);
    }
  }
}

TEST(UUID, RandomIsVersion4AndDistinct) {
  UUID a = UUID::random(), b = UUID::random();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 must be 10, so 0x80
  // to 0xBF pass there.
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
  EXPECT_EQ(UUID::fromString(a.string()), a);
  EXPECT_TRUE(UUID().isNil());
}

TEST(Error, DescriptionAndValueForm) {
  Error e = Error::withDescription("BXErrorDomain", -7, "no token");
  EXPECT_EQ(e.localizedDescription(), "no token");
  EXPECT_EQ(e.description(),
            "Error Domain=BXErrorDomain Code=-7 \"no token\" UserInfo={\"LocalizedDescription\" = \"no token\"}");
  EXPECT_TRUE(e.is("BXErrorDomain", -7));
  EXPECT_FALSE(e.is(kFoundationErrorDomain, -7));
  EXPECT_EQ(Error::fromValue(e.toValue()), e);
  EXPECT_FALSE(Error::fromValue(Value("x")));
  // An error made without a description still names its code in the localized text.
  EXPECT_NE(Error(kFoundationErrorDomain, 4099).localizedDescription().find("4099"), std::string::npos);
}

// The code -536870194 printed with %08x shows its 32-bit pattern, e00002ce. Length modifiers
// narrow the argument: %hhd turns 257 into 1 and %hd turns 65537 into 1. A * takes its width or
// precision from the arguments, so 4 and 9 give "   9". Null pointers print (null), an absent
// argument prints (missing), and unlike in the log a plain %@ is not redacted here.
TEST(Format, Conversions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("hosttoken:%@", Value("com.x:vks")), "hosttoken:com.x:vks"},
      {format("%s: %d (%08x)", "VCM", -536870194, -536870194), "VCM: -536870194 (e00002ce)"},
      {format("%ld|%lu|%lx", int64_t{-1}, uint64_t{1} << 40, uint64_t{0xE00002CE}), "-1|1099511627776|e00002ce"},
      {format("%.2fs %5.1f|%-4d|%4s|", 1.234, 2.25, 7, "ab"), "1.23s   2.2|7   |  ab|"},
      {format("%c%c %%", 'o', 'k'), "ok %"},
      {format("%{public}@ and %@", Value(1), Value(2)), "1 and 2"},
      {format("%@ %s", std::shared_ptr<Codable>(), static_cast<const char*>(nullptr)), "(null) (null)"},
      {format("%d %d", 1), "1 (missing)"},
      {format("%@", Error("D", 3)), "Error Domain=D Code=3"},
      {format("%*d|%.*s", 4, 9, 2, "abcdef"), "   9|ab"},
      {format("%hhd %hd", 257, 65537), "1 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace velmo
