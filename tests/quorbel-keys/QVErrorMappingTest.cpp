// Key-store codes become token errors: every row of the mapping, the
// operation names, the credential clean-up through the credential manager,
// and what the logs show of contexts, blobs and parameters.
#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "VCMLib/VCMLib.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXAccessControl.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "brellix/keys/BXOSStatus.h"
#include "brellix/keys/BXProtection.h"
#include "foundation/Consistency.h"
#include "foundation/Log.h"
#include "keys/QVKey.h"

using namespace qvtest;
using namespace velmo;
using namespace velmo::quorbel;

namespace {

SimKernel gKernel;

const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new SimKernelEnvironment(gKernel));

constexpr uint8_t kImport = 0x12, kRemovePassphrase = 0x10;

struct Context {
  VCMHandle* handle = nullptr;
  Bytes external;
  Context() {
    EXPECT_EQ(VCMContextCreate(&handle), 0);
    VCMContextGetExternalForm(handle, [&](const void* b, size_t n) {
      external.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
    });
  }
  ~Context() {
    if (handle != nullptr) VCMContextDelete(handle, true);
  }
  ByteView view() const { return external; }
  bool alive() const {
    VCMHandle* h = VCMContextCreateWithExternalForm(external.data(), external.size());
    if (h == nullptr) return false;
    VCMContextDelete(h, false);
    return true;
  }
};

QVKeyRef newKey(const Value::Dictionary& constraints = {}) {
  auto ac = BXAccessControl::createWithProtection(Value(BXProtection::Always), nullptr);
  EXPECT_TRUE(ac->setConstraints(constraints, nullptr));
  Error e;
  auto key = QVKey::initWithKeyType(BXKeyType::ECP256Random, ac, false, &e);
  EXPECT_NE(key, nullptr) << e.description();
  return key;
}

QVKeyRef systemKey(const char* name) {
  return QVKey::initWithObjectID(Value(bytes(std::string("com.velmo.quorbel.") + name)), nullptr);
}

const Bytes kDigest = sha256(Bytes{1, 2, 3});

class QVErrorMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    gKernel.tap->clearFailures();
    gKernel.tap->clear();
    gKernel.backend->clearCalls();
  }
  // Credential-manager commands since the last clear, by code.
  std::vector<uint8_t> commandCodes() {
    std::vector<uint8_t> out;
    for (auto& [code, payload] : gKernel.credentialCommands()) out.push_back(code);
    return out;
  }
  KeyStoreTap& tap() { return *gKernel.tap; }
};

