// Contexts across processes through a real velmo-kerneld on a temporary
// platform root: a context made in one process imports in another while its
// maker lives and ends with its maker, and a key whose access control
// asks for a passphrase is served only through the context that holds the
// right one.
#include <gtest/gtest.h>

#include "../kernel/KerneldProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VcmTestSupport.h"
#include "kernel/KernelBackend.h"
#include "vkslib/vks_params.h"
#include "vkslib/vks_refkey.h"

namespace {

namespace harness = velmo::harness;

using Outcome = harness::RunResult;

// Gives a test its own temporary root and its own daemon. The daemon and the client programs get
// the same env_, and that shared VELMO_ROOT is what makes them meet. VcmKeyAccessTest builds on
// this SetUp and TearDown.
class VcmCrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    env_ = {"VELMO_ROOT=" + root_.path().string(), "VELMO_KERNEL_BACKEND"};
    // The client program and this test (the key store's caller) hold what they use.
    velmo::testing::grant(root_.path(), "vcm-test-client.json", std::filesystem::canonical(VCM_TEST_CLIENT),
                          velmo::testing::kAllKernelEntitlements);
    // Both grants are written before the daemon is started, so they are in place when the first
    // client connects.
    velmo::testing::grantSelf(root_.path());
    kerneld_ = harness::kerneld(root_.path(), env_);
    ASSERT_TRUE(kerneld_->start(harness::kKerneldService)) << "velmo-kerneld did not come up";
  }

  // The exit status is part of the test: a daemon that crashed or stopped with an error fails here
  // even if the test body passed.
  void TearDown() override { EXPECT_EQ(kerneld_->stop(), 0); }

  // Runs the client program to its end and returns its status and output. The program path goes in
  // front, so client({"import", form}) runs the program with "import" and the form as its
  // arguments. Whatever context such a call makes therefore belongs to a process that is gone when
  // the call returns.
  Outcome client(std::vector<std::string> args) {
    args.insert(args.begin(), VCM_TEST_CLIENT);
    return harness::runProgram(args, env_);
  }

  velmo::testing::TempRoot root_;
  std::vector<std::string> env_;
  std::unique_ptr<harness::Daemon> kerneld_;
};

// A vcm-test-client "hold" process: it prints its context's form and keeps
// the context until its standard input closes.
class Holder {
 public:
  // The process starts here, so the context may exist before form() is called. form() consumes a
  // line of output, so it is called once and its result kept; with no line to read it gives "",
  // which the length checks in the tests then catch.
  explicit Holder(const std::vector<std::string>& env) : child_({VCM_TEST_CLIENT, "hold"}, env) {}

  // The form it printed.
  std::string form() { return child_.readLine().value_or(""); }

  // Closes its input and waits for it to exit; returns its exit status.
  int finish() { return child_.finish(); }

 private:
  harness::Child child_;
};

// Waits (at most 10 s) until `form` no longer imports: the daemon ends a
// client's contexts once it sees the connection close.
bool becomesAbsent(const std::function<Outcome()>& import) {
  // Each poll runs a whole client process. Only the exact answer "absent" ends the wait early, so
  // an import that fails in some other way doesn't count as absence.
  return harness::waitUntil([&] { return import().out == "absent\n"; });
}

// Holder makes the context, and three further processes import it, delete it and look for it
// again. The holder stays alive until the last line, so the "absent" after the delete comes from
// the delete and not from the maker's exit.
TEST_F(VcmCrossProcessTest, ContextMadeInOneProcessImportsInAnother) {
  Holder holder(env_);
  const std::string form = holder.form();
  // 16 handle bytes print as 32 hex digits. The check also stops the test when the holder printed
  // nothing.
  ASSERT_EQ(form.size(), 32u) << form;

  Outcome imported = client({"import", form});
  ASSERT_EQ(imported.status, 0);
  EXPECT_EQ(imported.out, "exists " + form + "\n");

  Outcome deleted = client({"delete", form});
  EXPECT_EQ(deleted.status, 0);
  Outcome after = client({"import", form});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "absent\n");
  // The holder must still exit with 0 although another process deleted its context.
  EXPECT_EQ(holder.finish(), 0);
}

