// The registry's store and its reconciliation with installed drivers, in
// process, over a fresh platform root.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <tuple>

#include "brellix/BXError.h"
#include "brellix/BXTokenConfiguration.h"
#include "BXHostTokenRegistry.h"
#include "foundation/Archiver.h"
#include "foundation/Defaults.h"
#include "foundation/Log.h"
#include "foundation/Root.h"
#include "ipc/Listener.h"
#include "TestSupport.h"
#include "vaultry/Vaultry.h"

namespace velmo::brxd::test {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<BXHostTokenRegistry> start(const std::shared_ptr<CountingDriverCache>& cache) {
    auto r = BXHostTokenRegistry::initWithDriverCache(cache);
    r->loadTokensFromStore("brxd");
    return r;
  }
  std::shared_ptr<UserDefaults> suite() {
    return UserDefaults::suite(BXHostTokenRegistry::suiteNameForStore("brxd")).value();
  }
  static Value::Array oneItem() { return {Value(Value::Dictionary{{"label", Value("k")}})}; }

  TempRoot root;
};

TEST_F(StoreTest, ConfiguresNewAndUpdatedDriversOnlyAndRecordsTheSuccessfulOnes) {
  auto cache = std::make_shared<CountingDriverCache>();
  auto a = cache->install("com.test.a");
  auto b = cache->install("com.test.b");
  a->configureSucceeds = false;
  EXPECT_EQ(start(cache)->tokenClassIDs(), std::vector<std::string>{"com.test.b"});
  EXPECT_EQ(a->configures, 1);
  EXPECT_EQ(b->configures, 1);

  a->configureSucceeds = true;  // a failed class counts as new again
  EXPECT_EQ(start(cache)->tokenClassIDs(), (std::vector<std::string>{"com.test.a", "com.test.b"}));
  EXPECT_EQ(a->configures, 2);
  EXPECT_EQ(b->configures, 1);

  auto before = suite()->dictionaryForKey("classes");
  EXPECT_EQ(start(cache)->tokenClassIDs().size(), 2u);  // nothing new: nothing configured or written
  EXPECT_EQ(a->configures + b->configures, 3);
  EXPECT_EQ(suite()->dictionaryForKey("classes"), before);

  cache->install("com.test.b", 2);  // updated in place
  auto r = start(cache);
  EXPECT_EQ(b->configures, 2);
  EXPECT_NE(suite()->dictionaryForKey("classes"), before);
}

TEST_F(StoreTest, PersistentTokensSurviveAndVanishedDriversLoseTheirs) {
  {
    auto cache = std::make_shared<CountingDriverCache>();
    cache->install("com.test.a");
    cache->install("com.test.b");
    auto r = start(cache);
    auto a = r->createTokenWithTokenID(tid("com.test.a:1"), true);
    auto b = r->createTokenWithTokenID(tid("com.test.b:1"), true);
    std::lock_guard l(r->lock());
    a->setConfigurationData(Value::Bytes{7});
    a->setVaultryItems(oneItem());
    b->setVaultryItems(oneItem());
  }
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");  // b's extension is gone
  LogCapture log;
  auto r = start(cache);
  EXPECT_EQ(r->tokens(), std::vector<BXTokenID>{tid("com.test.a:1")});
  auto a = r->tokenInSystem(tid("com.test.a:1"));
  EXPECT_EQ(a->configurationData(), std::optional<Value::Bytes>(Value::Bytes{7}));
  EXPECT_EQ(a->vaultryItems(), oneItem());
  EXPECT_TRUE(log.contains("Token driver com.test.b disappeared, deleting its 1 tokens"));
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.b:1")->empty());
  EXPECT_EQ(suite()->dictionaryForKey("tokens")->size(), 1u);
  EXPECT_EQ(suite()->dictionaryForKey("classes")->size(), 1u);
}

TEST_F(StoreTest, TransientTokensWithItemsAreCleanedAtTheNextStart) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  {
    auto r = start(cache);
    auto t = r->createTokenWithTokenID(tid("com.test.a:t"), false);
    std::lock_guard l(r->lock());
    t->setVaultryItems(oneItem());
  }
  ASSERT_EQ(suite()->dictionaryForKey("tokens")->size(), 1u);  // only its marker
  LogCapture log;
  auto r = start(cache);
  EXPECT_TRUE(r->tokens().empty());
  EXPECT_TRUE(log.contains("Deleting vaultry items from token com.test.a:t"));
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.a:t")->empty());
  EXPECT_TRUE(suite()->dictionaryForKey("tokens")->empty());
}

