// Keybags of the simulated key store hosted in this process: configuration,
// passcode-derived keys, lock state, failed attempts and key information.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "vkslib/vks_kernel.h"
#include "vkslib/vks_refkey.h"

using namespace vkstest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kWrongPasscode = static_cast<int32_t>(0xE00002E2);
constexpr int32_t kDisabled = static_cast<int32_t>(0xE007C00B);
constexpr int32_t kBlobRefused = static_cast<int32_t>(0xE007C001);

fs::path gRoot;

const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new SimKeyStoreEnvironment("vkskeys-keybag", gRoot));

velmo::Value configOf(int32_t keybag) {
  velmo::Value v;
  EXPECT_EQ(vks_get_configuration(keybag, &v), 0);
  return v;
}

vks_state_s stateOf(int32_t keybag) {
  vks_state_s s{};
  EXPECT_EQ(vks_get_state(VKS_SELECTOR_KEYBAG_STATE, keybag, &s), 0);
  return s;
}

Bytes derived(const vks_passcode_s *record, const std::string &passcode) {
  uint8_t key[32];
  EXPECT_EQ(vks_passcode_derive(record, passcode.data(), passcode.size(), key), 0);
  return Bytes(key, key + 32);
}

int32_t setWithSecret(int32_t keybag, const Bytes &secret, const char *name, int64_t value) {
  velmo::Value::Dictionary d;
  d[name] = velmo::Value(value);
  return vks_set_configuration(keybag, secret.empty() ? nullptr : secret.data(), secret.size(), velmo::Value(d));
}