TEST_F(VcmCrossProcessTest, AClientThatExitsLeavesNoContextsBehind) {
  // The keeper starts before the short-lived client, so its context is already there when that
  // client's contexts are ended. Ending too many would show in the import of the kept form below.
  Holder keeper(env_);
  const std::string kept = keeper.form();
  ASSERT_EQ(kept.size(), 32u);

  // A client that made a context and exited leaves nothing.
  Outcome created = client({"create"});
  ASSERT_EQ(created.status, 0);
  // 32 digits and a newline; substr then drops the newline so that the form can be passed as an
  // argument.
  ASSERT_EQ(created.out.size(), 33u) << created.out;
  const std::string gone = created.out.substr(0, 32);
  EXPECT_TRUE(becomesAbsent([&] { return client({"import", gone}); }));
  // Another client's context remains while that client lives, and goes with it.
  EXPECT_EQ(client({"import", kept}).out, "exists " + kept + "\n");
  EXPECT_EQ(keeper.finish(), 0);
  EXPECT_TRUE(becomesAbsent([&] { return client({"import", kept}); }));
}

TEST_F(VcmCrossProcessTest, UnknownFormIsAbsentEverywhere) {
  // A successful create first shows that the daemon answers, so the "absent" results below aren't
  // just the sign of a dead service.
  Outcome a = client({"create"});
  ASSERT_EQ(a.status, 0);
  // Well formed, 16 bytes of 0x77, but never handed out in this test. The two-byte form further
  // down gets the same answer and not an error.
  Outcome unknown = client({"import", std::string(32, '7')});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "absent\n");
  EXPECT_EQ(client({"import", "0011"}).out, "absent\n");  // not 16 bytes
}

// ---- a key whose access control asks for a passphrase ----

using vcmtest::ByteVector;
using vcmtest::derDict;
using vcmtest::derEntry;
using vcmtest::passphraseConstraint;

// Property 200 carries the passphrase bytes. The caller owns the result and frees it with
// VCMCredentialDelete. EXPECT is used because ASSERT can't return from a function that has a
// result, so after a failed create the null pointer is still passed on.
VCMCredential* enteredPassphrase(const std::string& passphrase) {
  VCMCredential* c = nullptr;
  EXPECT_EQ(VCMCredentialCreate(kVCMCredentialTypePassphraseEntered, &c), 0);
  EXPECT_EQ(VCMCredentialSetProperty(c, 200, passphrase.data(), passphrase.size()), 0);
  return c;
}

// Here the test process is itself a client of the daemon, so contexts, credentials and key
// operations are called directly and not through the client program.
class VcmKeyAccessTest : public VcmCrossProcessTest {
 protected:
  void SetUp() override {
    VcmCrossProcessTest::SetUp();
    // This process talks to the daemon too: the library and the key store alike.
    velmo::kernel::setBackend(velmo::kernel::makeDaemonBackend(root_.path() / "run" / "velmo-kerneld.sock"));
    velmo::vcm::resetForTesting();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the library is reset and the backend dropped while the daemon still
    // runs, and the daemon stops last.
    velmo::vcm::resetForTesting();
    velmo::kernel::setBackend(nullptr);
    VcmCrossProcessTest::TearDown();
  }

  // Tries one signature and returns its status; the signature bytes are not looked at. The context
  // reaches the key store only as the 16 handle bytes inside the parameters, as it would from
  // another process. After a refusal sig may still be null, which std::free accepts.
  int32_t sign(vks_ref_key_t key, const VCMHandle* context) {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(vks_params_build(nullptr, 0, nullptr, 0, context->bytes, 16, &p, &n), 0);
    const ByteVector digest(32, 0x42);
    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    const int32_t rc = vks_refkey_sign_digest(key, p, n, digest.data(), digest.size(), &sig, &sigLen);
    std::free(sig);
    std::free(p);
    return rc;
  }
};

