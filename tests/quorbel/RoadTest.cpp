// The whole token road across processes: this test is the client; brxd
// -stw, the quorbel extension it starts and velmo-kerneld are real
// processes on a fresh root. Results are checked with OpenSSL.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "QuorbelTestSupport.h"
#include "RoadHarness.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXDeviceCapabilities.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "foundation/Defaults.h"

using namespace velmo;
using qtest::Bytes;

namespace {

const Value kSIK = Value::data(std::string("com.velmo.quorbel.sik"));
const Value kUIKC = Value::data(std::string("com.velmo.quorbel.uikc"));
const Value kUIKP = Value::data(std::string("com.velmo.quorbel.uikp"));
constexpr const char* kAttestation = "com.velmo.security.attestation.access";

// The executable of a process, as the kernel names it.
std::string executableOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

Bytes bytesOf(const Value::Bytes& b) { return Bytes(b.begin(), b.end()); }
Bytes bytesOf(const Value& v) { return v.data() ? bytesOf(*v.data()) : Bytes{}; }

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qtest::makeTempRoot("quorbel-road");
    ::setenv("VELMO_ROOT", root.c_str(), 1);
    setEntitled(true);
    harness = std::make_unique<qtest::RoadHarness>(root, "info");
    ASSERT_TRUE(harness->start()) << harness->log("brxd.log");
  }
  void TearDown() override {
    harness->stop();
    // The daemons and quorbel (whose stderr is brxd's) must not have reported a fault of the sanitizers.
    for (const char* name : {"brxd.log", "kerneld.log", "notifyd.log"}) {
      const std::string log = harness->log(name);
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << name << ":\n" << log;
      EXPECT_EQ(log.find("runtime error:"), std::string::npos) << name << ":\n" << log;
    }
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The entitlement of this test executable, read by quorbel for each new connection.
  void setEntitled(bool entitled) {
    const auto grant = root / "entitlements" / "road-client.json";
    if (entitled) {
      qtest::grant(root, "road-client.json", qtest::selfExecutable(), std::string("{\"") + kAttestation + "\": true}");
    } else {
      std::error_code ec;
      std::filesystem::remove(grant, ec);
    }
  }

  BXTokenClientSessionRef session(qtest::RoadHarness::Client& c) {
    auto s = c.token->session();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description()) << harness->log("brxd.log");
    return s.ok() ? s.value() : nullptr;
  }

  std::filesystem::path root;
  std::unique_ptr<qtest::RoadHarness> harness;
};

TEST_F(RoadTest, SignExchangeAndAttestAreVerifiedIndependently) {
  auto client = qtest::RoadHarness::client(qtest::RoadHarness::kTokenVKS);
  auto s = session(client);
  ASSERT_TRUE(s);
  // The token is served by the quorbel process that brxd started.
  EXPECT_EQ(executableOf(s->processIdentifier()), "quorbel");

  auto created = s->createKey({});
  ASSERT_TRUE(created.ok()) << created.error().description();
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];
  const Bytes point = bytesOf((*created)["pubk"]);
  ASSERT_TRUE(keyID.isData());
  ASSERT_EQ(point.size(), 65u);

  const Bytes digest = qtest::sha256(Bytes{'t', 'o', 'k', 'e', 'n', ' ', 'r', 'o', 'a', 'd'});
  auto sig = s->signData(Value::Bytes(digest.begin(), digest.end()), keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_TRUE(sig.ok()) << sig.error().description();
  EXPECT_TRUE(qtest::verifyDigest(point, digest, bytesOf(*sig)));

  auto peer = qtest::newP256();
  const Bytes peerPoint = qtest::pointOf(peer.get());
  auto secret = s->performKeyExchange(Value::Bytes(peerPoint.begin(), peerPoint.end()), keyID,
                                      BXKeyAlgorithmID::ECDHKeyExchangeStandard);
  ASSERT_TRUE(secret.ok()) << secret.error().description();
  EXPECT_EQ(bytesOf(*secret), qtest::derive(peer.get(), qtest::publicFromPoint(point).get()));

  auto sik = s->attributesOfObject(kSIK);
  ASSERT_TRUE(sik.ok()) << sik.error().description();
  const Bytes nonce{9, 8, 7, 6};
  auto att = s->attestKey(keyID, kSIK, Value::Bytes(nonce.begin(), nonce.end()));
  ASSERT_TRUE(att.ok()) << att.error().description();
  auto checked = qtest::checkAttestation(bytesOf(*att), bytesOf((*sik)["pubk"]));
  EXPECT_TRUE(checked.verified);
  EXPECT_EQ(checked.tbs["pub"].content, point);
  EXPECT_EQ(checked.tbs["salt"].content, nonce);

  EXPECT_TRUE(s->bumpKey(kUIKC).ok());
  EXPECT_TRUE(s->commitKey(kUIKP).ok());
  ASSERT_TRUE(s->deleteObject(keyID).ok());
  auto gone =
      s->signData(Value::Bytes(digest.begin(), digest.end()), keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(BXErrorDomain, -3));
}

