// Failures of the kernel's credential manager under the per-request
// context: a context that cannot be made fails the request with
// BXErrorDomain -2 before the key store is asked; a context whose kernel
// delete fails is logged and its local handle still freed. The credential
// manager here is the simulated one behind a wrapper that fails commands
// on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "QuorbelTestSupport.h"
#include "VCMLib/VCMLib.h"
#include "brellix/BXError.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "driver/Quorbel.h"
#include "driver/QuorbelDriver.h"
#include "driver/QuorbelSession.h"
#include "foundation/Log.h"
#include "kernel/KernelBackend.h"
#include "kernel/ServiceHost.h"

using namespace velmo;
using namespace velmo::quorbel;
namespace ksim = velmo::kernel::sim;

namespace {

// Passes calls to the simulated credential manager, except the command
// whose code is set in failCode, which fails with failWith.
class FailingCredentialManager : public ksim::SimService {
 public:
  // Takes a share of the simulated manager. Name, registry path and user clients are forwarded
  // unchanged, so the backend serves the wrapper exactly as it would serve the inner service.
  explicit FailingCredentialManager(std::shared_ptr<ksim::SimService> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::string registryPath() const override { return inner_->registryPath(); }
  kernel_return_t openUserClient(const ksim::CallContext& c) override { return inner_->openUserClient(c); }
  void closeUserClient(const ksim::CallContext& c) override { inner_->closeUserClient(c); }
  ksim::MethodReply call(const ksim::CallContext& c, const ksim::MethodCall& m) override {
    // A command is selector 0 with its code in byte 4 of the input, and the size check comes first
    // so that byte can be read. A matching command is answered here and never reaches inner_, so
    // the simulated state stays as it was.
    if (m.selector == 0 && m.input.size() >= 8 && m.input[4] == failCode.load())
      return ksim::MethodReply::error(static_cast<kernel_return_t>(failWith));
    return inner_->call(c, m);
  }
  // -1 turns the failure off, since no command byte equals it.
  std::atomic<int> failCode{-1};
  // Read as a signed 32-bit number this is -536870206 (0xE00002C2 - 2^32), the form the tests
  // expect in messages next to the hex.
  uint32_t failWith = 0xE00002C2;

 private:
  std::shared_ptr<ksim::SimService> inner_;
};

std::filesystem::path gRoot;
std::shared_ptr<kernel::InProcessBackend> gBackend;
std::shared_ptr<FailingCredentialManager> gCredman;
std::shared_ptr<BXManualClock> gClock;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = qtest::makeTempRoot("quorbel-credfail");
    setenv("VELMO_ROOT", gRoot.c_str(), 1);
    ASSERT_GT(ksim::linkSimServices(), 0);
    gBackend = kernel::useInProcessBackend(gRoot / "kernel");
    // Services are added one at a time so that the credential manager can be wrapped before the
    // backend gets it; the rest go in as their factories make them.
    for (auto& [id, factory] : ksim::registeredSimServices()) {
      std::shared_ptr<ksim::SimService> s(factory(gBackend->environment()));
      if (id == "VelmoCredentialManager") {
        gCredman = std::make_shared<FailingCredentialManager>(s);
        gBackend->addService(gCredman);
      } else {
        gBackend->addService(s);
      }
    }
    // Without this, a service list lacking that id would leave gCredman null for SetUp() of each
    // test to dereference.
    ASSERT_TRUE(gCredman);
    gClock = std::make_shared<BXManualClock>();
    // The slot is reached through the class, not a session, so one clock governs the held context
    // of every session here. Time moves only when a test advances it.
    QuorbelSession::VCMContextSlot()->setClock(gClock);
  }
  void TearDown() override {
    // Goes past the idle timeout while the backend is still installed, so a context still held can
    // be deleted in the kernel it came from.
    gClock->advanceSeconds(100);
    kernel::setBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  }
};
// GoogleTest takes ownership of the environment. Registering it from a static initialiser puts it
// in place before the tests run, with no main() needed here.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Environment);

class CredentialFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gClock->advanceSeconds(100);
    gCredman->failCode = -1;
    auto driver = std::make_shared<QuorbelDriver>();
    token = Quorbel::initWithTokenDriver(driver, "vks", nullptr);
    ASSERT_TRUE(token);
    session = std::dynamic_pointer_cast<QuorbelSession>(token->tokenCreateSessionWithError(*token, nullptr));
    // Runs with failures off. The tests rely on this request leaving no context held: sign() has
    // to make its own, or failCode 0x01 would have nothing to fail.
    auto created = session->performRequest(BXTokenSessionSelector::CreateObject, {Value(), Value(Value::Dictionary{})},
                                           BXTokenCaller());
    ASSERT_TRUE(created.ok()) << created.error().description();
    keyID = created->front()[BXKeyAttribute::TokenObjectID];
    // Comes last, because making the key goes to the key store and the first test expects no key
    // store call.
    gBackend->clearCalls();
  }
  // The empty first argument means no authentication context is supplied, so the request needs one
  // from the slot. The 32 bytes of 7 stand in for a digest.
  Result<Value::Array> sign() {
    return session->performRequest(
        BXTokenSessionSelector::SignData,
        {Value(), Value(Value::Bytes(32, 7)), keyID, Value(BXKeyAlgorithmID::ECDSASignatureDigestX962)},
        BXTokenCaller());
  }
  std::shared_ptr<Quorbel> token;
  std::shared_ptr<QuorbelSession> session;
  Value keyID;
};

TEST_F(CredentialFailureTest, AContextThatCannotBeMadeFailsTheRequestWithMinus2) {
  gCredman->failCode = 0x01;
  LogCapture log;
  // Read before the request: a failed attempt also takes the next serial number, and the log line
  // names it.
  const int32_t sn = BXVCMContext::serialCounter() + 1;
  auto r = sign();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(BXErrorDomain, -2)) << r.error().description();
  EXPECT_EQ(r.error().localizedDescription(), "VCMContextCreate() failed with -536870206 (e00002c2)");
  EXPECT_TRUE(log.contains("VCMContextCreate(sn=" + std::to_string(sn) + ") failed with error -536870206 (e00002c2)"));
  EXPECT_FALSE(QuorbelSession::VCMContextSlot()->hasObject());
  for (auto& c : gBackend->calls(kernel::RecordedCall::Kind::Call)) EXPECT_NE(c.service, "VelmoKeyStore");

  gCredman->failCode = -1;  // the next request makes its context
  EXPECT_TRUE(sign().ok());
}

TEST_F(CredentialFailureTest, AFailedKernelDeleteIsLoggedAndFreesTheHandle) {
  const uint64_t allocated = gAllocatedBytes;
  ASSERT_TRUE(sign().ok());
  EXPECT_GT(gAllocatedBytes, allocated);  // the held context's handle
  // Set only after signing, so the create and the signature succeed and just the coming delete
  // fails.
  gCredman->failCode = 0x02;
  LogCapture log;
  // The expiry runs inside this call, which is why the log capture is already open.
  gClock->advanceSeconds(4);
  EXPECT_FALSE(QuorbelSession::VCMContextSlot()->hasObject());
  EXPECT_TRUE(log.contains("failed with error -536870206 (e00002c2)"));
  EXPECT_TRUE(log.contains("VCMContextDelete(sn="));
  // Back at the figure taken before the request, so the local handle was released although the
  // kernel refused the delete.
  EXPECT_EQ(gAllocatedBytes, allocated);
}

}  // namespace
