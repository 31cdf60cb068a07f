/*
 * Checks the keyed archive format from both ends: values and objects that must survive a round
 * trip, exact bytes that must not change, and input that must be refused with an error. Small
 * Codable classes and their registered factories stand for real records, and helpers build
 * archives either through the archiver or by hand from raw bytes. Most tests write a value, decode
 * it with an explicit set of allowed classes and compare the result or the error code. The last
 * test compares an incrementally changed archive with one written from scratch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>

#include "foundation/Archiver.h"

namespace velmo {
namespace {

// A token-ID-like object and a record that holds one, written the way the
// daemon's records are: some fields only when persistent.
class TestTokenID : public Codable {
 public:
  TestTokenID(std::string c, std::string i) : classID(std::move(c)), instanceID(std::move(i)) {}
  std::string className() const override { return "TestTokenID"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeString(classID, "class");
    coder.encodeString(instanceID, "instance");
  }
  bool isEqual(const Codable& o) const override {
    auto t = dynamic_cast<const TestTokenID*>(&o);
    return t && t->classID == classID && t->instanceID == instanceID;
  }
  std::string classID, instanceID;
};

// The two fields after the flag are written only for a persistent token. A transient one comes
// back with the defaults below: no data and an empty array, not a null value.
class TestToken : public Codable {
 public:
  std::string className() const override { return "TestToken"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(tokenID, "tokenid");
    coder.encodeBool(persistent, "persistent");
    if (persistent) {
      coder.encodeData(data, "data");
      coder.encodeValue(items, "items");
    }
  }
  std::shared_ptr<TestTokenID> tokenID;
  bool persistent = false;
  Value::Bytes data;
  Value items = Value(Value::Array{});
};

// Carries a descriptor through an archive. Holders made by a test only borrow theirs; the factory
// sets owned on the ones it decodes, and only those close the descriptor when destroyed.
class FdHolder : public Codable {
 public:
  explicit FdHolder(int f) : fd(f) {}
  ~FdHolder() override {
    if (owned) ::close(fd);
  }
  std::string className() const override { return "FdHolder"; }
  // The field stores the index that addAttachment() returns, not the descriptor number, which
  // would mean nothing to another process.
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt64(coder.addAttachment(fd), "fd"); }
  int fd;
  bool owned = false;
};

// Encodes itself as its own field: a cycle.
class Loop : public Codable {
 public:
  std::string className() const override { return "Loop"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // The method is const, so shared_from_this() yields a pointer to const and the cast is needed
    // to pass it on. The object must already be owned by a shared_ptr.
    coder.encodeObject(std::const_pointer_cast<Codable>(shared_from_this()), "self");
  }
};

const ClassRegistration kIDReg{"TestTokenID", [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                 auto cls = c.decodeStringForKey("class");
                                 auto inst = c.decodeStringForKey("instance");
                                 // A factory refuses its input by returning null. Only absence
                                 // counts here: an empty string is still a value.
                                 if (!cls || !inst) return nullptr;
                                 return std::make_shared<TestTokenID>(*cls, *inst);
                               }};

const ClassRegistration kTokenReg{"TestToken", [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                    auto t = std::make_shared<TestToken>();
                                    // The class of the nested object is named here, so the
                                    // caller's allowed set need not contain TestTokenID.
                                    t->tokenID = c.decodeObjectOfClass<TestTokenID>("TestTokenID", "tokenid");
                                    if (!t->tokenID) return nullptr;
                                    t->persistent = c.decodeBoolForKey("persistent");
                                    if (t->persistent) {
                                      t->data = c.decodeDataForKey("data").value_or(Value::Bytes{});
                                      // Restricts the items to plain values. An object among them
                                      // leaves an error in the coder, which the check at the end
                                      // turns into a failed decode.
                                      t->items = c.decodeValueOfClasses(propertyListClasses(), "items");
                                    }
                                    return c.hasError() ? nullptr : t;
                                  }};

const ClassRegistration kFdReg{"FdHolder", [](KeyedUnarchiver& c) -> std::shared_ptr<Codable> {
                                 // The lookup is negative when no descriptor was passed for the
                                 // index, and the object is then refused.
                                 int fd = c.attachment(c.decodeInt64ForKey("fd"));
                                 if (fd < 0) return nullptr;
                                 // The holder gets a duplicate of its own, so closing it leaves
                                 // the caller's descriptor open.
                                 auto h = std::make_shared<FdHolder>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                                 h->owned = true;
                                 return h;
                               }};

// The data holds a zero byte and 0xff, so it would not survive being handled as text, and the
// items nest a dictionary in an array.
std::shared_ptr<TestToken> persistentToken() {
  auto t = std::make_shared<TestToken>();
  t->tokenID = std::make_shared<TestTokenID>("com.velmo.quorbel", "vks");
  t->persistent = true;
  t->data = {0xde, 0xad, 0x00, 0xff};
  t->items = Value(Value::Array{Value(Value::Dictionary{
      {"label", Value("key 1")}, {"pubk", Value::data("\x04\x01", 2)}, {"when", Value(Date{1.5e9})}})});
  return t;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the empty result makes the caller's decode fail as well.
Value::Bytes archiveOf(const Value& v) {
  auto r = KeyedArchiver::archivedData(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description());
  return r.ok() ? r.value() : Value::Bytes{};
}

// Takes ints so that characters, lengths and bytes above 127 can be mixed in one list without
// narrowing errors.
Value::Bytes bytes(std::initializer_list<int> b) {
  Value::Bytes out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Puts the five header bytes, four of magic and one of version, before a hand-made body, so that
// the cases can concentrate on what follows.
Value::Bytes withHeader(const Value::Bytes& body) {
  Value::Bytes out;
  out.reserve(5 + body.size());
  for (uint8_t b : {'V', 'L', 'M', 'A', '\x01'}) out.push_back(b);
  for (uint8_t b : body) out.push_back(b);
  return out;
}

TEST(Archiver, PlainValuesRoundTrip) {
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(int64_t{INT64_MIN}),
      Value(int64_t{INT64_MAX}),
      Value(-0.0),
      Value(1e308),
      Value(""),
      Value("ünïcödé ✓"),
      Value(Value::Bytes(1000, 0xAB)),
      Value(Date{-12.25}),
      Value(UUID::random()),
      Value(Value::Array{}),
      Value(Value::Dictionary{{"", Value(1)}, {"a", Value(Value::Array{Value(), Value("b")})}}),
  };
  for (const auto& v : cases) {
    auto back = KeyedUnarchiver::unarchivedValue(propertyListClasses(), archiveOf(v));
    ASSERT_TRUE(back.ok()) << v.description() << ": " << back.error().description();
    EXPECT_EQ(back.value(), v) << v.description();
  }
}

// Pins the exact layout. In the first case 0x0A opens a dictionary of 2 entries; key "a" is a
// length byte and a character, then 0x03 and the integer 1 in eight bytes, lowest first; key "b"
// is followed by 0x05, a length and the text. An object starts with 0x0B, its class name and its
// field count. Changing any of these bytes would make stored archives unreadable.
TEST(Archiver, FixedByteVectors) {
  // Format as documented in Archiver.h.
  EXPECT_EQ(archiveOf(Value(Value::Dictionary{{"a", Value(1)}, {"b", Value("x")}})),
            withHeader(bytes({0x0A, 0x02, 0x01, 'a', 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 'b', 0x05, 0x01, 'x'})));
  EXPECT_EQ(archiveOf(Value(std::make_shared<TestTokenID>("c", ""))),
            withHeader(bytes({0x0B, 11,  'T', 'e', 's', 't', 'T',  'o', 'k', 'e',  'n', 'I', 'D', 0x02,  //
                              5,    'c', 'l', 'a', 's', 's', 0x05, 1,   'c',                             //
                              8,    'i', 'n', 's', 't', 'a', 'n',  'c', 'e', 0x05, 0})));
  // Header 5, tag 1, length 2 and content 200 make 208 bytes. The length 200 no longer fits in
  // seven bits and is written as 0xC8 0x01.
  EXPECT_EQ(archiveOf(Value(Value::Bytes(200, 7))).size(), 5u + 1 + 2 + 200);  // two-byte length
}

TEST(Archiver, ObjectsRoundTripAndTransientFieldsStayOut) {
  auto t = persistentToken();
  auto back = KeyedUnarchiver::unarchivedObject<TestToken>("TestToken", archiveOf(Value(t)));
  ASSERT_TRUE(back.ok()) << back.error().description();
  EXPECT_TRUE(back.value()->tokenID->isEqual(*t->tokenID));
  EXPECT_EQ(back.value()->data, t->data);
  EXPECT_EQ(back.value()->items, t->items);

  // Data and items are still set in the object, so finding them empty after decoding shows that
  // they were never written.
  t->persistent = false;
  auto transient = KeyedUnarchiver::unarchivedObject<TestToken>("TestToken", archiveOf(Value(t)));
  ASSERT_TRUE(transient.ok());
  EXPECT_TRUE(transient.value()->data.empty());
  EXPECT_EQ(transient.value()->items, Value(Value::Array{}));
}

// The allowed set applies to nested plain values too: allowing arrays does not allow the integer
// inside one. The fields of an object are judged by the classes its factory asks for, which is why
// the last case decodes although neither TestTokenID nor any plain class is in the caller's set.
TEST(Archiver, RefusesClassesOutsideTheAllowedSet) {
  auto token = persistentToken();
  auto withObjectItem = persistentToken();
  withObjectItem->items = Value(Value::Array{Value(std::make_shared<TestTokenID>("x", "y"))});
  struct Case {
    const char* name;
    Value root;
    ClassSet allowed;
    int64_t code;  // 0: decodes
  } cases[] = {
      {"root class not allowed", Value(token), {"TestTokenID"}, FoundationError::CoderClassNotAllowed},
      {"object inside a property-list field",
       Value(withObjectItem),
       {"TestToken"},
       FoundationError::CoderClassNotAllowed},
      {"plain array where only strings are allowed",
       Value(Value::Array{Value("a")}),
       {kClassString},
       FoundationError::CoderClassNotAllowed},
      {"number nested in an allowed array",
       Value(Value::Array{Value(1)}),
       {kClassArray},
       FoundationError::CoderClassNotAllowed},
      {"field classes are the field's business", Value(token), {"TestToken"}, 0},
  };
  for (const auto& c : cases) {
    auto r = KeyedUnarchiver::unarchivedValue(c.allowed, archiveOf(c.root));
    if (c.code == 0) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().is(kFoundationErrorDomain, c.code)) << c.name << ": " << r.error().description();
    }
  }
}

// The first case adds TestTokenID to the allowed set, so the root passes the class check and the
// failure comes from its type: the code is CoderValueNotFound, not CoderClassNotAllowed.
TEST(Archiver, WrongTypesFailCleanly) {
  // Root of another class than asked for.
  auto r1 = KeyedUnarchiver::unarchivedObject<TestToken>(
      "TestToken", archiveOf(Value(std::make_shared<TestTokenID>("a", "b"))), {"TestTokenID"});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().code(), FoundationError::CoderValueNotFound);
  // A field holding a string where an object is expected: hand-made archive.
  Value::Bytes forged = withHeader(bytes({0x0B, 9,   'T', 'e', 's', 't', 'T', 'o', 'k',  'e', 'n', 0x01,  //
                                          7,    't', 'o', 'k', 'e', 'n', 'i', 'd', 0x05, 1,   'x'}));
  // The string under "tokenid" is not an object, so the factory finds no token and returns null.
  auto r2 = KeyedUnarchiver::unarchivedObject<TestToken>("TestToken", forged);
  EXPECT_FALSE(r2.ok());
  // A class that is allowed but nobody registered.
  auto r3 = KeyedUnarchiver::unarchivedValue({"Zzz"}, withHeader(bytes({0x0B, 3, 'Z', 'z', 'z', 0})));
  // Being allowed is not enough: a name without a factory is reported with the same code as a
  // class outside the set.
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().code(), FoundationError::CoderClassNotAllowed);
}

TEST(Archiver, HostileBytesAreRefused) {
  Value::Bytes tooDeep, deepEnough;
  // Each pair 0x09 0x01 is an array with one element. As many arrays as the limit put the final
  // null one level too deep; with one array fewer it sits on the last permitted level.
  for (size_t i = 0; i < kMaxArchiveDepth; ++i) tooDeep.insert(tooDeep.end(), {0x09, 0x01});
  tooDeep.push_back(0x00);
  for (size_t i = 0; i + 1 < kMaxArchiveDepth; ++i) deepEnough.insert(deepEnough.end(), {0x09, 0x01});
  deepEnough.push_back(0x00);
  // Some numbers behind the cases: a 64-bit varint takes at most ten bytes, and the tenth may only
  // add the top bit, so 0x7F there overflows while nine 0x80 and a 0x01 give exactly 2^63. 0x80
  // 0x00 spells zero in two bytes where one is enough. 0xC3 needs a continuation byte and 0x28 is
  // none; 0xC0 0x80 is a two-byte zero; 0xED 0xA0 0x80 is U+D800. Dictionary keys must be strictly
  // ascending, which rules out repeats as well.
  struct Case {
    const char* name;
    Value::Bytes data;
  } cases[] = {
      {"empty", {}},
      {"bad magic", bytes({'V', 'L', 'M', 'B', 1, 0})},
      {"unknown version", bytes({'V', 'L', 'M', 'A', 2, 0})},
      {"no root value", withHeader({})},
      {"array count beyond input", withHeader(bytes({0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}))},
      {"dict count beyond input", withHeader(bytes({0x0A, 0x05, 0x00, 0x00}))},
      {"varint of eleven bytes",
       withHeader(bytes({0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}))},
      {"varint overflowing 64 bits",
       withHeader(bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}))},
      {"non-canonical length", withHeader(bytes({0x05, 0x80, 0x00}))},
      {"string longer than input", withHeader(bytes({0x05, 0x10, 'a'}))},
      {"data length 2^63", withHeader(bytes({0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}))},
      {"invalid UTF-8", withHeader(bytes({0x05, 0x02, 0xC3, 0x28}))},
      {"overlong UTF-8", withHeader(bytes({0x05, 0x02, 0xC0, 0x80}))},
      {"surrogate in UTF-8", withHeader(bytes({0x05, 0x03, 0xED, 0xA0, 0x80}))},
      {"repeated key", withHeader(bytes({0x0A, 0x02, 0x01, 'a', 0x00, 0x01, 'a', 0x00}))},
      {"keys out of order", withHeader(bytes({0x0A, 0x02, 0x01, 'b', 0x00, 0x01, 'a', 0x00}))},
      {"unknown tag", withHeader(bytes({0x0C}))},
      {"trailing bytes", withHeader(bytes({0x00, 0x00}))},
      {"truncated int", withHeader(bytes({0x03, 1, 2, 3}))},
      {"truncated uuid", withHeader(bytes({0x08, 1, 2, 3}))},
      {"object without class name", withHeader(bytes({0x0B, 0x00, 0x00}))},
      {"nesting one level too deep", withHeader(tooDeep)},
  };
  // Everything plain is allowed, so the malformed bytes are what gets refused and not a class
  // missing from the set.
  ClassSet all = propertyListClasses();
  all.insert("TestToken");
  for (const auto& c : cases) {
    auto r = KeyedUnarchiver::unarchivedValue(all, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().domain(), kFoundationErrorDomain) << c.name;
  }
  // The counterpart to the last case: the same shape one level shallower decodes, so the limit is
  // exact.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedValue(all, withHeader(deepEnough)).ok());
}

// Each value costs a node while decoding however few bytes it takes, so a
// small archive of many one-byte values must not turn into a huge tree.
TEST(Archiver, ValueCountIsCapped) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last byte: 300 becomes
  // 0xAC 0x02.
  auto varint = [](Value::Bytes& b, uint64_t v) {
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<uint8_t>(v | 0x80));
    b.push_back(static_cast<uint8_t>(v));
  };
  // A null is the single byte 0x00, so the elements are n zero bytes after the count. The array
  // itself is a value too, which makes n + 1 in total.
  auto arrayOfNulls = [&](size_t n) {
    Value::Bytes b{0x09};
    varint(b, n);
    b.resize(b.size() + n, 0x00);
    return b;
  };
  // Each half holds about half the cap and would pass alone. Together with the outer array they
  // exceed it, so the count has to run over the whole archive and not per container.
  Value::Bytes nestedOver{0x09, 0x02};  // two arrays that only together pass the cap
  for (int i = 0; i < 2; ++i) {
    Value::Bytes half = arrayOfNulls(kMaxArchiveValues / 2);
    nestedOver.insert(nestedOver.end(), half.begin(), half.end());
  }
  Value::Bytes dictOver{0x0A};
  varint(dictOver, kMaxArchiveValues);
  // Two zero bytes make one entry, an empty key and a null. The keys repeat, but the error
  // expected below is the one about the number of values, so the cap must be applied before the
  // keys are compared.
  dictOver.resize(dictOver.size() + 2 * kMaxArchiveValues, 0x00);
  struct Case {
    const char* name;
    Value::Bytes body;
    bool decodes;
  } cases[] = {
      {"4 MiB of nulls", arrayOfNulls(4u << 20), false},
      {"one value over the cap", arrayOfNulls(kMaxArchiveValues), false},
      {"over the cap across nesting levels", nestedOver, false},
      {"dictionary over the cap", dictOver, false},
      {"exactly the cap", arrayOfNulls(kMaxArchiveValues - 1), true},
  };
  for (const auto& c : cases) {
    auto r = KeyedUnarchiver::unarchivedValue(propertyListClasses(), withHeader(c.body));
    if (c.decodes) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().description();
      // The root array takes one place in the count, so a full archive has one element fewer than
      // the cap.
      EXPECT_EQ(r->count(), kMaxArchiveValues - 1) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), FoundationError::CoderReadCorrupt) << c.name;
      // Truncated input fails with the same code, so the text is checked to prove that the cap was
      // the reason.
      EXPECT_NE(r.error().description().find("too many values"), std::string::npos)
          << c.name << ": " << r.error().description();
    }
  }

  // A large archive of a realistic shape is far below the cap.
  Value::Dictionary records;
  // Each record is 24 values: the dictionary, the label, the key data, the array and its 20 flags.
  // 2000 records plus the blob and the root make 48,002.
  for (int i = 0; i < 2000; ++i)
    records.emplace("com.test.a:" + std::to_string(i),
                    Value(Value::Dictionary{{"label", Value("key " + std::to_string(i))},
                                            {"pubk", Value(Value::Bytes(65, 4))},
                                            {"flags", Value(Value::Array(20, Value(true)))}}));
  // Two MiB of data are still a single value: the cap limits nodes, not bytes.
  records.emplace("blob", Value(Value::Bytes(2u << 20, 0x5A)));
  Value big(std::move(records));
  auto back = KeyedUnarchiver::unarchivedValue(propertyListClasses(), archiveOf(big));
  ASSERT_TRUE(back.ok()) << back.error().description();
  EXPECT_EQ(back.value(), big);
}

// Cuts the archive after every possible length, from nothing at all through the header to one byte
// short. Each prefix must fail as corrupt, never as a smaller value that happens to decode.
TEST(Archiver, EveryTruncationFails) {
  Value root(Value::Dictionary{{"token", Value(persistentToken())}, {"n", Value(3.5)}, {"u", Value(UUID::random())}});
  Value::Bytes full = archiveOf(root);
  ClassSet allowed = propertyListClasses();
  allowed.insert("TestToken");
  // Without this check the loop would prove nothing, since an archive that never decodes also
  // fails at every length.
  ASSERT_TRUE(KeyedUnarchiver::unarchivedValue(allowed, full).ok());
  for (size_t n = 0; n < full.size(); ++n) {
    // The prefix is copied to a buffer of its own, so the bytes cut off do not lie right behind
    // it, where reading too far would go unnoticed.
    Value::Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    auto r = KeyedUnarchiver::unarchivedValue(allowed, cut.data(), cut.size());
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes decoded";
    EXPECT_EQ(r.error().code(), FoundationError::CoderReadCorrupt) << n;
  }
}

TEST(Archiver, RandomCorruptionNeverCrashes) {
  Value::Bytes full = archiveOf(Value(Value::Dictionary{{"token", Value(persistentToken())}}));
  ClassSet allowed = propertyListClasses();
  allowed.insert("TestToken");
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    Value::Bytes b = full;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Overwrites one to four bytes at random places. A new byte may equal the old one or change
    // only content, so some archives still decode; the result is ignored and the test only demands
    // that decoding returns.
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    (void)KeyedUnarchiver::unarchivedValue(allowed, b);
  }
}

// The object graph never ends, so the archiver has to stop by itself and report CoderInvalidValue
// before the stack runs out.
TEST(Archiver, CyclesFailInsteadOfRecursingForever) {
  auto r = KeyedArchiver::archivedData(Value(std::make_shared<Loop>()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), FoundationError::CoderInvalidValue);
  // Invalid UTF-8 strings cannot be written either.
  EXPECT_FALSE(KeyedArchiver::archivedData(Value(std::string("\xff"))).ok());
}

TEST(Archiver, AttachmentsTravelBesideTheBytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto a = KeyedArchiver::archive(Value(Value::Array{Value(std::make_shared<FdHolder>(fds[0]))}));
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->attachments.size(), 1u);
  struct stat s1, s2;
  ASSERT_EQ(::fstat(fds[0], &s1), 0);
  ASSERT_EQ(::fstat(a->attachments[0].get(), &s2), 0);
  // Equal inode numbers show that the descriptor in the archive refers to the same pipe, though
  // its number differs.
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  EXPECT_NE(a->attachments[0].get(), fds[0]);  // a duplicate owned by the archive

  ClassSet allowed{kClassArray, "FdHolder"};
  // Passes plain descriptor numbers, as a receiver would have them. The archive still owns this
  // one, and the decoded holder makes its own duplicate.
  std::vector<int> passed{a->attachments[0].get()};
  auto v = KeyedUnarchiver::unarchivedValue(allowed, a->bytes.data(), a->bytes.size(), passed);
  ASSERT_TRUE(v.ok()) << v.error().description();
  auto h = v->at(0).objectAs<FdHolder>();
  ASSERT_TRUE(h);
  ASSERT_EQ(::fstat(h->fd, &s2), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  // Without the descriptor the index is dangling: the decode fails.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(allowed, a->bytes).ok());
  // A descriptor that cannot be duplicated fails the archive.
  EXPECT_FALSE(KeyedArchiver::archive(Value(std::make_shared<FdHolder>(-1))).ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A kept archive of data values, changed a few entries at a time, is
// always the archive of the same dictionary made afresh; a staged change
// that is not committed changes nothing.
TEST(ArchivedDataDictionary, StagedChangesGiveTheArchiveOfTheChangedDictionary) {
  // The model is an ordinary dictionary changed in step with the kept archive. After each round a
  // fresh archive of the model gives the expected bytes, so any slip in splicing entries, lengths
  // or the count shows up at once.
  std::mt19937 rng(27);
  ArchivedDataDictionary kept;
  Value::Dictionary model;
  EXPECT_EQ(kept.bytes(), KeyedArchiver::archivedData(Value(model)).value());
  for (int round = 0; round < 300; ++round) {
    // Mostly one change, sometimes many at once (a first write, a bulk removal).
    size_t n = round % 50 == 0 ? 200 : 1 + rng() % 3;
    std::map<std::string, std::optional<Value::Bytes>> wanted;
    for (size_t i = 0; i < n; ++i) {
      // With 400 possible keys, the changes hit present and absent entries alike, so replacing,
      // inserting and removing something that is not there all occur. A key drawn twice in a round
      // keeps its last value.
      std::string key = "com.test.class:" + std::to_string(rng() % 400);
      if (rng() % 4 == 0)
        wanted[key] = std::nullopt;
      else
        wanted[key] = Value::Bytes(rng() % 300, uint8_t(rng()));  // sizes across the one-byte varint limit
    }
    ArchivedDataDictionary::Changes changes;
    // A change holds a pointer to the new data, or null for a removal. The pointers lead into
    // wanted, which stays alive and unchanged until the round ends.
    for (const auto& [key, data] : wanted) changes.emplace(key, data ? &*data : nullptr);
    ASSERT_TRUE(kept.stage(changes));
    Value::Dictionary next = model;
    for (const auto& [key, data] : wanted) {
      if (data)
        next.insert_or_assign(key, Value(*data));
      else
        next.erase(key);
    }
    // Compared before the commit, because the staged bytes must already be the complete new
    // archive.
    ASSERT_EQ(kept.staged(), KeyedArchiver::archivedData(Value(next)).value()) << "round " << round;
    if (rng() % 5 == 0) {  // a write that failed: staged, never committed
      // The committed bytes must still match the old model. The model is not advanced either, so
      // the next round also shows whether anything of the abandoned change was left behind.
      EXPECT_EQ(kept.bytes(), KeyedArchiver::archivedData(Value(model)).value());
      continue;
    }
    kept.commitStaged();
    model = std::move(next);
    ASSERT_EQ(kept.bytes(), KeyedArchiver::archivedData(Value(model)).value()) << "round " << round;
    ASSERT_EQ(kept.size(), model.size());
  }
  // Even the removal of an absent key is refused when the key is not valid UTF-8.
  ArchivedDataDictionary::Changes badKey{{"\xff", nullptr}};
  EXPECT_FALSE(kept.stage(badKey));
}

}  // namespace
}  // namespace velmo
