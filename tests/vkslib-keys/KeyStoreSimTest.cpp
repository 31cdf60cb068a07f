// Every reference-key and system-key operation against the simulated key
// store hosted in this process, with results checked by OpenSSL on its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "kernel/ServiceHost.h"
#include "vkslib/vks_params.h"
#include "vkslib/vks_refkey.h"

using namespace vkstest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kBlobRefused = static_cast<int32_t>(0xE007C001);
constexpr int32_t kKeyErased = static_cast<int32_t>(0xE007C002);
constexpr int32_t kUnsupportedKey = static_cast<int32_t>(0xE007C003);
constexpr int32_t kBadPeerKey = static_cast<int32_t>(0xE007C004);
constexpr int32_t kDecryptFailed = static_cast<int32_t>(0xE007C005);
constexpr int32_t kNoSuchSystemKey = static_cast<int32_t>(0xE007C007);

fs::path gRoot;

const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new SimKeyStoreEnvironment("vkskeys-sim", gRoot));

struct Key {
  vks_ref_key_t k = nullptr;
  int32_t rc = 0;
  Key(uint32_t type, uint32_t keyClass = 8, const Bytes &params = {}) {
    rc = vks_refkey_generate(0, keyClass, type, params.empty() ? nullptr : params.data(), params.size(), &k);
  }
  explicit Key(const Bytes &blob) { rc = vks_refkey_from_blob(0, blob.data(), blob.size(), &k); }
  ~Key() {
    if (k != nullptr) vks_refkey_release(&k);
  }
  Bytes blob() const {
    size_t n = 0;
    const uint8_t *b = vks_refkey_blob(k, &n);
    return Bytes(b, b + n);
  }
  Bytes pub() const {
    size_t n = 0;
    const uint8_t *p = vks_refkey_public_bytes(k, &n);
    return p == nullptr ? Bytes{} : Bytes(p, p + n);
  }
};

struct Reply {
  uint8_t *p = nullptr;
  size_t n = 0;
  Bytes bytes() {
    Bytes b = take(p, n);
    p = nullptr;
    return b;
  }
};

int32_t sign(vks_ref_key_t key, const Bytes &digest, Bytes &sig, const Bytes &params = {}) {
  Reply r;
  int32_t rc = vks_refkey_sign_digest(key, params.empty() ? nullptr : params.data(), params.size(), digest.data(),
                                      digest.size(), &r.p, &r.n);
  sig = rc == 0 ? content(r.bytes()) : Bytes{};
  return rc;
}

Bytes systemPublic(int skt, int skg, int32_t *rc = nullptr) {
  Reply r;
  int32_t c = vks_syskey_public_bytes(skt, skg, nullptr, 0, &r.p, &r.n);
  if (rc != nullptr) *rc = c;
  return c == 0 ? r.bytes() : Bytes{};
}

const Bytes kDigest = sha256(Bytes{'h', 'e', 'l', 'l', 'o'});

