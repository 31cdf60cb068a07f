// The simulated key store's frame, hosted in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "KerneldProcess.h"
#include "kernel/KernelBackend.h"
#include "kernel/sim/KeyStoreOps.h"

using namespace velmo::kernel;
using namespace velmo::kernel::sim;

namespace {

using V = std::vector<std::uint8_t>;

V vec(std::span<const std::uint8_t> b) { return V(b.begin(), b.end()); }

// Test-only operations, registered under names no real operation uses.
std::atomic<std::int32_t> gLastKeybag{0};
std::atomic<bool> gLastTest{false};

const bool kRegistered = [] {
  registerKeyStoreOp("zz-echo", [](const KeyStoreRequest& r) {
    gLastKeybag = r.keybag;
    gLastTest = r.testService;
    DerDict reply;
    reply.setString("op", r.operation);
    if (auto d = r.request.data("d")) reply.setData("d", *d);
    return KeyStoreResult::dict(reply);
  });
  registerKeyStoreOp(
      "zz-big", [](const KeyStoreRequest&) { return KeyStoreResult::bytes(Bytes(kKeyStoreReplyCapacity + 1, 0)); });
  registerKeyStoreOp("zz-fail", [](const KeyStoreRequest&) {
    return KeyStoreResult::error(static_cast<kernel_return_t>(0xE007C008));
  });
  return true;
}();

class KeyStoreFrame : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRegistered);
    ASSERT_GE(linkSimServices(), 2);
    backend = useInProcessBackend(root.path() / "kernel");
    ASSERT_GE(backend->addSimServices(), 2);
    kernel_object_t s = kernel_service_get_matching_service(GetParam());
    ASSERT_NE(s, 0u);
    ASSERT_EQ(kernel_service_open(s, 0, &conn), 0);
    kernel_object_release(s);
  }
  void TearDown() override { setBackend(nullptr); }

  kernel_return_t request(std::uint64_t keybag, const Bytes& req, V& out, std::uint32_t nScalars = 1) {
    std::uint64_t scalars[2] = {keybag, 0};
    std::vector<std::uint8_t> buf(kKeyStoreReplyCapacity);
    size_t n = buf.size();
    kernel_return_t rc = kernel_connect_call_method(conn, kKeyStoreSelectorRequest, scalars, nScalars, req.data(),
                                                    req.size(), nullptr, nullptr, buf.data(), &n);
    out.assign(buf.begin(), buf.begin() + (rc == 0 ? n : 0));
    return rc;
  }

  static Bytes op(const std::string& name) {
    DerDict d;
    d.setString("o", name);
    d.setData("d", V{1, 2, 3});
    return d.encode();
  }

  velmo::testing::TempRoot root;
  std::shared_ptr<InProcessBackend> backend;
  kernel_connect_t conn = 0;
};

TEST_P(KeyStoreFrame, HandshakeAndDispatch) {
  EXPECT_EQ(kernel_connect_call_method(conn, kKeyStoreSelectorOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                       nullptr),
            0);
  V out;
  ASSERT_EQ(request(static_cast<std::uint64_t>(-1), op("zz-echo"), out), 0);
  EXPECT_EQ(gLastKeybag.load(), -1);
  EXPECT_EQ(gLastTest.load(), std::string(GetParam()) == "VelmoKeyStoreTest");
  auto reply = DerDict::decode(out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->string("op"), "zz-echo");
  EXPECT_EQ(vec(*reply->data("d")), (V{1, 2, 3}));
}