// The code the key store answers decides the error the client gets.
TEST_F(QVErrorMapping, EveryKeyStoreCodeOfASign) {
  struct Row {
    uint32_t code;
    const char* domain;
    int64_t error;
    bool operation;  // "operation" in the user info
    bool cleanUp;    // passphrase credentials of the context removed
  };
  const Row rows[] = {
      {0xE00002CE, BXErrorDomain, BXErrorCode::AuthenticationNeeded, true, true},
      {0xE007C008, BXErrorDomain, BXErrorCode::AuthenticationNeeded, true, false},
      {0xE00002E2, BXOSStatusErrorDomain, BXOSStatus::InteractionNotAllowed, false, false},
      {0xE00002BC, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
      {0xE00002C2, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
      {0xE007C001, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
      {0xE007C00A, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
      {0x00000001, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
      {0xFFFFFFFF, BXErrorDomain, BXErrorCode::TokenFailure, false, false},
  };
  auto key = newKey();
  for (const Row& r : rows) {
    Context ctx;
    gKernel.backend->clearCalls();
    tap().fail("osgn", static_cast<int32_t>(r.code));
    Error e;
    EXPECT_FALSE(key->signDigest(kDigest, ctx.view(), &e));
    EXPECT_TRUE(e.is(r.domain, r.error)) << std::hex << r.code << ": " << e.description();
    EXPECT_EQ(e.localizedDescription(), "quorbel: unable to sign digest");
    EXPECT_EQ(e.userInfo().count(QVErrorOperationKey), r.operation ? 1u : 0u) << std::hex << r.code;
    if (r.operation) {
      EXPECT_EQ(e.userInfo().at(QVErrorOperationKey), Value("osgn"));
    }
    const auto commands = gKernel.credentialCommands();
    if (r.cleanUp) {
      // Import, removal of purpose 0 in the context's own scope, and the
      // local handle let go without deleting the kernel context.
      ASSERT_EQ(commands.size(), 2u);
      EXPECT_EQ(commands[0].first, kImport);
      EXPECT_EQ(commands[0].second, ctx.external);
      EXPECT_EQ(commands[1].first, kRemovePassphrase);
      Bytes payload = ctx.external;
      payload.insert(payload.end(), {0, 0, 0, 0, 1, 0, 0, 0});
      EXPECT_EQ(commands[1].second, payload);
    } else {
      EXPECT_TRUE(commands.empty()) << std::hex << r.code;
    }
    // The request's context stays valid either way.
    EXPECT_TRUE(ctx.alive());
  }
}

// Each operation names itself in the error and clears the context.
TEST_F(QVErrorMapping, OperationNamesAndMessages) {
  auto key = newKey();
  auto other = newKey();
  auto uikc = systemKey("uikc");
  Pkey peer = newP256();
  Pkey recipient = newP256();
  const Value::Dictionary recryptAttrs{
      {BXKeyParameter::RecryptCertificate, Value(selfSignedCertificate(recipient.get()))}};
  const Bytes nonce{7, 7};
  struct Row {
    const char* keyStoreOp;
    const char* operation;
    const char* message;
    std::function<bool(ByteView, Error*)> run;
  };
  const Row rows[] = {
      {"odel", "odel", "quorbel: unable to delete key",
       [&](ByteView c, Error* e) { return key->deleteWithVCMContext(c, e); }},
      {"osgn", "osgn", "quorbel: unable to sign digest",
       [&](ByteView c, Error* e) { return key->signDigest(kDigest, c, e).has_value(); }},
      {"ock", "ock", "quorbel: unable to compute shared secret",
       [&](ByteView c, Error* e) { return key->computeSharedSecret(pointOf(peer.get()), c, e).has_value(); }},
      {"oect", "oect", "quorbel: unable to recrypt",
       [&](ByteView c, Error* e) { return key->recryptData(Bytes(100, 1), recryptAttrs, c, e).has_value(); }},
      {"oa", "oa", "quorbel: unable to attest key",
       [&](ByteView c, Error* e) { return key->attestKey(*other, ByteView(nonce), c, e).has_value(); }},
      {"osko", "oko", "quorbel: unable to bump/commit key",
       [&](ByteView c, Error* e) { return uikc->lifetimeControlWithType(QVLifetimeControlBump, c, e); }},
  };
  for (const Row& r : rows) {
    Context ctx;
    gKernel.backend->clearCalls();
    tap().clearFailures();
    tap().fail(r.keyStoreOp, static_cast<int32_t>(0xE00002CE));
    Error e;
    EXPECT_FALSE(r.run(ctx.view(), &e)) << r.operation;
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded)) << e.description();
    EXPECT_EQ(e.localizedDescription(), r.message);
    EXPECT_EQ(e.userInfo().at(QVErrorOperationKey), Value(r.operation));
    EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kImport, kRemovePassphrase})) << r.operation;
  }
  // Creation carries no context: -9 without clean-up or operation.
  tap().clearFailures();
  tap().fail("oc", static_cast<int32_t>(0xE00002CE));
  gKernel.backend->clearCalls();
  Error e;
  EXPECT_EQ(QVKey::initWithKeyType(BXKeyType::ECP256Random, BXAccessControl::create(), false, &e), nullptr);
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded));
  EXPECT_EQ(e.localizedDescription(), "quorbel: unable to generate refkey");
  EXPECT_EQ(e.userInfo().count(QVErrorOperationKey), 0u);
  EXPECT_TRUE(commandCodes().empty());
}

