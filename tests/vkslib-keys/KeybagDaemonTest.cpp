// Configuration, passcodes and the data operations through a real
// velmo-kerneld on a temporary root, across a restart of the daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../kernel/KerneldProcess.h"
#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "vks_internal.h"
#include "vkslib/vks_kernel.h"
#include "vkslib/vks_refkey.h"

using namespace vkstest;

namespace {

constexpr int32_t kDecryptFailed = static_cast<int32_t>(0xE007C005);
constexpr int32_t kWrongPasscode = static_cast<int32_t>(0xE00002E2);

struct Out {
  uint8_t *p = nullptr;
  size_t n = 0;
  Bytes take() {
    Bytes b = vkstest::take(p, n);
    p = nullptr;
    return b;
  }
};

class VksDaemonKeybag : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMO_ROOT", root_.path().c_str(), 1);
    unsetenv("VELMO_KERNEL_BACKEND");
    velmo::testing::grantSelf(root_.path());
    velmo::kernel::setBackend(nullptr);
    vks_reset_connections();
    ASSERT_TRUE(daemon_.start()) << "velmo-kerneld did not come up";
  }
  void TearDown() override {
    vks_reset_connections();
    daemon_.stop();
  }
  // A new daemon on the same root; the library opens its connection again.
  void restart() {
    vks_reset_connections();
    ASSERT_EQ(daemon_.stop(), 0);
    velmo::kernel::setBackend(nullptr);
    ASSERT_TRUE(daemon_.start());
  }

  velmo::testing::TempRoot root_;
  velmo::testing::Kerneld daemon_{root_.path()};
};

TEST_F(VksDaemonKeybag, ConfigurationAndPasscodeSurviveARestart) {
  const int32_t kb = 0;
  velmo::Value::Dictionary set;
  set["GracePeriod"] = velmo::Value(int64_t{120});
  set["MaxUnlockAttempts"] = velmo::Value(int64_t{6});
  set["UserUUID"] = velmo::Value(Bytes(16, 0x5C));
  ASSERT_EQ(vks_set_configuration(kb, nullptr, 0, velmo::Value(set)), 0);
  velmo::Value before;
  ASSERT_EQ(vks_get_configuration(kb, &before), 0);
  vks_passcode_s *record = nullptr;
  ASSERT_EQ(vks_passcode_setup(kb, "correct horse", 13, VKS_PASSCODE_KIND_FAST, &record), 0);
  vks_state_s state{};
  ASSERT_EQ(vks_get_state(VKS_SELECTOR_KEYBAG_STATE, kb, &state), 0);
  EXPECT_EQ(state.ss, 0u);
  ASSERT_EQ(vks_passcode_unlock(kb, "wrong", 5, record), kWrongPasscode);

  restart();
  velmo::Value after;
  ASSERT_EQ(vks_get_configuration(kb, &after), 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["GracePeriod"].integerValue(), 120);
  EXPECT_EQ(*after["UserUUID"].data(), Bytes(16, 0x5C));
  // Every start finds a keybag with a passcode locked; the failed attempt is remembered.
  ASSERT_EQ(vks_get_state(VKS_SELECTOR_KEYBAG_STATE, kb, &state), 0);
  EXPECT_EQ(state.ss, 1u);
  EXPECT_EQ(state.sfa, 1u);
  EXPECT_EQ(state.sr, 5u);
  vks_passcode_s *loaded = vks_passcode_load(kb);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(vks_passcode_unlock(kb, "correct horse", 13, loaded), 0);
  ASSERT_EQ(vks_get_state(VKS_SELECTOR_KEYBAG_STATE, kb, &state), 0);
  EXPECT_EQ(state.ss, 0u);
  EXPECT_EQ(state.sfa, 0u);
  EXPECT_EQ(vks_passcode_free(record), 0);
  EXPECT_EQ(vks_passcode_free(loaded), 0);
}

TEST_F(VksDaemonKeybag, DataRoundTripsAcrossARestart) {
  const Bytes data = {'a', 'c', 'r', 'o', 's', 's'};
  // Create-and-encrypt, encrypt with a key of its own, and wrap with a P-256 key.
  Out made;
  ASSERT_EQ(vks_create_and_encrypt(0, 8, data.data(), data.size(), nullptr, 0, &made.p, &made.n), 0);
  const Bytes result = made.take();
  vks_ref_key_t aes = nullptr, ec = nullptr;
  ASSERT_EQ(vks_refkey_generate(0, 8, 0, nullptr, 0, &aes), 0);
  ASSERT_EQ(vks_refkey_generate(0, 8, 4, nullptr, 0, &ec), 0);
  Out sealed, wrapped;
  ASSERT_EQ(vks_refkey_encrypt(aes, nullptr, 0, data.data(), data.size(), &sealed.p, &sealed.n), 0);
  ASSERT_EQ(vks_refkey_wrap(ec, nullptr, 0, data.data(), data.size(), &wrapped.p, &wrapped.n), 0);
  const Bytes sealedBytes = sealed.take(), wrappedBytes = wrapped.take();
  size_t n = 0;
  const uint8_t *b = vks_refkey_blob(aes, &n);
  const Bytes aesBlob(b, b + n);
  b = vks_refkey_blob(ec, &n);
  const Bytes ecBlob(b, b + n);
  vks_refkey_release(&aes);
  vks_refkey_release(&ec);

  restart();
  Out plain;
  ASSERT_EQ(vks_refkey_decrypt_blob(0, result.data(), result.size(), nullptr, 0, result.data(), result.size(), &plain.p,
                                    &plain.n),
            0);
  EXPECT_EQ(content(plain.take()), data);
  ASSERT_EQ(vks_refkey_decrypt_blob(0, aesBlob.data(), aesBlob.size(), nullptr, 0, sealedBytes.data(),
                                    sealedBytes.size(), &plain.p, &plain.n),
            0);
  EXPECT_EQ(content(plain.take()), data);
  ASSERT_EQ(vks_refkey_from_blob(0, ecBlob.data(), ecBlob.size(), &ec), 0);
  ASSERT_EQ(vks_refkey_unwrap(ec, nullptr, 0, wrappedBytes.data(), wrappedBytes.size(), &plain.p, &plain.n), 0);
  EXPECT_EQ(content(plain.take()), data);

  // Tampered ciphertexts, and ciphertexts under another key, are refused.
  Bytes altered = result;
  const Bytes pd = lookup(result, VKS_KEY(pd));
  auto at = std::search(altered.begin(), altered.end(), pd.begin(), pd.end());
  ASSERT_NE(at, altered.end());
  *(at + static_cast<long>(pd.size()) - 1) ^= 0x20;
  EXPECT_EQ(vks_refkey_decrypt_blob(0, result.data(), result.size(), nullptr, 0, altered.data(), altered.size(),
                                    &plain.p, &plain.n),
            kDecryptFailed);
  EXPECT_EQ(vks_refkey_decrypt_blob(0, aesBlob.data(), aesBlob.size(), nullptr, 0, result.data(), result.size(),
                                    &plain.p, &plain.n),
            kDecryptFailed);
  altered = wrappedBytes;
  altered.back() ^= 1;
  EXPECT_EQ(vks_refkey_unwrap(ec, nullptr, 0, altered.data(), altered.size(), &plain.p, &plain.n), kDecryptFailed);
  vks_refkey_release(&ec);
}

}  // namespace
