// velmo-kerneld's services check their callers themselves: programs run
// against a real daemon with and without the grants they need.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KerneldProcess.h"
#include "kernel/KernelBackend.h"
#include "kernel/Wire.h"

using namespace velmo::kernel;
using namespace velmo::testing;

namespace {

constexpr const char* kNotPermitted = "0xe00002e2";
constexpr const char* kSuccess = "0x00000000";
constexpr const char* kAccess = "com.velmo.keystore.access-vaultry-keys";
constexpr const char* kSik = "com.velmo.keystore.sik.access";
constexpr const char* kCredman = "com.velmo.private.velmocredentialmanager.allow";

// A running peer: its standard output, line by line; stdin open until finish().
class Peer {
 public:
  Peer(const std::string& program, const std::vector<std::string>& args) : child_(argvOf(program, args)) {}

  std::string line() { return child_.readLine().value_or(""); }
  int finish() { return child_.finish(); }

 private:
  static std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  velmo::harness::Child child_;
};

std::string peerProgram() { return std::string(VELMO_TEST_DIR) + "/kernel-test-peer"; }

// What the peer prints for one request.
std::string ask(const std::string& program, const std::vector<std::string>& args) {
  Peer p(program, args);
  std::string l = p.line();
  EXPECT_EQ(p.finish(), 0) << program;
  return l;
}

class KerneldEntitlementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMO_ROOT", root.path().c_str(), 1);
    ::unsetenv("VELMO_KERNEL_BACKEND");
    ASSERT_TRUE(daemon.start());
  }
  void TearDown() override { daemon.stop(); }

  void grantPeer(const std::string& program, const std::string& json) {
    grant(root.path(), "peer.json", std::filesystem::canonical(program).string(), json);
  }

  TempRoot root;
  Kerneld daemon{root.path()};
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // the peer's request
  const char* without;            // grants that are not enough (JSON object)
  const char* with;               // grants that are
  const char* missing;            // the entitlement the refusal names
};

std::string object(std::initializer_list<const char*> keys) {
  std::string s = "{";
  for (const char* k : keys) s += std::string(s.size() > 1 ? ", " : "") + "\"" + k + "\": true";
  return s + "}";
}

class EachEntitlement : public KerneldEntitlementTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EachEntitlement, RefusedWithoutAndServedOnceGranted) {
  const Case& c = GetParam();
  grantPeer(peerProgram(), c.without);
  EXPECT_EQ(ask(peerProgram(), c.args), kNotPermitted);
  // The refusal names the caller and what it lacks.
  EXPECT_TRUE(Kerneld::waitFor(
      [&] {
        const std::string log = daemon.log();
        return log.find(std::string("missing entitlement ") + c.missing) != std::string::npos &&
               log.find("kernel-test-peer") != std::string::npos && log.find("refused pid ") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << daemon.log();

  // The same program, granted now, without restarting anything.
  grantPeer(peerProgram(), c.with);
  EXPECT_EQ(ask(peerProgram(), c.args), kSuccess);

  // A copy of the granted program is another executable and gains nothing.
  const auto copy = root.path() / "copy-of-peer";
  std::filesystem::copy_file(peerProgram(), copy);
  ::chmod(copy.c_str(), 0755);
  EXPECT_EQ(ask(copy.string(), c.args), kNotPermitted);
}

const std::string kNone = "{}";
const std::string kAccessOnly = object({kAccess});
const std::string kAccessAndSik = object({kAccess, kSik});
const std::string kAccessFalse = std::string("{\"") + kAccess + "\": false}";
const std::string kCredmanOnly = object({kCredman});
const std::string kAllButCredman = object({kAccess, kSik});

INSTANTIATE_TEST_SUITE_P(
    Kerneld, EachEntitlement,
    ::testing::Values(
        Case{"KeyStore", {"open", "VelmoKeyStore"}, kNone.c_str(), kAccessOnly.c_str(), kAccess},
        Case{"KeyStoreGrantedFalse", {"open", "VelmoKeyStore"}, kAccessFalse.c_str(), kAccessOnly.c_str(), kAccess},
        Case{"TestKeyStore", {"open", "VelmoKeyStoreTest"}, kCredmanOnly.c_str(), kAccessOnly.c_str(), kAccess},
        Case{"Sik", {"sik"}, kAccessOnly.c_str(), kAccessAndSik.c_str(), kSik},
        Case{"CredentialManager",
             {"open", "VelmoCredentialManager"},
             kAllButCredman.c_str(),
             kCredmanOnly.c_str(),
             kCredman}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Sends one raw call of a user client over a socket of this process.
std::uint32_t callAs(const std::filesystem::path& sock, std::uint32_t id, std::uint64_t secret) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Call));
  w.u32(id);
  w.u64(secret);
  w.u32(0);  // selector 0: the key store's handshake
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.bytes({});
  Bytes body;
  std::uint32_t code = 1;
  if (wire::sendFrame(fd, w.data()) && wire::recvFrame(fd, body)) {
    wire::Reader rd(body);
    std::uint8_t type = 0;
    if (!rd.u8(type) || !rd.u32(code)) code = 1;
  }
  ::close(fd);
  return code;
}

TEST_F(KerneldEntitlementTest, ARelayedUserClientServesOnlyItsOpener) {
  // An entitled program opens a key-store client and hands its id and
  // secret to this test, which holds no entitlement.
  grantPeer(peerProgram(), object({kAccess}));
  Peer holder(peerProgram(), {"hold", "VelmoKeyStore"});
  const std::string line = holder.line();
  unsigned code = 1, id = 0;
  unsigned long long secret = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "0x%x %u %llu", &code, &id, &secret), 3) << line;
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(callAs(daemon.socket(), id, secret), static_cast<std::uint32_t>(KERNEL_RETURN_NOT_OPEN));
  EXPECT_EQ(holder.finish(), 0);
}

TEST_F(KerneldEntitlementTest, AForkedChildSpeakingOnItsParentsSocketIsDropped) {
  // The parent is entitled and served; its child, on the same socket, is
  // another process (it could be left behind by a parent that then exec'd
  // a granted program) and ends the connection.
  grantPeer(peerProgram(), object({kAccess}));
  EXPECT_EQ(ask(peerProgram(), {"fork-call"}), std::string(kSuccess) + " dropped");
  EXPECT_TRUE(Kerneld::waitFor([&] { return daemon.log().find("from another process") != std::string::npos; },
                               std::chrono::seconds(10)))
      << daemon.log();
}

}  // namespace
