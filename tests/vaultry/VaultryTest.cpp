// Token IDs and the secure item store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "brellix/BXTokenID.h"
#include "foundation/Archiver.h"
#include "TestSupport.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd::test {
namespace {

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
      {"cls:\xe2\x82\xac" "1", true, "cls", "\xe2\x82\xac" "1"},
      {"cls:\xff", false, "", ""},
      {"cls:\xc3", false, "", ""},            // cut short
      {"cls:\xc0\xaf", false, "", ""},        // overlong
      {"cls:\xed\xa0\x80", false, "", ""},    // a surrogate
      {"c\xe9ls:x", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = BXTokenID::initWithTokenID(c.text);
    ASSERT_EQ(id != nullptr, c.valid);
    if (!id) continue;
    EXPECT_EQ(id->classID(), c.classID);
    EXPECT_EQ(id->instanceID(), c.instanceID);
    EXPECT_EQ(id->stringRepresentation(), c.text);
    EXPECT_EQ(*BXTokenID::initWithTokenID(id->stringRepresentation()), *id);
    EXPECT_EQ(*BXTokenID::initWithClassID(c.classID, c.instanceID), *id);
  }
  EXPECT_FALSE(BXTokenID::initWithClassID("a:b", "x"));
  EXPECT_FALSE(BXTokenID::initWithClassID("", "x"));
}

TEST(BXTokenIDText, ArchivesAndHashesByValue) {
  BXTokenID::registerClass();
  auto id = BXTokenID::initWithClassID("com.velmo.vks", "");
  auto bytes = KeyedArchiver::archivedData(Value(id));
  ASSERT_TRUE(bytes);
  auto back = KeyedUnarchiver::unarchivedObject<BXTokenID>(BXTokenID::kClassName, bytes.value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back.value(), *id);
  EXPECT_EQ(std::hash<BXTokenID>{}(*back.value()), std::hash<BXTokenID>{}(*id));
  EXPECT_NE(std::hash<BXTokenID>{}(*id), std::hash<BXTokenID>{}(*BXTokenID::initWithClassID("com.velmo.vks", "vks")));
  // Refused where the class is not allowed.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue({kClassString}, bytes.value()));
}

class VaultryTest : public ::testing::Test {
 protected:
  TempRoot root;
};

TEST_F(VaultryTest, ReplacesAllItemsOfOneTokenOnly) {
  Value::Array two{Value(Value::Dictionary{{"a", Value(1)}}), Value(Value::Dictionary{{"b", Value::data("xy")}})};
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", two), vaultry::kStatusSuccess);
  ASSERT_EQ(vaultry::replaceTokenItems("c:2", {Value(Value::Dictionary{{"z", Value("z")}})}), vaultry::kStatusSuccess);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), two);
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", {two[1]}), vaultry::kStatusSuccess);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), Value::Array{two[1]});
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", {}), vaultry::kStatusSuccess);
  EXPECT_TRUE(vaultry::copyTokenItems("c:1").value().empty());
  EXPECT_EQ(vaultry::tokenIDsWithItems().value(), std::vector<std::string>{"c:2"});

  struct stat st{};
  ASSERT_EQ(stat(vaultry::databasePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VaultryTest, RefusesItemsThatAreNotDictionariesAndKeepsTheOldOnes) {
  Value::Array one{Value(Value::Dictionary{{"a", Value(1)}})};
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", one), vaultry::kStatusSuccess);
  EXPECT_EQ(vaultry::replaceTokenItems("c:1", {one[0], Value("not a dictionary")}), vaultry::kStatusBadParameter);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), one);
}

TEST_F(VaultryTest, TokenIDsAreDataNeverSQLOrPaths) {
  const std::string hostile[] = {"c:'); DROP TABLE items; --", "../../escape:x", "c:%s%n"};
  for (const auto& id : hostile)
    ASSERT_EQ(vaultry::replaceTokenItems(id, {Value(Value::Dictionary{{"k", Value(id)}})}), vaultry::kStatusSuccess);
  for (const auto& id : hostile) EXPECT_EQ(vaultry::copyTokenItems(id).value().at(0)["k"], Value(id));
  EXPECT_EQ(vaultry::tokenIDsWithItems().value().size(), 3u);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(root.path() + "/vaultry")) {
    (void)e;
    ++files;
  }
  EXPECT_LE(files, 3u);  // the database and its WAL files
}

}  // namespace
}  // namespace velmo::brxd::test
