// The secure item store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "../common/Harness.h"
#include "vaultry/Vaultry.h"

namespace velmo {
namespace {

class VaultryTest : public ::testing::Test {
 protected:
  // A member, so every test has its own root for its whole duration and starts with no items.
  harness::TempRoot root{"vaultry-test"};
};

TEST_F(VaultryTest, ReplacesAllItemsOfOneTokenOnly) {
  // One integer and one data value, so the comparison also covers value types after a round trip.
  Value::Array two{Value(Value::Dictionary{{"a", Value(1)}}), Value(Value::Dictionary{{"b", Value::data("xy")}})};
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", two), vaultry::kStatusSuccess);
  ASSERT_EQ(vaultry::replaceTokenItems("c:2", {Value(Value::Dictionary{{"z", Value("z")}})}), vaultry::kStatusSuccess);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), two);
  // Storing replaces the whole set: the first item must be gone, not merged with the new array.
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", {two[1]}), vaultry::kStatusSuccess);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), Value::Array{two[1]});
  // An empty array removes the token's items. Reading it then still succeeds with an empty result,
  // but its ID is no longer listed.
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", {}), vaultry::kStatusSuccess);
  EXPECT_TRUE(vaultry::copyTokenItems("c:1").value().empty());
  EXPECT_EQ(vaultry::tokenIDsWithItems().value(), std::vector<std::string>{"c:2"});

  struct stat st {};
  ASSERT_EQ(stat(vaultry::databasePath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VaultryTest, RefusesItemsThatAreNotDictionariesAndKeepsTheOldOnes) {
  Value::Array one{Value(Value::Dictionary{{"a", Value(1)}})};
  ASSERT_EQ(vaultry::replaceTokenItems("c:1", one), vaultry::kStatusSuccess);
  // The good item comes before the bad one, and the call must still leave the stored array exactly
  // as it was.
  EXPECT_EQ(vaultry::replaceTokenItems("c:1", {one[0], Value("not a dictionary")}), vaultry::kStatusBadParameter);
  EXPECT_EQ(vaultry::copyTokenItems("c:1").value(), one);
}

TEST_F(VaultryTest, TokenIDsAreDataNeverSQLOrPaths) {
  // The IDs carry SQL quoting, parent directory steps and printf conversions. Each must come back
  // unchanged as a plain key.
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
  // Three tokens are stored, yet the count stays within the database's own files, so tokens do not
  // get files of their own here.
  EXPECT_LE(files, 3u);  // the database and its WAL files
}

}  // namespace
}  // namespace velmo
