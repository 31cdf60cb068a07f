// The simulated key store's frame, hosted in this process.
#include <gtest/gtest.h>

#include <atomic>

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
    registerKeyStoreOp("zz-big", [](const KeyStoreRequest&) {
        return KeyStoreResult::bytes(Bytes(kKeyStoreReplyCapacity + 1, 0));
    });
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
        kernel_return_t rc = kernel_connect_call_method(conn, kKeyStoreSelectorRequest, scalars, nScalars,
                                                        req.data(), req.size(), nullptr, nullptr, buf.data(), &n);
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
    EXPECT_EQ(kernel_connect_call_method(conn, kKeyStoreSelectorOpen, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                         nullptr, nullptr),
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
    EXPECT_EQ(request(0, op("zz-echo"), out, 2), bad);             // two scalars
    EXPECT_EQ(request(0x100000000ull, op("zz-echo"), out), bad);   // keybag beyond 32 bits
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

INSTANTIATE_TEST_SUITE_P(Services, KeyStoreFrame, ::testing::Values("VelmoKeyStore", "VelmoKeyStoreTest"));

}  // namespace