TEST_P(KeyStoreFrame, RefusesWhatItCannotServe) {
  V out;
  const kernel_return_t bad = kKeyStoreBadArgument;
  EXPECT_EQ(request(0, op("zz-no-such-op"), out), bad);
  DerDict noOp;
  noOp.setData("d", V{1});
  EXPECT_EQ(request(0, noOp.encode(), out), bad);
  DerDict wrongKind;
  wrongKind.setData("o", V{'o', 'c'});
  EXPECT_EQ(request(0, wrongKind.encode(), out), bad);
  Bytes trailing = op("zz-echo");
  trailing.push_back(0);
  EXPECT_EQ(request(0, trailing, out), bad);
  EXPECT_EQ(request(0, op("zz-echo"), out, 2), bad);            // two scalars
  EXPECT_EQ(request(0x100000000ull, op("zz-echo"), out), bad);  // keybag beyond 32 bits
  EXPECT_EQ(request(0, op("zz-big"), out), KERNEL_RETURN_NO_SPACE);
  EXPECT_EQ(request(0, op("zz-fail"), out), static_cast<kernel_return_t>(0xE007C008));
  EXPECT_EQ(kernel_connect_call_method(conn, 0x7fff, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            KERNEL_RETURN_UNSUPPORTED);
}

// VELMO_KERNEL_BACKEND=inprocess makes the default backend host every
// simulated service, with no daemon.
TEST(DefaultBackend, InProcessFromTheEnvironment) {
  ::setenv("VELMO_KERNEL_BACKEND", "inprocess", 1);
  velmo::testing::TempRoot root;
  ::setenv("VELMO_ROOT", root.path().c_str(), 1);
  setBackend(nullptr);
  kernel_object_t s = kernel_service_get_matching_service("VelmoKeyStoreTest");
  EXPECT_NE(s, 0u);
  kernel_object_release(s);
  EXPECT_NE(std::dynamic_pointer_cast<InProcessBackend>(currentBackend()), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "kernel"));
  ::unsetenv("VELMO_KERNEL_BACKEND");
  ::unsetenv("VELMO_ROOT");
  setBackend(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Services, KeyStoreFrame, ::testing::Values("VelmoKeyStore", "VelmoKeyStoreTest"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Which requests need "com.velmo.keystore.sik.access", for a caller holding
// only the key store's own entitlement.
struct SikCase {
  const char* name;
  const char* op;
  std::int64_t skt;  // 0: none
  bool needsSik;
};

class SikGate : public ::testing::TestWithParam<SikCase> {};

TEST_P(SikGate, OnlyOperationsOnTheSikNeedItsEntitlement) {
  const SikCase& c = GetParam();
  velmo::testing::TempRoot root;
  auto backend = useInProcessBackend(root.path() / "kernel");
  ASSERT_GE(backend->addSimServices(), 2);
  velmo::Value::Dictionary grants;
  grants[kKeyStoreAccessEntitlement] = velmo::Value(true);
  backend->setCallerEntitlements(grants);
  kernel_object_t s = kernel_service_get_matching_service("VelmoKeyStore");
  kernel_connect_t conn = 0;
  ASSERT_EQ(kernel_service_open(s, 0, &conn), 0);
  kernel_object_release(s);
  DerDict d;
  d.setString("o", c.op);
  if (c.skt != 0) {
    d.setInteger("skt", c.skt);
    d.setInteger("skg", c.skt == 1 ? 1 : 3);
  }
  const Bytes req = d.encode();
  const std::uint64_t keybag = 0;
  std::vector<std::uint8_t> out(kKeyStoreReplyCapacity);
  size_t n = out.size();
  const kernel_return_t rc = kernel_connect_call_method(conn, kKeyStoreSelectorRequest, &keybag, 1, req.data(),
                                                        req.size(), nullptr, nullptr, out.data(), &n);
  if (c.needsSik)
    EXPECT_EQ(rc, KERNEL_RETURN_NOT_PERMITTED);
  else
    EXPECT_NE(rc, KERNEL_RETURN_NOT_PERMITTED);
  setBackend(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    KeyStore, SikGate,
    ::testing::Values(SikCase{"AttestBySik", "osa", 0, true}, SikCase{"AttestSystemKey", "oskc2", 2, true},
                      SikCase{"SikCertificate", "osc", 0, true}, SikCase{"SystemKeyState", "ogss", 0, true},
                      SikCase{"AttestRefKeyBySik", "oska", 1, true}, SikCase{"SikPublicKey", "oskgp", 1, true},
                      SikCase{"AttestRefKeyByUik", "oska", 2, false}, SikCase{"UikPublicKey", "oskgp", 2, false},
                      SikCase{"AttestByGid", "oga", 0, false}, SikCase{"Create", "oc", 0, false}),
    [](const ::testing::TestParamInfo<SikCase>& info) { return std::string(info.param.name); });

// Without the key store's entitlement nothing opens; the host process itself
// (no caller entitlements set) holds everything.
TEST(KeyStoreEntitlement, OpenNeedsTheKeyStoreEntitlement) {
  velmo::testing::TempRoot root;
  auto backend = useInProcessBackend(root.path() / "kernel");
  ASSERT_GE(backend->addSimServices(), 2);
  auto openStore = [] {
    kernel_object_t s = kernel_service_get_matching_service("VelmoKeyStore");
    kernel_connect_t conn = 0;
    const kernel_return_t rc = kernel_service_open(s, 0, &conn);
    kernel_object_release(s);
    if (conn != 0) kernel_service_close(conn);
    return rc;
  };
  EXPECT_EQ(openStore(), KERNEL_RETURN_SUCCESS);
  backend->setCallerEntitlements(velmo::Value::Dictionary{});
  EXPECT_EQ(openStore(), KERNEL_RETURN_NOT_PERMITTED);
  velmo::Value::Dictionary grants;
  grants[kKeyStoreAccessEntitlement] = velmo::Value(std::int64_t(1));  // a non-zero number is true too
  backend->setCallerEntitlements(grants);
  EXPECT_EQ(openStore(), KERNEL_RETURN_SUCCESS);
  backend->setCallerEntitlements(std::nullopt);
  EXPECT_EQ(openStore(), KERNEL_RETURN_SUCCESS);
  setBackend(nullptr);
}

}  // namespace