TEST(VksSimKeybag, ConfigurationSetThenGet) {
  velmo::Value fresh = configOf(1);
  EXPECT_EQ(fresh["MaxUnlockAttempts"].integerValue(), 10);
  EXPECT_EQ(fresh["GracePeriod"].integerValue(), 0);
  ASSERT_TRUE(fresh["UserUUID"].isData());
  EXPECT_EQ(fresh["UserUUID"].data()->size(), 16u);
  EXPECT_EQ(fresh["GroupUUID"].data()->size(), 16u);
  EXPECT_EQ(fresh.count(), 11u);
  uint8_t uuid[16];
  ASSERT_EQ(vks_keybag_uuid(1, uuid), 0);
  EXPECT_EQ(Bytes(uuid, uuid + 16), *fresh["UserUUID"].data());

  velmo::Value::Dictionary set;
  set["GracePeriod"] = velmo::Value(int64_t{300});
  set["BackOffDelay"] = velmo::Value(int64_t{-5});
  set["EscrowPasscodePeriod"] = velmo::Value(int64_t{1} << 40);
  set["EscrowTokenPeriod"] = velmo::Value(true);
  set["UserUUID"] = velmo::Value(Bytes(16, 0xAA));
  set["BindKEKToKB"] = velmo::Value(Bytes{1, 2, 3});
  ASSERT_EQ(vks_set_configuration(1, nullptr, 0, velmo::Value(set)), 0);
  velmo::Value got = configOf(1);
  EXPECT_EQ(got["GracePeriod"].integerValue(), 300);
  EXPECT_EQ(got["BackOffDelay"].integerValue(), -5);
  EXPECT_EQ(got["EscrowPasscodePeriod"].integerValue(), int64_t{1} << 40);
  EXPECT_EQ(got["EscrowTokenPeriod"].integerValue(), 1);
  EXPECT_EQ(*got["UserUUID"].data(), Bytes(16, 0xAA));
  EXPECT_EQ(got["GroupUUID"], fresh["GroupUUID"]);
  EXPECT_TRUE(got["BindKEKToKB"].isNull());
  // Keybags keep their own settings.
  EXPECT_EQ(configOf(2)["GracePeriod"].integerValue(), 0);

  // The store refuses what the library would never send.
  const Bytes unknown = dict({entry("zz", hex("02 01 01"))});
  EXPECT_EQ(vks_kcall_30(1, unknown.data(), unknown.size()), VKS_ERR_BAD_ARGUMENT);
  const Bytes shortUuid = dict({entry("uuuid", tlv(0x04, Bytes(15, 1)))});
  EXPECT_EQ(vks_kcall_30(1, shortUuid.data(), shortUuid.size()), VKS_ERR_BAD_ARGUMENT);
  const Bytes halfRecord = dict({entry("pdp", tlv(0x04, Bytes(32, 1)))});
  EXPECT_EQ(vks_kcall_30(1, halfRecord.data(), halfRecord.size()), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(configOf(1)["GracePeriod"].integerValue(), 300);
}

TEST(VksSimKeybag, PasscodeLockUnlockAndChange) {
  const int32_t kb = 3;
  EXPECT_EQ(vks_passcode_load(kb), nullptr);
  EXPECT_EQ(stateOf(kb).sls, 0u);
  vks_passcode_s *record = nullptr;
  ASSERT_EQ(vks_passcode_setup(kb, "1234", 4, VKS_PASSCODE_KIND_FAST, &record), 0);
  vks_passcode_s *loaded = vks_passcode_load(kb);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Bytes(loaded->salt, loaded->salt + loaded->salt_length),
            Bytes(record->salt, record->salt + record->salt_length));
  EXPECT_EQ(loaded->iterations, 1000u);
  EXPECT_EQ(loaded->kind, 2u);
  // The derived key never comes back.
  uint8_t *raw = nullptr;
  size_t rawLen = 0;
  ASSERT_EQ(vks_kcall_31(kb, &raw, &rawLen), 0);
  const Bytes reply = take(raw, rawLen);
  EXPECT_TRUE(lookup(reply, VKS_KEY(pdp)).empty());
  EXPECT_TRUE(lookup(reply, VKS_KEY(p)).empty());

  vks_state_s s = stateOf(kb);
  EXPECT_EQ(s.ss, 0u);
  EXPECT_EQ(s.sls, 1u);
  ASSERT_EQ(vks_keybag_lock(kb), 0);
  EXPECT_EQ(stateOf(kb).ss, 1u);
  EXPECT_EQ(vks_passcode_unlock(kb, "1235", 4, loaded), kWrongPasscode);
  s = stateOf(kb);
  EXPECT_EQ(s.ss, 1u);
  EXPECT_EQ(s.sfa, 1u);
  EXPECT_EQ(s.sr, 9u);
  ASSERT_EQ(vks_passcode_unlock(kb, "1234", 4, loaded), 0);
  s = stateOf(kb);
  EXPECT_EQ(s.ss, 0u);
  EXPECT_EQ(s.sfa, 0u);

  // Settings of a keybag with a passcode need its derived key.
  EXPECT_EQ(setWithSecret(kb, {}, "GracePeriod", 9), kWrongPasscode);
  EXPECT_EQ(setWithSecret(kb, Bytes{'1', '2', '3', '4'}, "GracePeriod", 9), kWrongPasscode);
  EXPECT_EQ(setWithSecret(kb, derived(record, "1234"), "GracePeriod", 9), 0);
  EXPECT_EQ(configOf(kb)["GracePeriod"].integerValue(), 9);

  // A change needs the old passcode; afterwards only the new one unlocks.
  vks_passcode_s *changed = nullptr;
  EXPECT_EQ(vks_passcode_change(kb, "0000", 4, "5678", 4, record, &changed), kWrongPasscode);
  EXPECT_EQ(changed, nullptr);
  ASSERT_EQ(vks_passcode_change(kb, "1234", 4, "5678", 4, record, &changed), 0);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(Bytes(changed->salt, changed->salt + 20), Bytes(record->salt, record->salt + 20));
  vks_passcode_s *reloaded = vks_passcode_load(kb);
  ASSERT_NE(reloaded, nullptr);
  ASSERT_EQ(vks_keybag_lock(kb), 0);
  EXPECT_EQ(vks_passcode_unlock(kb, "1234", 4, reloaded), kWrongPasscode);
  EXPECT_EQ(vks_passcode_unlock(kb, "5678", 4, reloaded), 0);
  for (auto *r : {record, loaded, changed, reloaded}) EXPECT_EQ(vks_passcode_free(r), 0);
}