// The item store is written with the registry at the outermost commit, and
// a commit the store cannot take leaves records, items and table as they
// were, with the failure for the caller.
TEST_F(StoreTest, ACommitWritesItemsWithTheRecordsOrNothingAtAll) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  auto r = start(cache);
  auto p = r->createTokenWithTokenID(tid("com.test.a:p"), true);
  const Value::Array first = oneItem();
  const Value::Array second{Value(Value::Dictionary{{"label", Value("second")}})};
  std::lock_guard l(r->lock());
  p->setVaultryItems(first);
  ASSERT_FALSE(r->takeCommitError());
  auto storedTokens = [&] { return suite()->dictionaryForKey("tokens").value_or(Value::Dictionary{}); };
  const auto committed = storedTokens();

  auto outer = r->beginTransaction();
  p->setVaultryItems(second);
  auto q = r->createTokenWithTokenID(tid("com.test.a:q"), true);
  q->setVaultryItems(second);
  EXPECT_EQ(vaultry::copyTokenItems("com.test.a:p").value(), first);  // nothing before the outer commit
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.a:q")->empty());
  EXPECT_EQ(storedTokens(), committed);

  // The item store becomes unreachable (its root cannot be made).
  const std::string saved = root.path();
  { std::ofstream(saved + "/not-a-dir") << "x"; }
  setenv("VELMO_ROOT", (saved + "/not-a-dir/root").c_str(), 1);
  outer->commit();
  setenv("VELMO_ROOT", saved.c_str(), 1);
  auto error = r->takeCommitError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), BXErrorCode::TokenFailure);
  EXPECT_EQ(r->tokens(), std::vector<BXTokenID>{tid("com.test.a:p")});
  EXPECT_EQ(p->vaultryItems(), first);
  EXPECT_FALSE(r->storageDirty());
  EXPECT_EQ(vaultry::copyTokenItems("com.test.a:p").value(), first);
  EXPECT_TRUE(vaultry::copyTokenItems("com.test.a:q")->empty());
  EXPECT_EQ(storedTokens(), committed);

  // Items the item store cannot hold (an object inside) change nothing.
  Value::Array withObject{Value(Value::Dictionary{{"id", Value(std::make_shared<BXTokenID>(tid("com.test.a:x")))}})};
  p->setVaultryItems(withObject);
  error = r->takeCommitError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), BXErrorCode::BadParameter);
  EXPECT_EQ(p->vaultryItems(), first);
  EXPECT_FALSE(r->storageDirty());

  // And the next commit writes both again.
  p->setVaultryItems(second);
  EXPECT_FALSE(r->takeCommitError());
  EXPECT_EQ(vaultry::copyTokenItems("com.test.a:p").value(), second);
  EXPECT_NE(storedTokens(), committed);
}

// A crash between the two writes of a commit leaves the item store ahead
// of the registry; the next start makes it agree with the stored records.
TEST_F(StoreTest, LoadingMakesTheItemStoreAgreeWithTheStoredRecords) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  const Value::Array items{Value(Value::Dictionary{{"label", Value("k")}, {"pubk", Value::data("\x04", 1)}})};
  {
    auto r = start(cache);
    auto p = r->createTokenWithTokenID(tid("com.test.a:p"), true);
    r->createTokenWithTokenID(tid("com.test.a:empty"), true);
    std::lock_guard l(r->lock());
    p->setVaultryItems(items);
  }
  const Value::Array other{Value(Value::Dictionary{{"label", Value("uncommitted")}})};
  ASSERT_EQ(vaultry::replaceTokenItems("com.test.a:p", other), vaultry::kStatusSuccess);
  ASSERT_EQ(vaultry::replaceTokenItems("com.test.a:empty", other), vaultry::kStatusSuccess);
  ASSERT_EQ(vaultry::replaceTokenItems("com.test.a:never-created", other), vaultry::kStatusSuccess);
  LogCapture log;
  auto r = start(cache);
  EXPECT_EQ(r->tokens(), (std::vector<BXTokenID>{tid("com.test.a:empty"), tid("com.test.a:p")}));
  EXPECT_EQ(vaultry::copyTokenItems("com.test.a:p").value(), BXHostToken::itemsForItemStore(items));
  EXPECT_EQ(vaultry::tokenIDsWithItems().value(), std::vector<std::string>{"com.test.a:p"});
  EXPECT_TRUE(log.contains("Deleting vaultry items from token com.test.a:never-created"));
  EXPECT_TRUE(log.contains("Restoring vaultry items of token com.test.a:p from the tokenDB"));
}