TEST_F(RoadTest, AttestBumpAndCommitAreRefusedWithoutTheEntitlement) {
  setEntitled(false);
  auto server = BXTokenServerClient::withServiceName();
  server->setTimeout(std::chrono::seconds(20));
  auto endpoint = server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenVKS);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().description();
  auto opened = BXTokenClientSession::openWithEndpoint(endpoint.value());
  ASSERT_TRUE(opened.ok()) << opened.error().description();
  auto s = opened.value();
  auto created = s->createKey({});
  ASSERT_TRUE(created.ok());
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];

  auto att = s->attestKey(keyID, kSIK);
  ASSERT_FALSE(att.ok());
  EXPECT_TRUE(att.error().is(BXErrorDomain, -6)) << att.error().description();
  EXPECT_TRUE(att.error().userInfo().empty());
  auto bump = s->bumpKey(kUIKC);
  ASSERT_FALSE(bump.ok());
  EXPECT_TRUE(bump.error().is(BXErrorDomain, -6));
  auto commit = s->commitKey(kUIKP);
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(commit.error().is(BXErrorDomain, -6));
  // Everything else still works for this client.
  const Bytes digest = qtest::sha256(Bytes{1});
  EXPECT_TRUE(
      s->signData(Value::Bytes(digest.begin(), digest.end()), keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962).ok());

  // The grant is read per connection: a new session on the same endpoint may attest.
  setEntitled(true);
  auto again = BXTokenClientSession::openWithEndpoint(endpoint.value());
  ASSERT_TRUE(again.ok()) << again.error().description();
  EXPECT_TRUE(again.value()->attestKey(keyID, kSIK).ok());
  EXPECT_TRUE(again.value()->bumpKey(kUIKC).ok());
  // The first connection keeps what it was given.
  auto still = s->attestKey(keyID, kSIK);
  ASSERT_FALSE(still.ok());
  EXPECT_TRUE(still.error().is(BXErrorDomain, -6));
}

TEST_F(RoadTest, ConcurrentSessionsSignInParallel) {
  auto server = BXTokenServerClient::withServiceName();
  server->setTimeout(std::chrono::seconds(20));
  auto endpoint = server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenVKS);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().description();
  auto first = BXTokenClientSession::openWithEndpoint(endpoint.value());
  ASSERT_TRUE(first.ok());
  auto created = first.value()->createKey({});
  ASSERT_TRUE(created.ok());
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];
  const Bytes point = bytesOf((*created)["pubk"]);

  constexpr int kClients = 6, kEach = 15;
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      auto s = BXTokenClientSession::openWithEndpoint(endpoint.value());
      if (!s.ok()) return;
      for (int i = 0; i < kEach; ++i) {
        const Bytes digest = qtest::sha256(Bytes{static_cast<uint8_t>(c), static_cast<uint8_t>(i)});
        auto sig = s.value()->signData(Value::Bytes(digest.begin(), digest.end()), keyID,
                                       BXKeyAlgorithmID::ECDSASignatureDigestX962);
        if (sig.ok() && qtest::verifyDigest(point, digest, bytesOf(*sig))) ++verified;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified, kClients * kEach);
}