TEST_F(VcmKeyAccessTest, PassphraseKeyIsServedOnlyThroughTheContextWithTheRightOne) {
  const ByteVector constraint = passphraseConstraint("correct horse");
  // Two nested dictionaries: "acl" holds the operation "osgn", and that holds the constraint. It
  // goes in the second pair of vks_params_build, while sign() fills the third pair with the
  // context.
  const ByteVector ed = derDict({derEntry("acl", derDict({derEntry("osgn", constraint)}))});
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(vks_params_build(nullptr, 0, ed.data(), ed.size(), nullptr, 0, &p, &n), 0);
  vks_ref_key_t key = nullptr;
  const int rc = vks_refkey_generate(0, 8, 4, p, n, &key);
  // Freed before the status is asserted, so that a failed generate doesn't leak the parameters.
  std::free(p);
  ASSERT_EQ(rc, 0);

  VCMHandle* mine = nullptr;
  VCMHandle* other = nullptr;
  ASSERT_EQ(VCMContextCreate(&mine), 0);
  ASSERT_EQ(VCMContextCreate(&other), 0);
  VCMCredential* right = enteredPassphrase("correct horse");
  // One character short of the right passphrase. A comparison that ran only over the shorter
  // length would take it, so this is a harder case than an unrelated word.
  VCMCredential* wrong = enteredPassphrase("correct hors");

  EXPECT_EQ(sign(key, mine), VKS_ERR_CONTEXT_LACKS_CREDENTIAL) << "no passphrase yet";
  ASSERT_EQ(VCMContextAddCredential(mine, wrong), 0);
  EXPECT_EQ(sign(key, mine), VKS_ERR_CONTEXT_LACKS_CREDENTIAL) << "a wrong passphrase";
  // The right passphrase is added without first taking the wrong one away: the earlier bad attempt
  // must not spoil the context.
  ASSERT_EQ(VCMContextAddCredential(mine, right), 0);
  EXPECT_EQ(sign(key, mine), 0) << "the right passphrase in this context";
  EXPECT_EQ(sign(key, other), VKS_ERR_CONTEXT_LACKS_CREDENTIAL) << "another context";
  // A passphrase in the global scope never opens a key.
  ASSERT_EQ(VCMGlobalContextAddCredential(right), 0);
  EXPECT_EQ(sign(key, other), VKS_ERR_CONTEXT_LACKS_CREDENTIAL) << "the global scope";
  // Emptied again so that the checks below rest on the context's own credentials.
  EXPECT_EQ(VCMGlobalContextRemoveCredentialsByType(kVCMCredentialTypePassphraseEntered), 0);

  // The daemon's own constraint check agrees, with the tree of what it asked.
  bool called = false;
  VCMContextVerifyAclConstraint(mine, constraint.data(), constraint.size(), false, nullptr, 0, 0,
                                [&](VCMError e, bool satisfied, VCMRequirement* r) {
                                  called = true;
                                  EXPECT_EQ(e, 0);
                                  EXPECT_TRUE(satisfied);
                                  std::vector<uint32_t> states;
                                  VCMRequirementGetSubrequirements(r, [&](VCMRequirement* sub) {
                                    EXPECT_EQ(VCMRequirementGetType(sub), 2u);
                                    states.push_back(VCMRequirementGetState(sub));
                                  });
                                  // Exactly one sub-requirement, in state 1. Comparing the whole
                                  // vector also catches a missing or an extra one.
                                  EXPECT_EQ(states, std::vector<uint32_t>{1});
                                });
  EXPECT_TRUE(called);

  // Taken away, and replaced by a wrong one: refused again.
  ASSERT_EQ(VCMContextRemoveCredentialsByValue(mine, right), 0);
  EXPECT_EQ(sign(key, mine), VKS_ERR_CONTEXT_LACKS_CREDENTIAL);
  ASSERT_EQ(VCMContextReplacePassphraseCredentialsWithScope(mine, wrong, 1), 0);
  // The wrong passphrase really is in the context, so the refusal on the next line is due to its
  // value and not to an empty context.
  EXPECT_EQ(VCMContextContainsPassphraseCredentialWithPurpose(mine, 0, 1), 0);
  EXPECT_EQ(sign(key, mine), VKS_ERR_CONTEXT_LACKS_CREDENTIAL);

  VCMCredentialDelete(right);
  VCMCredentialDelete(wrong);
  EXPECT_EQ(VCMContextDelete(mine, true), 0);
  EXPECT_EQ(VCMContextDelete(other, true), 0);
  vks_refkey_release(&key);
}

