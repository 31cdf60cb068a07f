// The kernel-call wrappers, checked call by call against the recording
// in-process backend and a scripted key store: selector, scalars, structure
// input, exposed memory, capacities, and what each makes of the reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "vkslib/vks_kernel.h"

using namespace vkstest;
using velmo::kernel::RecordedCall;
using velmo::kernel::ScriptedService;
namespace sim = velmo::kernel::sim;

namespace {

std::shared_ptr<velmo::kernel::InProcessBackend> gBackend;
std::shared_ptr<ScriptedService> gService;
std::map<uint32_t, Bytes> gCanned;  // reply output per selector

constexpr uint64_t kResult = 0x1234;

class ScriptedKeyStore : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vkskeys-kcall-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VELMO_ROOT", tmpl, 1);
    gBackend = velmo::kernel::useInProcessBackend(root_ / "kernel");
    gService = std::make_shared<ScriptedService>("VelmoKeyStore");
    gService->reply(0, sim::MethodReply{});
    for (uint32_t sel = 1; sel <= 101; ++sel) {
      gService->onCall(sel, [sel](const sim::CallContext &, const sim::MethodCall &call) {
        sim::MethodReply r;
        if (call.scalarOutCapacity > 0) r.scalarsOut = {kResult};
        auto it = gCanned.find(sel);
        if (it != gCanned.end()) r.output = velmo::kernel::Bytes(it->second.begin(), it->second.end());
        return r;
      });
    }
    gBackend->addService(gService);
  }
  void TearDown() override {
    velmo::kernel::setBackend(nullptr);
    gService.reset();
    gBackend.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new ScriptedKeyStore);

// The calls after the connection's opening handshake.
std::vector<RecordedCall> methodCalls() {
  std::vector<RecordedCall> out;
  for (auto &c : gBackend->calls(RecordedCall::Kind::Call))
    if (c.selector != 0) out.push_back(c);
  return out;
}

// Runs f and returns the one method call it made.
RecordedCall only(const std::function<int()> &f, int expected = 0) {
  gBackend->clearCalls();
  EXPECT_EQ(f(), expected);
  auto calls = methodCalls();
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? RecordedCall{} : calls.front();
}