TEST(VksSimKeybag, TooManyFailedAttemptsDisableTheKeybag) {
  const int32_t kb = 4;
  vks_passcode_s *record = nullptr;
  ASSERT_EQ(vks_passcode_setup(kb, "pw", 2, VKS_PASSCODE_KIND_FAST, &record), 0);
  ASSERT_EQ(setWithSecret(kb, derived(record, "pw"), "MaxUnlockAttempts", 2), 0);
  ASSERT_EQ(vks_keybag_lock(kb), 0);
  EXPECT_EQ(vks_passcode_unlock(kb, "no", 2, record), kWrongPasscode);
  // A wrong secret on a settings change counts as well.
  EXPECT_EQ(setWithSecret(kb, Bytes(32, 0), "GracePeriod", 1), kWrongPasscode);
  EXPECT_EQ(vks_passcode_unlock(kb, "pw", 2, record), kDisabled);
  vks_state_s s = stateOf(kb);
  EXPECT_EQ(s.sfa, 2u);
  EXPECT_EQ(s.sr, 0u);
  EXPECT_EQ(s.ss, 1u);
  EXPECT_EQ(vks_passcode_free(record), 0);
}

TEST(VksSimKeybag, EscrowTokensNeedTheKeybagUnlocked) {
  const int32_t kb = 6;
  vks_passcode_s *record = nullptr;
  ASSERT_EQ(vks_passcode_setup(kb, "pw", 2, VKS_PASSCODE_KIND_FAST, &record), 0);
  const Bytes token = {'t'};
  EXPECT_EQ(vks_etk(kb, token.data(), token.size()), 0);
  ASSERT_EQ(vks_keybag_lock(kb), 0);
  EXPECT_EQ(vks_etk(kb, token.data(), token.size()), kWrongPasscode);
  EXPECT_EQ(vks_passcode_free(record), 0);
}

TEST(VksSimKeybag, KeyInformationOfABlob) {
  for (uint32_t type : {0u, 4u}) {
    vks_ref_key_t key = nullptr;
    ASSERT_EQ(vks_refkey_generate(0, 8, type, nullptr, 0, &key), 0);
    size_t n = 0;
    const uint8_t *b = vks_refkey_blob(key, &n);
    const Bytes blob(b, b + n);
    vks_key_info_s info;
    ASSERT_EQ(vks_key_info(blob.data(), blob.size(), &info), 0);
    EXPECT_EQ(info.key_type, type);
    EXPECT_EQ(Bytes(info.key_id, info.key_id + 16), octets(lookup(blob, VKS_KEY(rk)), VKS_KEY(kid)));
    EXPECT_EQ(info.key_version, 1u);
    EXPECT_EQ(info.flags & VKS_KEY_INFO_HAS_CAP, VKS_KEY_INFO_HAS_CAP);
    EXPECT_EQ(info.cap & 1u, type == 0 ? 0u : 1u);  // only EC keys sign
    // A rewrap changes the seal reference, not the identity.
    ASSERT_EQ(vks_refkey_rewrap(key, 1, nullptr, 0), 0);
    b = vks_refkey_blob(key, &n);
    vks_key_info_s after;
    ASSERT_EQ(vks_key_info(b, n, &after), 0);
    EXPECT_EQ(Bytes(after.id, after.id + 16), Bytes(info.id, info.id + 16));
    EXPECT_NE(Bytes(after.sr, after.sr + 8), Bytes(info.sr, info.sr + 8));
    Bytes forged = blob;
    forged[forged.size() - 1] ^= 1;
    EXPECT_EQ(vks_key_info(forged.data(), forged.size(), &info), kBlobRefused);
    vks_refkey_release(&key);
  }
}

}  // namespace
