// The key operations through a real velmo-kerneld on a temporary root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../kernel/KerneldProcess.h"
#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "vkslib/vks_refkey.h"

using namespace vkstest;
namespace fs = std::filesystem;

namespace {

fs::path gRoot;

fs::path socketPath() { return gRoot / "run" / "velmo-kerneld.sock"; }

std::unique_ptr<velmo::harness::Daemon> gDaemon;

class Daemon : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = velmo::harness::makeTempDir("vkskeys-daemon");
    setenv("VELMO_ROOT", gRoot.c_str(), 1);
    unsetenv("VELMO_KERNEL_BACKEND");
    velmo::testing::grantSelf(gRoot);
    gDaemon = velmo::harness::kerneld(gRoot);
    ASSERT_TRUE(gDaemon->start(velmo::harness::kKerneldService)) << "velmo-kerneld did not come up";
  }
  void TearDown() override {
    gDaemon.reset();
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
};
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new Daemon);

Bytes call(velmo::kernel::Backend &backend, const Bytes &request, int32_t &code) {
  uint64_t handle = 0;
  code = backend.open("VelmoKeyStore", 0, handle);
  if (code != 0) return {};
  velmo::kernel::sim::MethodCall c;
  c.selector = 0x2b;
  c.scalarsIn = {0};
  c.input = request;
  c.outputCapacity = 32768;
  velmo::kernel::sim::MethodReply reply;
  code = backend.call(handle, c, reply);
  if (code == 0) code = reply.code;
  backend.close(handle);
  return Bytes(reply.output.begin(), reply.output.end());
}

const Bytes kDigest = sha256(Bytes{'d', 'a', 'e', 'm', 'o', 'n'});

TEST(VksDaemonKeyStore, KeyOperationsAcrossTheSocket) {
  vks_ref_key_t key = nullptr;
  ASSERT_EQ(vks_refkey_generate(0, 8, 4, nullptr, 0, &key), 0);
  size_t n = 0;
  const uint8_t *p = vks_refkey_public_bytes(key, &n);
  ASSERT_NE(p, nullptr);
  const Bytes pub(p, p + n);

  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_refkey_sign_digest(key, nullptr, 0, kDigest.data(), kDigest.size(), &out, &len), 0);
  EXPECT_TRUE(verifyDigest(pub, kDigest, content(take(out, len))));

  Pkey peer = newP256();
  const Bytes peerPoint = pointOf(peer.get());
  ASSERT_EQ(vks_refkey_ecdh(key, nullptr, 0, peerPoint.data(), peerPoint.size(), &out, &len), 0);
  Pkey ours = publicFromPoint(pub);
  EXPECT_EQ(content(take(out, len)), derive(peer.get(), ours.get()));

  ASSERT_EQ(vks_syskey_public_bytes(1, 1, nullptr, 0, &out, &len), 0);
  const Bytes sik = take(out, len);
  ASSERT_EQ(vks_refkey_attest_by_sik(key, nullptr, 0, &out, &len), 0);
  const Bytes att = take(out, len);
  const Bytes body = content(att);
  vks_der_item_s tbs, sig;
  ASSERT_TRUE(vks_der_item_parse(body.data(), body.data() + body.size(), &tbs));
  ASSERT_TRUE(vks_der_item_parse(tbs.item + tbs.item_length, body.data() + body.size(), &sig));
  EXPECT_TRUE(verifySha256(sik, Bytes(tbs.item, tbs.item + tbs.item_length),
                           Bytes(sig.content, sig.content + sig.content_length)));

  ASSERT_EQ(vks_refkey_erase(key, nullptr, 0), 0);
  EXPECT_EQ(vks_refkey_sign_digest(key, nullptr, 0, kDigest.data(), kDigest.size(), &out, &len),
            static_cast<int32_t>(0xE007C002));
  vks_refkey_release(&key);
}

TEST(VksDaemonKeyStore, KeysAndErasuresOutliveTheDaemon) {
  vks_ref_key_t kept = nullptr, erased = nullptr;
  ASSERT_EQ(vks_refkey_generate(0, 8, 5, nullptr, 0, &kept), 0);
  ASSERT_EQ(vks_refkey_generate(0, 8, 5, nullptr, 0, &erased), 0);
  ASSERT_EQ(vks_refkey_erase(erased, nullptr, 0), 0);
  size_t n = 0;
  const uint8_t *b = vks_refkey_blob(kept, &n);
  const Bytes keptBlob(b, b + n);
  b = vks_refkey_blob(erased, &n);
  const Bytes erasedBlob(b, b + n);
  b = vks_refkey_public_bytes(kept, &n);
  const Bytes pub(b, b + n);
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_syskey_lifetime(2, 1, nullptr, 0), 0);
  ASSERT_EQ(vks_syskey_public_bytes(2, 3, nullptr, 0, &out, &len), 0);
  const Bytes candidate = take(out, len);
  vks_refkey_release(&kept);
  vks_refkey_release(&erased);

  // A new daemon on the same root; the library's connection stays with the
  // old one, so this side talks to the new daemon through the backend itself.
  gDaemon->stop();
  ASSERT_TRUE(gDaemon->start(velmo::harness::kKerneldService));
  auto backend = velmo::kernel::makeDaemonBackend(socketPath());
  auto signRequest = [&](const Bytes &blob) {
    return dict({entry("d", tlv(0x04, kDigest)), entry("o", hex("0c 04 6f 73 67 6e")), entry("rk", blob)});
  };
  int32_t code = -1;
  Bytes reply = call(*backend, signRequest(keptBlob), code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(verifyDigest(pub, kDigest, content(reply)));
  call(*backend, signRequest(erasedBlob), code);
  EXPECT_EQ(code, static_cast<int32_t>(0xE007C002));
  const Bytes askCandidate =
      dict({entry("o", hex("0c 05 6f 73 6b 67 70")), entry("skg", hex("02 01 03")), entry("skt", hex("02 01 02"))});
  EXPECT_EQ(call(*backend, askCandidate, code), candidate);
  EXPECT_EQ(code, 0);

  // A key store hosted in this process on the same root accepts the daemon's blobs.
  auto local = std::make_shared<velmo::kernel::InProcessBackend>(gRoot / "kernel");
  ASSERT_GT(velmo::kernel::sim::linkSimServices(), 0);
  ASSERT_EQ(addKeyStoreServices(*local), 2);
  reply = call(*local, signRequest(keptBlob), code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(verifyDigest(pub, kDigest, content(reply)));
}

}  // namespace