// The key store's own access checks, without any injected code.
TEST_F(QVErrorMapping, KeyStoreAccessChecks) {
  const Value policy(Value::Dictionary{{"pp", 1}});
  auto key = newKey({{"osgn", policy}, {"oa", policy}, {"odel", Value(false)}});
  auto subject = newKey();
  Context ctx;
  gKernel.backend->clearCalls();
  Error e;
  // A context that lacks the credential: -9, and the clean-up runs.
  EXPECT_FALSE(key->signDigest(kDigest, ctx.view(), &e));
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded)) << e.description();
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kImport, kRemovePassphrase}));
  EXPECT_TRUE(ctx.alive());
  // No context at all (attestation without a nonce): -9, nothing to clean.
  gKernel.backend->clearCalls();
  e = Error();
  EXPECT_FALSE(key->attestKey(*subject, std::nullopt, ctx.view(), &e));
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded)) << e.description();
  EXPECT_EQ(e.userInfo().at(QVErrorOperationKey), Value("oa"));
  EXPECT_TRUE(commandCodes().empty());
  // Never allowed: the OS-status error.
  e = Error();
  EXPECT_FALSE(key->deleteWithVCMContext(ctx.view(), &e));
  EXPECT_TRUE(e.is(BXOSStatusErrorDomain, BXOSStatus::InteractionNotAllowed)) << e.description();
}

// A successful reply that is not one DER item is a failure, not an empty result.
TEST_F(QVErrorMapping, MalformedRepliesOfSignAndKeyExchange) {
  auto key = newKey();
  Context ctx;
  Pkey peer = newP256();
  for (const Bytes& reply : {Bytes{}, hex("04 05 01 02"), hex("04 01 01 00"), hex("04 01 01 04 01 02")}) {
    tap().clearFailures();
    tap().replyWith("osgn", reply);
    tap().replyWith("ock", reply);
    Error e;
    EXPECT_FALSE(key->signDigest(kDigest, ctx.view(), &e)) << toHex(reply);
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
    EXPECT_EQ(e.localizedDescription(), "quorbel: unable to sign digest");
    e = Error();
    EXPECT_FALSE(key->computeSharedSecret(pointOf(peer.get()), ctx.view(), &e)) << toHex(reply);
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
    EXPECT_EQ(e.localizedDescription(), "quorbel: unable to compute shared secret");
  }
  // Any single item will do; its value is the result.
  tap().replyWith("osgn", hex("04 03 0a 0b 0c"));
  auto sig = key->signDigest(kDigest, ctx.view(), nullptr);
  ASSERT_TRUE(sig);
  EXPECT_EQ(bytes(*sig), hex("0a 0b 0c"));
}

TEST_F(QVErrorMapping, AnErrorAlreadyInTheSlot) {
  const Error earlier(BXErrorDomain, BXErrorCode::BadParameter, {{kLocalizedDescriptionKey, "earlier"}});
  struct Row {
    uint32_t code;
    bool replaced;
  } rows[] = {{0xE00002CE, false}, {0xE007C008, false}, {0xE00002C2, false}, {0xE00002E2, true}};
  for (const Row& r : rows) {
    Error slot = earlier;
    auto out = QVKey::error(&slot, static_cast<int32_t>(r.code), std::nullopt, "osgn", "msg");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, slot);
    if (r.replaced) {
      EXPECT_TRUE(slot.is(BXOSStatusErrorDomain, BXOSStatus::InteractionNotAllowed));
      EXPECT_EQ(slot.userInfo(), (Value::Dictionary{{kLocalizedDescriptionKey, "msg"}}));
    } else {
      EXPECT_EQ(slot, earlier) << std::hex << r.code;
    }
  }
  // Without a message there is no user info (or only the operation).
  Error slot;
  QVKey::error(&slot, 5, std::nullopt, "osgn", nullptr);
  EXPECT_TRUE(slot.is(BXErrorDomain, BXErrorCode::TokenFailure));
  EXPECT_TRUE(slot.userInfo().empty());
  slot = Error();
  QVKey::error(&slot, static_cast<int32_t>(0xE007C008), std::nullopt, "ock", nullptr);
  EXPECT_EQ(slot.userInfo(), (Value::Dictionary{{QVErrorOperationKey, "ock"}}));
}

TEST_F(QVErrorMapping, NoSlotStillClearsTheContext) {
  Context ctx;
  gKernel.backend->clearCalls();
  EXPECT_FALSE(QVKey::error(nullptr, static_cast<int32_t>(0xE00002CE), ctx.view(), "osgn", "m"));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kImport, kRemovePassphrase}));
  // A context the credential manager does not know: the clean-up finds
  // nothing and the result is the same.
  gKernel.backend->clearCalls();
  const Bytes unknown(16, 0x42);
  Error slot;
  QVKey::error(&slot, static_cast<int32_t>(0xE00002CE), ByteView(unknown), "osgn", "m");
  EXPECT_TRUE(slot.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kImport}));
  // A context of the wrong length never reaches the credential manager.
  gKernel.backend->clearCalls();
  slot = Error();
  QVKey::error(&slot, static_cast<int32_t>(0xE00002CE), ByteView(unknown).first(5), "osgn", "m");
  EXPECT_TRUE(slot.is(BXErrorDomain, BXErrorCode::AuthenticationNeeded));
  EXPECT_TRUE(commandCodes().empty());
}

