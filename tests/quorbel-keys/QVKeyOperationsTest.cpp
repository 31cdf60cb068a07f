// Key objects and their operations through the simulated key store hosted in
// this process: the request bytes of each case, results checked with OpenSSL
// on its own, system keys, creation attributes and the error mapping.
#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "VCMLib/VCMLib.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXAccessControl.h"
#include "brellix/keys/BXBERTLVRecord.h"
#include "brellix/keys/BXDeviceCapabilities.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "brellix/keys/BXOSStatus.h"
#include "brellix/keys/BXProtection.h"
#include "foundation/Defaults.h"
#include "foundation/Log.h"
#include "keys/QVKey.h"

using namespace qvtest;
using namespace velmo;
using namespace velmo::quorbel;

namespace {

SimKernel gKernel;

const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new SimKernelEnvironment(gKernel));

constexpr int32_t kContextLacksCredential = static_cast<int32_t>(0xE00002CE);

const Bytes kDigest = sha256(bytes(std::string("message to sign")));

// A real credential-manager context and its external form.
struct Context {
  VCMHandle* handle = nullptr;
  Bytes external;
  Context() {
    EXPECT_EQ(VCMContextCreate(&handle), 0);
    VCMContextGetExternalForm(handle, [&](const void* b, size_t n) {
      external.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
    });
    EXPECT_EQ(external.size(), 16u);
  }
  ~Context() {
    if (handle != nullptr) VCMContextDelete(handle, true);
  }
  ByteView view() const { return external; }
};

Bytes objectIDOf(const QVKey& key) { return *key.objectID(); }

QVKeyRef newKey(const std::string& keyType = BXKeyType::ECP256Random) {
  Value::Dictionary attrs{{BXKeyAttribute::KeyType, keyType}};
  Error e;
  auto key = QVKey::initWithAttributes(attrs, &e);
  EXPECT_NE(key, nullptr) << e.description();
  return key;
}

QVKeyRef keyFrom(const Bytes& objectID, Error* e = nullptr) { return QVKey::initWithObjectID(Value(objectID), e); }
QVKeyRef systemKey(const char* name) { return keyFrom(bytes(std::string("com.velmo.quorbel.") + name)); }

Bytes publicKeyOf(QVKey& key) {
  Error e;
  auto pub = key.publicKeyWithError(&e);
  EXPECT_TRUE(pub) << e.description();
  return pub ? *pub : Bytes{};
}

class QVKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gKernel.tap->clearFailures();
    gKernel.tap->clear();
    gKernel.backend->clearCalls();
  }
  KeyStoreTap& tap() { return *gKernel.tap; }
};

// ---- class methods ----

TEST_F(QVKeyTest, KeyClassesAndProtectionClasses) {
  const std::pair<int64_t, const char*> table[] = {{6, BXProtection::WhenUnlocked},
                                                   {7, BXProtection::AfterFirstUnlock},
                                                   {8, BXProtection::Always},
                                                   {9, BXProtection::WhenUnlockedThisDeviceOnly},
                                                   {10, BXProtection::AfterFirstUnlockThisDeviceOnly},
                                                   {11, BXProtection::AlwaysThisDeviceOnly},
                                                   {12, BXProtection::WhenPasscodeSetThisDeviceOnly},
                                                   {13, BXProtection::UntilReboot}};
  for (const auto& [keyClass, protection] : table) {
    EXPECT_EQ(QVKey::protectionForKeyClass(keyClass), protection);
    EXPECT_EQ(QVKey::keyClassForProtection(Value(protection)), keyClass);
  }
  for (int64_t other : {0, 5, 14, 31, -1}) EXPECT_EQ(QVKey::protectionForKeyClass(other), BXProtection::WhenUnlocked);
  for (const Value& other : {Value(), Value("sometimes"), Value(8)}) EXPECT_EQ(QVKey::keyClassForProtection(other), 6);
}

TEST_F(QVKeyTest, HasQVPIsAskedAnewEachTime) {
  EXPECT_FALSE(QVKey::hasQVP());
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(true), BXDeviceCapabilitiesDomain).ok());
  EXPECT_TRUE(QVKey::hasQVP());
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(false), BXDeviceCapabilitiesDomain).ok());
  EXPECT_FALSE(QVKey::hasQVP());
  EXPECT_TRUE(tap().requests().empty());
}

// ---- creation ----

