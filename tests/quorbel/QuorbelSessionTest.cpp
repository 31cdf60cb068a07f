// The driver, the token and the session of quorbel in one process, over the
// simulated kernel hosted here: instances, key operations checked with
// OpenSSL, the per-request credential context and the entitlement check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "QuorbelTestSupport.h"
#include "VCMLib/VCMLib.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXDeviceCapabilities.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "brellix/keys/BXOSStatus.h"
#include "driver/Quorbel.h"
#include "driver/QuorbelDriver.h"
#include "driver/QuorbelSession.h"
#include "foundation/Defaults.h"
#include "foundation/Log.h"
#include "kernel/KernelBackend.h"
#include "kernel/ServiceHost.h"

using namespace velmo;
using namespace velmo::quorbel;
using qtest::Bytes;
namespace sel = BXTokenSessionSelector;

namespace {

std::filesystem::path gRoot;
std::shared_ptr<kernel::InProcessBackend> gBackend;
std::shared_ptr<BXManualClock> gClock;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Each run gets a root of its own, and the kernel state and preferences of these tests belong
    // to it. The backend is installed before any test builds a driver.
    gRoot = qtest::makeTempRoot("quorbel-session");
    setenv("VELMO_ROOT", gRoot.c_str(), 1);
    ASSERT_GT(kernel::sim::linkSimServices(), 0);
    gBackend = kernel::useInProcessBackend(gRoot / "kernel");
    ASSERT_GT(gBackend->addSimServices(), 0);
    gClock = std::make_shared<BXManualClock>();
    QuorbelSession::VCMContextSlot()->setClock(gClock);
  }
  void TearDown() override {
    // The order matters: expire the held context while a kernel is there to delete it, uninstall
    // the backend, drop this file's reference, and only then remove the directory the backend was
    // given.
    gClock->advanceSeconds(100);
    kernel::setBackend(nullptr);
    gBackend.reset();
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed but the
// caller carries on. The value outlives the test that set it.
void setHasQVP(bool has) { ASSERT_TRUE(preferences::setValue("HasQVP", Value(has), BXDeviceCapabilitiesDomain).ok()); }

// Commands the credential manager received since the last clear, by code.
size_t credentialCommands(uint8_t code) {
  // Counts commands sent, whatever their outcome. The code is byte 4 of the input, and shorter
  // inputs are skipped before that byte is read.
  size_t n = 0;
  for (auto& c : gBackend->calls(kernel::RecordedCall::Kind::Call))
    if (c.service == "VelmoCredentialManager" && c.input.size() >= 8 && c.input[4] == code) ++n;
  return n;
}
size_t keyStoreCalls() {
  size_t n = 0;
  for (auto& c : gBackend->calls(kernel::RecordedCall::Kind::Call))
    if (c.service == "VelmoKeyStore") ++n;
  return n;
}
// Command codes as they appear in byte 4 of a credential manager call; credentialCommands()
// compares against them.
constexpr uint8_t kCreate = 0x01, kDelete = 0x02;

Value data(const Bytes& b) { return Value(Value::Bytes(b.begin(), b.end())); }
Value data(const std::string& s) { return Value::data(s); }
// A value that is not data gives empty bytes, so a wrong reply shows up as a failed comparison and
// not as a null dereference.
Bytes bytesOf(const Value& v) { return v.data() ? Bytes(v.data()->begin(), v.data()->end()) : Bytes{}; }

// These keys are addressed by the bytes of a fixed name, whereas a key from newKey() is addressed
// by the ID the token returned.
const Value kSIK = data(std::string("com.velmo.quorbel.sik"));
const Value kUIKP = data(std::string("com.velmo.quorbel.uikp"));
const Value kUIKC = data(std::string("com.velmo.quorbel.uikc"));

class QuorbelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gClock->advanceSeconds(100);  // no context left over from an earlier test
    // The driver test ends with the capability switched on, so each test here sets it back. The
    // \"vks\" instance used below is available either way.
    setHasQVP(false);
    driver = std::make_shared<QuorbelDriver>();
    Error error;
    token = Quorbel::initWithTokenDriver(driver, "vks", &error);
    ASSERT_TRUE(token);
    // The token returns the general session type. The cast gives access to performRequest(),
    // VCMContextWithError() and endRequest(), and yields null if the session is of another class.
    session = std::dynamic_pointer_cast<QuorbelSession>(token->tokenCreateSessionWithError(*token, nullptr));
    ASSERT_TRUE(session);
    // Call counts in the tests start from zero, without what the set-up sent.
    gBackend->clearCalls();
  }

  // Sends one request as a caller with the given rights. By default the caller has no entitlements
  // at all, so a test must ask for the attestation entitlement explicitly.
  Result<Value::Array> request(std::string_view selector, Value::Array args, bool entitled = false) {
    Value::Dictionary e;
    if (entitled) e[QuorbelAttestationEntitlement] = Value(true);
    return session->performRequest(selector, args, BXTokenCaller::withEntitlements(e));
  }

  // A new P-256 key: its object ID and public point.
  std::pair<Value, Bytes> newKey() {
    auto r = request(sel::CreateObject, {Value(), Value(Value::Dictionary{})});
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets an
    // empty ID and an empty point.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description());
    if (!r.ok()) return {};
    const auto& attributes = r->front();
    return {attributes[BXKeyAttribute::TokenObjectID], bytesOf(attributes[QuorbelPublicKeyAttribute])};
  }

  std::shared_ptr<QuorbelDriver> driver;
  std::shared_ptr<Quorbel> token;
  std::shared_ptr<QuorbelSession> session;
};