uint64_t addressOf(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

const Bytes kIn = {'x', 'y', 'z'};
const Bytes kA = {'a', 'b'}, kC = {'c', 'd', 'e'};
const vks_pack_item_s kItems[] = {{kA.data(), kA.size()}, {nullptr, 0}, {kC.data(), kC.size()}};
// The null item skipped, or sent as an empty one.
const Bytes kPackedSkip = hex("02000000 02000000 61620000 03000000 63646500");
const Bytes kPackedEmpty = hex("03000000 02000000 61620000 00000000 03000000 63646500");
constexpr uint64_t kMinusOne = 0xFFFFFFFFFFFFFFFFull;

struct Case {
  const char *name;
  std::function<int()> call;
  uint32_t selector;
  std::vector<uint64_t> scalars;
  Bytes input;
  uint32_t scalarOut;
  size_t outCapacity;
};

uint8_t gBuf[64];
size_t gLen;
uint8_t *gOut;
size_t gOutLen;
uint64_t gScalar;
uint8_t gRecord[24];

size_t *cap64() {
  gLen = sizeof gBuf;
  return &gLen;
}

void freeOut() {
  free(gOut);
  gOut = nullptr;
}

std::vector<Case> cases() {
  static const uint64_t eleven[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  static const int32_t seven = 7;
  static vks_state_s state;
  static vks_octet_list_s list;
  static uint64_t results[4];
  static uint32_t resultCount;
  static uint8_t uuid[16];
  const void *in = kIn.data();
  const size_t n = kIn.size();
  auto copyCall = [](std::function<int()> f) {
    return [f] {
      int rc = f();
      freeOut();
      return rc;
    };
  };
  auto listCall = [](std::function<int()> f) {
    return [f] {
      int rc = f();
      vks_octet_list_free(&list);
      return rc;
    };
  };
  return {
      {"s3", copyCall([] { return vks_kcall_3(7, &gOut, &gOutLen); }), 3, {7}, {}, 0, 32768},
      {"s4", [] { return vks_kcall_4(7); }, 4, {7}, {}, 0, 0},
      {"s5", [] { return vks_kcall_5(-1, 1, 2, 3); }, 5, {kMinusOne, 1, 2, 3}, {}, 0, 0},
      {"s6", [=] { return vks_kcall_6(in, n, &gScalar); }, 6, {}, kIn, 1, 0},
      {"s7", [] { return vks_kcall_7(7, &gScalar); }, 7, {7}, {}, 1, 0},
      {"s8", [] { return vks_kcall_8(7, false); }, 8, {7}, {}, 0, 0},
      {"s8flag", [] { return vks_kcall_8(7, true); }, 32, {7}, {}, 0, 0},
      {"s9", [] { return vks_kcall_9(7, 1, 2); }, 9, {7, 1, 2}, {}, 0, 0},
      {"s10", [=] { return vks_kcall_10(7, 1, in, n, gBuf, cap64(), &gScalar); }, 10, {7, 1}, kIn, 1, 64},
      {"s11", [=] { return vks_kcall_11(7, 1, in, n, gBuf, cap64()); }, 11, {7, 1}, kIn, 0, 64},
      {"s13", [] { return vks_keybag_lock(7); }, 13, {7}, {}, 0, 0},
      {"s14", [] { return vks_kcall_14(&seven, &gScalar); }, 14, {7}, {}, 1, 0},
      {"s14none", [] { return vks_kcall_14(nullptr, &gScalar); }, 14, {}, {}, 1, 0},
      {"s15", [] { return vks_kcall_15(eleven, &gScalar); }, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, 1, 0},
      {"s16", [] { return vks_kcall_none(16); }, 16, {}, {}, 0, 0},
      {"s19", [] { return vks_kcall_none(19); }, 19, {}, {}, 0, 0},
      {"s37", [] { return vks_kcall_none(37); }, 37, {}, {}, 0, 0},
      {"s66", [] { return vks_kcall_none(66); }, 66, {}, {}, 0, 0},
      {"s92", [] { return vks_kcall_none(92); }, 92, {}, {}, 0, 0},
      {"s95", [] { return vks_kcall_none(95); }, 95, {}, {}, 0, 0},
      {"s18", [] { return vks_kcall_18(7, kItems, 3); }, 18, {7}, kPackedSkip, 0, 0},
      {"s20", copyCall([] { return vks_kcall_20(7, &gOut, &gOutLen); }), 20, {7}, {}, 0, 32768},
      {"s21", copyCall([] { return vks_kcall_21(7, 1, 2, 3, 4, &gOut, &gOutLen); }), 21, {7, 1, 2, 3, 4}, {}, 0, 32768},
      {"s21noreply", [] { return vks_kcall_21(7, 1, 2, 3, 4, nullptr, nullptr); }, 21, {7, 1, 2, 3, 4}, {}, 0, 0},
      {"s22", [] { return vks_kcall_22(7); }, 22, {7}, {}, 0, 0},
      {"s23", [] { return vks_keybag_uuid(7, uuid); }, 23, {7}, {}, 0, 16},
      {"s24", [=] { return vks_kcall_24(7, 1, 2, 3, in, n, gBuf, cap64()); }, 24, {7, 1, 2, 3}, kIn, 0, 64},
      {"s26", [] { return vks_kcall_26(7, 1, 2); }, 26, {7, 1, 2}, {}, 0, 0},
      {"s27", [] { return vks_kcall_two(27, 7, 1); }, 27, {7, 1}, {}, 0, 0},
      {"s100", [] { return vks_kcall_two(100, 7, 1); }, 100, {7, 1}, {}, 0, 0},
      {"s31", copyCall([] { return vks_kcall_31(7, &gOut, &gOutLen); }), 31, {7}, {}, 0, 32768},
      {"s33", [] { return vks_kcall_33(7, 1, 2, 3); }, 33, {7, 1, 2, 3}, {}, 0, 0},
      {"s34", [] { return vks_kcall_34(7, 1, &gScalar); }, 34, {7, 1}, {}, 1, 0},
      {"s36", [] { return vks_kcall_one(36, 7); }, 36, {7}, {}, 0, 0},
      {"s51", [] { return vks_kcall_one(51, 7); }, 51, {7}, {}, 0, 0},
      {"s53", [] { return vks_kcall_one(53, 7); }, 53, {7}, {}, 0, 0},
      {"s55", [] { return vks_kcall_one(55, 7); }, 55, {7}, {}, 0, 0},
      {"s60", [] { return vks_kcall_one(60, 7); }, 60, {7}, {}, 0, 0},
      {"s71", [] { return vks_kcall_one(71, 7); }, 71, {7}, {}, 0, 0},
      {"s73", [] { return vks_kcall_one(73, 7); }, 73, {7}, {}, 0, 0},
      {"s91", [] { return vks_kcall_one(91, 7); }, 91, {7}, {}, 0, 0},
      {"s94", [] { return vks_kcall_one(94, 7); }, 94, {7}, {}, 0, 0},
      {"s101", [] { return vks_kcall_one(101, 7); }, 101, {7}, {}, 0, 0},
      {"s38", [] { return vks_kcall_38(7, 1, 2, 3, gBuf, cap64()); }, 38, {7, 1, 2, 3}, {}, 0, 64},
      {"s40", [] { return vks_kcall_40(7, 1, &gScalar); }, 40, {7, 1}, {}, 1, 0},
      {"s41", [=] { return vks_kcall_41(in, n, gBuf, cap64()); }, 41, {}, kIn, 0, 64},
      {"s42", [] { return vks_kcall_42(7, kItems, 3); }, 42, {7}, kPackedEmpty, 0, 0},
      {"s44",
       [] {
         resultCount = 4;
         return vks_kcall_44(7, 1, kItems, 3, results, &resultCount);
       },
       44,
       {7, 1},
       kPackedSkip,
       4,
       0},
      {"s45", [] { return vks_get_state(VKS_SELECTOR_KEYBAG_STATE, 7, &state); }, 45, {7}, {}, 0, 4096},
      {"s47", copyCall([] { return vks_get_large(47, 7, 1, 2, &gOut, &gOutLen); }), 47, {7, 1, 2}, {}, 0, 15360},
      {"s49", [] { return vks_kcall_49(7, 1, gRecord, sizeof gRecord); }, 49, {7, 1}, {}, 0, 24},
      {"s50",
       [] { return vks_kcall_50(7, 1, 2, kItems, 3, gRecord, sizeof gRecord); },
       50,
       {7, 1, 2},
       kPackedSkip,
       0,
       24},
      {"s54", [=] { return vks_kcall_54(7, 1, 2, 3, in, n, gBuf, cap64()); }, 54, {7, 1, 2, 3}, kIn, 0, 64},
      {"s57", [=] { return vks_kcall_57(7, in, n, 256, gBuf, cap64()); }, 57, {7}, kIn, 0, 256},
      {"s58", [=] { return vks_kcall_58(7, in, n); }, 58, {7}, kIn, 0, 0},
      {"s59", [=] { return vks_kcall_59(7, 1, 2, 3, in, n, gRecord, sizeof gRecord); }, 59, {7, 1, 2, 3}, kIn, 0, 24},
      {"s61", copyCall([=] { return vks_kcall_61(7, in, n, &gOut, &gOutLen); }), 61, {7}, kIn, 0, 2048},
      {"s62", [] { return vks_kcall_62(7, kItems, 3, gRecord, sizeof gRecord); }, 62, {7}, kPackedSkip, 0, 24},
      {"s63", [=] { return vks_kcall_63(7, 1, 2, 3, in, n); }, 63, {7, 1, 2, 3}, kIn, 0, 0},
      {"s65", [] { return vks_kcall_65(7, 1, kItems, 3); }, 65, {7, 1}, kPackedSkip, 0, 0},
      {"s67", [=] { return vks_kcall_67(7, 1, 2, in, n); }, 67, {7, 1, 2}, kIn, 0, 0},
      {"s68", [] { return vks_kcall_68(7, kItems, 3, gBuf, cap64()); }, 68, {7}, kPackedSkip, 0, 64},
      {"s69", [=] { return vks_kcall_opt(69, 7, in, n); }, 69, {7}, kIn, 0, 0},
      {"s88", [] { return vks_kcall_opt(88, 7, nullptr, 0); }, 88, {7}, {}, 0, 0},
      {"s70", [] { return vks_kcall_70(7, 1, 2); }, 70, {7, 1, 2}, {}, 0, 0},
      {"s72",
       [] {
         static uint8_t sert[16], ses[16];
         size_t a = sizeof sert, b = sizeof ses;
         return vks_kcall_72(7, 256, sert, &a, ses, &b);
       },
       72,
       {7},
       {},
       0,
       256},
      {"s74", [] { return vks_kcall_74(74, 7, 1, gBuf, cap64()); }, 74, {7, 1}, {}, 0, 64},
      {"s77", [] { return vks_kcall_74(77, 7, 1, gBuf, cap64()); }, 77, {7, 1}, {}, 0, 64},
      {"s99", [] { return vks_kcall_74(99, 7, 1, gBuf, cap64()); }, 99, {7, 1}, {}, 0, 64},
      {"s75", [] { return vks_kcall_75(7, 1, 2, gBuf, cap64()); }, 75, {7, 1, 2}, {}, 0, 64},
      {"s76", listCall([] { return vks_kcall_76(7, 1, 2, &list); }), 76, {7, 1, 2}, {}, 0, 4096},
      {"s78", [=] { return vks_kcall_78(7, in, n, &gScalar); }, 78, {7}, kIn, 1, 0},
      {"s79", listCall([=] { return vks_kcall_79(7, in, n, &list); }), 79, {7}, kIn, 0, 4096},
      {"s80", [] { return vks_kcall_80(80, 7, kItems, 3, gBuf, cap64()); }, 80, {7}, kPackedEmpty, 0, 64},
      {"s81", [] { return vks_kcall_80(81, 7, kItems, 3, gBuf, cap64()); }, 81, {7}, kPackedEmpty, 0, 64},
      {"s82", [] { return vks_kcall_82(7, &gScalar); }, 82, {7}, {}, 1, 0},
      {"s83", [] { return vks_kcall_83(7, 1); }, 83, {7, 1}, {}, 0, 0},
      {"s84", listCall([] { return vks_kcall_84(7, 1, 2, 3, &list); }), 84, {7, 1, 2, 3}, {}, 0, 4096},
      {"s85",
       [=] {
         static vks_key_info_s info;
         return vks_key_info(kIn.data(), kIn.size(), &info);
       },
       85,
       {},
       kIn,
       0,
       4096},
      {"s86", [] { return vks_kcall_86(7, 1, 2, &gScalar); }, 86, {7, 1, 2}, {}, 1, 0},
      {"s87", [=] { return vks_kcall_87(in, n); }, 87, {}, kIn, 0, 0},
      {"s89", [] { return vks_kcall_89(89, 7, gBuf, cap64()); }, 89, {7}, {}, 0, 4096},
      {"s90", [] { return vks_kcall_89(90, 7, nullptr, nullptr); }, 90, {7}, {}, 0, 4096},
      {"s93", copyCall([] { return vks_kcall_93(7, &gOut, &gOutLen); }), 93, {7}, {}, 0, 4096},
      {"s96", [] { return vks_kcall_96(7, 1, 2, kItems, 3); }, 96, {7, 1, 2}, kPackedSkip, 0, 0},
      {"s97", copyCall([] { return vks_kcall_97(7, &gOut, &gOutLen); }), 97, {7}, {}, 0, 8192},
      {"s98", [] { return vks_kcall_98(7, kItems, 3); }, 98, {7}, kPackedSkip, 0, 0},
  };
}

class VksKernelCall : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    gCanned.clear();
    // Replies the decoding wrappers accept.
    gCanned[45] = dict({entry("ss", hex("02 01 01"))});
    gCanned[49] = gCanned[50] = gCanned[59] = gCanned[62] = Bytes(24, 0xAB);
    gCanned[57] = dict({entry("puts", tlv(0x04, hex("0102")))});
    gCanned[72] = dict({entry("ses", tlv(0x04, hex("05"))), entry("sert", tlv(0x04, hex("0607")))});
    gCanned[76] = gCanned[79] = gCanned[84] = tlv(0x30, tlv(0x04, hex("01")));
    gCanned[85] = dict({entry("id", tlv(0x04, Bytes(16, 2))), entry("kid", tlv(0x04, Bytes(16, 1))),
                        entry("sr", tlv(0x04, Bytes(8, 3)))});
    gCanned[93] = hex("99");
    gCanned[23] = Bytes(16, 0x44);
  }
};

