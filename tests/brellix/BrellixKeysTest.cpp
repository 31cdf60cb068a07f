// The token framework's key pieces: BER-TLV records and their property-list
// mapping (byte vectors written out by hand), access-control objects and
// the device-capability query.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/KeyCrypto.h"
#include "brellix/keys/BXAccessControl.h"
#include "brellix/keys/BXBERTLVRecord.h"
#include "brellix/keys/BXDeviceCapabilities.h"
#include "brellix/keys/BXProtection.h"
#include "foundation/Defaults.h"

using namespace velmo;
using Bytes = std::vector<uint8_t>;

namespace {

using keytest::hex;

// Empty bytes stand for "no record". The expected encodings in the table are at least two bytes
// long, so a refusal cannot pass for a match.
Bytes encode(const Value& v) {
  auto r = BXBERTLVRecord::initWithPropertyList(v);
  return r ? r->data() : Bytes{};
}

// Returns a null Value both when the bytes are no record and when the record has no property list.
// Tests that must tell the two apart call recordFromData themselves.
Value decode(const Bytes& b) {
  auto r = BXBERTLVRecord::recordFromData(b);
  return r ? r->propertyList() : Value();
}

TEST(BXBERTLVRecord, PropertyListsHaveTheirDERForm) {
  struct Case {
    Value plist;
    const char* der;
  };
  // Integers use the shortest two's complement form: 0x80 needs a leading 00, since a lone 80
  // would read as -128, and -129 becomes ff 7f. A dictionary is a SET (31) of SEQUENCEs (30), each
  // holding a key string and a value. Entries are sorted by key text, not by encoded bytes: "ag"
  // precedes "o" although its entry starts 30 07 and the other 30 06.
  const Case cases[] = {
      {Value(Value::Dictionary{}), "31 00"},
      {Value(0), "02 01 00"},
      {Value(0x80), "02 02 00 80"},
      {Value(-1), "02 01 ff"},
      {Value(-129), "02 02 ff 7f"},
      {Value(int64_t{0x7fffffffffffffff}), "02 08 7f ff ff ff ff ff ff ff"},
      {Value(true), "01 01 01"},
      {Value(false), "01 01 00"},
      {Value("oc"), "0c 02 6f 63"},
      {Value(Bytes{1, 2}), "04 02 01 02"},
      {Value(Value::Array{Value(1), Value("a")}), "30 06 02 01 01 0c 01 61"},
      // Entries in key order: "d" < "o" < "rk", and "ag" before "o".
      {Value(Value::Dictionary{{"rk", Value(Bytes{9})}, {"o", "oc"}, {"d", 1}}),
       "31 1a 30 06 0c 01 64 02 01 01 30 07 0c 01 6f 0c 02 6f 63 30 07 0c 02 72 6b 04 01 09"},
      {Value(Value::Dictionary{{"o", 1}, {"ag", 2}}), "31 11 30 07 0c 02 61 67 02 01 02 30 06 0c 01 6f 02 01 01"},
      {Value(Value::Dictionary{{"acl", Value(Value::Dictionary{{"osgn", true}})}}),
       "31 14 30 12 0c 03 61 63 6c 31 0b 30 09 0c 04 6f 73 67 6e 01 01 01"},
  };
  // Each row is checked in both directions, so writer and reader cannot drift apart together
  // without one of them missing the handwritten bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plist), hex(c.der)) << c.plist.description();
    EXPECT_EQ(decode(hex(c.der)), c.plist) << c.der;
  }
  // A 200-byte value takes the long length form.
  Bytes big(200, 0x11);
  // Lengths from 128 up need the long form: 81 announces one length byte and c8 is 200. Three
  // header bytes plus 200 of content give the 203 checked below.
  Bytes der = encode(Value(big));
  ASSERT_EQ(der.size(), 203u);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 3), hex("04 81 c8"));
}

// Null, floating-point and date values have no encoding here, and one such element makes the whole
// array fail instead of being dropped. Keys have a limit too: 128 characters are refused.
TEST(BXBERTLVRecord, ValuesWithoutDERFormHaveNoRecord) {
  for (const Value& v : {Value(), Value(1.5), Value(Date{}), Value(Value::Array{Value(), Value(1)}),
                         Value(Value::Dictionary{{std::string(128, 'k'), 1}})})
    EXPECT_EQ(BXBERTLVRecord::initWithPropertyList(v), nullptr) << v.description();
  // The other side of the key limit: 127 characters are still accepted, so the boundary lies
  // exactly between the two.
  EXPECT_NE(BXBERTLVRecord::initWithPropertyList(Value(Value::Dictionary{{std::string(127, 'k'), 1}})), nullptr);
}