TEST_F(QVKeyTest, CreateWithoutAttributesSendsOnlyClassAndType) {
  Value::Dictionary none;
  Error e;
  auto key = QVKey::initWithAttributes(none, &e);
  ASSERT_NE(key, nullptr) << e.description();
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 1u);
  // {"bc": 8, "kt": 4, "o": "oc"}: always (private), P-256 random, no parameters.
  EXPECT_EQ(reqs[0].der, hex("31 1b 30 07 0c 02 62 63 02 01 08 30 07 0c 02 6b 74 02 01 04 30 07 0c 01 6f 0c 02 6f 63"));
  EXPECT_EQ(reqs[0].keybag, 0);
  EXPECT_EQ(key->type(), QVKeyType::RefKey);
  EXPECT_EQ(key->keyType(), BXKeyType::ECP256Random);
  EXPECT_EQ(key->accessControl()->protection(), Value(BXProtection::Always));
  EXPECT_EQ(vks_refkey_key_class(key->refKey()), 8u);
}

TEST_F(QVKeyTest, CreateWithPaymentFlagSendsOnlyRko) {
  Value::Dictionary attrs{{BXKeyAttribute::PaymentEnabled, true}};
  Error e;
  ASSERT_NE(QVKey::initWithAttributes(attrs, &e), nullptr) << e.description();
  auto reqs = tap().requests("oc");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].der, hex("31 25 30 07 0c 02 62 63 02 01 08 30 07 0c 02 6b 74 02 01 04"
                             "30 07 0c 01 6f 0c 02 6f 63 30 08 0c 03 72 6b 6f 02 01 04"));
}

TEST_F(QVKeyTest, CreateWithAccessControlSendsClassAndConstraints) {
  auto ac = BXAccessControl::createWithProtection(Value(BXProtection::WhenUnlockedThisDeviceOnly), nullptr);
  ASSERT_TRUE(ac->setConstraint("osgn", Value(true), nullptr));
  Value::Dictionary attrs{{BXKeyAttribute::KeyType, BXKeyType::ECP256RandomPKA},
                          {BXKeyAttribute::AccessControl, Value(ac->data())},
                          {BXKeyAttribute::KeySizeInBits, 256},
                          {BXKeyAttribute::CanSign, true}};
  Error e;
  auto key = QVKey::initWithAttributes(attrs, &e);
  ASSERT_NE(key, nullptr) << e.description();
  auto reqs = tap().requests("oc");
  ASSERT_EQ(reqs.size(), 1u);
  // {"bc": 9, "ed": {"acl": {"osgn": true}}, "kt": 5, "o": "oc"}
  EXPECT_EQ(reqs[0].der, hex("31 37 30 07 0c 02 62 63 02 01 09"
                             "30 1a 0c 02 65 64 31 14 30 12 0c 03 61 63 6c 31 0b 30 09 0c 04 6f 73 67 6e 01 01 01"
                             "30 07 0c 02 6b 74 02 01 05 30 07 0c 01 6f 0c 02 6f 63"));
  // The blob carries the constraints back: a key made from it shows them.
  auto again = keyFrom(objectIDOf(*key));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->keyType(), BXKeyType::ECP256RandomPKA);
  EXPECT_EQ(again->accessControl()->protection(), Value(BXProtection::WhenUnlockedThisDeviceOnly));
  EXPECT_EQ(again->accessControl()->constraint("osgn"), Value(true));
}

TEST_F(QVKeyTest, DefaultProtectionFollowsTheKeyType) {
  struct Case {
    const char* keyType;
    const char* protection;
    uint32_t keyClass, kt;
  } cases[] = {{BXKeyType::ECP256Random, BXProtection::Always, 8, 4},
               {BXKeyType::ECP256RandomPKA, BXProtection::AfterFirstUnlockThisDeviceOnly, 10, 5},
               {BXKeyType::DorvaneAttestation, BXProtection::AfterFirstUnlockThisDeviceOnly, 10, 6}};
  for (const auto& c : cases) {
    auto key = newKey(c.keyType);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->accessControl()->protection(), Value(c.protection)) << c.keyType;
    EXPECT_EQ(vks_refkey_key_class(key->refKey()), c.keyClass) << c.keyType;
    EXPECT_EQ(vks_refkey_type(key->refKey()), c.kt) << c.keyType;
  }
}