// A commit archives only the records that changed since the last write;
// what it stores must still be what archiving every record gives, after
// every kind of change and across restarts (the first commit of a run
// archives all, the later ones only what changed).
TEST_F(StoreTest, EveryCommitStoresWhatArchivingEveryRecordWould) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  auto r = start(cache);
  const BXTokenID anchor = tid("com.test.a:anchor"), p = tid("com.test.a:p"), q = tid("com.test.a:q"),
                  t = tid("com.test.a:t");
  auto setData = [&](const BXTokenID& id, std::optional<Value::Bytes> data) {
    std::lock_guard l(r->lock());
    r->tokenInSystem(id)->setConfigurationData(std::move(data));
    r->beginTransaction()->markModified().commit();
  };
  auto archiveOfEveryRecord = [&] {
    Value::Dictionary all;
    for (const auto& id : r->tokens()) {
      auto token = r->tokenInSystem(id);
      if (token->persistent() || !token->vaultryItems().empty())
        all.emplace(id.stringRepresentation(), Value(KeyedArchiver::archivedData(Value(token)).value()));
    }
    return all;
  };
  // The persistent records, as a restart must find them.
  using Record = std::tuple<std::optional<Value::Bytes>, Value::Array>;
  auto persistentRecords = [&] {
    std::map<std::string, Record> m;
    for (const auto& id : r->tokens())
      if (auto token = r->tokenInSystem(id); token->persistent())
        m[id.stringRepresentation()] = {token->configurationData(), token->vaultryItems()};
    return m;
  };
  r->createTokenWithTokenID(anchor, true);
  const std::string saved = root.path();

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"added",
       [&] {
         r->createTokenWithTokenID(p, true);
         setData(p, Value::Bytes{1, 2, 3});
       }},
      {"changed", [&] { setData(p, Value::Bytes(300, 7)); }},
      {"changed items",
       [&] {
         std::lock_guard l(r->lock());
         r->tokenInSystem(p)->setVaultryItems(oneItem());
       }},
      {"added transient with items",
       [&] {
         std::lock_guard l(r->lock());
         r->createTokenWithTokenID(t, false)->setVaultryItems(oneItem());
       }},
      {"replaced", [&] { r->createTokenWithTokenID(p, true); }},
      {"removed", [&] { r->removeTokenWithTokenID(p); }},
      {"added and removed in one commit",
       [&] {
         std::lock_guard l(r->lock());
         auto outer = r->beginTransaction();
         r->createTokenWithTokenID(q, true);
         setData(q, Value::Bytes{9});
         r->removeTokenWithTokenID(q);
         outer->commit();
       }},
      {"changed before a commit that failed",
       [&] {
         std::lock_guard l(r->lock());
         // Made outside any transaction, so the failed commit cannot undo it.
         r->tokenInSystem(anchor)->setConfigurationData(Value::Bytes{4, 4});
         { std::ofstream(saved + "/not-a-dir") << "x"; }
         setenv("VELMO_ROOT", (saved + "/not-a-dir/root").c_str(), 1);
         r->tokenInSystem(anchor)->setVaultryItems(oneItem());
         setenv("VELMO_ROOT", saved.c_str(), 1);
         ASSERT_TRUE(r->takeCommitError());
         r->createTokenWithTokenID(q, true);  // the next commit writes the change too
       }},
      {"persistent made transient", [&] { r->createTokenWithTokenID(q, false); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    setData(anchor,
            Value::Bytes{uint8_t(step.name[0])});  // so that the step's own commits are not the first of the run
    step.change();
    ASSERT_FALSE(r->takeCommitError());
    EXPECT_EQ(suite()->dictionaryForKey("tokens").value_or(Value::Dictionary{}), archiveOfEveryRecord());
    const auto before = persistentRecords();
    r.reset();
    r = start(cache);
    EXPECT_EQ(persistentRecords(), before);
    EXPECT_EQ(suite()->dictionaryForKey("tokens").value_or(Value::Dictionary{}), archiveOfEveryRecord());
  }
}