// Contexts, blobs and parameters reach the log only as private values.
TEST_F(QVErrorMapping, SecretsStayOutOfTheLog) {
  LogCapture capture;
  auto key = newKey();
  const Bytes blob = *key->objectID();
  Context ctx;
  ASSERT_NE(QVKey::initWithObjectID(Value(blob), nullptr), nullptr);
  tap().fail("oect", static_cast<int32_t>(0xE007C001));
  Pkey recipient = newP256();
  const Value::Dictionary attrs{{BXKeyParameter::RecryptCertificate, Value(selfSignedCertificate(recipient.get()))},
                                {BXKeyParameter::SharedInfo, Value(Bytes{0xAB, 0xCD, 0xEF, 0x01})}};
  Error e;
  EXPECT_FALSE(key->recryptData(Bytes(90, 3), attrs, ctx.view(), &e));
  Bytes broken = blob;
  broken.pop_back();
  EXPECT_EQ(QVKey::initWithObjectID(Value(broken), nullptr), nullptr);
  const Bytes nonce{0x5e, 0xc7, 0x2e, 0x75};
  (void)key->attestKey(*key, ByteView(nonce), ctx.view(), nullptr);

  EXPECT_TRUE(capture.contains("initWithObjectID:<private>"));
  EXPECT_TRUE(capture.contains("params=<private>"));
  EXPECT_TRUE(capture.contains("recryptData:attributes:<private> error:"));
  EXPECT_TRUE(capture.contains("attestKey:nonce:<private> error:"));
  EXPECT_TRUE(capture.contains("data:<private>"));
  // The mapping line is public: code, message and error.
  EXPECT_TRUE(capture.contains("libvks returned error -536363007 (quorbel: unable to recrypt) -> Error Domain="));
  const std::string secrets[] = {toHex(Bytes(ctx.external.begin(), ctx.external.begin() + 4)),
                                 toHex(Bytes(blob.end() - 8, blob.end() - 4)), "abcdef01", "5ec72e75"};
  for (const auto& entry : capture.entries())
    for (const auto& s : secrets) EXPECT_EQ(entry.message.find(s), std::string::npos) << entry.message;
}

// ---- parameters ----

Bytes encoded(QVParameters& p) { return bytes(p.data()); }

TEST(QVParameters, EntriesAndCachedEncoding) {
  auto p = QVKey::parametersWithContext(Bytes(16, 0x11));
  EXPECT_EQ(encoded(*p), dict({entry("acmh", octets(Bytes(16, 0x11)))}));
  const uint8_t* first = p->bytes();
  EXPECT_EQ(p->bytes(), first) << "encoded once until a change";
  p->setData(Bytes(16, 0x22), VKS_PARAM_ACMH);
  p->setNumber(4, VKS_PARAM_RKO);
  p->setData(Bytes{9}, VKS_PARAM_SALT);
  EXPECT_EQ(encoded(*p),
            dict({entry("acmh", octets(Bytes(16, 0x22))), entry("rko", integer(4)), entry("salt", octets(Bytes{9}))}));
  EXPECT_EQ(p->length(), encoded(*p).size());
  // Loaded from an encoding, then changed.
  auto q = QVParameters::initWithParameters(ByteView(encoded(*p)));
  q->setData(Bytes(16, 0x33), VKS_PARAM_ACMH);
  EXPECT_EQ(encoded(*q),
            dict({entry("acmh", octets(Bytes(16, 0x33))), entry("rko", integer(4)), entry("salt", octets(Bytes{9}))}));
  // An empty context is stored as empty data, so the record is never empty.
  EXPECT_EQ(encoded(*QVKey::parametersWithContext({})), dict({entry("acmh", octets({}))}));
}

TEST(QVParametersDeathTest, AnEmptyRecordIsAnInternalInconsistency) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)QVParameters::init()->data(), ::testing::ExitedWithCode(kInternalConsistencyExitStatus), "");
}

}  // namespace