TEST_F(QVKeyTest, AttributesDescribeTheKey) {
  auto key = newKey();
  auto a = key->attributes();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a[BXKeyAttribute::ItemClass], Value(BXItemClass::Key));
  EXPECT_EQ(a[BXKeyAttribute::KeyType], Value(BXKeyType::ECP256Random));
  EXPECT_EQ(a[BXKeyAttribute::KeySizeInBits], Value(256));
  EXPECT_EQ(a[BXKeyAttribute::KeyClass], Value(BXKeyClass::Private));
  EXPECT_EQ(a[BXKeyAttribute::CanSign], Value(true));
  EXPECT_EQ(a[BXKeyAttribute::CanDerive], Value(true));
  EXPECT_EQ(a[BXKeyAttribute::CanDecrypt], Value(false));
  EXPECT_EQ(a[BXKeyAttribute::WasNeverExtractable], Value(true));
  EXPECT_EQ(a[BXKeyAttribute::TokenObjectID], Value(objectIDOf(*key)));
  auto ac = BXAccessControl::createWithData(*a[BXKeyAttribute::AccessControl].data(), nullptr);
  ASSERT_NE(ac, nullptr);
  EXPECT_EQ(ac->protection(), Value(BXProtection::Always));
}

TEST_F(QVKeyTest, CreationAttributesAreChecked) {
  struct Case {
    const char* attribute;
    Value value;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {BXKeyAttribute::KeySizeInBits, Value(384), "quorbel: keySizeInBits requires '256' value when present"},
      {BXKeyAttribute::EffectiveKeySize, Value(128), "quorbel: effectiveKeySize requires '256' value when present"},
      {BXKeyAttribute::ItemClass, Value("certificate"), "quorbel: itemClass requires 'key' value when present"},
      {BXKeyAttribute::KeyClass, Value(BXKeyClass::Public), "quorbel: keyClass requires 'private' value when present"},
      {BXKeyAttribute::KeyType, Value("rsa"), "quorbel: keyType requires '<null>' value when present"},
      {BXKeyAttribute::KeyType, Value(4), "quorbel: keyType requires '<null>' value when present"},
      {BXKeyAttribute::ValueData, Value(Bytes{1, 2, 3}), "quorbel: valueData requires '(null)' value when present"},
      {BXKeyAttribute::IsPrivate, Value(false), "quorbel: isPrivate requires '1' value when present"},
      {BXKeyAttribute::IsExtractable, Value(true), "quorbel: isExtractable requires '0' value when present"},
      {BXKeyAttribute::CanEncrypt, Value(true), "quorbel: canEncrypt requires '0' value when present"},
      {BXKeyAttribute::CanSign, Value(false), "quorbel: canSign requires '1' value when present"},
      {BXKeyAttribute::CanWrap, Value("no"), "quorbel: canWrap requires '0' value when present"},
      // Numbers compare by value; a decimal string is an integer value.
      {BXKeyAttribute::IsPrivate, Value(1), nullptr},
      {BXKeyAttribute::CanVerify, Value(0), nullptr},
      {BXKeyAttribute::KeySizeInBits, Value(256.0), nullptr},
      {BXKeyAttribute::EffectiveKeySize, Value("256"), nullptr},
      {BXKeyAttribute::ItemClass, Value(BXItemClass::Key), nullptr},
      {BXKeyAttribute::KeyType, Value(BXKeyType::DorvaneAttestation), nullptr},
  };
  for (const auto& c : cases) {
    tap().clear();
    Value::Dictionary attrs{{c.attribute, c.value}};
    Error e;
    auto key = QVKey::initWithAttributes(attrs, &e);
    if (c.message == nullptr) {
      EXPECT_NE(key, nullptr) << c.attribute << ": " << e.description();
      continue;
    }
    EXPECT_EQ(key, nullptr) << c.attribute;
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter)) << e.description();
    EXPECT_EQ(e.localizedDescription(), c.message);
    EXPECT_TRUE(tap().requests().empty()) << "a refused creation reaches the key store";
  }
  // The first failing row wins: item class comes before key size.
  Value::Dictionary two{{BXKeyAttribute::KeySizeInBits, 384}, {BXKeyAttribute::ItemClass, "identity"}};
  Error e;
  EXPECT_EQ(QVKey::initWithAttributes(two, &e), nullptr);
  EXPECT_EQ(e.localizedDescription(), "quorbel: itemClass requires 'key' value when present");
}