TEST_P(VksKernelCall, SendsItsSelectorScalarsAndStructure) {
  const Case &c = GetParam();
  const RecordedCall rec = only(c.call);
  EXPECT_EQ(rec.selector, c.selector);
  EXPECT_EQ(rec.scalarsIn, c.scalars);
  EXPECT_EQ(Bytes(rec.input.begin(), rec.input.end()), c.input);
  EXPECT_TRUE(rec.memory.empty());
  EXPECT_EQ(rec.scalarOutCapacity, c.scalarOut);
  EXPECT_EQ(rec.outputCapacity, c.outCapacity);
}

INSTANTIATE_TEST_SUITE_P(Selectors, VksKernelCall, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VksKernelCallBuffers, AddressesInScalarsNameExposedMemory) {
  // Selector 2: type, integer, two buffers by address and length.
  const Bytes first = {'o', 'n', 'e'}, second = {'t', 'w', 'o', '!'};
  uint32_t handle = 0;
  RecordedCall rec = only(
      [&] { return vks_kcall_2_fixed(true, 5, first.data(), first.size(), second.data(), second.size(), &handle); });
  EXPECT_EQ(rec.selector, 2u);
  EXPECT_EQ(rec.scalarsIn,
            (std::vector<uint64_t>{0x8000002, 5, addressOf(first.data()), 3, addressOf(second.data()), 4}));
  ASSERT_EQ(rec.memory.size(), 2u);
  EXPECT_EQ(rec.memory[0].first, addressOf(first.data()));
  EXPECT_EQ(Bytes(rec.memory[1].second.begin(), rec.memory[1].second.end()), second);
  EXPECT_EQ(handle, kResult);
  rec = only([&] { return vks_kcall_2_unowned(false, first.data(), first.size(), nullptr, 0, &handle); });
  EXPECT_EQ(rec.scalarsIn, (std::vector<uint64_t>{2, kMinusOne, addressOf(first.data()), 3, 0, 0}));
  EXPECT_EQ(rec.memory.size(), 1u);

  // Selector 12 with a passcode-derived key.
  const Bytes key(32, 0x42);
  rec = only([&] { return vks_keybag_unlock(3, key.data(), key.size()); });
  EXPECT_EQ(rec.selector, 12u);
  EXPECT_EQ(rec.scalarsIn, (std::vector<uint64_t>{3, addressOf(key.data()), 32}));
  ASSERT_EQ(rec.memory.size(), 1u);
  EXPECT_EQ(Bytes(rec.memory[0].second.begin(), rec.memory[0].second.end()), key);

  // Selector 30 with a dictionary of the caller's.
  rec = only([&] { return vks_kcall_30(-1, kIn.data(), kIn.size()); });
  EXPECT_EQ(rec.scalarsIn, (std::vector<uint64_t>{kMinusOne, addressOf(kIn.data()), 3}));
}

