// The key-store connection through a real velmo-kerneld.
#include <gtest/gtest.h>

#include <thread>

#include "../kernel/KerneldProcess.h"
#include "kernel/KernelBackend.h"
#include "vks_internal.h"
#include "vkslib/vks_client.h"
#include "vkslib/vks_der.h"

using namespace velmo::kernel;
using namespace velmo::testing;
using namespace std::chrono_literals;

namespace {

// Each test gets its own root and a daemon object that is not yet started, so the test itself
// decides when the service appears.
class KerneldConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    grantSelf(root.path());
    daemon = std::make_unique<Kerneld>(root.path());
    setBackend(makeDaemonBackend(daemon->socket()));
    // Connections are dropped after each backend change, here and in TearDown, so that none made
    // through the earlier backend is reused.
    vks_reset_connections();
    vks_set_service_wait_seconds(0.3);
  }
  void TearDown() override {
    setBackend(nullptr);
    vks_reset_connections();
    vks_set_service_wait_seconds(0);
    daemon.reset();
  }

  // Sends a well-formed request whose operation does not exist. VKS_ERR_BAD_ARGUMENT then shows
  // that a daemon read and answered it, while VKS_ERR_NO_CONNECTION shows that none was reached.
  static int unknownOp() {
    vks_der_dict_t d = nullptr;
    vks_der_dict_add_string(&d, VKS_KEY(o), "zz-no-such-op");
    uint8_t* req = nullptr;
    size_t len = 0;
    vks_der_dict_encode(d, &req, &len);
    uint8_t* reply = nullptr;
    size_t replyLen = 0;
    const int rc = vks_der_call(0, req, len, &reply, &replyLen);
    std::free(reply);
    vks_free_wiped(req, len);
    vks_der_dict_free(&d);
    return rc;
  }

  TempRoot root;
  std::unique_ptr<Kerneld> daemon;
};

TEST_F(KerneldConnection, OpensBothKeyStoresAndCalls) {
  ASSERT_TRUE(daemon->start());
  EXPECT_NE(vks_connection(), 0u);
  EXPECT_NE(vks_connection_test(), 0u);
  EXPECT_NE(vks_connection(), vks_connection_test());
  EXPECT_EQ(unknownOp(), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(KerneldConnection, WaitsForTheDaemonToComeUp) {
  EXPECT_EQ(unknownOp(), VKS_ERR_NO_CONNECTION);  // nobody there: gives up after the wait
  vks_set_service_wait_seconds(20);
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);  // the daemon comes up late: the lateness is under test
    daemon->start(false);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const kernel_connect_t c = vks_connection();
  // Joined before the checks because the thread uses daemon by reference. The 15 s bound lies
  // below the 20 s wait, so a call that sat out the whole wait would fail.
  starter.join();
  EXPECT_NE(c, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(unknownOp(), VKS_ERR_BAD_ARGUMENT);
}

}  // namespace