TEST_F(QVKeyTest, UnusableAccessControlDataIsRefused) {
  const Value unknownProtection(
      BXBERTLVRecord::initWithPropertyList(Value(Value::Dictionary{{"prot", "sometimes"}}))->data());
  const Value aclNotADictionary(BXBERTLVRecord::initWithPropertyList(Value(Value::Dictionary{{"acl", true}}))->data());
  for (const Value& v :
       {Value(Bytes{0x31, 0x05, 0x01}), Value(Bytes{}), Value("whenUnlocked"), unknownProtection, aclNotADictionary}) {
    Value::Dictionary attrs{{BXKeyAttribute::AccessControl, v}};
    Error e;
    EXPECT_EQ(QVKey::initWithAttributes(attrs, &e), nullptr) << v.description();
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter)) << e.description();
  }
  EXPECT_TRUE(tap().requests().empty());
}

// ---- sign, key exchange, recrypt ----

TEST_F(QVKeyTest, SignSendsDigestAndContextAndVerifies) {
  auto key = newKey();
  Context ctx;
  tap().clear();
  Error e;
  auto sig = key->signDigest(kDigest, ctx.view(), &e);
  ASSERT_TRUE(sig) << e.description();
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].der, dict({entry("acmh", octets(ctx.external)), entry("d", octets(kDigest)),
                               entry("o", utf8("osgn")), entry("rk", objectIDOf(*key))}));
  // The result is the signature itself, not the DER item around it.
  EXPECT_TRUE(verifyDigest(publicKeyOf(*key), kDigest, bytes(*sig)));
  Bytes other = kDigest;
  other[3] ^= 1;
  EXPECT_FALSE(verifyDigest(publicKeyOf(*key), other, bytes(*sig)));
}

TEST_F(QVKeyTest, PublicKeyOfAReferenceKeyIsTheUncompressedPoint) {
  auto key = newKey();
  tap().clear();
  Bytes pub = publicKeyOf(*key);
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);
  EXPECT_NE(publicFromPoint(pub), nullptr);
  EXPECT_TRUE(tap().requests().empty()) << "no kernel call for a reference key's public key";
}

TEST_F(QVKeyTest, SharedSecretMatchesOpenSSL) {
  for (const char* type : {BXKeyType::ECP256Random, BXKeyType::ECP256RandomPKA}) {
    auto key = newKey(type);
    Pkey peer = newP256();
    Bytes peerPoint = pointOf(peer.get());
    Context ctx;
    tap().clear();
    Error e;
    auto secret = key->computeSharedSecret(peerPoint, ctx.view(), &e);
    ASSERT_TRUE(secret) << e.description();
    auto reqs = tap().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].der, dict({entry("acmh", octets(ctx.external)), entry("o", utf8("ock")),
                                 entry("pub", octets(peerPoint)), entry("rk", objectIDOf(*key))}));
    Pkey mine = publicFromPoint(publicKeyOf(*key));
    EXPECT_EQ(bytes(*secret), derive(peer.get(), mine.get())) << type;
  }
}