TEST(BXBERTLVRecord, ReadingIsStrictAboutFramingButNotOrder) {
  // Any order and a repeated key (the last wins) are read.
  EXPECT_EQ(decode(hex("31 10 30 06 0c 01 6f 02 01 01 30 06 0c 01 64 02 01 02")),
            Value(Value::Dictionary{{"o", 1}, {"d", 2}}));
  // Both entries have the key "o", with values 1 and 2. The later one replaces the earlier, and
  // the dictionary ends up with a single entry.
  EXPECT_EQ(decode(hex("31 10 30 06 0c 01 6f 02 01 01 30 06 0c 01 6f 02 01 02")), Value(Value::Dictionary{{"o", 2}}));
  const char* bad[] = {
      "",                                     // nothing
      "04",                                   // no length
      "04 03 01 02",                          // truncated
      "04 01 01 00",                          // trailing byte
      "04 80 01 00 00",                       // indefinite length
      "04 89 00 00 00 00 00 00 00 00 01 00",  // 9 length bytes
      "04 84 ff ff ff ff 00",                 // length past the end
      "1f",                                   // high tag without its bytes
  };
  // Framing errors are caught when the record is made, so the result is no record at all, unlike
  // the rows further down.
  for (const char* b : bad) EXPECT_EQ(BXBERTLVRecord::recordFromData(hex(b)), nullptr) << b;
  // Well framed, but no property list.
  const char* noPlist[] = {
      "31 03 02 01 01",                       // a SET element that is no SEQUENCE
      "31 05 30 03 02 01 01",                 // an entry without a key
      "31 0a 30 08 0c 01 6f 02 01 01 05 00",  // an entry with two values
      "02 09 01 00 00 00 00 00 00 00 00",     // 9-byte integer
      "02 00",                                // empty integer
      "01 02 00 01",                          // long boolean
      "05 00",                                // NULL
      "31 05 30 03 0c 01 6f",                 // key without value
  };
  // Here the outer tag and length are right, so a record must exist; only its conversion to a
  // property list yields null. Callers therefore have to check both steps.
  for (const char* b : noPlist) {
    auto r = BXBERTLVRecord::recordFromData(hex(b));
    ASSERT_NE(r, nullptr) << b;
    EXPECT_TRUE(r->propertyList().isNull()) << b;
  }
}

TEST(BXBERTLVRecord, TagsAndValues) {
  // The low five bits of 5f are all set, which says that the tag continues in the next byte. 2d
  // has its top bit clear and ends it, so the tag is kept as the two raw bytes, 0x5f2d.
  auto r = BXBERTLVRecord::recordFromData(hex("5f 2d 02 65 6e"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tag(), 0x5f2du);
  EXPECT_EQ(r->value(), hex("65 6e"));
  auto made = BXBERTLVRecord::initWithTag(0x5f2d, hex("65 6e"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->data(), hex("5f 2d 02 65 6e"));
  EXPECT_EQ(BXBERTLVRecord::initWithTag(0x1f, {}), nullptr);    // announces a long tag
  EXPECT_EQ(BXBERTLVRecord::initWithTag(0x5f80, {}), nullptr);  // unfinished long tag
  // Reads records laid end to end without an outer wrapper: 04 01 01 is the first, 0c 01 61 the
  // second.
  auto seq = BXBERTLVRecord::sequenceOfRecordsFromData(hex("04 01 01 0c 01 61"));
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->size(), 2u);
  EXPECT_EQ((*seq)[1]->propertyList(), Value("a"));
  // The second record claims five bytes but one is left. The whole list is refused; the valid
  // first record is not returned alone.
  EXPECT_FALSE(BXBERTLVRecord::sequenceOfRecordsFromData(hex("04 01 01 0c 05 61")));
}

// Wraps a NULL in 100 SEQUENCEs from the inside out. A reader that descended without a depth limit
// would use stack in proportion to the input's nesting.
TEST(BXBERTLVRecord, DeepNestingIsRefusedNotRecursedInto) {
  Bytes nested = hex("05 00");
  for (int i = 0; i < 100; ++i) {
    Bytes outer;
    outer.reserve(nested.size() + 4);
    outer.push_back(0x30);
    // A wrap adds two bytes while the content is below 128 and four after that: 63 wraps grow 2
    // bytes to 128, the other 37 bring it to 276.
    if (nested.size() < 0x80)
      outer.push_back(static_cast<uint8_t>(nested.size()));
    else {
      // Two length bytes follow, high byte first. They are needed because the content grows past
      // 255: the outermost holds 272 bytes, written 01 10.
      outer.push_back(0x82);
      outer.push_back(static_cast<uint8_t>(nested.size() >> 8));
      outer.push_back(static_cast<uint8_t>(nested.size()));
    }
    outer.insert(outer.end(), nested.begin(), nested.end());
    nested = outer;
  }
  // The outermost header is well framed, so a record is made; the refusal shows up as a null
  // property list.
  auto r = BXBERTLVRecord::recordFromData(nested);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->propertyList().isNull());
}