TEST_F(VcmKeyAccessTest, EveryCommandIsAnsweredByTheDaemon) {
  VCMHandle* context = nullptr;
  ASSERT_EQ(VCMContextCreate(&context), 0);
  VCMCredential* pass = enteredPassphrase("pw");
  ASSERT_EQ(VCMContextAddCredential(context, pass), 0);
  // 0 means that a credential of the type is held. The context has only the type-2 passphrase, so
  // type 3 gives -7.
  EXPECT_EQ(VCMContextContainsCredentialType(context, 2), 0);
  EXPECT_EQ(VCMContextContainsCredentialType(context, 3), -7);

  bool satisfied = false;
  // The return value says whether the command worked, the callback whether the policy is met. Both
  // must hold, and the root of the returned tree must be of type 4.
  EXPECT_EQ(VCMContextVerifyPolicy(context, "com.velmo.policy.passphrase",
                                   [&](bool s, VCMRequirement* r) { satisfied = s && VCMRequirementGetType(r) == 4; }),
            0);
  EXPECT_TRUE(satisfied);
  // Starts at a value that isn't expected, so a callback that never runs fails the comparison.
  // This call has no return value to look at; the error comes through the callback.
  VCMError status = 1;
  VCMContextVerifyPolicyEx(context, "no.such.policy", false, nullptr, 0, 0,
                           [&](VCMError e, bool, VCMRequirement*) { status = e; });
  EXPECT_EQ(status, static_cast<VCMError>(KERNEL_RETURN_BAD_ARGUMENT));

  // One entry is a plain DER TRUE (01 01 ff), the other a constraint. The characteristics turn
  // them into the integers 0 and 1, as the expected bytes 02 01 00 and 02 01 01 show.
  const ByteVector acl =
      derDict({derEntry("oa", ByteVector{0x01, 0x01, 0xff}), derEntry("osgn", passphraseConstraint("pw"))});
  ByteVector characteristics;
  EXPECT_EQ(VCMParseAclAndCopyConstraintCharacteristics(acl.data(), acl.size(),
                                                        [&](VCMError, const void* d, size_t k) {
                                                          characteristics.assign(static_cast<const uint8_t*>(d),
                                                                                 static_cast<const uint8_t*>(d) + k);
                                                        }),
            0);
  EXPECT_EQ(characteristics,
            derDict({derEntry("oa", ByteVector{0x02, 0x01, 0x00}), derEntry("osgn", ByteVector{0x02, 0x01, 0x01})}));
  bool forOperation = false;
  // Gets the whole access control and picks the entry by operation name; the length 4 leaves out
  // the terminator. It is satisfied because the context holds "pw", the passphrase that entry asks
  // for.
  VCMContextVerifyAclConstraintForOperation(context, acl.data(), acl.size(), "osgn", 4, false, nullptr, 0, 0,
                                            [&](VCMError e, bool s, VCMRequirement*) {
                                              forOperation = e == 0 && s;
                                              EXPECT_EQ(e, 0);
                                              EXPECT_TRUE(s);
                                            });
  EXPECT_TRUE(forOperation);

  const uint8_t value[] = {1, 2, 3};
  EXPECT_EQ(VCMSetEnvironmentVariable(5, value, 3), 0);
  ByteVector got;
  EXPECT_EQ(VCMGetEnvironmentVariable(5,
                                      [&](const void* d, size_t k) {
                                        got.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + k);
                                      }),
            0);
  EXPECT_EQ(got, ByteVector(value, value + 3));
  ByteVector owned;
  EXPECT_EQ(VCMKernelControl(3, nullptr, 0,
                             [&](const void* d, size_t k) {
                               owned.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + k);
                             }),
            0);
  EXPECT_EQ(owned, (ByteVector{1, 0, 0, 0}));

  // Properties: the purpose is readable, the passphrase itself never leaves the kernel.
  VCMError propertyStatus = 1;
  ByteVector purpose;
  // The purpose comes back as four bytes. Data may be null in this callback, hence the test before
  // copying: a failed read leaves the vector empty and the comparison fails cleanly.
  VCMContextCredentialGetProperty(context, 2, 201, [&](VCMError e, const void* d, size_t k) {
    propertyStatus = e;
    if (d != nullptr) purpose.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + k);
  });
  EXPECT_EQ(propertyStatus, 0);
  EXPECT_EQ(purpose, (ByteVector{0, 0, 0, 0}));
  // For property 200 the callback must still run, with an error and null data. The status variable
  // still holds 0 from the read before, so a callback that never ran would fail the check.
  VCMContextCredentialGetProperty(context, 2, 200, [&](VCMError e, const void* d, size_t) {
    propertyStatus = e;
    EXPECT_EQ(d, nullptr);
  });
  EXPECT_EQ(propertyStatus, static_cast<VCMError>(0xE00002E2));
  // The passphrase was added to the context alone, so the global scope has nothing of type 2 to
  // report.
  VCMGlobalContextCredentialGetProperty(2, 201, [&](VCMError e, const void*, size_t) { propertyStatus = e; });
  EXPECT_EQ(propertyStatus, static_cast<VCMError>(KERNEL_RETURN_NOT_FOUND));
  ByteVector methods;
  VCMGetAclAuthMethod(context, [&](VCMError, const void* d, size_t k) {
    methods.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + k);
  });
  EXPECT_EQ(methods, (ByteVector{0x04, 0, 0, 0}));
  EXPECT_EQ(VCMPing(), 0);
  EXPECT_EQ(LibCall_VCMKernDoubleClickNotify(kernelServiceTransport), 0);

  VCMCredentialDelete(pass);
  EXPECT_EQ(VCMContextDelete(context, true), 0);
}

}  // namespace