TEST_F(QVKeyTest, RecryptDecryptsWithTheRecipientKey) {
  auto key = newKey();
  Pkey recipient = newP256();
  const Bytes cert = selfSignedCertificate(recipient.get());
  const Bytes plain = bytes(std::string("the secret for the recipient"));
  const Bytes si = {1, 2, 3}, aad = {4, 5}, tsi = {6, 7, 8, 9}, taad = {10};
  const Bytes in = eciesEncrypt(publicKeyOf(*key), plain, si, aad);
  Value::Dictionary attrs{
      {BXKeyParameter::RecryptCertificate, Value(cert)},
      {BXKeyParameter::SharedInfo, Value(si)},
      {BXKeyParameter::SymmetricAAD, Value(aad)},
      {BXKeyParameter::SymmetricKeySizeInBits, 128},
      {BXKeyParameter::RecryptParameters, Value(Value::Dictionary{{BXKeyParameter::SharedInfo, Value(tsi)},
                                                                  {BXKeyParameter::SymmetricAAD, Value(taad)}})}};
  Context ctx;
  tap().clear();
  Error e;
  auto out = key->recryptData(in, attrs, ctx.view(), &e);
  ASSERT_TRUE(out) << e.description();
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].der, dict({entry("acmh", octets(ctx.external)), entry("d", octets(in)), entry("o", utf8("oect")),
                               entry("pub", octets(cert)), entry("rk", objectIDOf(*key)), entry("si", octets(si)),
                               entry("si2", octets(aad)), entry("tsi", octets(tsi)), entry("tsi2", octets(taad))}));
  // The reply is handed back unchanged: the recipient opens it.
  auto opened = eciesDecrypt(recipient.get(), bytes(*out), tsi, taad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST_F(QVKeyTest, RecryptParametersAreChecked) {
  auto key = newKey();
  Pkey recipient = newP256();
  const Value cert(selfSignedCertificate(recipient.get()));
  const Bytes in = eciesEncrypt(publicKeyOf(*key), Bytes{1}, {}, {});
  const std::string sizeText =
      "Bad symmetricKeySizeInBits - if present, must be set to 128 for both input and output crypto operation";
  struct Case {
    Value::Dictionary attrs;
    const char* message;  // nullptr: goes through
  };
  const Case cases[] = {
      {{}, "Bad or missing recryptCertificate"},
      {{{BXKeyParameter::RecryptCertificate, "not data"}}, "Bad or missing recryptCertificate"},
      {{{BXKeyParameter::RecryptCertificate, cert}, {BXKeyParameter::SymmetricKeySizeInBits, 256}}, sizeText.c_str()},
      {{{BXKeyParameter::RecryptCertificate, cert},
        {BXKeyParameter::RecryptParameters, Value(Value::Dictionary{{BXKeyParameter::SymmetricKeySizeInBits, 256}})}},
       sizeText.c_str()},
      {{{BXKeyParameter::RecryptCertificate, cert}, {BXKeyParameter::SharedInfo, "text"}}, "Bad sharedInfo"},
      {{{BXKeyParameter::RecryptCertificate, cert}}, nullptr},
      {{{BXKeyParameter::RecryptCertificate, cert},
        {BXKeyParameter::SymmetricKeySizeInBits, 128},
        {BXKeyParameter::RecryptParameters, Value(Value::Dictionary{{BXKeyParameter::SymmetricKeySizeInBits, 128}})}},
       nullptr},
  };
  Context ctx;
  for (const auto& c : cases) {
    tap().clear();
    Error e;
    auto out = key->recryptData(in, c.attrs, ctx.view(), &e);
    if (c.message == nullptr) {
      EXPECT_TRUE(out) << e.description();
      EXPECT_EQ(tap().requests("oect").size(), 1u);
      continue;
    }
    EXPECT_FALSE(out);
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter)) << e.description();
    EXPECT_EQ(e.localizedDescription(), c.message);
    EXPECT_TRUE(tap().requests().empty()) << "refused before the key store";
  }
}

// ---- attestation ----

// SEQUENCE { tbs dictionary, OCTET STRING signature } signed by `attester`.
void expectAttestation(const Bytes& att, const Bytes& attesterPoint, const std::string& op, const Bytes& attestedPoint,
                       const Bytes& nonce) {
  auto seq = parseItem(att.data(), att.size());
  ASSERT_TRUE(seq && seq->tag == 0x30 && seq->size == att.size());
  auto tbs = parseItem(seq->content.data(), seq->content.size());
  ASSERT_TRUE(tbs);
  Bytes tbsBytes(seq->content.begin(), seq->content.begin() + static_cast<long>(tbs->size));
  auto sig = parseItem(seq->content.data() + tbs->size, seq->content.size() - tbs->size);
  ASSERT_TRUE(sig && sig->tag == 0x04);
  EXPECT_TRUE(verifySha256(attesterPoint, tbsBytes, sig->content)) << op;
  auto fields = entries(tbsBytes);
  ASSERT_TRUE(fields);
  EXPECT_EQ(content((*fields)["o"]), bytes(op));
  EXPECT_EQ(content((*fields)["pub"]), attestedPoint);
  if (nonce.empty())
    EXPECT_EQ(fields->count("salt"), 0u);
  else
    EXPECT_EQ(content((*fields)["salt"]), nonce);
}