TEST_F(StoreTest, UndecodableEntriesAreSkippedAndWrongTypesReadAsEmpty) {
  BXHostToken::registerClass();
  auto good = BXHostToken::initWithTokenID(tid("com.test.a:good"), true, false);
  Value::Dictionary tokens{{"com.test.a:bad", Value::data("not an archive")},
                           {"com.test.a:str", Value("a string")},
                           {"com.test.a:good", Value(KeyedArchiver::archivedData(Value(good)).value())}};
  ASSERT_TRUE(suite()->setObject(Value(tokens), "tokens"));
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  {
    LogCapture log;
    auto r = start(cache);
    EXPECT_EQ(r->tokens(), std::vector<BXTokenID>{tid("com.test.a:good")});
    EXPECT_EQ(log.count("Failed to read data of token com.test.a:bad - skipping. Error:"), 1u);
    EXPECT_EQ(log.count("Failed to read data of token com.test.a:str - skipping. Error:"), 1u);
  }
  ASSERT_TRUE(suite()->setObject(Value("not a dictionary"), "tokens"));
  auto r = start(cache);
  EXPECT_TRUE(r->tokens().empty());
  r->createTokenWithTokenID(tid("com.test.a:new"), true);
  EXPECT_EQ(suite()->dictionaryForKey("tokens")->size(), 1u);
}

TEST_F(StoreTest, AStoreThatCannotBeReadIsNotOverwritten) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  start(cache)->createTokenWithTokenID(tid("com.test.a:old"), true);
  ASSERT_EQ(suite()->dictionaryForKey("tokens")->size(), 1u);
  {
    // Damage the stored tokens behind the store's back.
    sqlite3* db = nullptr;
    std::string path = root::pathOf(root::Dir::Defaults) + "/defaults.sqlite";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE defaults SET value=x'00' WHERE key='tokens'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  LogCapture log;
  auto r = start(cache);
  EXPECT_TRUE(log.contains("Failed to read tokenDB tokens, leaving the store unchanged in this run:"));
  r->createTokenWithTokenID(tid("com.test.a:new"), true);
  EXPECT_EQ(r->storeWriteCount(), 0u);
  EXPECT_FALSE(suite()->readObjectForKey("tokens").ok());  // still the damaged record, not a new one
}

TEST_F(StoreTest, DriversAreConfiguredWithoutTheRegistryLock) {
  auto cache = std::make_shared<CountingDriverCache>();
  auto a = cache->install("com.test.a");
  auto r = BXHostTokenRegistry::initWithDriverCache(cache);
  bool finished = false;
  a->onConfigure = [&] {
    // What an extension does from its own process: a configuration call.
    auto other = std::async(std::launch::async, [&] { r->createTokenWithTokenID(tid("com.test.a:cfg"), true); });
    finished = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) std::abort();  // would deadlock at the join otherwise
  };
  r->loadTokensFromStore("brxd");
  EXPECT_TRUE(finished);
  EXPECT_EQ(r->tokens(), std::vector<BXTokenID>{tid("com.test.a:cfg")});
  // Written once, at the end of loading.
  EXPECT_EQ(suite()->dictionaryForKey("tokens")->size(), 1u);
}

TEST_F(StoreTest, ConfigurationClientsAreServedOnlyAfterLoading) {
  auto cache = std::make_shared<CountingDriverCache>();
  cache->install("com.test.a");
  cache->hosted = {"com.test.a"};
  auto listener = ipc::Listener::withServiceName("com.test.brx.configuration");
  ASSERT_TRUE(listener);
  auto r = BXHostTokenRegistry::initWithDriverCache(cache, listener.value());
  auto client = BXTokenConfigurationClient::withServiceName("com.test.brx.configuration");
  client->setTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(client->getClassIDs());  // not answered before the store is loaded

  r->loadTokensFromStore("brxd", [&] { r->resumeListener(); });
  client->setTimeout(std::chrono::seconds(10));
  auto classes = client->getClassIDs();
  ASSERT_TRUE(classes) << classes.error().description();
  EXPECT_EQ(classes.value(), std::vector<std::string>{"com.test.a"});
}

}  // namespace
}  // namespace velmo::brxd::test
