// The token framework's session layer in one process, over a real token
// endpoint: requests framed with the caller and the authentication context,
// the peer's entitlements from the root's registry, refusals and defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "../common/Harness.h"
#include "brellix/BXError.h"
#include "brellix/driver/BXTokenDriver.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/token/BXTokenClient.h"
#include "brellix/token/BXTokenSession.h"

using namespace velmo;

namespace {

// The session asks for this key and the registry test grants it; both must use the same spelling
// or the lookup finds nothing.
constexpr const char* kEntitlement = "com.velmo.test.session-entitlement";

std::filesystem::path gRoot;

// Sets up one root for the whole process before the first test runs, because VELMO_ROOT is
// process-wide. Entitlement files written under gRoot by one test are therefore visible to later
// ones unless removed.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = velmo::harness::makeTempDir("brellix-session");
    setenv("VELMO_ROOT", gRoot.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  }
};
// The constant exists so that registration happens during static initialisation, before the tests
// are run. GoogleTest takes ownership of the environment and deletes it.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// What the session saw of each request.
struct Seen {
  // Shared by the fixture, the token and its sessions through shared_ptr, so a session that ends
  // late still has somewhere to write. The mutex guards everything except the atomic termination
  // counter.
  std::mutex m;
  std::vector<std::string> events;
  Value entitlement;
  std::optional<Value::Bytes> form;
  bool hadAuth = false;
  std::atomic<int> terminated{0};
  void add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  // The session writes on its request thread, the test reads after the
  // reply: under the lock, so the order holds for the thread sanitizer too
  // (the reply crosses a socket, which it does not see as an ordering).
  void request(Value ent, bool auth, std::optional<Value::Bytes> f) {
    std::lock_guard l(m);
    entitlement = std::move(ent);
    hadAuth = auth;
    form = std::move(f);
  }
  // The getters return copies made under the lock, so the test can compare them while another
  // request is being recorded.
  Value entitlementSeen() {
    std::lock_guard l(m);
    return entitlement;
  }
  bool authSeen() {
    std::lock_guard l(m);
    return hadAuth;
  }
  std::optional<Value::Bytes> formSeen() {
    std::lock_guard l(m);
    return form;
  }
};

// Session and delegate in one class, which lets the signing callback read the caller and
// authentication context of the very session it serves.
class SigningSession : public BXTokenSession, public BXTokenSessionDelegate {
 public:
  SigningSession(const std::shared_ptr<BXToken>& token, std::shared_ptr<Seen> seen)
      : BXTokenSession(token), seen_(std::move(seen)) {}
  std::optional<Value::Bytes> tokenSessionSignData(BXTokenSession&, const Value::Bytes& data, const Value&,
                                                   const BXKeyAlgorithm& algorithm, Error* error) override {
    // Recorded before the input is checked, so a refused request leaves its trace in events too.
    seen_->add("sign " + algorithm.algorithm());
    seen_->request(caller().valueForEntitlement(kEntitlement), authenticationContext() != nullptr,
                   authenticationContext() ? authenticationContext()->externalizedContext() : std::nullopt);
    // Empty input is the test's way to provoke an error from the token's side; its code and text
    // must reach the client unchanged.
    if (data.empty()) {
      setError(error, Error::withDescription(BXErrorDomain, BXErrorCode::BadParameter, "empty"));
      return std::nullopt;
    }
    // Reversing stands in for a signature: {1, 2, 3} comes back as {3, 2, 1}, which shows that the
    // data went to the session and the result came from it.
    return Value::Bytes(data.rbegin(), data.rend());
  }
  void endRequest() override {
    // "end" is recorded first, then the base class runs, then the context is checked. A context
    // that outlived the request adds an extra event, and the exact comparison of events in the
    // test fails.
    seen_->add("end");
    BXTokenSession::endRequest();
    if (authenticationContext()) seen_->add("auth left after end");
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class SessionToken : public BXToken, public BXTokenDelegate {
 public:
  SessionToken(const std::shared_ptr<BXTokenDriver>& driver, std::shared_ptr<Seen> seen)
      : BXToken(driver, "test"), seen_(std::move(seen)) {}
  std::shared_ptr<BXTokenSession> tokenCreateSessionWithError(BXToken& token, Error*) override {
    return std::make_shared<SigningSession>(token.shared_from_this(), seen_);
  }
  void tokenTerminateSession(BXToken&, const std::shared_ptr<BXTokenSession>&) override { ++seen_->terminated; }
  Value::Array tokenObjectIDs(BXToken&) override { return {Value::data(std::string("one"))}; }

 protected:
  // Turns an incoming connection into a session on this token. SessionRefusal uses a plain
  // BXToken, without this override, to show the refusal.
  bool acceptTokenConnection(const ipc::ConnectionPtr& c) override { return BXTokenAcceptSessionConnection(*this, c); }

 private:
  std::shared_ptr<Seen> seen_;
};

class SessionProtocolTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and token takes both driver and seen, so it has
  // to come last. Each test gets new ones and starts with no events.
  std::shared_ptr<BXTokenDriver> driver = std::make_shared<BXTokenDriver>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<SessionToken> token = std::make_shared<SessionToken>(driver, seen);

  // Reports a failed opening but does not stop the test; the null it then returns has to be
  // checked by the caller before use.
  BXTokenClientSessionRef open(BXAuthenticationContextRef auth = {}) {
    auto s = BXTokenClientSession::openWithEndpoint(token->endpoint(), std::move(auth), std::chrono::seconds(10));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description());
    return s.ok() ? s.value() : nullptr;
  }
};

