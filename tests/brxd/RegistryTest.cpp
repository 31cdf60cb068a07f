// The registry, its records and transactions, in process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BXHostToken.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Archiver.h"
#include "foundation/Consistency.h"
#include "foundation/Log.h"
#include "TestSupport.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd::test {
namespace {

struct RecordingDelegate : BXHostTokenRegistryDelegate {
  std::vector<std::string> events;
  void hostTokenRegistryAddedToken(BXHostTokenRegistry&, const BXTokenID& id) override {
    events.push_back("added " + id.stringRepresentation());
  }
  void hostTokenRegistryRemovedToken(BXHostTokenRegistry&, const BXTokenID& id) override {
    events.push_back("removed " + id.stringRepresentation());
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<CountingDriverCache>();
    driver = cache->install("com.test.a");
    registry = BXHostTokenRegistry::initWithDriverCache(cache);
    registry->loadTokensFromStore("brxd");
    delegate = std::make_shared<RecordingDelegate>();
    registry->setDelegate(delegate);
    writesAtStart = registry->storeWriteCount();
  }
  uint64_t writes() const { return registry->storeWriteCount() - writesAtStart; }

  TempRoot root;
  std::shared_ptr<CountingDriverCache> cache;
  std::shared_ptr<CountingDriver> driver;
  std::shared_ptr<BXHostTokenRegistry> registry;
  std::shared_ptr<RecordingDelegate> delegate;
  uint64_t writesAtStart = 0;
};

TEST_F(RegistryTest, UnknownIDGivesOneAutomaticRecordListedOnlyWhileConnected) {
  auto id = tid("com.test.a:auto");
  auto first = registry->tokenWithTokenID(id);
  EXPECT_EQ(first, registry->tokenWithTokenID(id));
  EXPECT_TRUE(first->automatic());
  EXPECT_TRUE(registry->tokens().empty());

  Error error;
  auto handle = first->connectionWithError(&error);
  ASSERT_TRUE(handle);
  EXPECT_EQ(registry->tokens(), std::vector<BXTokenID>{id});
  handle.reset();
  EXPECT_TRUE(registry->tokens().empty());
  EXPECT_TRUE(registry->isPendingAutomatic(id));
  EXPECT_EQ(first, registry->tokenWithTokenID(id));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"added com.test.a:auto", "removed com.test.a:auto"}));
  EXPECT_EQ(writes(), 0u);  // automatic tokens do not touch the store
}

TEST_F(RegistryTest, HandlesShareOneAcquisitionUntilTheDriverIsInvalidated) {
  auto token = registry->tokenWithTokenID(tid("com.test.a:1"));
  auto h1 = token->connectionWithError(nullptr);
  auto h2 = token->connectionWithError(nullptr);
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(token->connectionCount(), 2);
  EXPECT_EQ(driver->acquires, 1);

  driver->valid_ = false;
  auto h3 = token->connectionWithError(nullptr);
  ASSERT_TRUE(h3);
  EXPECT_EQ(driver->acquires, 2);
  EXPECT_EQ(token->connectionCount(), 3);

  h1.reset();
  h2.reset();
  EXPECT_EQ(driver->releases, 0);
  EXPECT_TRUE(token->endpoint());
  h3.reset();
  EXPECT_EQ(driver->releases, 1);
  EXPECT_FALSE(token->endpoint());
  EXPECT_FALSE(token->driver());
}

TEST_F(RegistryTest, ConnectionFailuresPassTheErrorOn) {
  Error error;
  EXPECT_FALSE(registry->tokenWithTokenID(tid("com.test.none:1"))->connectionWithError(&error));
  EXPECT_TRUE(error.is(BXErrorDomain, BXErrorCode::ObjectNotFound));

  driver->refuse = true;
  auto token = registry->tokenWithTokenID(tid("com.test.a:1"));
  EXPECT_FALSE(token->connectionWithError(&error));
  EXPECT_TRUE(error.is(BXErrorDomain, BXErrorCode::TokenFailure));
  EXPECT_EQ(token->connectionCount(), 0);
  EXPECT_TRUE(registry->tokens().empty());
}