TEST_F(QVKeyTest, AttestationByEachKindOfKey) {
  auto attested = newKey();
  auto attesting = newKey(BXKeyType::DorvaneAttestation);
  const Bytes blob = objectIDOf(*attested);
  const Bytes nonce = {0xAA, 0xBB, 0xCC, 0xDD};
  // uikp exists between a bump and a commit.
  Context bumpCtx;
  ASSERT_TRUE(systemKey("uikc")->lifetimeControlWithType(QVLifetimeControlBump, bumpCtx.view(), nullptr));

  struct Case {
    QVKeyRef attester;
    QVKeyRef subject;
    std::string op;
    std::map<std::string, Bytes> fields;  // besides "o", "acmh" and "salt"
    int32_t keybag;
  };
  auto sik = systemKey("sik"), gid = systemKey("gid"), uikp = systemKey("uikp"), uikc = systemKey("uikc");
  ASSERT_TRUE(sik && gid && uikp && uikc);
  const std::vector<Case> cases = {
      {attesting, attested, "oa", {{"d", dict({entry("rk", blob)})}, {"rk", objectIDOf(*attesting)}}, 0},
      {sik, attested, "osa", {{"rk", blob}}, 0},
      {sik, uikp, "oskc2", {{"skg", integer(3)}, {"skt", integer(2)}}, -1},
      {sik, uikc, "oskc2", {{"skg", integer(2)}, {"skt", integer(2)}}, -1},
      {gid, attested, "oga", {{"rk", blob}}, 0},
      {uikp, attested, "oska", {{"rk", blob}, {"skg", integer(3)}, {"skt", integer(2)}}, 0},
      {uikc, attested, "oska", {{"rk", blob}, {"skg", integer(2)}, {"skt", integer(2)}}, 0},
  };
  for (bool withNonce : {true, false}) {
    for (const auto& c : cases) {
      Context ctx;
      const Bytes attesterPoint = publicKeyOf(*c.attester);
      const Bytes subjectPoint = publicKeyOf(*c.subject);
      tap().clear();
      Error e;
      auto att =
          c.attester->attestKey(*c.subject, withNonce ? std::optional<ByteView>(nonce) : std::nullopt, ctx.view(), &e);
      ASSERT_TRUE(att) << c.op << ": " << e.description();
      auto reqs = tap().requests();
      ASSERT_EQ(reqs.size(), 1u) << c.op;
      std::map<std::string, Bytes> expected = c.fields;
      expected["o"] = utf8(c.op);
      if (withNonce) {
        // Only with a nonce do parameters (and so the context) go along.
        expected["acmh"] = octets(ctx.external);
        expected["salt"] = octets(nonce);
      }
      EXPECT_EQ(reqs[0].entries, expected) << c.op;
      EXPECT_EQ(reqs[0].keybag, c.keybag) << c.op;
      expectAttestation(bytes(*att), attesterPoint, c.op, subjectPoint, withNonce ? nonce : Bytes{});
    }
  }
  Context commitCtx;
  ASSERT_TRUE(uikp->lifetimeControlWithType(QVLifetimeControlCommit, commitCtx.view(), nullptr));
}

TEST_F(QVKeyTest, AttestationsTheDriverDoesNotOffer) {
  auto sik = systemKey("sik");
  auto gid = systemKey("gid");
  auto ref = newKey();
  Context ctx;
  tap().clear();
  for (auto& subject : {sik, gid}) {
    Error e;
    EXPECT_FALSE(sik->attestKey(*subject, std::nullopt, ctx.view(), &e));
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter));
    EXPECT_TRUE(e.userInfo().empty());
  }
  EXPECT_TRUE(tap().requests().empty());
  // A reference key or gid attesting a system key: the library refuses the
  // missing reference key, mapped to -3.
  for (auto& attester : {ref, gid}) {
    Error e;
    EXPECT_FALSE(attester->attestKey(*sik, std::nullopt, ctx.view(), &e));
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure)) << e.description();
  }
  EXPECT_TRUE(tap().requests().empty());
}

// ---- system keys and lifetime control ----

