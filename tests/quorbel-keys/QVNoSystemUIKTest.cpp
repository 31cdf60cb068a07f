// A key store without the user identity keys: the one probe of the process
// fails, and uikp and uikc are refused from then on.
#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "brellix/BXError.h"
#include "foundation/Log.h"
#include "keys/QVKey.h"

using namespace qvtest;
using namespace velmo;
using namespace velmo::quorbel;

namespace {

SimKernel gKernel;

// The device has no user identity key: the probe fails.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(
    new SimKernelEnvironment(gKernel, [](SimKernel& k) { k.tap->fail("oskc2", static_cast<int32_t>(0xE007C007)); }));

TEST(QVNoSystemUIK, UserIdentityKeysAreRefusedAfterOneProbe) {
  LogCapture capture;
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"uikc", "uikp"}) {
      Error e;
      EXPECT_EQ(QVKey::initWithObjectID(Value(bytes(std::string("com.velmo.quorbel.") + name)), &e), nullptr);
      EXPECT_TRUE(e.is(BXErrorDomain, BXErrorCode::NotImplemented)) << e.description();
      EXPECT_EQ(e.localizedDescription(), "System-UIK not supported by the platform");
    }
  }
  EXPECT_FALSE(QVKey::hasSystemUIK());
  const auto probes = gKernel.tap->requests("oskc2");
  ASSERT_EQ(probes.size(), 1u) << "probed once per process";
  // The probe: (skt 2, skg 2), no parameters, system keybag.
  EXPECT_EQ(probes[0].der, dict({entry("o", utf8("oskc2")), entry("skg", integer(2)), entry("skt", integer(2))}));
  EXPECT_EQ(probes[0].keybag, -1);
  auto lines = capture.matching("System-UIK requested but not supported by the platform (err=-536363001)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Info);
  EXPECT_EQ(lines[0].category, "qvkey");
  // The other system keys do not depend on it.
  for (const char* name : {"sik", "gid"})
    EXPECT_NE(QVKey::initWithObjectID(Value(bytes(std::string("com.velmo.quorbel.") + name)), nullptr), nullptr);
}

}  // namespace