// A token created while an automatic record of its ID is connected stays
// when that record's last handle ends; the old record is forgotten.
TEST_F(RegistryTest, CreatedTokenSurvivesTheEndOfAnAutomaticHandle) {
  auto id = tid("com.test.a:shared");
  auto automatic = registry->tokenWithTokenID(id);
  auto handle = automatic->connectionWithError(nullptr);
  ASSERT_TRUE(handle);

  auto created = registry->createTokenWithTokenID(id, true);
  ASSERT_NE(created, automatic);
  handle.reset();  // no consistency stop

  EXPECT_EQ(registry->tokenInSystem(id), created);
  EXPECT_FALSE(registry->isPendingAutomatic(id));
  EXPECT_EQ(registry->tokenWithTokenID(id), created);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"added com.test.a:shared", "removed com.test.a:shared",
                                                        "added com.test.a:shared"}));
}

TEST_F(RegistryTest, CreationKeepsTheRequestedPersistenceWhenAdoptingAnIntroducedRecord) {
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent);
    auto id = tid(persistent ? "com.test.a:p" : "com.test.a:t");
    auto introduced = registry->ensureTokenWithTokenID(id);
    introduced->setPersistent(!persistent);
    auto created = registry->createTokenWithTokenID(id, persistent);
    EXPECT_EQ(created, introduced);
    EXPECT_EQ(created->persistent(), persistent);
  }
}

TEST_F(RegistryTest, RecreatingRemovesTheOldTokenAndEmptiesItsItems) {
  auto id = tid("com.test.a:re");
  auto old = registry->createTokenWithTokenID(id, true);
  {
    std::lock_guard l(registry->lock());
    old->setVaultryItems({Value(Value::Dictionary{{"label", Value("x")}})});
  }
  ASSERT_EQ(vaultry::copyTokenItems(id.stringRepresentation())->size(), 1u);
  delegate->events.clear();
  auto fresh = registry->createTokenWithTokenID(id, true);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"removed com.test.a:re", "added com.test.a:re"}));
  EXPECT_TRUE(vaultry::copyTokenItems(id.stringRepresentation())->empty());
}

TEST_F(RegistryTest, OnlyTheOutermostModifiedCommitWrites) {
  {
    auto outer = registry->beginTransaction();
    auto inner = registry->beginTransaction();
    inner->markModified().commit();
    outer->markModified();
    EXPECT_EQ(writes(), 0u);
    outer->commit();
  }
  EXPECT_EQ(writes(), 1u);
  registry->beginTransaction()->commit();
  EXPECT_EQ(writes(), 1u);  // nothing marked
  EXPECT_EQ(registry->transactionCounter(), 0);
}

TEST_F(RegistryTest, SecureItemsReachTheItemStoreWithoutPublicKeyAndOnlyWhenChanged) {
  auto id = tid("com.test.a:items");
  auto token = registry->createTokenWithTokenID(id, true);
  Value::Array items{Value(Value::Dictionary{{"label", Value("k")}, {"pubk", Value::data("\x04\x01", 2)}})};
  uint64_t before = writes();
  std::lock_guard l(registry->lock());
  token->setVaultryItems(items);
  token->setVaultryItems(items);
  EXPECT_EQ(writes(), before + 1);
  EXPECT_EQ(token->vaultryItems(), items);
  auto stored = vaultry::copyTokenItems(id.stringRepresentation());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value(), (Value::Array{Value(Value::Dictionary{{"label", Value("k")}})}));
}

TEST_F(RegistryTest, IntroducedRecordKeepsItsDataUntilCreatedRightAfter) {
  auto id = tid("com.test.a:prep");
  {
    std::lock_guard l(registry->lock());
    auto token = registry->ensureTokenWithTokenID(id);
    token->setConfigurationData(Value::Bytes{1, 2, 3});
    registry->noteConfigurationChange(token);
    registry->beginTransaction()->markModified().commit();  // its own store write
  }
  auto created = registry->createTokenWithTokenID(id, true);
  ASSERT_TRUE(created->configurationData());
  EXPECT_EQ(*created->configurationData(), (Value::Bytes{1, 2, 3}));
}

TEST_F(RegistryTest, NeverCreatedRecordsAreDroppedWithTheirItems) {
  auto id = tid("com.test.a:never");
  {
    std::lock_guard l(registry->lock());
    auto token = registry->ensureTokenWithTokenID(id);
    auto t = registry->beginTransaction();
    token->setVaultryItems({Value(Value::Dictionary{{"label", Value("x")}})});
    registry->noteConfigurationChange(token);
    t->commit();
  }
  EXPECT_TRUE(registry->isPendingCreation(id));  // survives the write of its own change
  EXPECT_EQ(vaultry::copyTokenItems(id.stringRepresentation())->size(), 1u);
  registry->beginTransaction()->markModified().commit();  // an unrelated write
  EXPECT_FALSE(registry->isPendingCreation(id));
  EXPECT_TRUE(vaultry::copyTokenItems(id.stringRepresentation())->empty());
}