TEST_F(QVKeyTest, SystemKeysNeedNoKeyStoreCall) {
  struct Case {
    const char* name;
    QVKeyType type;
  } cases[] = {{"sik", QVKeyType::SIK}, {"gid", QVKeyType::GID}, {"uikp", QVKeyType::UIKP}, {"uikc", QVKeyType::UIKC}};
  (void)QVKey::hasSystemUIK();  // the one probe of the process may already have run
  for (const auto& c : cases) {
    tap().clear();
    const Bytes id = bytes(std::string("com.velmo.quorbel.") + c.name);
    Error e;
    auto key = keyFrom(id, &e);
    ASSERT_NE(key, nullptr) << c.name << ": " << e.description();
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->refKey(), nullptr);
    EXPECT_EQ(key->keyType(), BXKeyType::DorvaneAttestation);
    EXPECT_EQ(key->accessControl()->protection(), Value(BXProtection::Always));
    EXPECT_EQ(key->accessControl()->constraints(), (Value::Dictionary{{"oa", true}}));
    EXPECT_EQ(objectIDOf(*key), id);
    EXPECT_TRUE(tap().requests().empty()) << c.name;
  }
  // One byte longer, gid is a (bad) reference-key blob.
  Error e;
  EXPECT_EQ(keyFrom(bytes(std::string("com.velmo.quorbel.gidx")), &e), nullptr);
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
  EXPECT_EQ(e.localizedDescription(), "objectID contains invalid refkey data");
}

TEST_F(QVKeyTest, UserIdentityProbeRunsOnceAndSucceeds) {
  EXPECT_TRUE(QVKey::hasSystemUIK());
  tap().clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(systemKey("uikc"), nullptr);
    EXPECT_TRUE(QVKey::hasSystemUIK());
  }
  EXPECT_TRUE(tap().requests("oskc2").empty()) << "the probe is not repeated";
}

TEST_F(QVKeyTest, SystemKeyPublicKeys) {
  auto sik = systemKey("sik");
  tap().clear();
  Bytes pub = publicKeyOf(*sik);
  EXPECT_EQ(pub.size(), 65u);
  EXPECT_NE(publicFromPoint(pub), nullptr);
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].der, hex("31 20 30 0a 0c 01 6f 0c 05 6f 73 6b 67 70 30 08 0c 03 73 6b 67 02 01 01"
                             "30 08 0c 03 73 6b 74 02 01 01"));
  EXPECT_EQ(reqs[0].keybag, -1);
  // A failing key store: -3 without user info, not through the mapping.
  tap().fail("oskgp", kContextLacksCredential);
  Error e;
  EXPECT_FALSE(systemKey("gid")->publicKeyWithError(&e));
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
  EXPECT_TRUE(e.userInfo().empty());
}

TEST_F(QVKeyTest, SigningWithASystemKeyFailsInTheLibrary) {
  Context ctx;
  Error e;
  EXPECT_FALSE(systemKey("sik")->signDigest(kDigest, ctx.view(), &e));
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure)) << e.description();
  EXPECT_EQ(e.localizedDescription(), "quorbel: unable to sign digest");
  EXPECT_TRUE(tap().requests().empty());
}

TEST_F(QVKeyTest, BumpAndCommitRequests) {
  Context ctx;
  auto uikc = systemKey("uikc");
  auto uikp = systemKey("uikp");
  const Bytes before = publicKeyOf(*uikc);
  tap().clear();
  ASSERT_TRUE(uikc->lifetimeControlWithType(QVLifetimeControlBump, ctx.view(), nullptr));
  ASSERT_TRUE(uikp->lifetimeControlWithType(QVLifetimeControlCommit, ctx.view(), nullptr));
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].der, dict({entry("acmh", octets(ctx.external)), entry("o", utf8("osko")),
                                 entry("sko", integer(static_cast<uint8_t>(i + 1))), entry("skt", integer(2))}));
    EXPECT_EQ(reqs[i].keybag, -1);
  }
  // The committed candidate is the user identity key now.
  EXPECT_NE(publicKeyOf(*uikc), before);
}

TEST_F(QVKeyTest, LifetimeControlOnlyBumpsUikcAndCommitsUikp) {
  Context ctx;
  struct Case {
    QVKeyRef key;
    int64_t type;
  };
  const std::vector<Case> cases = {
      {systemKey("uikp"), QVLifetimeControlBump}, {systemKey("uikc"), QVLifetimeControlCommit},
      {systemKey("sik"), QVLifetimeControlBump},  {newKey(), QVLifetimeControlBump},
      {newKey(), QVLifetimeControlCommit},        {systemKey("uikc"), 7}};
  tap().clear();
  for (const auto& c : cases) {
    Error e;
    EXPECT_FALSE(c.key->lifetimeControlWithType(c.type, ctx.view(), &e));
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter));
    EXPECT_TRUE(e.userInfo().empty());
  }
  EXPECT_TRUE(tap().requests().empty());
}