TEST_F(SessionProtocolTest, EachRequestCarriesItsContextAndEnds) {
  const Value::Bytes form{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto s = open(BXAuthenticationContext::initWithExternalizedContext(form));
  ASSERT_TRUE(s);
  auto r = s->signData({1, 2, 3}, Value::data(std::string("key")), BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_EQ(*r, (Value::Bytes{3, 2, 1}));
  EXPECT_TRUE(seen->authSeen());
  EXPECT_EQ(seen->formSeen(), form);

  // The context travels with each request and is not remembered by the session, so clearing it on
  // the client is enough for the next signature to see none.
  s->setAuthenticationContext(nullptr);  // the next request carries none
  ASSERT_TRUE(s->signData({4}, Value::data(std::string("key")), "alg").ok());
  EXPECT_FALSE(seen->authSeen());

  auto failed = s->signData({}, Value::data(std::string("key")), "alg");
  ASSERT_FALSE(failed.ok());
  // The numeric value of BadParameter as the client receives it.
  EXPECT_TRUE(failed.error().is(BXErrorDomain, -8));
  EXPECT_EQ(failed.error().localizedDescription(), "empty");

  // events is read directly here instead of through a getter, so the test takes the lock itself.
  std::lock_guard l(seen->m);
  // Three requests, three pairs: the refused one is followed by "end" as well, so cleanup does not
  // depend on success.
  EXPECT_EQ(seen->events, (std::vector<std::string>{"sign " + std::string(BXKeyAlgorithmID::ECDSASignatureDigestX962),
                                                    "end", "sign alg", "end", "sign alg", "end"}));
}

// Three signatures on two connections: before the grant null, after the grant on the old
// connection still null, on a new connection true. A changed registry takes effect only when a
// client connects again.
TEST_F(SessionProtocolTest, EntitlementsComeFromTheRegistryPerConnection) {
  auto s = open();
  ASSERT_TRUE(s->signData({1}, Value::data(std::string("k")), "a").ok());
  EXPECT_TRUE(seen->entitlementSeen().isNull());

  velmo::harness::grant(gRoot, "self.json", velmo::harness::selfExecutable(),
                        std::string("{\"") + kEntitlement + "\": true}");
  ASSERT_TRUE(s->signData({1}, Value::data(std::string("k")), "a").ok());
  EXPECT_TRUE(seen->entitlementSeen().isNull());  // looked up when the connection was made
  auto again = open();
  ASSERT_TRUE(again->signData({1}, Value::data(std::string("k")), "a").ok());
  EXPECT_EQ(seen->entitlementSeen(), Value(true));
  // The grant names this test's own executable, so leaving it would give the entitlement to the
  // tests that follow.
  std::filesystem::remove(gRoot / "entitlements" / "self.json");
}

TEST_F(SessionProtocolTest, DefaultsAndObjectList) {
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    const char* what;
    Result<void> result;
  };
  // Drops the value and keeps the error, so calls with different result types fit into one table.
  auto asVoid = [](auto r) -> Result<void> {
    if (!r.ok()) return r.error();
    return {};
  };
  const Value key = Value::data(std::string("k"));
  // The requests are sent while the array is being filled, one after the other; the loop only
  // inspects the results. SigningSession implements signing alone, so these operations reach the
  // defaults, which answer -1.
  const Case cases[] = {
      {"decrypt", asVoid(s->decryptData({1}, key, "a"))},
      {"exchange", asVoid(s->performKeyExchange({1}, key, "a"))},
      {"attributes", asVoid(s->attributesOfObject(key))},
      {"create", asVoid(s->createKey({}))},
      {"delete", s->deleteObject(key)},
      {"attest", asVoid(s->attestKey(key, key))},
      {"bump", s->bumpKey(key)},
      {"commit", s->commitKey(key)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.what;
    EXPECT_TRUE(c.result.error().is(BXErrorDomain, -1)) << c.what << ": " << c.result.error().description();
  }
  // Asking whether an operation is supported is not an error by default: the call succeeds and the
  // answer is false.
  auto supported = s->supportsOperation(2, key, "a");
  ASSERT_TRUE(supported.ok());
  EXPECT_FALSE(*supported);
  auto ids = s->objectIDs();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (Value::Array{Value::data(std::string("one"))}));
}

TEST_F(SessionProtocolTest, TheClientLeavingTerminatesItsSession) {
  auto s = open();
  ASSERT_TRUE(s);
  s->invalidate();
  // The session's end is handled on the token's side after invalidate returns, so the count is
  // polled instead of being read at once.
  EXPECT_TRUE(velmo::harness::waitUntil([&] { return seen->terminated == 1; }));
}

TEST(SessionRefusal, ATokenWithoutSessionsRefusesTheClient) {
  auto driver = std::make_shared<BXTokenDriver>();
  auto plain = std::make_shared<BXToken>(driver, "plain");
  auto s = BXTokenClientSession::openWithEndpoint(plain->endpoint(), {}, std::chrono::seconds(10));
  ASSERT_FALSE(s.ok());
  // The refusal arrives as an error from outside the token framework's domain, while a missing
  // endpoint is reported within it as -7. Callers can thus tell a refused connection from a bad
  // argument.
  EXPECT_NE(s.error().domain(), BXErrorDomain);
  auto none = BXTokenClientSession::openWithEndpoint(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(BXErrorDomain, -7));
}

}  // namespace