TEST_F(RegistryTest, ExternalTransactionsBelongToTheirOwner) {
  int a = 0, b = 0;
  registry->beginExternalTransaction(&a);
  registry->createTokenWithTokenID(tid("com.test.a:x"), true);
  registry->createTokenWithTokenID(tid("com.test.a:y"), true);
  EXPECT_FALSE(registry->endExternalTransaction(&b));
  EXPECT_EQ(writes(), 0u);
  registry->beginExternalTransaction(&a);
  registry->endAllExternalTransactions(&a);
  EXPECT_EQ(registry->externalTransactionCount(), 0u);
  EXPECT_EQ(writes(), 1u);
}

TEST_F(RegistryTest, RemoveIfPresentReportsUnknownTokens) {
  EXPECT_FALSE(registry->removeTokenIfPresent(tid("com.test.a:nope")));
  registry->createTokenWithTokenID(tid("com.test.a:yes"), false);
  EXPECT_TRUE(registry->removeTokenIfPresent(tid("com.test.a:yes")));
  EXPECT_TRUE(registry->tokens().empty());
}

TEST(HostTokenArchive, TransientRecordsKeepOnlyTheirIDAndPersistentOnesEverything) {
  BXHostToken::registerClass();
  ClassSet allowed = BXHostToken::vaultryItemClasses();
  allowed.insert(BXTokenID::kClassName);
  Value::Array items{Value(Value::Dictionary{{"label", Value("k")}, {"when", Value(Date{5})}})};
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    auto token = BXHostToken::initWithTokenID(tid("com.test.a:arch"), persistent, false);
    token->setConfigurationData(Value::Bytes{9});
    token->restoreVaultryItems(items);
    auto bytes = KeyedArchiver::archivedData(Value(token));
    ASSERT_TRUE(bytes);
    auto back = KeyedUnarchiver::unarchivedObject<BXHostToken>(BXHostToken::kClassName, bytes.value(), allowed);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back.value()->tokenID(), token->tokenID());
    EXPECT_EQ(back.value()->persistent(), persistent);
    EXPECT_FALSE(back.value()->automatic());
    EXPECT_EQ(back.value()->configurationData().has_value(), persistent);
    EXPECT_EQ(back.value()->vaultryItems(), persistent ? items : Value::Array{});
  }
}

TEST(HostTokenKind, DescriptionShowsTheKind) {
  EXPECT_NE(BXHostToken::initWithTokenID(tid("c:1"), true, true)->description().find("PERS-c:1"), std::string::npos);
  EXPECT_NE(BXHostToken::initWithTokenID(tid("c:1"), false, true)->description().find("AUTO-c:1"), std::string::npos);
  EXPECT_NE(BXHostToken::initWithTokenID(tid("c:1"), false, false)->description().find("TRNS-c:1"), std::string::npos);
}

// Broken invariants stop the process with the consistency status.
class RegistryDeathTest : public RegistryTest {};

TEST_F(RegistryDeathTest, BrokenInvariantsStopTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    std::function<void(BXHostTokenRegistry&)> act;
  };
  const Case cases[] = {
      {"An attempt to double-commit registry transaction",
       [](BXHostTokenRegistry& r) {
         auto t = r.beginTransaction();
         t->commit();
         t->commit();
       }},
      {"An attempt to modify committed registry transaction",
       [](BXHostTokenRegistry& r) {
         auto t = r.beginTransaction();
         t->commit();
         t->markModified();
       }},
      {"Destroying uncommitted registry", [](BXHostTokenRegistry& r) { r.beginTransaction(); }},
      {"Attempting to remove non-existent token com.test.a:gone from registry",
       [](BXHostTokenRegistry& r) { r.removeTokenWithTokenID(tid("com.test.a:gone")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(c.act(*registry), ::testing::ExitedWithCode(kInternalConsistencyExitStatus), c.message);
  }
}

}  // namespace
}  // namespace velmo::brxd::test
