// The key-store connection and the DER request call, over in-process services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "../kernel/KerneldProcess.h"
#include "foundation/Log.h"
#include "kernel/KernelBackend.h"
#include "vks_internal.h"
#include "vkslib/vks_client.h"
#include "vkslib/vks_der.h"
#include "vkslib/vks_kernel.h"

using namespace velmo::kernel;
using namespace std::chrono_literals;
using Kind = RecordedCall::Kind;

namespace {

using V = std::vector<std::uint8_t>;

sim::MethodReply output(V bytes) {
  sim::MethodReply r;
  r.output = Bytes(bytes.begin(), bytes.end());
  return r;
}

std::shared_ptr<ScriptedService> keyStore(std::string name = "VelmoKeyStore", std::string path = {}) {
  auto s = std::make_shared<ScriptedService>(std::move(name), std::move(path));
  s->reply(VKS_SELECTOR_OPEN, {});
  s->reply(VKS_SELECTOR_DER_CALL, output({0x04, 0x02, 0xAB, 0xCD}));
  return s;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = useInProcessBackend(::testing::TempDir());
    vks_reset_connections();
    vks_set_service_wait_seconds(0.3);
  }
  void TearDown() override {
    setBackend(nullptr);
    vks_reset_connections();
    vks_set_service_wait_seconds(0);
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (auto& c : backend->calls()) out.push_back(c.kind);
    return out;
  }

  std::shared_ptr<InProcessBackend> backend;
};

TEST_F(Connection, OpensByRegistryPathThenKeepsTheConnection) {
  auto svc = keyStore();
  backend->addService(svc);
  const kernel_connect_t c = vks_connection();
  ASSERT_NE(c, 0u);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::LookupPath, Kind::Open, Kind::Call}));
  auto calls = backend->calls();
  EXPECT_EQ(calls[0].service, "Service:/Resources/VelmoKeyStore");
  EXPECT_EQ(calls[1].type, 0u);
  EXPECT_EQ(calls[2].selector, VKS_SELECTOR_OPEN);
  EXPECT_TRUE(calls[2].scalarsIn.empty());
  EXPECT_TRUE(calls[2].input.empty());
  EXPECT_EQ(calls[2].outputCapacity, 0u);
  EXPECT_EQ(vks_connection(), c);
  EXPECT_EQ(backend->calls().size(), 3u);

  // Resetting closes the connection (and its user client) before the next open.
  vks_reset_connections();
  EXPECT_EQ(kinds().back(), Kind::Close);
  EXPECT_EQ(backend->calls(Kind::Close).size(), 1u);
  EXPECT_NE(vks_connection(), 0u);
  EXPECT_EQ(backend->calls(Kind::Open).size(), 2u);
}

TEST_F(Connection, FallsBackToTheMatchingName) {
  backend->addService(keyStore("VelmoKeyStore", "Service:/Elsewhere/VelmoKeyStore"));
  ASSERT_NE(vks_connection(), 0u);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::LookupPath, Kind::Match, Kind::Open, Kind::Call}));
  EXPECT_EQ(backend->calls()[0].result, KERNEL_RETURN_NOT_FOUND);
}

TEST_F(Connection, TestServiceAndCallerFormsUseTheirOwnNames) {
  backend->addService(keyStore("VelmoKeyStoreTest"));
  backend->addService(keyStore("Custom", "Service:/Custom/Path"));
  EXPECT_NE(vks_connection_test(), 0u);
  EXPECT_EQ(backend->calls()[0].service, "Service:/Resources/VelmoKeyStoreTest");
  backend->clearCalls();
  EXPECT_NE(vks_open_service("Service:/Custom/Path", "Custom"), 0u);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::LookupPath, Kind::Open, Kind::Call}));
  EXPECT_EQ(vks_open_service(nullptr, nullptr), 0u);
}