// ---- driver and token ----

TEST(QuorbelDriverTest, InstancesFollowTheCoprocessorCapability) {
  struct Case {
    bool hasQVP;
    std::vector<std::string> declared;
    std::vector<std::pair<std::string, bool>> acquire;  // instance, succeeds
  };
  // Without the coprocessor only \"vks\" can be acquired. With it, \"\" is declared as well, and
  // \"other\" can be acquired although it is never declared: the declared list is not the limit of
  // what the driver accepts.
  const Case cases[] = {
      {false, {"vks"}, {{"vks", true}, {"", false}, {"other", false}}},
      {true, {"", "vks"}, {{"vks", true}, {"", true}, {"other", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hasQVP ? "with coprocessor" : "without coprocessor");
    setHasQVP(c.hasQVP);
    auto driver = std::make_shared<QuorbelDriver>();
    BXTokenDriverConfiguration configuration(driver, QuorbelClassID);
    driver->tokenDriverConfigure(*driver, configuration);
    std::vector<std::string> declared;
    for (auto& t : configuration.tokenConfigurations()) declared.push_back(t->instanceID());
    // Compares order as well as content: \"\" is expected before \"vks\".
    EXPECT_EQ(declared, c.declared);
    for (const auto& [instance, succeeds] : c.acquire) {
      auto config = std::make_shared<BXTokenInstanceConfiguration>(driver, QuorbelClassID, instance);
      Error error;
      auto t = driver->tokenDriverTokenForConfiguration(*driver, config, &error);
      // A token must come back exactly when the row says so; a refusal is a null token with the
      // error filled in.
      EXPECT_EQ(t != nullptr, succeeds) << "'" << instance << "'";
      if (t) {
        EXPECT_EQ(t->instanceID(), instance);
      } else {
        EXPECT_TRUE(error.is(BXErrorDomain, -1));
        EXPECT_EQ(error.localizedDescription(), "quorbel requires dorvane");
      }
    }
  }
}

TEST_F(QuorbelTest, EverySessionIsFresh) {
  auto a = token->tokenCreateSessionWithError(*token, nullptr);
  auto b = token->tokenCreateSessionWithError(*token, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::dynamic_pointer_cast<QuorbelSession>(a), nullptr);
}

// ---- key operations, checked with OpenSSL ----

TEST_F(QuorbelTest, SignExchangeAttestAndDeleteAgreeWithOpenSSL) {
  auto [keyID, point] = newKey();
  ASSERT_TRUE(keyID.isData());
  // An uncompressed P-256 point: one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
  ASSERT_EQ(point.size(), 65u);

  const Bytes digest = qtest::sha256(Bytes{'r', 'o', 'a', 'd'});
  auto sig = request(sel::SignData, {Value(), data(digest), keyID, Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)});
  ASSERT_TRUE(sig.ok()) << sig.error().description();
  EXPECT_TRUE(qtest::verifyDigest(point, digest, bytesOf(sig->front())));

  auto peer = qtest::newP256();
  auto secret = request(sel::PerformKeyExchange, {Value(), data(qtest::pointOf(peer.get())), keyID,
                                                  Value(BXKeyAlgorithmID::ECDHKeyExchangeStandard), Value()});
  ASSERT_TRUE(secret.ok()) << secret.error().description();
  // Each side combines its own private key with the other's public point. The token never sees the
  // peer's private key, so equal results show that both computed the same ECDH secret.
  EXPECT_EQ(bytesOf(secret->front()), qtest::derive(peer.get(), qtest::publicFromPoint(point).get()));

  auto sik = request(sel::AttributesOfObject, {Value(), kSIK});
  ASSERT_TRUE(sik.ok());
  // kSIK is the attesting key in the request below, so the attestation has to verify under its
  // public point and not under that of the new key.
  const Bytes sikPoint = bytesOf(sik->front()[QuorbelPublicKeyAttribute]);
  const Bytes nonce{1, 2, 3, 4, 5};
  auto att = request(sel::AttestKey, {Value(), keyID, kSIK, data(nonce)}, /*entitled=*/true);
  ASSERT_TRUE(att.ok()) << att.error().description();
  auto checked = qtest::checkAttestation(bytesOf(att->front()), sikPoint);
  EXPECT_TRUE(checked.verified);
  // The signed part must name the attested key and carry the caller's nonce. A missing entry reads
  // as empty content and fails here.
  EXPECT_EQ(checked.tbs["pub"].content, point);
  EXPECT_EQ(checked.tbs["salt"].content, nonce);

  ASSERT_TRUE(request(sel::DeleteObject, {Value(), keyID}).ok());
  // The same request that succeeded before the deletion, so the -3 comes from the key being gone.
  auto after =
      request(sel::SignData, {Value(), data(digest), keyID, Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(BXErrorDomain, -3));
}

TEST_F(QuorbelTest, SupportsOperationTable) {
  namespace alg = BXKeyAlgorithmID;
  // An empty DER SEQUENCE is enough for a yes: the answer depends on the parameter being data, not
  // on a usable certificate.
  const Value::Dictionary withCert{{BXKeyParameter::RecryptCertificate, data(Bytes{0x30, 0x00})}};
  // The decrypt itself refuses a certificate that is not data, so this must say no.
  const Value::Dictionary textCert{{BXKeyParameter::RecryptCertificate, Value("x")}};
  struct Case {
    int64_t op;
    const char* algorithm;
    Value::Dictionary parameters;
    bool answer;
  };
  // Operation 3 depends on the parameters as well as the algorithm: the same algorithm gives no
  // with none, yes with withCert and no with textCert. Operations 1000 to 1002 say yes whatever
  // the algorithm, even an empty one, while 1 and 1003 are refused.
  const Case cases[] = {
      {2, alg::ECDSASignatureDigestX962, {}, true},
      {2, alg::ECDHKeyExchangeStandard, {}, false},
      {3, alg::ECIESEncryptionStandardVariableIVX963SHA256AESGCM, {}, false},
      {3, alg::ECIESEncryptionStandardVariableIVX963SHA256AESGCM, withCert, true},
      {3, alg::ECIESEncryptionCofactorVariableIVX963SHA256AESGCM, withCert, true},
      {3, alg::ECIESEncryptionStandardVariableIVX963SHA256AESGCM, textCert, false},
      {3, alg::ECDSASignatureDigestX962, withCert, false},
      {4, alg::ECDHKeyExchangeStandard, {}, true},
      {4, alg::ECDHKeyExchangeCofactor, {}, true},
      {4, alg::ECDSASignatureDigestX962, {}, false},
      {1000, "anything", {}, true},
      {1001, "", {}, true},
      {1002, "", {}, true},
      {1, alg::ECDSASignatureDigestX962, {}, false},
      {1003, "", {}, false},
  };
  for (const auto& c : cases) {
    auto r = request(sel::SupportsOperation, {Value(c.op), data(Bytes{1}), Value(c.algorithm), Value(c.parameters)});
    // An unsupported operation is a successful reply holding false, not an error.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->front().boolValue(), c.answer) << c.op << " " << c.algorithm;
  }
  // The question is answered without the kernel: no key is looked up and no context is made.
  EXPECT_EQ(keyStoreCalls(), 0u);
  EXPECT_EQ(credentialCommands(kCreate), 0u);
}

// ---- the per-request credential context ----

TEST_F(QuorbelTest, OneContextPerRequestWithTheSameExternalForm) {
  auto [keyID, point] = newKey();
  // Drops any context left by making the key, then clears the calls, so the single create counted
  // at the end belongs to the request below.
  gClock->advanceSeconds(100);
  gBackend->clearCalls();
  // One request spanning two operations, as the framework would run it.
  auto first = session->VCMContextWithError(nullptr);
  auto second = session->VCMContextWithError(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(*first, *second);
  const Bytes digest = qtest::sha256(Bytes{1});
  Error error;
  // The operations are called directly and not through performRequest(), which keeps both inside
  // the one request begun above.
  EXPECT_TRUE(session->tokenSessionSignData(*session, Value::Bytes(digest.begin(), digest.end()), keyID,
                                            BXKeyAlgorithm(BXKeyAlgorithmID::ECDSASignatureDigestX962), &error));
  EXPECT_TRUE(session->tokenSessionDeleteObject(*session, keyID, &error)) << error.description();
  // Ended by hand, because performRequest() was not there to do it.
  session->endRequest();
  // Two fetches of the external form, a signature and a deletion shared one create.
  EXPECT_EQ(credentialCommands(kCreate), 1u);
}

TEST_F(QuorbelTest, RequestsWithinTheIdleTimeoutShareTheContext) {
  auto [keyID, point] = newKey();
  const Value sign[] = {Value(), data(qtest::sha256(Bytes{2})), keyID,
                        Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)};
  const Value::Array args(std::begin(sign), std::end(sign));
  gClock->advanceSeconds(100);
  gBackend->clearCalls();

  ASSERT_TRUE(request(sel::SignData, args).ok());
  // Taken after the first create. An unchanged counter later means that no further context was
  // even attempted.
  const int32_t sn = BXVCMContext::serialCounter();
  EXPECT_EQ(credentialCommands(kCreate), 1u);

  gClock->advanceSeconds(1);  // 1 s apart: the same context
  ASSERT_TRUE(request(sel::SignData, args).ok());
  EXPECT_EQ(credentialCommands(kCreate), 1u);
  EXPECT_EQ(BXVCMContext::serialCounter(), sn);
  EXPECT_EQ(credentialCommands(kDelete), 0u);

  gClock->advanceSeconds(4);  // 4 s idle: deleted with the destroy flag
  // The context survived a 1 s gap but not one of 4 s, so these steps hold only for an idle
  // timeout above 1 s and no longer than 4 s. The delete happens as the clock moves, without
  // another request.
  EXPECT_FALSE(QuorbelSession::VCMContextSlot()->hasObject());
  EXPECT_EQ(credentialCommands(kDelete), 1u);
  ASSERT_TRUE(request(sel::SignData, args).ok());
  // The calls were not cleared in between, so this is the first create plus one after the expiry.
  EXPECT_EQ(credentialCommands(kCreate), 2u);
  EXPECT_EQ(BXVCMContext::serialCounter(), sn + 1);
}

TEST_F(QuorbelTest, SessionsOfDifferentClientsShareTheHeldContext) {
  auto other = std::dynamic_pointer_cast<QuorbelSession>(token->tokenCreateSessionWithError(*token, nullptr));
  auto a = session->VCMContextWithError(nullptr);
  // The first session has not ended its request yet, so the context is shared while in use, not
  // merely reused afterwards.
  auto b = other->VCMContextWithError(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(credentialCommands(kCreate), 1u);
  // Each session that took the context directly ends its own request.
  session->endRequest();
  other->endRequest();
}

TEST_F(QuorbelTest, AnAuthenticationContextIsUsedInsteadOfATemporaryOne) {
  VCMHandle* mine = nullptr;
  // Made through the library, outside the session's slot, so the test owns this handle and deletes
  // it at the end. Its create command is cleared from the record before the counting starts.
  ASSERT_EQ(VCMContextCreate(&mine), 0);
  Bytes form;
  VCMContextGetExternalForm(mine, [&](const void* p, size_t n) {
    // The external form arrives through a callback, and its bytes are copied out for use after the
    // call.
    form.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  });
  ASSERT_EQ(form.size(), 16u);
  auto [keyID, point] = newKey();
  // A context still held in the slot would also give zero creates, so it is expired first;
  // otherwise the count below would prove nothing.
  gClock->advanceSeconds(100);
  gBackend->clearCalls();

  const Bytes digest = qtest::sha256(Bytes{3});
  auto auth = BXAuthenticationContext::initWithExternalizedContext(form);
  // The authentication context goes in the first argument, which other requests leave empty.
  auto r =
      request(sel::SignData, {Value(auth), data(digest), keyID, Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)});
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_TRUE(qtest::verifyDigest(point, digest, bytesOf(r->front())));
  EXPECT_EQ(credentialCommands(kCreate), 0u);
  // The supplied context is not put in the shared slot, where requests of other clients could pick
  // it up.
  EXPECT_FALSE(QuorbelSession::VCMContextSlot()->hasObject());

  // A context that has no external form is refused.
  auto none = std::make_shared<BXAuthenticationContext>();
  r = request(sel::SignData, {Value(none), data(digest), keyID, Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(BXErrorDomain, -2));
  EXPECT_EQ(r.error().localizedDescription(), "Failed to get externalizedContext from BXAuthenticationContext");
  EXPECT_EQ(VCMContextDelete(mine, true), 0);
}

// ---- the attestation entitlement ----

TEST_F(QuorbelTest, AttestBumpAndCommitNeedTheEntitlement) {
  auto [keyID, point] = newKey();
  struct Case {
    const char* selector;
    Value::Array args;
    bool entitledSucceeds;
  };
  // Each row is sent twice, first without and then with the entitlement. The last row shows the
  // order of the checks: without the entitlement it fails with -6 like the others, and only with
  // it does the unsuitable key give -8.
  const Case cases[] = {
      {sel::AttestKey, {Value(), keyID, kSIK, Value()}, true},
      {sel::BumpKey, {Value(), kUIKC}, true},
      {sel::CommitKey, {Value(), kUIKP}, true},
      {sel::BumpKey, {Value(), kUIKP}, false},  // bump is for uikc only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // The entitled request of the previous row may have left a context held. Reusing that would
    // send no create and hide a refusal that came too late, so it is expired before each row.
    gClock->advanceSeconds(100);
    gBackend->clearCalls();
    LogCapture log;
    auto refused = request(c.selector, c.args, /*entitled=*/false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(BXErrorDomain, -6));
    // The caller learns only the code; the name of the missing entitlement goes to the log.
    EXPECT_TRUE(refused.error().userInfo().empty());
    EXPECT_TRUE(log.contains("missing com.velmo.security.attestation.access entitlement"));
    EXPECT_EQ(credentialCommands(kCreate), 0u);  // no context, no key touched
    EXPECT_EQ(keyStoreCalls(), 0u);

    auto entitled = request(c.selector, c.args, /*entitled=*/true);
    EXPECT_EQ(entitled.ok(), c.entitledSucceeds) << (entitled.ok() ? "" : entitled.error().description());
    if (!c.entitledSucceeds) {
      EXPECT_TRUE(entitled.error().is(BXErrorDomain, -8));
    }
  }
}

TEST_F(QuorbelTest, AttestParsesBothKeysAndReportsTheLaterFailure) {
  // Two object IDs that fail differently: a dictionary without DER form, and bad blob bytes.
  const Value unexpected(Value::Dictionary{{"a", Value(1.5)}});
  // This one is data, so it passes the type check and fails only when its bytes are read as a key
  // reference.
  const Value badBlob = data(std::string("com.velmo.quorbel.gidX"));
  auto [keyID, point] = newKey();
  struct Case {
    Value attested, attesting;
    const char* description;
  };
  // The first two rows swap the same two bad values, and the message follows the attested one. The
  // attesting key is therefore parsed first and its error is replaced when the attested key fails
  // too; with a good attested key, its error stands.
  const Case cases[] = {
      {badBlob, unexpected, "objectID contains invalid refkey data"},  // both fail: the attested (later) one
      {unexpected, badBlob, "objectID of unexpected type"},
      {badBlob, keyID, "objectID contains invalid refkey data"},
      {keyID, unexpected, "objectID of unexpected type"},  // only the attesting key fails
  };
  for (const auto& c : cases) {
    // Sent with the entitlement, since without it the request would stop at -6 before either ID is
    // parsed.
    auto r = request(sel::AttestKey, {Value(), c.attested, c.attesting, Value()}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(BXErrorDomain, -3));
    EXPECT_EQ(r.error().localizedDescription(), c.description);
  }
}

}  // namespace