TEST(VksSimKeyStore, GeneratedKeysCarryTheirMetadata) {
  for (uint32_t type : {4u, 5u, 6u}) {
    Key key(type, 0x2A);
    ASSERT_EQ(key.rc, 0) << type;
    EXPECT_EQ(vks_refkey_type(key.k), type);
    EXPECT_EQ(vks_refkey_class_bits(key.k), 0x2A);
    EXPECT_EQ(vks_refkey_key_class(key.k), 0x0Au);
    EXPECT_EQ(vks_refkey_version(key.k), 1);
    const Bytes meta = lookup(key.blob(), VKS_KEY(rk));
    EXPECT_EQ(octets(meta, VKS_KEY(kid)).size(), 16u);
    EXPECT_EQ(octets(meta, VKS_KEY(pub)).size(), type == 4 ? 32u : 65u) << type;
    const Bytes pub = key.pub();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    EXPECT_TRUE(publicFromPoint(pub)) << "not a point on the curve";
    if (type == 4) {
      EXPECT_EQ(Bytes(pub.begin() + 1, pub.begin() + 33), octets(meta, VKS_KEY(pub)));
      EXPECT_EQ(pub.back() & 1, 0);  // the compact form stands for the even y
    }
  }
  // The master key sits in the root, closed to others.
  struct stat st {};
  ASSERT_EQ(stat((gRoot / "kernel" / "keystore-master-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(VksSimKeyStore, UnsupportedKeyTypesAreRefused) {
  for (uint32_t type : {3u, 7u}) {
    Key key(type);
    EXPECT_EQ(key.rc, kUnsupportedKey) << type;
    EXPECT_EQ(key.k, nullptr);
  }
}

TEST(VksSimKeyStore, SignaturesVerifyAgainstThePublicKey) {
  for (uint32_t type : {4u, 5u, 6u}) {
    Key key(type);
    ASSERT_EQ(key.rc, 0);
    Bytes sig;
    ASSERT_EQ(sign(key.k, kDigest, sig), 0) << type;
    EXPECT_TRUE(verifyDigest(key.pub(), kDigest, sig)) << type;
    Bytes other = kDigest;
    other[0] ^= 1;
    EXPECT_FALSE(verifyDigest(key.pub(), other, sig)) << type;
    // The library's own verifier agrees (it knows types 4 and 5).
    Bytes wrapped = tlv(0x04, sig);
    const int32_t expected = type == 6 ? VKS_ERR_BAD_ARGUMENT : 0;
    EXPECT_EQ(vks_refkey_verify(key.k, kDigest.data(), kDigest.size(), wrapped.data(), wrapped.size()), expected);
    if (type != 6) {
      EXPECT_EQ(vks_refkey_verify(key.k, other.data(), other.size(), wrapped.data(), wrapped.size()),
                VKS_ERR_INVALID_SIGNATURE);
    }
  }
  // Digests are signed as given, whatever their length.
  Key key(4);
  Bytes sig;
  const Bytes shortDigest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(sign(key.k, shortDigest, sig), 0);
  EXPECT_TRUE(verifyDigest(key.pub(), shortDigest, sig));
}

TEST(VksSimKeyStore, Ed25519SignaturesVerifyWithoutTheKeyStore) {
  EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  Bytes pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(ed, pub.data(), &n);
  const Bytes msg = {'m', 's', 'g'};
  Bytes sig(64);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  size_t sn = 64;
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, ed), 1);
  ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sn, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(ed);
  Key key(dict({entry("rk", dict({entry("kt", hex("02 01 03")), entry("pub", tlv(0x04, pub))}))}));
  ASSERT_EQ(key.rc, 0);
  Bytes wrapped = tlv(0x04, sig);
  EXPECT_EQ(vks_refkey_verify(key.k, msg.data(), msg.size(), wrapped.data(), wrapped.size()), 0);
  wrapped.back() ^= 1;
  EXPECT_EQ(vks_refkey_verify(key.k, msg.data(), msg.size(), wrapped.data(), wrapped.size()),
            VKS_ERR_INVALID_SIGNATURE);
  EXPECT_EQ(vks_refkey_verify(key.k, msg.data(), msg.size(), sig.data(), sig.size()), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksSimKeyStore, SharedSecretMatchesThePeersOwn) {
  for (uint32_t type : {4u, 5u}) {
    Key key(type);
    ASSERT_EQ(key.rc, 0);
    Pkey peer = newP256();
    const Bytes peerPoint = pointOf(peer.get());
    Reply r;
    ASSERT_EQ(vks_refkey_ecdh(key.k, nullptr, 0, peerPoint.data(), peerPoint.size(), &r.p, &r.n), 0);
    const Bytes secret = content(r.bytes());
    Pkey ours = publicFromPoint(key.pub());
    EXPECT_EQ(secret, derive(peer.get(), ours.get()));
    EXPECT_EQ(secret.size(), 32u);
  }
  Key key(4);
  Bytes offCurve = pointOf(newP256().get());
  offCurve[64] ^= 1;
  Reply r;
  EXPECT_EQ(vks_refkey_ecdh(key.k, nullptr, 0, offCurve.data(), offCurve.size(), &r.p, &r.n), kBadPeerKey);
  const Bytes garbage = {0x04, 1, 2, 3};
  EXPECT_EQ(vks_refkey_ecdh(key.k, nullptr, 0, garbage.data(), garbage.size(), &r.p, &r.n), kBadPeerKey);
}

TEST(VksSimKeyStore, RecryptDecryptsWithTheRecipientsKey) {
  Key key(4);
  ASSERT_EQ(key.rc, 0);
  Pkey recipient = newP256();
  const Bytes cert = selfSignedCertificate(recipient.get());
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't', 'a'};
  const Bytes si = {'s', 'i'}, si2 = {'a', 'a', 'd'}, tsi = {'t', 's', 'i'}, tsi2 = {'t', 'a', 'a', 'd'};
  const Bytes ct = eciesEncrypt(key.pub(), plain, si, si2);
  ASSERT_FALSE(ct.empty());

  vks_params_t params = vks_params_new(nullptr, 0);
  vks_params_put_bytes(params, VKS_PARAM_SI, si.data(), si.size());
  vks_params_put_bytes(params, VKS_PARAM_SI2, si2.data(), si2.size());
  vks_params_put_bytes(params, VKS_PARAM_TSI, tsi.data(), tsi.size());
  vks_params_put_bytes(params, VKS_PARAM_TSI2, tsi2.data(), tsi2.size());
  uint8_t *p = nullptr;
  size_t pn = 0;
  ASSERT_EQ(vks_params_encode(params, &p, &pn), 0);
  const Bytes encoded = take(p, pn);
  vks_params_release(&params);

  Reply r;
  ASSERT_EQ(vks_refkey_recrypt(key.k, encoded.data(), encoded.size(), cert.data(), cert.size(), ct.data(), ct.size(),
                               &r.p, &r.n),
            0);
  const Bytes out = r.bytes();
  auto back = eciesDecrypt(recipient.get(), out, tsi, tsi2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);
  EXPECT_FALSE(eciesDecrypt(recipient.get(), out, si, si2).has_value());  // bound to the recrypt shared info

  // Without the matching shared info the input does not open; a raw point is no certificate.
  EXPECT_EQ(vks_refkey_recrypt(key.k, nullptr, 0, cert.data(), cert.size(), ct.data(), ct.size(), &r.p, &r.n),
            kDecryptFailed);
  const Bytes point = pointOf(recipient.get());
  EXPECT_EQ(vks_refkey_recrypt(key.k, encoded.data(), encoded.size(), point.data(), point.size(), ct.data(), ct.size(),
                               &r.p, &r.n),
            kBadPeerKey);
}

// SEQUENCE { tbs, OCTET STRING signature }: checks the signature and returns tbs.
Bytes checkedAttestation(const Bytes &att, const Bytes &attesterPoint) {
  Bytes body = content(att);
  vks_der_item_s tbs, sig;
  if (att.empty() || att[0] != 0x30 || !vks_der_item_parse(body.data(), body.data() + body.size(), &tbs) ||
      !vks_der_item_parse(tbs.item + tbs.item_length, body.data() + body.size(), &sig) ||
      sig.tag != VKS_DER_TAG_OCTET_STRING)
    return {};
  Bytes tbsBytes(tbs.item, tbs.item + tbs.item_length);
  Bytes signature(sig.content, sig.content + sig.content_length);
  return verifySha256(attesterPoint, tbsBytes, signature) ? tbsBytes : Bytes{};
}

TEST(VksSimKeyStore, AttestationsVerifyWithTheAttestersKey) {
  Key attesting(6), attested(4, 11);
  ASSERT_EQ(attesting.rc, 0);
  ASSERT_EQ(attested.rc, 0);
  const Bytes nonce(32, 0x6E);
  uint8_t *p = nullptr;
  size_t pn = 0;
  ASSERT_EQ(vks_attest_params(nonce.data(), nonce.size(), nullptr, 0, &p, &pn), 0);
  const Bytes params = take(p, pn);
  const Bytes attestedMeta = lookup(attested.blob(), VKS_KEY(rk));

  struct Case {
    const char *op;
    std::function<int32_t(uint8_t **, size_t *)> call;
    Bytes attester;
  };
  std::vector<Case> cases = {
      {"oa",
       [&](uint8_t **o, size_t *n) {
         return vks_refkey_attest_with(attesting.k, params.data(), params.size(), attested.k, o, n);
       },
       attesting.pub()},
      {"osa",
       [&](uint8_t **o, size_t *n) { return vks_refkey_attest_by_sik(attested.k, params.data(), params.size(), o, n); },
       systemPublic(1, 1)},
      {"oga",
       [&](uint8_t **o, size_t *n) { return vks_refkey_attest_by_gid(attested.k, params.data(), params.size(), o, n); },
       systemPublic(3, 1)},
      {"oska",
       [&](uint8_t **o, size_t *n) {
         return vks_syskey_attest_refkey(2, 2, attested.k, params.data(), params.size(), o, n);
       },
       systemPublic(2, 2)},
  };
  for (auto &c : cases) {
    Reply r;
    ASSERT_EQ(c.call(&r.p, &r.n), 0) << c.op;
    ASSERT_EQ(c.attester.size(), 65u) << c.op;
    const Bytes tbs = checkedAttestation(r.bytes(), c.attester);
    ASSERT_FALSE(tbs.empty()) << c.op << ": signature does not verify";
    EXPECT_EQ(octets(tbs, VKS_KEY(pub)), attested.pub()) << c.op;
    EXPECT_EQ(octets(tbs, VKS_KEY(salt)), nonce) << c.op;
    EXPECT_EQ(lookup(tbs, VKS_KEY(kt)), hex("02 01 04")) << c.op;
    EXPECT_EQ(lookup(tbs, VKS_KEY(bc)), hex("02 01 0b")) << c.op;
    EXPECT_EQ(octets(tbs, VKS_KEY(kid)), octets(attestedMeta, VKS_KEY(kid))) << c.op;
    EXPECT_EQ(lookup(tbs, VKS_KEY(o)), tlv(0x0C, Bytes(c.op, c.op + strlen(c.op))));
    // Someone else's key does not verify it.
    Reply again;
    ASSERT_EQ(c.call(&again.p, &again.n), 0);
    EXPECT_TRUE(checkedAttestation(again.bytes(), pointOf(newP256().get())).empty()) << c.op;
  }

  // A system key attested by the SIK; without a nonce there is no "salt".
  Reply r;
  ASSERT_EQ(vks_syskey_attest_syskey(2, 2, nullptr, 0, &r.p, &r.n), 0);
  const Bytes tbs = checkedAttestation(r.bytes(), systemPublic(1, 1));
  ASSERT_FALSE(tbs.empty());
  EXPECT_EQ(octets(tbs, VKS_KEY(pub)), systemPublic(2, 2));
  EXPECT_EQ(lookup(tbs, VKS_KEY(skt)), hex("02 01 02"));
  EXPECT_EQ(lookup(tbs, VKS_KEY(skg)), hex("02 01 02"));
  EXPECT_EQ(lookup(tbs, VKS_KEY(kt)), hex("02 01 06"));
  EXPECT_TRUE(lookup(tbs, VKS_KEY(salt)).empty());
}

TEST(VksSimKeyStore, BumpMakesACandidateAndCommitPromotesIt) {
  const Bytes sik = systemPublic(1, 1), gid = systemPublic(3, 1), committed = systemPublic(2, 2);
  ASSERT_EQ(sik.size(), 65u);
  EXPECT_NE(sik, gid);
  EXPECT_NE(sik, committed);
  ASSERT_EQ(vks_syskey_lifetime(2, VKS_SKO_BUMP, nullptr, 0), 0);
  const Bytes candidate = systemPublic(2, 3);
  ASSERT_EQ(candidate.size(), 65u);
  EXPECT_NE(candidate, committed);
  EXPECT_EQ(systemPublic(2, 2), committed);  // nothing changes before the commit
  ASSERT_EQ(vks_syskey_lifetime(2, VKS_SKO_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(systemPublic(2, 2), candidate);
  int32_t rc = 0;
  systemPublic(2, 3, &rc);
  EXPECT_EQ(rc, kNoSuchSystemKey);
  EXPECT_EQ(vks_syskey_lifetime(2, VKS_SKO_COMMIT, nullptr, 0), kNoSuchSystemKey);
  EXPECT_EQ(systemPublic(1, 1), sik);
  EXPECT_EQ(vks_syskey_lifetime(1, VKS_SKO_BUMP, nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_syskey_lifetime(2, 3, nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  systemPublic(4, 1, &rc);
  EXPECT_EQ(rc, VKS_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(fs::exists(gRoot / "kernel" / "keystore-system-keys"));
}

TEST(VksSimKeyStore, ErasedKeysAreRefused) {
  Key key(4);
  ASSERT_EQ(key.rc, 0);
  const Bytes blob = key.blob();
  Bytes sig;
  ASSERT_EQ(sign(key.k, kDigest, sig), 0);
  EXPECT_EQ(vks_refkey_verify_key(key.k, nullptr, 0), 0);
  ASSERT_EQ(vks_refkey_erase(key.k, nullptr, 0), 0);
  EXPECT_EQ(sign(key.k, kDigest, sig), kKeyErased);
  EXPECT_EQ(vks_refkey_erase(key.k, nullptr, 0), kKeyErased);
  EXPECT_EQ(vks_refkey_verify_key(key.k, nullptr, 0), kKeyErased);
  Key reparsed(blob);  // a fresh copy of the blob is no way back
  EXPECT_EQ(sign(reparsed.k, kDigest, sig), kKeyErased);

  // Erasing through the blob entry point; other keys are untouched.
  Key other(5), third(5);
  const Bytes otherBlob = other.blob();
  ASSERT_EQ(vks_refkey_erase_blob(0, otherBlob.data(), otherBlob.size(), nullptr, 0), 0);
  EXPECT_EQ(sign(other.k, kDigest, sig), kKeyErased);
  EXPECT_EQ(sign(third.k, kDigest, sig), 0);
}

TEST(VksSimKeyStore, ErasureSurvivesATornEraseFile) {
  Key first(4), second(4);
  ASSERT_EQ(vks_refkey_erase(first.k, nullptr, 0), 0);
  {
    // A crash in the middle of an append leaves a partial id behind.
    FILE *f = fopen((gRoot / "kernel" / "keystore-erased").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fputs("torn", f);
    fclose(f);
  }
  ASSERT_EQ(vks_refkey_erase(second.k, nullptr, 0), 0);
  Bytes sig;
  EXPECT_EQ(sign(first.k, kDigest, sig), kKeyErased);
  EXPECT_EQ(sign(second.k, kDigest, sig), kKeyErased);
  Key third(4);
  EXPECT_EQ(sign(third.k, kDigest, sig), 0);
}

// The erase file is held to the rule of the other state files: one that
// others may write (and so un-erase a key through) is not believed.
TEST(VksSimKeyStore, AnEraseFileOthersMayWriteIsRefused) {
  char tmpl[] = "/tmp/vkskeys-erasefile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path otherRoot = tmpl;
  fs::create_directories(otherRoot / "kernel");
  ::chmod((otherRoot / "kernel").c_str(), 0700);
  FILE *f = fopen((otherRoot / "kernel" / "keystore-erased").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(::chmod((otherRoot / "kernel" / "keystore-erased").c_str(), 0666), 0);
  auto other = std::make_shared<velmo::kernel::InProcessBackend>(otherRoot / "kernel");
  ASSERT_EQ(addKeyStoreServices(*other), 2);
  uint64_t handle = 0;
  ASSERT_EQ(other->open("VelmoKeyStore", 0, handle), 0);
  auto request = [&](const Bytes &input) {
    velmo::kernel::sim::MethodCall call;
    call.selector = 0x2b;
    call.scalarsIn = {0};
    call.input = input;
    call.outputCapacity = 32768;
    velmo::kernel::sim::MethodReply reply;
    const kernel_return_t rc = other->call(handle, call, reply);
    return std::make_pair(rc != 0 ? rc : reply.code, Bytes(reply.output.begin(), reply.output.end()));
  };
  auto [created, blob] =
      request(dict({entry("bc", hex("02 01 08")), entry("kt", hex("02 01 04")), entry("o", hex("0c 02 6f 63"))}));
  ASSERT_EQ(created, 0);
  const auto signed_ =
      request(dict({entry("d", tlv(0x04, kDigest)), entry("o", hex("0c 04 6f 73 67 6e")), entry("rk", blob)}));
  EXPECT_EQ(signed_.first, static_cast<kernel_return_t>(0xE007C00F));
  other->close(handle);
  std::error_code ec;
  fs::remove_all(otherRoot, ec);
}

TEST(VksSimKeyStore, ParallelRequestsOnManyKeys) {
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      Key key(t % 2 == 0 ? 4 : 5);
      if (key.rc != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        Bytes digest = sha256(Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        Bytes sig;
        if (sign(key.k, digest, sig) != 0 || !verifyDigest(key.pub(), digest, sig)) ++failures;
        Key scratch(4);
        if (scratch.rc != 0 || vks_refkey_erase(scratch.k, nullptr, 0) != 0 ||
            sign(scratch.k, digest, sig) != kKeyErased)
          ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(VksSimKeyStore, TamperedAndForeignBlobsAreRefused) {
  const Bytes ed = dict({entry("acl", dict({entry("osgn", hex("01 01 00"))}))});
  vks_params_t params = vks_params_new(nullptr, 0);
  vks_params_put_bytes(params, VKS_PARAM_ED, ed.data(), ed.size());
  uint8_t *p = nullptr;
  size_t pn = 0;
  vks_params_encode(params, &p, &pn);
  const Bytes encoded = take(p, pn);
  vks_params_release(&params);
  Key key(4, 8, encoded);
  ASSERT_EQ(key.rc, 0);
  const Bytes blob = key.blob();
  const Bytes meta = lookup(blob, VKS_KEY(rk));
  const Bytes wk = lookup(blob, VKS_KEY(wk));
  ASSERT_FALSE(wk.empty());
  Bytes sig;
  ASSERT_EQ(sign(key.k, kDigest, sig), static_cast<int32_t>(0xE00002E2));  // "osgn" is false

  auto metaWith = [&](const char *name, const Bytes &value) {
    std::vector<Bytes> entries;
    for (const char *k : {"bc", "kid", "kt", "kv", "pub"}) {
      Bytes keyItem = tlv(0x0C, Bytes(k, k + strlen(k)));
      entries.push_back(entry(k, strcmp(k, name) == 0 ? value : lookup(meta, keyItem.data())));
    }
    Bytes body;
    for (auto &e : entries) body.insert(body.end(), e.begin(), e.end());
    return tlv(0x31, body);
  };
  Bytes flippedTag = blob;
  flippedTag.back() ^= 1;
  Bytes otherPub = octets(meta, VKS_KEY(pub));
  otherPub[5] ^= 1;
  const std::vector<std::pair<const char *, Bytes>> tampered = {
      {"sealed key", flippedTag},
      {"class", dict({entry("ed", ed), entry("rk", metaWith("bc", hex("02 01 07"))), entry("wk", wk)})},
      {"type", dict({entry("ed", ed), entry("rk", metaWith("kt", hex("02 01 05"))), entry("wk", wk)})},
      {"public key", dict({entry("ed", ed), entry("rk", metaWith("pub", tlv(0x04, otherPub))), entry("wk", wk)})},
      {"access control dropped", dict({entry("rk", meta), entry("wk", wk)})},
      {"access control swapped", dict({entry("ed", dict({entry("acl", dict({entry("osgn", hex("01 01 ff"))}))})),
                                       entry("rk", meta), entry("wk", wk)})},
      {"no sealed key", dict({entry("ed", ed), entry("rk", meta)})},
  };
  for (const auto &[what, bytes] : tampered) {
    Key bad(bytes);
    ASSERT_EQ(bad.rc, 0) << what;
    EXPECT_EQ(sign(bad.k, kDigest, sig), kBlobRefused) << what;
    EXPECT_EQ(vks_refkey_erase(bad.k, nullptr, 0), kBlobRefused) << what;
  }

  // A blob made under another root's master key.
  char tmpl[] = "/tmp/vkskeys-foreign-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path otherRoot = tmpl;
  auto other = std::make_shared<velmo::kernel::InProcessBackend>(otherRoot / "kernel");
  ASSERT_EQ(addKeyStoreServices(*other), 2);
  uint64_t handle = 0;
  ASSERT_EQ(other->open("VelmoKeyStore", 0, handle), 0);
  const Bytes create =
      dict({entry("bc", hex("02 01 08")), entry("kt", hex("02 01 04")), entry("o", hex("0c 02 6f 63"))});
  velmo::kernel::sim::MethodCall call;
  call.selector = 0x2b;
  call.scalarsIn = {0};
  call.input = create;
  call.outputCapacity = 32768;
  velmo::kernel::sim::MethodReply reply;
  ASSERT_EQ(other->call(handle, call, reply), 0);
  ASSERT_EQ(reply.code, 0);
  Key foreign(Bytes(reply.output.begin(), reply.output.end()));
  ASSERT_EQ(foreign.rc, 0);
  EXPECT_EQ(sign(foreign.k, kDigest, sig), kBlobRefused);
  other->close(handle);
  std::error_code ec;
  fs::remove_all(otherRoot, ec);
}

// A blob holding "rk" twice could show the library one key's metadata while
// the store unwraps with the other's: the library and the store both refuse it.
TEST(VksSimKeyStore, ABlobWithARepeatedKeyIsRefusedOnBothSides) {
  Key genuine(4), decoy(4);
  ASSERT_EQ(genuine.rc, 0);
  ASSERT_EQ(decoy.rc, 0);
  const Bytes blob = genuine.blob();
  const Bytes meta = lookup(blob, VKS_KEY(rk));
  const Bytes wk = lookup(blob, VKS_KEY(wk));
  const Bytes decoyMeta = lookup(decoy.blob(), VKS_KEY(rk));
  const Bytes twice = dict({entry("rk", decoyMeta), entry("rk", meta), entry("wk", wk)});

  Key viaLibrary(twice);
  EXPECT_NE(viaLibrary.rc, 0) << "the library read a blob with two \"rk\"";

  // Straight to the store, past the library.
  auto backend = velmo::kernel::currentBackend();
  uint64_t handle = 0;
  ASSERT_EQ(backend->open("VelmoKeyStore", 0, handle), 0);
  auto signWith = [&](const Bytes &b) {
    const Bytes request = dict({entry("d", tlv(0x04, kDigest)), entry("o", hex("0c 04 6f 73 67 6e")), entry("rk", b)});
    velmo::kernel::sim::MethodCall call;
    call.selector = 0x2b;
    call.scalarsIn = {0};
    call.input = request;
    call.outputCapacity = 32768;
    velmo::kernel::sim::MethodReply reply;
    const kernel_return_t rc = backend->call(handle, call, reply);
    return rc != 0 ? rc : reply.code;
  };
  EXPECT_EQ(signWith(blob), 0);
  EXPECT_NE(signWith(twice), 0);
  backend->close(handle);
}

TEST(VksSimKeyStore, AccessControlAsksForCredentials) {
  const Bytes needsCredential = dict({entry("cup", hex("01 01 ff"))});
  struct Case {
    const char *what;
    Bytes constraint;
    bool withContext;
    int32_t expected;
  } cases[] = {
      {"allowed", hex("01 01 ff"), true, 0},
      {"forbidden", hex("01 01 00"), true, static_cast<int32_t>(0xE00002E2)},
      {"credential, no context", needsCredential, false, static_cast<int32_t>(0xE007C008)},
      {"credential, context lacks it", needsCredential, true, static_cast<int32_t>(0xE00002CE)},
  };
  for (const auto &c : cases) {
    const Bytes ed = dict({entry("acl", dict({entry("osgn", c.constraint)}))});
    vks_params_t params = vks_params_new(nullptr, 0);
    vks_params_put_bytes(params, VKS_PARAM_ED, ed.data(), ed.size());
    uint8_t *p = nullptr;
    size_t pn = 0;
    vks_params_encode(params, &p, &pn);
    const Bytes createParams = take(p, pn);
    vks_params_release(&params);
    Key key(4, 8, createParams);
    ASSERT_EQ(key.rc, 0) << c.what;
    // The creator's access control is in the blob.
    size_t n = 0;
    const uint8_t *ext = vks_refkey_external_data(key.k, &n);
    ASSERT_NE(ext, nullptr) << c.what;
    EXPECT_EQ(Bytes(ext, ext + n), ed) << c.what;

    Bytes ctxParams;
    if (c.withContext) {
      const Bytes handle(16, 0x11);
      ASSERT_EQ(vks_params_build(nullptr, 0, nullptr, 0, handle.data(), handle.size(), &p, &pn), 0);
      ctxParams = take(p, pn);
    }
    Bytes sig;
    EXPECT_EQ(sign(key.k, kDigest, sig, ctxParams), c.expected) << c.what;
    // Operations the constraints do not name stay open.
    Pkey peer = newP256();
    const Bytes point = pointOf(peer.get());
    Reply r;
    EXPECT_EQ(vks_refkey_ecdh(key.k, nullptr, 0, point.data(), point.size(), &r.p, &r.n), 0) << c.what;
    free(r.p);
  }
}

// One command to the credential manager: "DRCS", code, 0, flags, 0, then the payload.
Bytes credentialCommand(velmo::kernel::Backend &backend, uint64_t handle, uint8_t code, const Bytes &payload,
                        int32_t &rc) {
  Bytes in = {'D', 'R', 'C', 'S', code, 0, 0, 0};
  in.insert(in.end(), payload.begin(), payload.end());
  velmo::kernel::sim::MethodCall call;
  call.selector = 0;
  call.input = in;
  call.outputCapacity = 4096;
  velmo::kernel::sim::MethodReply reply;
  rc = backend.call(handle, call, reply);
  if (rc == 0) rc = reply.code;
  return Bytes(reply.output.begin(), reply.output.end());
}

void appendU32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(VksSimKeyStore, PassphraseInTheContextSatisfiesTheConstraint) {
  // The constraint carries its passphrase's reference: PBKDF2 of "1234".
  const Bytes salt(16, 0x5a);
  uint8_t verifier[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("1234", 4, salt.data(), 16, 1000, EVP_sha256(), 32, verifier), 1);
  const Bytes pp = dict({entry("i", hex("02 02 03 e8")), entry("s", tlv(0x04, salt)),
                         entry("v", tlv(0x04, Bytes(verifier, verifier + 32)))});
  const Bytes ed = dict({entry("acl", dict({entry("osgn", dict({entry("pp", pp)}))}))});
  uint8_t *p = nullptr;
  size_t pn = 0;
  ASSERT_EQ(vks_params_build(nullptr, 0, ed.data(), ed.size(), nullptr, 0, &p, &pn), 0);
  Key key(4, 8, take(p, pn));
  ASSERT_EQ(key.rc, 0);

  // A credential manager in this process with one context.
  auto credman = std::make_shared<velmo::kernel::InProcessBackend>(gRoot / "kernel");
  for (auto &[id, factory] : velmo::kernel::sim::registeredSimServices())
    if (id == "VelmoCredentialManager")
      credman->addService(std::shared_ptr<velmo::kernel::sim::SimService>(factory(credman->environment())));
  uint64_t cm = 0;
  ASSERT_EQ(credman->open("VelmoCredentialManager", 0, cm), 0);
  int32_t rc = -1;
  Bytes created = credentialCommand(*credman, cm, 0x01, {}, rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(created.size(), 17u);
  const Bytes context(created.begin(), created.begin() + 16);
  ASSERT_EQ(vks_params_build(nullptr, 0, nullptr, 0, context.data(), context.size(), &p, &pn), 0);
  const Bytes withContext = take(p, pn);

  Bytes sig;
  EXPECT_EQ(sign(key.k, kDigest, sig, withContext), static_cast<int32_t>(0xE00002CE));

  // Add an entered passphrase: handle, 32-byte header (type 2, data length
  // 136 at offset 28), purpose, length, passphrase padded to 128, scope 1.
  Bytes add = context;
  appendU32(add, 2);
  add.resize(add.size() + 24, 0);
  appendU32(add, 136);
  appendU32(add, 0);
  appendU32(add, 4);
  const Bytes secret = {'1', '2', '3', '4'};
  add.insert(add.end(), secret.begin(), secret.end());
  add.resize(add.size() + 124, 0);
  appendU32(add, 1);
  credentialCommand(*credman, cm, 0x05, add, rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(sign(key.k, kDigest, sig, withContext), 0);
  EXPECT_TRUE(verifyDigest(key.pub(), kDigest, sig));

  credman->close(cm);
  credman.reset();  // the context goes with its service
  EXPECT_EQ(sign(key.k, kDigest, sig, withContext), static_cast<int32_t>(0xE00002CE));
}

// ---- data under a key ----

Bytes encrypted(vks_ref_key_t key, const Bytes &data, int32_t &rc, bool wrap = false) {
  Reply r;
  static const uint8_t none = 0;  // empty data, but data all the same
  const uint8_t *bytes = data.empty() ? &none : data.data();
  rc = wrap ? vks_refkey_wrap(key, nullptr, 0, bytes, data.size(), &r.p, &r.n)
            : vks_refkey_encrypt(key, nullptr, 0, bytes, data.size(), &r.p, &r.n);
  return rc == 0 ? r.bytes() : Bytes{};
}

Bytes decrypted(vks_ref_key_t key, const Bytes &sealed, int32_t &rc, bool wrap = false) {
  Reply r;
  rc = wrap ? vks_refkey_unwrap(key, nullptr, 0, sealed.data(), sealed.size(), &r.p, &r.n)
            : vks_refkey_decrypt(key, nullptr, 0, sealed.data(), sealed.size(), &r.p, &r.n);
  return rc == 0 ? content(r.bytes()) : Bytes{};
}

// The dictionary with the octet string under `name` changed in its last byte.
Bytes tampered(const Bytes &d, const char *name) {
  std::vector<Bytes> entries;
  const Bytes body = content(d);
  vks_der_item_s e;
  for (const uint8_t *p = body.data(); p < body.data() + body.size(); p += e.item_length) {
    if (!vks_der_item_parse(p, body.data() + body.size(), &e)) break;
    Bytes item(e.item, e.item + e.item_length);
    const std::string key(reinterpret_cast<const char *>(e.content + 2), e.content[1]);
    if (key == name) item.back() ^= 0x01;
    entries.push_back(item);
  }
  Bytes joined;
  for (auto &x : entries) joined.insert(joined.end(), x.begin(), x.end());
  return tlv(0x31, joined);
}

TEST(VksSimKeyStore, SymmetricKeysHaveNoPublicKeyAndDoNotSign) {
  Key key(0);
  ASSERT_EQ(key.rc, 0);
  EXPECT_EQ(vks_refkey_type(key.k), 0);
  EXPECT_TRUE(key.pub().empty());
  Bytes sig;
  EXPECT_EQ(sign(key.k, kDigest, sig), kUnsupportedKey);
}

struct DataCase {
  const char *name;
  uint32_t type;
  bool wrap;
};

class VksSimKeyData : public ::testing::TestWithParam<DataCase> {};

TEST_P(VksSimKeyData, RoundTripsAndRefusesTamperedOrForeignInput) {
  const DataCase c = GetParam();
  Key key(c.type), other(c.type);
  ASSERT_EQ(key.rc, 0);
  ASSERT_EQ(other.rc, 0);
  for (const Bytes &plain : {Bytes{'s', 'e', 'c', 'r', 'e', 't'}, Bytes{}, Bytes(5000, 0x5A)}) {
    int32_t rc = -1;
    const Bytes sealed = encrypted(key.k, plain, rc, c.wrap);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(octets(sealed, VKS_KEY(pd)).empty(), plain.empty() && c.type == 0);
    if (plain.size() > 16) {
      EXPECT_GE(octets(sealed, VKS_KEY(pd)).size(), plain.size());
    }
    EXPECT_EQ(decrypted(key.k, sealed, rc, c.wrap), plain);
    EXPECT_EQ(rc, 0);
    // Another key, the other operation, altered entries: all refused.
    decrypted(other.k, sealed, rc, c.wrap);
    EXPECT_EQ(rc, kDecryptFailed);
    decrypted(key.k, sealed, rc, !c.wrap);
    EXPECT_EQ(rc, kDecryptFailed);
    for (const char *field : {"pd", "tag", "iv"}) {
      if (c.type != 0 && std::string(field) != "pd") continue;
      if (std::string(field) == "pd" && octets(sealed, VKS_KEY(pd)).empty()) continue;
      decrypted(key.k, tampered(sealed, field), rc, c.wrap);
      EXPECT_EQ(rc, kDecryptFailed) << field;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, VksSimKeyData,
                         ::testing::Values(DataCase{"EncryptSymmetric", 0, false}, DataCase{"WrapSymmetric", 0, true},
                                           DataCase{"EncryptP256", 4, false}, DataCase{"WrapP256Pka", 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VksSimKeyStore, CreateAndEncryptThenDecryptFromTheBlob) {
  const Bytes data = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  Reply r;
  ASSERT_EQ(vks_create_and_encrypt(0, 8, data.data(), data.size(), nullptr, 0, &r.p, &r.n), 0);
  const Bytes result = r.bytes();
  EXPECT_FALSE(lookup(result, VKS_KEY(rk)).empty());
  EXPECT_FALSE(lookup(result, VKS_KEY(wk)).empty());
  EXPECT_EQ(octets(result, VKS_KEY(pd)).size(), data.size());
  auto open = [&](const Bytes &blob, const Bytes &sealed, const Bytes &params, Bytes &plain) {
    Reply out;
    int32_t rc = vks_refkey_decrypt_blob(0, blob.data(), blob.size(), params.empty() ? nullptr : params.data(),
                                         params.size(), sealed.data(), sealed.size(), &out.p, &out.n);
    plain = rc == 0 ? content(out.bytes()) : Bytes{};
    return rc;
  };
  Bytes plain;
  ASSERT_EQ(open(result, result, {}, plain), 0);
  EXPECT_EQ(plain, data);
  EXPECT_EQ(open(result, tampered(result, "pd"), {}, plain), kDecryptFailed);
  EXPECT_EQ(open(result, tampered(result, "tag"), {}, plain), kDecryptFailed);
  EXPECT_EQ(open(tampered(result, "wk"), result, {}, plain), kBlobRefused);

  // Access control: "oe" is granted by the entry point itself, "od" as the caller says.
  for (bool allowDecrypt : {true, false}) {
    const Bytes acl = dict({entry("acl", dict({entry("od", allowDecrypt ? hex("01 01 ff") : hex("01 01 00"))}))});
    const Bytes params = dict({entry("ed", acl)});
    Reply made;
    ASSERT_EQ(vks_create_and_encrypt(0, 8, data.data(), data.size(), params.data(), params.size(), &made.p, &made.n),
              0);
    const Bytes protectedResult = made.bytes();
    EXPECT_EQ(lookup(protectedResult, VKS_KEY(ad)), lookup(protectedResult, VKS_KEY(ed)));
    EXPECT_EQ(open(protectedResult, protectedResult, {}, plain), allowDecrypt ? 0 : VKS_ERR_NOT_PERMITTED);
    if (allowDecrypt) {
      EXPECT_EQ(plain, data);
    }
    // The constraints are sealed with the key: a blob whose "ed" was swapped is refused.
    if (!allowDecrypt) {
      const Bytes grant = dict({entry("acl", dict({entry("od", hex("01 01 ff"))}))});
      Bytes forged = dict(
          {entry("ed", grant), entry("iv", lookup(protectedResult, VKS_KEY(iv))),
           entry("pd", lookup(protectedResult, VKS_KEY(pd))), entry("rk", lookup(protectedResult, VKS_KEY(rk))),
           entry("tag", lookup(protectedResult, VKS_KEY(tag))), entry("wk", lookup(protectedResult, VKS_KEY(wk)))});
      EXPECT_EQ(open(forged, forged, {}, plain), kBlobRefused);
    }
  }
}

TEST(VksSimKeyStore, GenerateWithDataKeepsTheKeyAndItsCiphertext) {
  const Bytes data = {'w', 'i', 't', 'h'};
  vks_ref_key_t made = nullptr;
  Reply reply;
  ASSERT_EQ(vks_refkey_generate_with_data(0, 8, 0, data.data(), data.size(), nullptr, 0, &made, &reply.p, &reply.n), 0);
  Key key(reply.bytes());
  ASSERT_EQ(key.rc, 0);
  int32_t rc = -1;
  EXPECT_EQ(decrypted(made, key.blob(), rc), data);
  EXPECT_EQ(rc, 0);
  vks_refkey_release(&made);
}

TEST(VksSimKeyStore, EciesEncryptAndDecryptMeetAnIndependentPeer) {
  Key key(4);
  ASSERT_EQ(key.rc, 0);
  const Bytes si = {'s', 'i'}, si2 = {'a', 'a', 'd'};
  vks_params_t params = vks_params_new(nullptr, 0);
  ASSERT_EQ(vks_params_put_bytes(params, VKS_PARAM_SI, si.data(), si.size()), 0);
  ASSERT_EQ(vks_params_put_bytes(params, VKS_PARAM_SI2, si2.data(), si2.size()), 0);
  Reply enc;
  ASSERT_EQ(vks_params_encode(params, &enc.p, &enc.n), 0);
  const Bytes p = enc.bytes();
  vks_params_release(&params);

  // To a peer of the test's own, through the key store.
  Pkey peer = newP256();
  const Bytes peerPoint = pointOf(peer.get());
  const Bytes message = {'h', 'i', ' ', 'p', 'e', 'e', 'r'};
  Reply r;
  ASSERT_EQ(vks_refkey_ecies_encrypt(key.k, p.data(), p.size(), peerPoint.data(), peerPoint.size(), message.data(),
                                     message.size(), &r.p, &r.n),
            0);
  const Bytes ct = content(r.bytes());
  EXPECT_EQ(eciesDecrypt(peer.get(), ct, si, si2), message);
  EXPECT_EQ(eciesDecrypt(peer.get(), ct, {}, si2), std::nullopt);
  const Bytes bad = {1, 2, 3};
  EXPECT_EQ(
      vks_refkey_ecies_encrypt(key.k, nullptr, 0, bad.data(), bad.size(), message.data(), message.size(), &r.p, &r.n),
      kBadPeerKey);

  // From the peer to the key store's key.
  const Bytes toKey = eciesEncrypt(key.pub(), message, si, si2);
  ASSERT_EQ(vks_refkey_ecies_decrypt(key.k, p.data(), p.size(), toKey.data(), toKey.size(), &r.p, &r.n), 0);
  EXPECT_EQ(content(r.bytes()), message);
  Bytes altered = toKey;
  altered[70] ^= 1;
  EXPECT_EQ(vks_refkey_ecies_decrypt(key.k, p.data(), p.size(), altered.data(), altered.size(), &r.p, &r.n),
            kDecryptFailed);
  EXPECT_EQ(vks_refkey_ecies_decrypt(key.k, nullptr, 0, toKey.data(), toKey.size(), &r.p, &r.n), kDecryptFailed);
}

TEST(VksSimKeyStore, ChangeClassAndRewrapKeepTheKey) {
  Key key(4, 8);
  ASSERT_EQ(key.rc, 0);
  const Bytes pub = key.pub(), before = key.blob();
  ASSERT_EQ(vks_refkey_change_class(key.k, 0x0B, nullptr, 0), 0);
  EXPECT_EQ(vks_refkey_class_bits(key.k), 0x0B);
  EXPECT_EQ(key.pub(), pub);
  Bytes sig;
  ASSERT_EQ(sign(key.k, kDigest, sig), 0);
  EXPECT_TRUE(verifyDigest(pub, kDigest, sig));
  const Bytes changed = key.blob();
  ASSERT_EQ(vks_refkey_rewrap(key.k, 7, nullptr, 0), 0);
  EXPECT_NE(key.blob(), changed);
  EXPECT_EQ(lookup(key.blob(), VKS_KEY(rk)), lookup(changed, VKS_KEY(rk)));
  ASSERT_EQ(sign(key.k, kDigest, sig), 0);
  EXPECT_TRUE(verifyDigest(pub, kDigest, sig));
  // The class bits are sealed with the key: a blob claiming other ones is refused.
  Key forged(dict({entry("rk", lookup(changed, VKS_KEY(rk))), entry("wk", lookup(before, VKS_KEY(wk)))}));
  ASSERT_EQ(forged.rc, 0);
  EXPECT_EQ(sign(forged.k, kDigest, sig), kBlobRefused);
}

TEST(VksSimKeyStore, SystemKeyReportsAndEscrowTokens) {
  Reply r;
  ASSERT_EQ(vks_ogss(nullptr, 0, &r.p, &r.n), 0);
  const Bytes report = r.bytes();
  EXPECT_EQ(octets(report, VKS_KEY(sikp)), systemPublic(1, 1));
  EXPECT_EQ(octets(report, VKS_KEY(gidp)), systemPublic(3, 1));
  EXPECT_EQ(octets(report, VKS_KEY(uikp)), systemPublic(2, 2));

  ASSERT_EQ(vks_osc(nullptr, 0, &r.p, &r.n), 0);
  const Bytes certificate = r.bytes();
  const Bytes body = content(certificate);
  vks_der_item_s tbs, sig;
  ASSERT_TRUE(vks_der_item_parse(body.data(), body.data() + body.size(), &tbs));
  ASSERT_TRUE(vks_der_item_parse(tbs.item + tbs.item_length, body.data() + body.size(), &sig));
  const Bytes signedPart(tbs.item, tbs.item + tbs.item_length);
  EXPECT_TRUE(verifySha256(systemPublic(3, 1), signedPart, Bytes(sig.content, sig.content + sig.content_length)));
  EXPECT_EQ(octets(signedPart, VKS_KEY(pub)), systemPublic(1, 1));

  const Bytes token = {'t', 'o', 'k'};
  EXPECT_EQ(vks_etk(0, token.data(), token.size()), 0);
  EXPECT_EQ(vks_etk(0, token.data(), 0), VKS_ERR_BAD_ARGUMENT);
}

}  // namespace