// A call made while the first opening waits gets the connection once the
// service shows up; the service is opened once.
TEST_F(Connection, WaitsForALateService) {
  vks_set_service_wait_seconds(20);
  auto svc = keyStore();
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<kernel_connect_t> first{0};
  std::thread opener([&] { first = vks_connection(); });
  // The first opening looked the service up, found nothing and now waits.
  ASSERT_TRUE(velmo::harness::waitUntil([&] { return !backend->calls(Kind::Match).empty(); }));
  std::atomic<bool> secondMade{false};
  std::atomic<int> second{-1};
  std::thread other([&] {
    secondMade = true;
    second = vks_der_call(0, V{0x31, 0x00}.data(), 2, nullptr, nullptr);
  });
  ASSERT_TRUE(velmo::harness::waitUntil([&] { return secondMade.load(); }));
  EXPECT_EQ(first.load(), 0u) << "the first opening must still be waiting";
  backend->addService(svc);
  opener.join();
  other.join();
  EXPECT_NE(first.load(), 0u);
  EXPECT_EQ(second.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(svc->opens(), 1u);
}

TEST_F(Connection, GivesUpAfterTheWaitAndTriesAgainLater) {
  velmo::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vks_connection(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(log.contains("failed to open connection to VelmoKeyStore"));
  EXPECT_EQ(vks_der_call(0, V{0x31, 0x00}.data(), 2, nullptr, nullptr), VKS_ERR_NO_CONNECTION);
  backend->addService(keyStore());
  EXPECT_NE(vks_connection(), 0u);
}

TEST_F(Connection, FailedHandshakeCountsAsNotOpened) {
  auto svc = keyStore();
  svc->reply(VKS_SELECTOR_OPEN, sim::MethodReply::error(KERNEL_RETURN_ERROR));
  backend->addService(svc);
  EXPECT_EQ(vks_connection(), 0u);
  EXPECT_EQ(backend->openClients(), 0u);
  EXPECT_EQ(svc->closes(), svc->opens());
}

// Without a connection every wrapper says so, ahead of any bad argument, and
// whichever shared path it takes.
TEST_F(Connection, WrappersWithoutAConnectionSaySoBeforeABadArgument) {
  auto svc = keyStore();
  svc->reply(VKS_SELECTOR_OPEN, sim::MethodReply::error(KERNEL_RETURN_ERROR));
  backend->addService(svc);
  size_t len = 4;
  uint64_t result = 0;
  uint8_t* out = nullptr;
  const vks_pack_item_s item{nullptr, 0};
  struct Case {
    const char* path;
    std::function<int()> call;
  } cases[] = {
      {"scalars only", [] { return vks_kcall_4(1); }},
      {"scalar out, none taken", [] { return vks_kcall_7(1, nullptr); }},
      {"input missing", [&] { return vks_kcall_6(nullptr, 0, &result); }},
      {"copied reply, nowhere to put it", [&] { return vks_kcall_3(1, nullptr, &len); }},
      {"configuration reply", [&] { return vks_kcall_31(1, &out, &len); }},
      {"into the caller's buffer, none", [&] { return vks_kcall_38(1, 2, 3, 4, nullptr, &len); }},
      {"fixed record, none", [] { return vks_kcall_49(1, 2, nullptr, 0); }},
      {"packed list that cannot be packed", [] { return vks_kcall_18(1, nullptr, 3); }},
      {"packed list, selector not ours", [&] { return vks_kcall_80(7, 1, &item, 1, nullptr, nullptr); }},
      {"octet list, none", [] { return vks_kcall_76(1, 2, 3, nullptr); }},
      {"own reply buffer, nothing to decode into", [] { return vks_key_info(nullptr, 0, nullptr); }},
      {"selector not ours", [] { return vks_kcall_one(17, 1); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), VKS_ERR_NO_CONNECTION) << c.path;
  EXPECT_EQ(out, nullptr);
}

TEST_F(Connection, WaitDefaultsToThirtySecondsAndCanBeShortened) {
  vks_set_service_wait_seconds(0);
  ::unsetenv("VKS_SERVICE_WAIT_SECONDS");
  EXPECT_EQ(vks_service_wait_seconds(), 30.0);
  ::setenv("VKS_SERVICE_WAIT_SECONDS", "2.5", 1);
  EXPECT_EQ(vks_service_wait_seconds(), 2.5);
  ::setenv("VKS_SERVICE_WAIT_SECONDS", "soon", 1);
  EXPECT_EQ(vks_service_wait_seconds(), 30.0);
  vks_set_service_wait_seconds(0.5);  // the API wins over the environment
  EXPECT_EQ(vks_service_wait_seconds(), 0.5);
  ::unsetenv("VKS_SERVICE_WAIT_SECONDS");
}

class DerCall : public Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    svc = keyStore();
    backend->addService(svc);
    ASSERT_NE(vks_connection(), 0u);
    backend->clearCalls();
  }
  std::vector<RecordedCall> requests() const { return backend->calls(Kind::Call); }

  std::shared_ptr<ScriptedService> svc;
};

TEST_F(DerCall, RefusesMalformedRequestsWithoutAKernelCall) {
  const std::vector<V> bad = {
      {},
      {0x31, 0x00, 0x31, 0x00},  // two items
      {0x31, 0x00, 0x00},        // trailing byte
      {0x31, 0x02, 0x04},        // truncated
      {0x31, 0x80, 0x00, 0x00},  // indefinite length
  };
  for (const auto& b : bad) {
    EXPECT_EQ(vks_der_call(0, b.data(), b.size(), nullptr, nullptr), VKS_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(vks_der_call(0, nullptr, 2, nullptr, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DerCall, SendsKeybagAndRequestAndCopiesTheReply) {
  const V req{0x31, 0x08, 0x30, 0x06, 0x0C, 0x01, 'o', 0x0C, 0x01, 'x'};
  uint8_t* reply = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_der_call(-1, req.data(), req.size(), &reply, &len), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(V(reply, reply + len), (V{0x04, 0x02, 0xAB, 0xCD}));
  std::free(reply);
  ASSERT_EQ(vks_der_call(7, req.data(), req.size(), nullptr, nullptr), 0);

  auto calls = requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].selector, 0x2bu);
  EXPECT_EQ(calls[0].scalarsIn, std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFFFull});
  EXPECT_EQ(V(calls[0].input.begin(), calls[0].input.end()), req);
  EXPECT_EQ(calls[0].outputCapacity, 32768u);
  EXPECT_EQ(calls[1].scalarsIn, std::vector<std::uint64_t>{7});
}

TEST_F(DerCall, HandsOutNothingUnlessAskedAndSucceeded) {
  const V req{0x31, 0x00};
  uint8_t sentinel = 0;
  uint8_t* reply = &sentinel;
  size_t len = 99;
  // Only one out-pointer: success, nothing handed out.
  EXPECT_EQ(vks_der_call(0, req.data(), 2, &reply, nullptr), 0);
  EXPECT_EQ(reply, &sentinel);
  EXPECT_EQ(vks_der_call(0, req.data(), 2, nullptr, &len), 0);
  EXPECT_EQ(len, 99u);

  // A kernel code comes back unchanged, with no reply.
  svc->pushReply(VKS_SELECTOR_DER_CALL, sim::MethodReply::error(static_cast<kernel_return_t>(0xE00002CE)));
  EXPECT_EQ(vks_der_call(0, req.data(), 2, &reply, &len), static_cast<int>(0xE00002CE));
  EXPECT_EQ(reply, &sentinel);

  // A reply bigger than 32768 bytes never lands in the buffer.
  svc->pushReply(VKS_SELECTOR_DER_CALL, output(V(40000, 0x11)));
  EXPECT_NE(vks_der_call(0, req.data(), 2, &reply, &len), 0);
  EXPECT_EQ(reply, &sentinel);

  // An empty reply is a success with an empty buffer, not "no memory".
  svc->pushReply(VKS_SELECTOR_DER_CALL, output({}));
  ASSERT_EQ(vks_der_call(0, req.data(), 2, &reply, &len), 0);
  EXPECT_NE(reply, &sentinel);
  EXPECT_EQ(len, 0u);
  std::free(reply);
}

TEST_F(DerCall, ParallelCallsShareOneConnection) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        uint8_t* reply = nullptr;
        size_t len = 0;
        if (vks_der_call(0, V{0x31, 0x00}.data(), 2, &reply, &len) == 0 && len == 4) ++ok;
        std::free(reply);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(svc->opens(), 1u);
}

// Through the simulated key store's own frame, hosted in this process.
TEST(DerCallSimulated, UnknownOperationIsABadArgument) {
  ASSERT_GE(sim::linkSimServices(), 2);
  velmo::testing::TempRoot root;
  auto backend = useInProcessBackend(root.path() / "kernel");
  backend->addSimServices();
  vks_reset_connections();
  vks_der_dict_t d = nullptr;
  ASSERT_EQ(vks_der_dict_add_string(&d, VKS_KEY(o), "zz-no-such-op"), 0);
  uint8_t* req = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_der_dict_encode(d, &req, &len), 0);
  EXPECT_EQ(vks_der_call(0, req, len, nullptr, nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(backend->calls(Kind::Call).size(), 2u);  // handshake, request
  vks_free_wiped(req, len);
  vks_der_dict_free(&d);
  setBackend(nullptr);
  vks_reset_connections();
}

}  // namespace