TEST(BXAccessControl, SerialisedFormRoundTrips) {
  auto ac = BXAccessControl::createWithProtection(Value(BXProtection::AfterFirstUnlock), nullptr);
  ASSERT_NE(ac, nullptr);
  // Set in the order "osgn", "oa", yet the bytes below have "oa" first. Output depends on the keys
  // and not on the order of calls, so equal access controls serialise to equal bytes.
  ASSERT_TRUE(ac->setConstraint("osgn", Value(Value::Dictionary{{"pp", 1}}), nullptr));
  ASSERT_TRUE(ac->setConstraint("oa", Value(true), nullptr));
  const Bytes data = ac->data();
  // {"acl": {"oa": true, "osgn": {"pp": 1}}, "prot": "afterFirstUnlock"}
  EXPECT_EQ(data, hex("31 3f 30 23 0c 03 61 63 6c 31 1c 30 07 0c 02 6f 61 01 01 01"
                      "30 11 0c 04 6f 73 67 6e 31 09 30 07 0c 02 70 70 02 01 01"
                      "30 18 0c 04 70 72 6f 74 0c 10 61 66 74 65 72 46 69 72 73 74 55 6e 6c 6f 63 6b"));
  Error e;
  auto back = BXAccessControl::createWithData(data, &e);
  ASSERT_NE(back, nullptr) << e.description();
  EXPECT_EQ(back->protection(), Value(BXProtection::AfterFirstUnlock));
  // Compared as values against the original object, so the nested "pp" dictionary has to survive
  // the trip as well.
  EXPECT_EQ(back->constraints(), ac->constraints());
  // Empty access control: the empty dictionary.
  EXPECT_EQ(BXAccessControl::create()->data(), hex("31 00"));
}

TEST(BXAccessControl, RefusesWhatIsNotAnAccessControl) {
  Error e;
  EXPECT_EQ(BXAccessControl::createWithProtection(Value("sometimes"), &e), nullptr);
  EXPECT_EQ(BXAccessControl::createWithProtection(Value(6), &e), nullptr);
  // In order: no bytes, an octet string instead of a dictionary, "prot" as an integer, "acl" as a
  // boolean, and a SET whose element is no key-value entry.
  for (const char* b : {"", "04 01 00", "31 0b 30 09 0c 04 70 72 6f 74 02 01 01", "31 09 30 07 0c 03 61 63 6c 01 01 01",
                        "31 03 02 01 01"})
    EXPECT_EQ(BXAccessControl::createWithData(hex(b), &e), nullptr) << b;
  auto ac = BXAccessControl::create();
  // 2.5 has no encoding, so it is refused when set and not later in data(). A refused setter must
  // leave the object as it was, which the checks for empty constraints and null protection
  // confirm.
  EXPECT_FALSE(ac->setConstraints(Value::Dictionary{{"osgn", Value(2.5)}}, &e));
  EXPECT_TRUE(ac->constraints().empty());
  EXPECT_FALSE(ac->setProtection(Value("x"), &e));
  EXPECT_TRUE(ac->protection().isNull());
  for (const char* p :
       {BXProtection::WhenUnlocked, BXProtection::AfterFirstUnlock, BXProtection::Always,
        BXProtection::WhenUnlockedThisDeviceOnly, BXProtection::AfterFirstUnlockThisDeviceOnly,
        BXProtection::AlwaysThisDeviceOnly, BXProtection::WhenPasscodeSetThisDeviceOnly, BXProtection::UntilReboot})
    EXPECT_TRUE(ac->setProtection(Value(p), nullptr)) << p;
}

TEST(BXDeviceCapabilities, HasQVPIsASettingOfTheRoot) {
  // A fresh root holds no stored preference, so the first query shows the answer for a missing
  // setting: false.
  char tmpl[] = "/tmp/brellix-keys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("VELMO_ROOT", tmpl, 1);
  EXPECT_FALSE(BXDeviceCapabilityGetBool("HasQVP"));
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(true), BXDeviceCapabilitiesDomain).ok());
  EXPECT_TRUE(BXDeviceCapabilityGetBool("HasQVP"));
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(false), BXDeviceCapabilitiesDomain).ok());
  EXPECT_FALSE(BXDeviceCapabilityGetBool("HasQVP"));
  ASSERT_TRUE(preferences::setValue("HasQVP", Value("yes"), BXDeviceCapabilitiesDomain).ok());
  EXPECT_FALSE(BXDeviceCapabilityGetBool("HasQVP")) << "a string is no boolean";
  // The number 1 counts as true although the string "yes" did not: numeric values are converted,
  // text is not parsed.
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(1), BXDeviceCapabilitiesDomain).ok());
  EXPECT_TRUE(BXDeviceCapabilityGetBool("HasQVP"));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