// ---- delete ----

TEST_F(QVKeyTest, DeleteErasesTheKey) {
  auto key = newKey();
  Context ctx;
  tap().clear();
  Error e;
  ASSERT_TRUE(key->deleteWithVCMContext(ctx.view(), &e)) << e.description();
  auto reqs = tap().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].der,
            dict({entry("acmh", octets(ctx.external)), entry("o", utf8("odel")), entry("rk", objectIDOf(*key))}));
  EXPECT_FALSE(key->signDigest(kDigest, ctx.view(), &e));
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
}

// ---- object IDs from outside ----

TEST_F(QVKeyTest, ObjectIDsOfUnexpectedTypes) {
  for (const Value& v : {Value("com.velmo.quorbel.sik"), Value(42), Value(), Value(Value::Array{}),
                         Value(Value::Dictionary{{"x", Value(1.5)}})}) {
    Error e;
    EXPECT_EQ(QVKey::initWithObjectID(v, &e), nullptr) << v.description();
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
    EXPECT_EQ(e.localizedDescription(), "objectID of unexpected type");
  }
  // A dictionary is encoded first: here it lacks "rk".
  Error e;
  EXPECT_EQ(QVKey::initWithObjectID(Value(Value::Dictionary{{"kt", 4}}), &e), nullptr);
  EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
  EXPECT_EQ(e.localizedDescription(), "objectID contains invalid refkey data");
}

TEST_F(QVKeyTest, HandMadeBlobsGiveTheirKeyClassAndType) {
  struct Case {
    uint8_t kt, bc;
    const char* protection;  // nullptr: refused with -8
  } cases[] = {{4, 0, BXProtection::WhenUnlocked},
               {4, 13, BXProtection::UntilReboot},
               {5, 0x2A, BXProtection::AfterFirstUnlockThisDeviceOnly},
               {6, 14, BXProtection::WhenUnlocked},
               {3, 8, nullptr},
               {7, 8, nullptr}};
  for (const auto& c : cases) {
    const Bytes blob = dict({entry("rk", dict({entry("bc", integer(c.bc)), entry("kt", integer(c.kt))}))});
    Error e;
    auto key = keyFrom(blob, &e);
    if (c.protection == nullptr) {
      EXPECT_EQ(key, nullptr);
      EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::BadParameter));
      EXPECT_EQ(e.localizedDescription(), "objectID contains invalid key type");
      continue;
    }
    ASSERT_NE(key, nullptr) << e.description();
    EXPECT_EQ(key->accessControl()->protection(), Value(c.protection)) << int(c.bc);
    // These blobs carry no "pub": no public key, and no crash.
    e = Error();
    EXPECT_FALSE(key->publicKeyWithError(&e));
    EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::TokenFailure));
  }
}

// Every truncation and every one-byte change of a real blob ends in an error
// (at parse time, or when the key store refuses the blob), never in a crash.
TEST_F(QVKeyTest, TruncatedAndTamperedObjectIDsAreRefused) {
  auto key = newKey();
  const Bytes blob = objectIDOf(*key);
  Context ctx;
  auto expectRefused = [&](const Bytes& id, const std::string& what) {
    Error e;
    auto k = keyFrom(id, &e);
    if (k != nullptr) {
      EXPECT_FALSE(k->signDigest(kDigest, ctx.view(), &e)) << what;
    }
    EXPECT_EQ(e.domain(), BXErrorDomain) << what;
    EXPECT_TRUE(e.code() == BXErrorCode::TokenFailure || e.code() == BXErrorCode::BadParameter) << what;
  };
  for (size_t n = 0; n < blob.size(); ++n)
    expectRefused(Bytes(blob.begin(), blob.begin() + static_cast<long>(n)), "truncated to " + std::to_string(n));
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes t = blob;
    t[i] ^= 0x01;
    expectRefused(t, "byte " + std::to_string(i) + " changed");
  }
  Bytes longer = blob;
  longer.push_back(0);
  expectRefused(longer, "one byte more");
  // A blob of another root's key store (made with another master key) is refused too.
  const Bytes foreign = dict({entry("rk", (*entries(blob))["rk"]), entry("wk", octets(Bytes(60, 0x5A)))});
  expectRefused(foreign, "foreign");
}

}  // namespace