// Two clients ask brxd for the token in a row: both get the one live token,
// and the first one letting go of it does not end it for the second.
TEST_F(RoadTest, TwoClientsAskingInARowShareTheTokenUntilBothLetGo) {
  auto first = qtest::RoadHarness::client(qtest::RoadHarness::kTokenVKS);
  auto s1 = session(first);
  ASSERT_TRUE(s1);
  auto server = BXTokenServerClient::withServiceName();
  server->setTimeout(std::chrono::seconds(20));
  auto endpoint = server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenVKS);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().description() << harness->log("brxd.log");
  auto s2 = BXTokenClientSession::openWithEndpoint(endpoint.value());
  ASSERT_TRUE(s2.ok()) << s2.error().description();
  EXPECT_EQ(s1->processIdentifier(), s2.value()->processIdentifier());

  auto created = s1->createKey({});
  ASSERT_TRUE(created.ok()) << created.error().description();
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];
  const Bytes point = bytesOf((*created)["pubk"]);
  auto signs = [&](const BXTokenClientSessionRef& s, uint8_t tag) {
    const Bytes digest = qtest::sha256(Bytes{tag});
    auto sig =
        s->signData(Value::Bytes(digest.begin(), digest.end()), keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
    EXPECT_TRUE(sig.ok()) << (sig.ok() ? "" : sig.error().description());
    return sig.ok() && qtest::verifyDigest(point, digest, bytesOf(*sig));
  };
  EXPECT_TRUE(signs(s1, 1));
  EXPECT_TRUE(signs(s2.value(), 2));

  // The first client goes, and brxd lets go of what it held for it; the
  // endpoint the second one was given keeps serving, old and new sessions.
  s1.reset();
  first.token.reset();
  first.server->invalidate();
  first.server.reset();
  // brxd shows nothing when one of two holders goes: a wrong release would end
  // the token within this window, so the window is what is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(signs(s2.value(), 3));
  auto s3 = BXTokenClientSession::openWithEndpoint(endpoint.value());
  ASSERT_TRUE(s3.ok()) << s3.error().description() << harness->log("brxd.log");
  EXPECT_TRUE(signs(s3.value(), 4));
}

TEST_F(RoadTest, TheEmptyInstanceNeedsTheCoprocessor) {
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(false), BXDeviceCapabilitiesDomain).ok());
  auto server = BXTokenServerClient::withServiceName();
  server->setTimeout(std::chrono::seconds(20));
  auto refused = server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenCoprocessor);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(BXErrorDomain, -1)) << refused.error().description();
  EXPECT_EQ(refused.error().localizedDescription(), "quorbel requires dorvane");
  EXPECT_TRUE(server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenVKS).ok());

  // The capability is asked anew: with the coprocessor the same request succeeds.
  ASSERT_TRUE(preferences::setValue("HasQVP", Value(true), BXDeviceCapabilitiesDomain).ok());
  auto accepted = server->getTokenEndpointForTokenID(qtest::RoadHarness::kTokenCoprocessor);
  ASSERT_TRUE(accepted.ok()) << accepted.error().description();
  auto s = BXTokenClientSession::openWithEndpoint(accepted.value());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s.value()->createKey({}).ok());
}

