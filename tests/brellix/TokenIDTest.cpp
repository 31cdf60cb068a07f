// Token IDs: their documented text form, archiving and hashing.
#include <gtest/gtest.h>

#include "brellix/BXTokenID.h"
#include "foundation/Archiver.h"

namespace velmo {
namespace {

// The text splits at its first colon, so "cls:a:b" gives class "cls" and instance "a:b"; an
// instance ID may hold colons, a class ID may not.
TEST(BXTokenIDText, ParsesAndPrintsTheDocumentedForm) {
  struct Case {
    const char* text;
    bool valid;
    const char* classID;
    const char* instanceID;
  };
  const Case cases[] = {
      {"com.velmo.vks:vks", true, "com.velmo.vks", "vks"},
      {"com.velmo.vks:", true, "com.velmo.vks", ""},  // the empty instance ID
      {"cls:a:b", true, "cls", "a:b"},
      {"cls:with space", true, "cls", "with space"},
      {"com.velmo.vks", false, "", ""},
      {":vks", false, "", ""},
      {"", false, "", ""},
      {"cl\ns:x", false, "", ""},
      {"cls:x\x01", false, "", ""},
      // UTF-8 only: archives refuse anything else, so such an ID could never be stored.
      {"cls:caf\xc3\xa9", true, "cls", "caf\xc3\xa9"},
      {"cls:\xe2\x82\xac"
       "1",
       true, "cls",
       "\xe2\x82\xac"
       "1"},
      {"cls:\xff", false, "", ""},
      {"cls:\xc3", false, "", ""},          // cut short
      {"cls:\xc0\xaf", false, "", ""},      // overlong
      {"cls:\xed\xa0\x80", false, "", ""},  // a surrogate
      {"c\xe9ls:x", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = BXTokenID::initWithTokenID(c.text);
    ASSERT_EQ(id != nullptr, c.valid);
    // Refused rows stop here, so their classID and instanceID columns are never compared.
    if (!id) continue;
    EXPECT_EQ(id->classID(), c.classID);
    EXPECT_EQ(id->instanceID(), c.instanceID);
    EXPECT_EQ(id->stringRepresentation(), c.text);
    EXPECT_EQ(*BXTokenID::initWithTokenID(id->stringRepresentation()), *id);
    EXPECT_EQ(*BXTokenID::initWithClassID(c.classID, c.instanceID), *id);
  }
  // Class "a:b" with instance "x" would print as "a:b:x", which reads back as class "a" and
  // instance "b:x"; refusing the colon keeps the text form unambiguous.
  EXPECT_FALSE(BXTokenID::initWithClassID("a:b", "x"));
  EXPECT_FALSE(BXTokenID::initWithClassID("", "x"));
}

TEST(BXTokenIDText, ArchivesAndHashesByValue) {
  BXTokenID::registerClass();
  // The empty instance ID goes through the archive here, so losing it on the way would show as an
  // unequal token.
  auto id = BXTokenID::initWithClassID("com.velmo.vks", "");
  auto bytes = KeyedArchiver::archivedData(Value(id));
  ASSERT_TRUE(bytes);
  auto back = KeyedUnarchiver::unarchivedObject<BXTokenID>(BXTokenID::kClassName, bytes.value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back.value(), *id);
  // The two objects are separate, so equal hashes show that the hash follows the contents and not
  // the address. The check after it shows that the instance ID takes part.
  EXPECT_EQ(std::hash<BXTokenID>{}(*back.value()), std::hash<BXTokenID>{}(*id));
  EXPECT_NE(std::hash<BXTokenID>{}(*id), std::hash<BXTokenID>{}(*BXTokenID::initWithClassID("com.velmo.vks", "vks")));
  // Refused where the class is not allowed.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue({kClassString}, bytes.value()));
}

}  // namespace
}  // namespace velmo