TEST(VksKernelCallBuffers, ConfigurationSetSendsTheMappedDictionaryByAddress) {
  velmo::Value::Dictionary config;
  config["GracePeriod"] = velmo::Value(int64_t{60});
  config["MaxUnlockAttempts"] = velmo::Value(int64_t{0x80});
  config["UserUUID"] = velmo::Value(Bytes(16, 0x11));
  config["ConfigFlags"] = velmo::Value(int64_t{1});  // not settable: left out
  const Bytes secret = {'s'};
  const RecordedCall rec =
      only([&] { return vks_set_configuration(4, secret.data(), secret.size(), velmo::Value(config)); });
  EXPECT_EQ(rec.selector, 30u);
  ASSERT_EQ(rec.scalarsIn.size(), 3u);
  EXPECT_EQ(rec.scalarsIn[0], 4u);
  ASSERT_EQ(rec.memory.size(), 1u);
  EXPECT_EQ(rec.memory[0].first, rec.scalarsIn[1]);
  EXPECT_EQ(rec.memory[0].second.size(), rec.scalarsIn[2]);
  const Bytes expected = dict({entry("gp", hex("02 01 3c")), entry("mua", hex("02 02 00 80")),
                               entry("p", hex("04 01 73")), entry("uuuid", tlv(0x04, Bytes(16, 0x11)))});
  EXPECT_EQ(Bytes(rec.memory[0].second.begin(), rec.memory[0].second.end()), expected);

  // Wrong kinds and nothing settable are refused before any call.
  gBackend->clearCalls();
  velmo::Value::Dictionary wrong;
  wrong["GracePeriod"] = velmo::Value("sixty");
  EXPECT_EQ(vks_set_configuration(4, nullptr, 0, velmo::Value(wrong)), VKS_ERR_BAD_ARGUMENT);
  velmo::Value::Dictionary wrongData;
  wrongData["UserUUID"] = velmo::Value(int64_t{1});
  EXPECT_EQ(vks_set_configuration(4, nullptr, 0, velmo::Value(wrongData)), VKS_ERR_BAD_ARGUMENT);
  velmo::Value::Dictionary getOnly;
  getOnly["RecoveryFlags"] = velmo::Value(int64_t{1});
  EXPECT_EQ(vks_set_configuration(4, nullptr, 0, velmo::Value(getOnly)), VKS_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(methodCalls().empty());
}

TEST(VksKernelCallBuffers, ConfigurationGetKeepsTheGettableKeys) {
  gCanned[31] = dict({entry("bk", tlv(0x04, hex("01"))), entry("cf", hex("02 01 ff")), entry("gp", hex("02 01 05")),
                      entry("guuid", tlv(0x04, Bytes(16, 9))), entry("mua", hex("02 09 010203040506070809")),
                      entry("zz", hex("02 01 01"))});
  velmo::Value config;
  ASSERT_EQ(vks_get_configuration(2, &config), 0);
  EXPECT_EQ(config.count(), 4u);
  EXPECT_EQ(config["ConfigFlags"].integerValue(), -1);
  EXPECT_EQ(config["GracePeriod"].integerValue(), 5);
  EXPECT_EQ(*config["GroupUUID"].data(), Bytes(16, 9));
  EXPECT_EQ(config["MaxUnlockAttempts"].integerValue(), 0);  // malformed INTEGER
  EXPECT_TRUE(config["BindKEKToKB"].isNull());               // set-only
  gCanned[31] = Bytes(32769, 0x31);
  EXPECT_EQ(vks_get_configuration(2, &config), VKS_ERR_REPLY_TOO_LARGE);
  gBackend->clearCalls();
  EXPECT_EQ(vks_get_configuration(2, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(methodCalls().empty());
}

TEST(VksKernelCallBuffers, RepliesAreCopiedDecodedOrRefused) {
  gCanned.clear();
  gCanned[97] = Bytes(8192, 0x61);
  ASSERT_EQ(vks_kcall_97(1, &gOut, &gOutLen), 0);
  EXPECT_EQ(Bytes(gOut, gOut + gOutLen), Bytes(8192, 0x61));
  freeOut();

  gCanned[93] = {};
  EXPECT_EQ(vks_kcall_93(1, &gOut, &gOutLen), VKS_ERR_BAD_ARGUMENT);  // the reply must not be empty
  gCanned[76] = tlv(0x30, Bytes{0x04, 0x02, 0x01, 0x02, 0x04, 0x00});
  vks_octet_list_s list;
  ASSERT_EQ(vks_kcall_76(1, 2, 3, &list), 0);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(Bytes(list.items[0], list.items[0] + list.lengths[0]), hex("0102"));
  EXPECT_EQ(list.lengths[1], 0u);
  vks_octet_list_free(&list);
  gCanned[76] = tlv(0x30, hex("02 01 01"));
  EXPECT_EQ(vks_kcall_76(1, 2, 3, &list), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(list.reply, nullptr);

  gCanned[57] = dict({entry("puts", tlv(0x04, hex("0a0b0c")))});
  uint8_t puts[2];
  size_t putsLen = sizeof puts;
  EXPECT_EQ(vks_kcall_57(1, kIn.data(), kIn.size(), 64, puts, &putsLen), VKS_ERR_BAD_ARGUMENT);  // too small
  uint8_t big[8];
  putsLen = sizeof big;
  ASSERT_EQ(vks_kcall_57(1, kIn.data(), kIn.size(), 64, big, &putsLen), 0);
  EXPECT_EQ(Bytes(big, big + putsLen), hex("0a0b0c"));

  gCanned[49] = Bytes(10, 1);
  EXPECT_EQ(vks_kcall_49(1, 2, gRecord, sizeof gRecord), VKS_ERR_BAD_ARGUMENT);  // short fixed record

  gCanned[23] = Bytes(16, 0x44);
  uint8_t uuid[16] = {};
  ASSERT_EQ(vks_keybag_uuid(1, uuid), 0);
  EXPECT_EQ(Bytes(uuid, uuid + 16), Bytes(16, 0x44));
}

TEST(VksKernelCallBuffers, NullRequiredPointersMakeNoCall) {
  gBackend->clearCalls();
  size_t len = 4;
  uint8_t b[4];
  EXPECT_EQ(vks_kcall_3(1, nullptr, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_6(nullptr, 0, &gScalar), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_7(1, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_11(1, 2, nullptr, 0, b, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_38(1, 2, 3, 4, nullptr, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_87(nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_none(17), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_kcall_one(17, 1), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_key_info(nullptr, 0, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_get_state(45, 1, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_keybag_unlock(1, nullptr, 32), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_set_notification_port(1, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(methodCalls().empty());
  // The notification port binds to the shared connection.
  kernel_notification_port_t port = kernel_notification_port_create();
  EXPECT_EQ(vks_set_notification_port(1, port), 0);
  kernel_notification_port_destroy(port);
}

}  // namespace