TEST_F(RoadTest, KillingQuorbelFailsTheRequestAndTheNextOneStartsItAgain) {
  auto client = qtest::RoadHarness::client(qtest::RoadHarness::kTokenVKS);
  auto s = session(client);
  ASSERT_TRUE(s);
  auto created = s->createKey({});
  ASSERT_TRUE(created.ok());
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];
  const Bytes point = bytesOf((*created)["pubk"]);
  const Bytes digest = qtest::sha256(Bytes{2});
  const Value::Bytes d(digest.begin(), digest.end());

  const pid_t first = s->processIdentifier();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto failed = s->signData(d, keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_FALSE(failed.ok());
  // A connection error (interrupted, invalid, or the send itself failing), never a token's answer.
  EXPECT_NE(failed.error().domain(), BXErrorDomain) << failed.error().description();
  EXPECT_TRUE(qtest::waitUntil([&] { return !s->isValid(); }, std::chrono::seconds(5)));

  // The next request gets a fresh endpoint from brxd, which starts quorbel again.
  // The daemon may still be taking down the dead driver: retry for a bounded time.
  BXTokenClientSessionRef next;
  ASSERT_TRUE(qtest::waitUntil(
      [&] {
        auto r = client.token->session();
        if (!r.ok()) return false;
        next = r.value();
        return true;
      },
      std::chrono::seconds(20)))
      << harness->log("brxd.log");
  EXPECT_NE(next->processIdentifier(), first);
  EXPECT_EQ(executableOf(next->processIdentifier()), "quorbel");
  auto sig = next->signData(d, keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_TRUE(sig.ok()) << sig.error().description();
  EXPECT_TRUE(qtest::verifyDigest(point, digest, bytesOf(*sig)));
}

// velmo-tokenctl's results replace what stands at their paths: a symbolic
// link planted there is replaced, never followed, and the file is 0600.
TEST_F(RoadTest, TokenCtlReplacesALinkAtItsResultPathInsteadOfFollowingIt) {
  const auto victim = root / "victim";
  std::ofstream(victim) << "keep";
  const auto id = root / "key.id", pem = root / "key.pem";
  std::filesystem::create_symlink(victim, id);
  std::filesystem::create_symlink(victim, pem);
  const auto made = velmo::harness::runProgram(
      {qtest::RoadHarness::bin("velmo-tokenctl"), "--timeout", "20", "create", id.string(), pem.string()});
  ASSERT_EQ(made.status, 0) << made.err << harness->log("brxd.log");
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  for (const auto& p : {id, pem}) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  std::ifstream key(pem);
  std::string first;
  std::getline(key, first);
  EXPECT_EQ(first, "-----BEGIN PUBLIC KEY-----");
  // No temporary file is left beside them.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().filename().string().rfind(".key.", 0) == 0) ++entries;
  EXPECT_EQ(entries, 0);
}

TEST_F(RoadTest, QuorbelServesAgainWhenTheKernelRestarts) {
  auto client = qtest::RoadHarness::client(qtest::RoadHarness::kTokenVKS);
  auto s = session(client);
  ASSERT_TRUE(s);
  auto created = s->createKey({});
  ASSERT_TRUE(created.ok());
  const Value keyID = (*created)[BXKeyAttribute::TokenObjectID];
  const Bytes point = bytesOf((*created)["pubk"]);
  const Bytes digest = qtest::sha256(Bytes{3});
  const Value::Bytes d(digest.begin(), digest.end());
  const pid_t driver = s->processIdentifier();

  ASSERT_TRUE(harness->restartKerneld()) << harness->log("kerneld.log");
  // The same quorbel, on the same session, reaches the new velmo-kerneld.
  auto sig = s->signData(d, keyID, BXKeyAlgorithmID::ECDSASignatureDigestX962);
  ASSERT_TRUE(sig.ok()) << sig.error().description() << harness->log("brxd.log");
  EXPECT_TRUE(qtest::verifyDigest(point, digest, bytesOf(*sig)));
  EXPECT_EQ(s->processIdentifier(), driver);
  auto fresh = s->createKey({});
  EXPECT_TRUE(fresh.ok()) << (fresh.ok() ? "" : fresh.error().description());
}

}  // namespace

// velmo-tokenctl refuses bad input before it asks anything of the token, so
// these need no daemon: an empty root makes any attempt to connect fail.
TEST(TokenCtlTest, RefusesBadWaitsAndNoncesBeforeAskingTheToken) {
  velmo::harness::TempRoot dir("velmo-tokenctl", false);
  auto run = [&](std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), velmo::harness::bin("velmo-tokenctl"));
    auto r = velmo::harness::runProgram(args, {"VELMO_ROOT=" + dir.path()});
    *out = r.out + r.err;
    return r.status;
  };
  std::string out;
  for (const char* wait : {"inf", "nan", "1e30", "-1", "0"})
    EXPECT_EQ(run({"--timeout", wait, "endpoint"}, &out), 2) << wait;
  for (const char* nonce : {"+f00", "-100", " f00", "0x00", "zz"}) {
    EXPECT_EQ(run({"--timeout", "1", "attest", "key.id", "sik", nonce, "out"}, &out), 1) << nonce;
    EXPECT_NE(out.find("bad nonce"), std::string::npos) << nonce << ": " << out;
  }
}
