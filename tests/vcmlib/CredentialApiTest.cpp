// Credential, requirement and policy functions and the command builders over
// the recording in-process kernel: the exact bytes of every command, the
// reply capacities, the block forms on success, empty reply and failure, the
// policy replies and the global forms' command sequences.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "VcmTestSupport.h"

using namespace vcmtest;

namespace {

// Little-endian bytes whatever the host's order: u32(0x01020304) gives 04 03 02 01.
ByteVector u32(uint32_t v) {
  return bytes({static_cast<int>(v & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>((v >> 16) & 0xff),
                static_cast<int>(v >> 24)});
}
ByteVector header(uint8_t code) { return bytes({'D', 'R', 'C', 'S', code, 0, 0, 0}); }
// The characters without a terminating zero. A payload that carries one spells it out separately.
ByteVector text(const std::string& s) { return ByteVector(s.begin(), s.end()); }
// A null pointer gives an empty vector whatever the length, so null and empty data look alike
// here. Tests that must tell them apart record the null separately.
ByteVector dataOf(const void* p, size_t n) {
  return p == nullptr ? ByteVector{} : ByteVector(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}
// A credential is a fixed part of 32 bytes followed by dataLength bytes of data. The record is
// read as raw memory, so the credential's fields have to be complete by then.
ByteVector recordOf(const VCMCredential* c) { return dataOf(c, 32 + c->dataLength); }

// The "pw" passphrase credential of purpose 3, as VCMCredential functions build it.
ByteVector passphraseRecord() {
  // The passphrase field has a fixed 128 bytes and is zero after the characters. The data length
  // of 136 is 4 bytes of purpose, 4 of passphrase length and these 128, so the whole record has 32
  // + 136 = 168 bytes.
  ByteVector pass(128, 0);
  pass[0] = 'p';
  pass[1] = 'w';
  return concat({u32(2), u32(1), u32(0), u32(0xffffffff), ByteVector(8, 0), u32(0), u32(136), u32(3), u32(2), pass});
}

// A requirement tree: And(PassphraseEntered(purpose 3)).
ByteVector andTree() {
  // A node starts with its type, state and priority. Here the outer node has type 4 and state 0,
  // and the node inside it has type 2, state 1 and priority 2, with purpose 3 as its last word.
  return concat({u32(4), u32(0), u32(0), u32(12), u32(1), u32(2), u32(1), u32(2), u32(4), u32(3)});
}

class VcmApiTest : public KernelFixture {
 protected:
  // Builds the credential whose bytes passphraseRecord() writes out by hand. The caller owns it
  // and has to delete it. The checks are EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  VCMCredential* passphrase() {
    VCMCredential* c = nullptr;
    EXPECT_EQ(VCMCredentialCreate(kVCMCredentialTypePassphraseEntered, &c), 0);
    const uint32_t purpose = 3;
    EXPECT_EQ(VCMCredentialSetProperty(c, 201, &purpose, 4), 0);
    // The length is 2, so the literal's terminating zero is not part of the passphrase.
    EXPECT_EQ(VCMCredentialSetProperty(c, 200, "pw", 2), 0);
    return c;
  }
};

// Runs each function against one scripted reply and compares the whole command, so a changed field
// order, width or default shows at once. The variants without a scope argument are expected to
// send scope 1.
TEST_F(VcmApiTest, EveryCommandSendsItsExactBytes) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  VCMCredential* cred = passphrase();
  // Checks the built credential against the handwritten bytes first, because the payloads below
  // repeat those bytes. If this fails, the table would report the same difference several times.
  ASSERT_EQ(recordOf(cred), passphraseRecord());
  const ByteVector record = passphraseRecord();
  // Stands in the handle's place in commands sent without a context.
  const ByteVector zeros(16, 0);
  const ByteVector constraint = bytes({0x31, 0x00});
  // 64 bytes is the largest environment value accepted, so this row covers the upper limit. 65
  // bytes are refused in the next test.
  const ByteVector env64(64, 0x6e);
  auto noBlock = [](VCMError, const void*, size_t) {};
  struct Case {
    const char* name;
    std::function<void()> call;
    uint8_t code;
    // The bytes after the header. The loop puts the eight header bytes with the row's code in
    // front before it compares.
    ByteVector payload;
    // The size of the output buffer offered to the kernel. It is 0 for commands that return
    // nothing, 4 for the two yes-or-no questions and 4096 where a requirement tree may come back.
    size_t capacity;
    ByteVector reply;
  } cases[] = {
      {"add",
       [&] { EXPECT_EQ(VCMContextAddCredential(context, cred), 0); },
       0x05,
       concat({kHandle, record, u32(1)}),
       0,
       {}},
      {"add global without context",
       [&] { EXPECT_EQ(VCMContextAddCredentialWithScope(nullptr, cred, 2), 0); },
       0x05,
       concat({zeros, record, u32(2)}),
       0,
       {}},
      {"remove by value",
       [&] { EXPECT_EQ(VCMContextRemoveCredentialsByValue(context, cred), 0); },
       0x06,
       concat({kHandle, record, u32(1)}),
       0,
       {}},
      {"replace passphrase",
       [&] { EXPECT_EQ(VCMContextReplacePassphraseCredentialsWithScope(context, cred, 2), 0); },
       0x0f,
       concat({kHandle, record, u32(2)}),
       0,
       {}},
      {"remove by type",
       [&] { EXPECT_EQ(VCMContextRemoveCredentialsByType(context, 7), 0); },
       0x09,
       concat({kHandle, u32(7), u32(1)}),
       0,
       {}},
      {"remove by type global",
       [&] { EXPECT_EQ(VCMContextRemoveCredentialsByTypeAndScope(nullptr, 7, 2), 0); },
       0x09,
       concat({zeros, u32(7), u32(2)}),
       0,
       {}},
      {"contains type", [&] { EXPECT_EQ(VCMContextContainsCredentialTypeEx(context, 3, 9), 0); }, 0x04,
       concat({kHandle, u32(3), u32(9)}), 4, u32(1)},
      {"contains passphrase", [&] { EXPECT_EQ(VCMContextContainsPassphraseCredentialWithPurpose(context, 5, 2), -7); },
       0x0d, concat({kHandle, u32(5), u32(2)}), 4, u32(0)},
      {"verify policy",
       [&] { EXPECT_EQ(VCMContextVerifyPolicyWithPreflight(context, "pol", true, [](bool, VCMRequirement*) {}), 0); },
       0x03, concat({kHandle, text("pol"), bytes({0, 1}), u32(0), u32(0)}), 4096, concat({u32(1), andTree()})},
      {"verify constraint",
       [&] {
         // The wire order is not the argument order: constraint length, constraint, the flag as
         // one byte, then 60 as a word, and last the zero for the missing parameters.
         VCMContextVerifyAclConstraint(context, constraint.data(), 2, false, nullptr, 0, 60,
                                       [](VCMError e, bool, VCMRequirement*) { EXPECT_EQ(e, 0); });
       },
       0x0b, concat({kHandle, u32(2), constraint, bytes({0}), u32(60), u32(0)}), 4096, concat({u32(0), andTree()})},
      {"verify constraint for operation",
       [&] {
         // The operation goes between the constraint and the flag, with its length 4 in front and
         // no terminating zero. The policy name in the rows above has no length and ends with a
         // zero byte instead.
         VCMContextVerifyAclConstraintForOperation(context, constraint.data(), 2, "osgn", 4, true, nullptr, 0, 0,
                                                   [](VCMError e, bool, VCMRequirement*) { EXPECT_EQ(e, 0); });
       },
       0x20, concat({kHandle, u32(2), constraint, u32(4), text("osgn"), bytes({1}), u32(0), u32(0)}), 4096,
       concat({u32(0), andTree()})},
      {"parse acl", [&] { EXPECT_EQ(VCMParseAclAndCopyConstraintCharacteristics(constraint.data(), 2, noBlock), 0); },
       0x14, concat({zeros, u32(2), constraint, u32(0), u32(0), u32(0)}), 4096, bytes({7})},
      {"set environment",
       [&] { EXPECT_EQ(VCMSetEnvironmentVariable(7, env64.data(), 64), 0); },
       0x18,
       concat({u32(7), env64}),
       0,
       {}},
      {"get environment",
       [&] { EXPECT_EQ(VCMGetEnvironmentVariable(7, [](const void*, size_t) {}), 0); },
       0x19,
       u32(7),
       64,
       {}},
      {"kernel control", [&] { EXPECT_EQ(VCMKernelControl(9, nullptr, 0, nullptr), 0); }, 0x1a, u32(9), 256, {}},
      {"global property",
       [&] { VCMGlobalContextCredentialGetProperty(2, 200, noBlock); },
       0x1b,
       concat({u32(2), u32(200)}),
       256,
       {}},
      {"context property",
       [&] { VCMContextCredentialGetProperty(context, 2, 201, noBlock); },
       0x21,
       concat({kHandle, u32(2), u32(201)}),
       256,
       {}},
      {"auth method", [&] { VCMGetAclAuthMethod(context, noBlock); }, 0x1f, kHandle, 256, {}},
      {"ping", [&] { EXPECT_EQ(VCMPing(), 0); }, 0x1d, {}, 0, {}},
      {"double click",
       [&] { EXPECT_EQ(LibCall_VCMKernDoubleClickNotify(kernelServiceTransport), 0); },
       0x1c,
       {},
       0,
       {}},
  };
  for (const auto& c : cases) {
    // Forgets the previous row's call, so the count of one below belongs to this row. A function
    // that sent a second command would fail there.
    backend_->clearCalls();
    scripted_->pushReply(0, okReply(c.reply));
    c.call();
    const auto calls = structCalls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(toVector(calls[0].input), concat({header(c.code), c.payload})) << c.name;
    EXPECT_EQ(calls[0].outputCapacity, c.capacity) << c.name;
  }
  VCMCredentialDelete(cred);
  EXPECT_EQ(VCMContextDelete(context, false), 0);
}

// Every refusal has to come before the transport is used. The handle made from the number 8 in the
// policy row is not a real object, so the missing block must be noticed before the handle is read.
TEST_F(VcmApiTest, ArgumentChecksSendNothing) {
  VCMCredential* cred = passphrase();
  // One byte above the limit of 64. The check accepts data with 1 to 64 bytes, or neither data nor
  // length, so a pointer with length 0 is refused as well.
  const ByteVector big(65, 1);
  struct Case {
    const char* name;
    std::function<VCMError()> call;
    const char* condition;
  } cases[] = {
      {"remove by type without context", [] { return VCMContextRemoveCredentialsByType(nullptr, 2); },
       "context || scope == kVCMScopeGlobal"},
      {"add without credential", [] { return VCMContextAddCredentialWithScope(nullptr, nullptr, 2); }, "credential"},
      {"contains without context", [] { return VCMContextContainsCredentialType(nullptr, 2); }, "context"},
      {"environment of 65 bytes",
       [&] { return LibCall_VCMSetEnvironmentVariable(kernelServiceTransport, nullptr, 1, big.data(), 65); },
       "(data && dataLength && dataLength <= 64) || (!data && !dataLength)"},
      {"environment data of length 0",
       [&] { return LibCall_VCMSetEnvironmentVariable(kernelServiceTransport, nullptr, 1, big.data(), 0); },
       "(data && dataLength && dataLength <= 64) || (!data && !dataLength)"},
      {"control of 257 bytes",
       [&] {
         // One byte above the limit of 256 for control data.
         ByteVector b(257, 0);
         return LibCall_VCMKernelControl(kernelServiceTransport, nullptr, 1, b.data(), 257, nullptr, nullptr);
       },
       "(data && dataLength && dataLength <= 256) || (!data && !dataLength)"},
      {"policy without block", [] { return VCMContextVerifyPolicy(reinterpret_cast<VCMHandle*>(8), "p", nullptr); },
       "processRequirement"},
      {"parse empty acl", [] { return VCMParseAclAndCopyConstraintCharacteristics("x", 0, nullptr); },
       "acl && aclLength"},
  };
  for (const auto& c : cases) {
    clearLines();
    backend_->clearCalls();
    EXPECT_EQ(c.call(), -3) << c.name;
    EXPECT_TRUE(structCalls().empty()) << c.name;
    EXPECT_TRUE(checkFailed(c.condition)) << c.name;
  }
  // Without a transport the common layer prints its returning line.
  ::testing::internal::CaptureStdout();
  // The transport is checked in the common layer too, which reports -3 on standard output as there
  // is nothing to send through.
  EXPECT_EQ(LibCall_VCMPing(nullptr), -3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "VCM: LibCall_VCMPing: returning, err = -3.\n");
  VCMCredentialDelete(cred);
}

// Puts five block functions through the same three replies: three bytes, an empty success and a
// kernel failure. The rule kept for all five is that an empty reply counts as success with a null
// pointer. They differ in whether the block also hears of a failure.
TEST_F(VcmApiTest, BlockFormsOnSuccessEmptyReplyAndFailure) {
  const ByteVector handle = kHandle;
  // The handle is filled in by hand, so no create command has to be scripted before the replies
  // under test.
  VCMHandle h;
  std::memcpy(h.bytes, handle.data(), 16);
  // What the block received. The status starts at 99, so a function whose block was not called
  // does not look like a success.
  struct Seen {
    bool called = false;
    VCMError status = 99;
    ByteVector data;
    // Kept apart from the data because dataOf turns both null and a zero length into an empty
    // vector.
    bool null = false;
  };
  struct Form {
    const char* name;
    bool callsOnFailure;  // the block also hears of failures
    // Returns the status where the form reports it: from the block if the block has a status
    // argument, otherwise from the function itself.
    std::function<VCMError(Seen&)> call;
  } forms[] = {
      {"auth method", true,
       [&](Seen& s) {
         LibCall_VCMGetAclAuthMethod_Block(kernelServiceTransport, nullptr, &h,
                                           [&](VCMError e, const void* d, size_t n) {
                                             s = {true, e, dataOf(d, n), d == nullptr};
                                           });
         return s.status;
       }},
      {"environment", false,
       [&](Seen& s) {
         return LibCall_VCMGetEnvironmentVariable_Block(kernelServiceTransport, nullptr, 4,
                                                        [&](const void* d, size_t n) {
                                                          // This block has no status argument, so 0 is filled
                                                          // in here. A failure shows in the function's return
                                                          // value.
                                                          s = {true, 0, dataOf(d, n), d == nullptr};
                                                        });
       }},
      {"kernel control", true,
       [&](Seen& s) {
         return LibCall_VCMKernelControl_Block(kernelServiceTransport, nullptr, 4, nullptr, 0,
                                               [&](const void* d, size_t n) {
                                                 // The block learns of a failure as null and length
                                                 // 0, which looks the same as an empty success. The
                                                 // return value tells the two apart.
                                                 s = {true, 0, dataOf(d, n), d == nullptr};
                                               });
       }},
      {"global property", true,
       [&](Seen& s) {
         LibCall_VCMGlobalContextCredentialGetProperty_Block(kernelServiceTransport, nullptr, 2, 201,
                                                             [&](VCMError e, const void* d, size_t n) {
                                                               s = {true, e, dataOf(d, n), d == nullptr};
                                                             });
         return s.status;
       }},
      {"context property", true,
       [&](Seen& s) {
         VCMContextCredentialGetProperty(&h, 2, 201, [&](VCMError e, const void* d, size_t n) {
           s = {true, e, dataOf(d, n), d == nullptr};
         });
         return s.status;
       }},
  };
  const uint32_t kFailure = 0xE00002BC;
  for (const auto& f : forms) {
    Seen s;
    scripted_->pushReply(0, okReply(bytes({'x', 'y', 'z'})));
    EXPECT_EQ(f.call(s), 0) << f.name;
    EXPECT_TRUE(s.called) << f.name;
    EXPECT_EQ(s.data, bytes({'x', 'y', 'z'})) << f.name;

    // Clears what the round before recorded. Otherwise an old called flag would hide that the
    // block was skipped this time.
    s = {};
    scripted_->pushReply(0, okReply());
    EXPECT_EQ(f.call(s), 0) << f.name;
    EXPECT_TRUE(s.called && s.null && s.data.empty()) << f.name << ": an empty reply is no data and 0";

    s = {};
    scripted_->pushReply(0, failReply(kFailure));
    const VCMError err = f.call(s);
    if (f.callsOnFailure) {
      EXPECT_EQ(err, static_cast<VCMError>(kFailure)) << f.name;
      EXPECT_TRUE(s.called && s.null && s.data.empty()) << f.name;
    } else {
      EXPECT_EQ(err, static_cast<VCMError>(kFailure)) << f.name;
      // The environment form is the one that keeps its block out of a failure, so its caller has
      // to look at the return value.
      EXPECT_FALSE(s.called) << f.name;
    }
  }
  // Against an absent service the control block hears of it.
  backend_->removeService("VelmoCredentialManager");
  // Drops the open connection. Without this the next call would still use it and not notice that
  // the service is gone.
  velmo::vcm::resetForTesting();
  bool called = false;
  // The flag becomes true when the block receives both null and length 0, so a call with other
  // values would fail the check as well.
  EXPECT_EQ(VCMKernelControl(1, nullptr, 0, [&](const void* d, size_t n) { called = d == nullptr && n == 0; }), -5);
  EXPECT_TRUE(called);
}

TEST_F(VcmApiTest, PolicyReplies) {
  VCMHandle* context = makeContext();
  // A reply is a four-byte satisfied word and then the tree. Three bytes cannot hold the word and
  // give -5. Four bytes hold the word but no tree and give -3, as does a tree that announces one
  // child and ends there.
  struct Case {
    const char* name;
    ByteVector reply;
    VCMError status;
    bool satisfied;
    bool tree;
  } cases[] = {
      {"satisfied with a tree", concat({u32(1), andTree()}), 0, true, true},
      {"not satisfied with a tree", concat({u32(0), andTree()}), 0, false, true},
      {"exactly four bytes", u32(1), -3, false, false},
      {"too short", bytes({1, 0, 0}), -5, false, false},
      {"satisfied with a broken tree", concat({u32(1), u32(4), u32(0), u32(0), u32(12), u32(1)}), -3, false, false},
  };
  for (const auto& c : cases) {
    // The block form with a status sees every outcome.
    scripted_->pushReply(0, okReply(c.reply));
    bool called = false;
    VCMContextVerifyPolicyEx(context, "pol", false, nullptr, 0, 0, [&](VCMError e, bool sat, VCMRequirement* r) {
      called = true;
      EXPECT_EQ(e, c.status) << c.name;
      // In the broken-tree row the reply's word says 1, yet the block has to get false: a result
      // without a readable tree does not count as satisfied.
      EXPECT_EQ(sat, c.satisfied) << c.name;
      EXPECT_EQ(r != nullptr, c.tree) << c.name;
      if (r != nullptr) {
        EXPECT_EQ(VCMRequirementGetType(r), 4u);
        std::vector<uint32_t> subTypes;
        VCMRequirementGetSubrequirements(r,
                                         [&](VCMRequirement* sub) { subTypes.push_back(VCMRequirementGetType(sub)); });
        // The outer node has type 4 and one child of type 2, so the tree was rebuilt with its
        // nesting and not just its first node.
        EXPECT_EQ(subTypes, std::vector<uint32_t>{2});
      }
    });
    EXPECT_TRUE(called) << c.name;
    // The plain form calls its block only on success.
    scripted_->pushReply(0, okReply(c.reply));
    called = false;
    // The same reply has to be queued again for each form, because a call uses one up. This form
    // gives its status as the return value, so its block has no status argument.
    EXPECT_EQ(VCMContextVerifyPolicy(context, "pol",
                                     [&](bool sat, VCMRequirement*) {
                                       called = true;
                                       EXPECT_EQ(sat, c.satisfied);
                                     }),
              c.status)
        << c.name;
    EXPECT_EQ(called, c.status == 0) << c.name;
    // Constraints: a reply whose tree cannot be read is never "satisfied".
    scripted_->pushReply(0, okReply(c.reply));
    called = false;
    const uint8_t constraint[] = {1};
    VCMContextVerifyAclConstraint(context, constraint, 1, false, nullptr, 0, 0,
                                  [&](VCMError e, bool sat, VCMRequirement* r) {
                                    called = true;
                                    EXPECT_EQ(e, c.status) << c.name;
                                    EXPECT_EQ(sat, c.satisfied) << c.name;
                                    EXPECT_EQ(r != nullptr, c.tree) << c.name;
                                  });
    EXPECT_TRUE(called);
  }
  // The lines have not been cleared since the loop began, so these checks look for the refusals
  // from any of the rows. The second one belongs to the three-byte reply.
  EXPECT_TRUE(checkFailed("size >= sizeof(VCMRequirement)"));
  EXPECT_TRUE(checkFailed("reqBufferSize >= sizeof(uint32_t)"));
  EXPECT_EQ(VCMContextDelete(context, false), 0);
}

// The answer has to be exactly four bytes. A non-zero word means yes and gives 0, zero gives -7,
// and other sizes give -5. The value 0x100 has a zero low byte, so it proves that the whole word
// is tested and not just its first byte.
TEST_F(VcmApiTest, ContainsRepliesOfAnyOtherSizeAreUnavailable) {
  VCMHandle* context = makeContext();
  struct Case {
    ByteVector reply;
    VCMError expected;
  } cases[] = {{u32(1), 0}, {u32(0), -7}, {u32(0x100), 0}, {{}, -5}, {bytes({1, 0, 0}), -5}};
  for (const auto& c : cases) {
    scripted_->pushReply(0, okReply(c.reply));
    EXPECT_EQ(VCMContextContainsCredentialType(context, 2), c.expected) << c.reply.size();
    scripted_->pushReply(0, okReply(c.reply));
    EXPECT_EQ(VCMContextContainsPassphraseCredentialWithPurpose(context, 1, 1), c.expected) << c.reply.size();
  }
  EXPECT_EQ(VCMContextDelete(context, false), 0);
}

// A global form makes a context, runs its command with that context's handle and destroys the
// context again. Three replies are therefore queued per row, in that order, and the commands have
// to come out as create, middle, delete.
TEST_F(VcmApiTest, GlobalFormsUseATemporaryContext) {
  VCMCredential* cred = passphrase();
  // The create reply: the handle and the level byte 40.
  const ByteVector created = concat({kHandle, bytes({40})});
  struct Case {
    const char* name;
    std::function<void()> call;
    uint8_t middle;
    ByteVector middlePayload;
  } cases[] = {
      {"add", [&] { EXPECT_EQ(VCMGlobalContextAddCredential(cred), 0); }, 0x05,
       concat({kHandle, passphraseRecord(), u32(2)})},
      {"remove by type", [&] { EXPECT_EQ(VCMGlobalContextRemoveCredentialsByType(2), 0); }, 0x09,
       concat({kHandle, u32(2), u32(2)})},
      {"verify policy",
       [&] {
         // The word 0xffffffff in the payload comes from the global form itself, since no argument
         // of this call carries it. The last word is the parameter length 0.
         VCMGlobalContextVerifyPolicy("pol", false, nullptr, 0,
                                      [](VCMError e, bool, VCMRequirement*) { EXPECT_EQ(e, 0); });
       },
       0x03, concat({kHandle, text("pol"), bytes({0, 0}), u32(0xffffffff), u32(0)})},
  };
  for (const auto& c : cases) {
    backend_->clearCalls();
    scripted_->pushReply(0, okReply(created));
    // The policy command needs a satisfied word and a tree to succeed. The other two commands
    // succeed with an empty reply.
    scripted_->pushReply(0, okReply(c.middle == 0x03 ? concat({u32(1), andTree()}) : ByteVector{}));
    scripted_->pushReply(0, okReply());
    c.call();
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), 3u) << c.name;
    EXPECT_EQ(cmds[0], header(0x01)) << c.name;
    EXPECT_EQ(cmds[1], concat({header(c.middle), c.middlePayload})) << c.name;
    EXPECT_EQ(cmds[2], concat({header(0x02), kHandle})) << c.name;
  }
  // A failed create reaches the policy block and sends nothing else.
  backend_->clearCalls();
  scripted_->pushReply(0, failReply(0xE00002BC));
  // A failed create is followed by a level query, which needs its own answer on selector 2.
  scripted_->pushReply(2, scalarReply(40));
  bool called = false;
  VCMGlobalContextVerifyPolicy("pol", false, nullptr, 0, [&](VCMError e, bool sat, VCMRequirement* r) {
    called = e == static_cast<VCMError>(0xE00002BC) && !sat && r == nullptr;
  });
  EXPECT_TRUE(called);
  // The create alone went out. There is no handle after the failure, so neither the policy command
  // nor a delete may follow.
  EXPECT_EQ(commands().size(), 1u);
  VCMCredentialDelete(cred);
}

// ---- records ----

TEST_F(VcmApiTest, CredentialPropertiesFollowTheTable) {
  VCMCredential* pass = nullptr;
  ASSERT_EQ(VCMCredentialCreate(kVCMCredentialTypePassphraseEntered, &pass), 0);
  EXPECT_EQ(VCMCredentialGetType(pass), 2u);
  const ByteVector full(128, 'a');
  EXPECT_EQ(VCMCredentialSetProperty(pass, 200, full.data(), 128), 0);
  ByteVector tooLong(129, 'b');
  clearLines();
  // 128 bytes just fit the passphrase field and 129 do not, so the two calls test both sides of
  // the limit.
  EXPECT_EQ(VCMCredentialSetProperty(pass, 200, tooLong.data(), 129), -3);
  EXPECT_TRUE(checkFailed("dataLength <= 128"));
  // A shorter passphrase leaves nothing of the longer one.
  EXPECT_EQ(VCMCredentialSetProperty(pass, 200, "xy", 2), 0);
  // The characters start at byte 40, after the 32 fixed bytes, the purpose and the length, and the
  // field ends at 40 + 128 = 168. The old "a" characters must be gone up to that end, not just
  // covered by the new length.
  EXPECT_EQ(ByteVector(reinterpret_cast<uint8_t*>(pass) + 40, reinterpret_cast<uint8_t*>(pass) + 168),
            concat({text("xy"), ByteVector(126, 0)}));
  const void* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(VCMCredentialGetPropertyData(pass, 200, &data, &length), 0);
  // The getter returns the two bytes that were set and not the whole 128-byte field.
  EXPECT_EQ(dataOf(data, length), text("xy"));

  const ByteVector sixteen(16, 9);
  clearLines();
  // Property 100 does not exist for this type. With the right length of 16 the refusal is the
  // check printed as "0", while 15 bytes already fail on the length, so the length is checked
  // before the type.
  EXPECT_EQ(VCMCredentialSetProperty(pass, 100, sixteen.data(), 16), -3);
  EXPECT_TRUE(checkFailed("0"));
  clearLines();
  EXPECT_EQ(VCMCredentialSetProperty(pass, 100, sixteen.data(), 15), -3);
  EXPECT_TRUE(checkFailed("dataLength == 16"));
  EXPECT_FALSE(checkFailed("0"));
  clearLines();
  EXPECT_EQ(VCMCredentialSetProperty(pass, 300, sixteen.data(), 16), -3);
  EXPECT_TRUE(checkFailed("credential->type == kVCMCredentialTypeBiometryMatched"));
  // Property 1 can be read but not set, and 999 is no property at all. Both give -3.
  EXPECT_EQ(VCMCredentialSetProperty(pass, 1, sixteen.data(), 8), -3);
  EXPECT_EQ(VCMCredentialSetProperty(pass, 999, sixteen.data(), 8), -3);
  VCMCredentialDelete(pass);

  VCMCredential* pv2 = nullptr;
  ASSERT_EQ(VCMCredentialCreate(kVCMCredentialTypePasscodeValidated2, &pv2), 0);
  // A property that has not been set yet is not an error: the call succeeds with a null pointer
  // and length 0.
  ASSERT_EQ(VCMCredentialGetPropertyData(pv2, 501, &data, &length), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(VCMCredentialSetProperty(pv2, 501, sixteen.data(), 16), 0);
  ASSERT_EQ(VCMCredentialGetPropertyData(pv2, 501, &data, &length), 0);
  EXPECT_EQ(dataOf(data, length), sixteen);
  ByteVector seen;
  EXPECT_EQ(VCMCredentialGetProperty(pv2, 3, [&](const void* d, size_t n) { seen = dataOf(d, n); }), 0);
  EXPECT_EQ(seen, u32(10));
  VCMCredentialDelete(pv2);

  // Property 100 of type 9 also marks its length field.
  VCMCredential* unlock = nullptr;
  ASSERT_EQ(VCMCredentialCreate(kVCMCredentialTypePrenvikUnlock, &unlock), 0);
  ASSERT_EQ(VCMCredentialSetProperty(unlock, 100, sixteen.data(), 16), 0);
  // The data is 24 bytes: a zero word, the length field with 16 and the 16 bytes themselves. The
  // setter got the bytes alone, so it filled in the length field on its own.
  EXPECT_EQ(recordOf(unlock), concat({u32(9), u32(1), u32(0), u32(0xffffffff), ByteVector(8, 0), u32(0), u32(24),
                                      u32(0), u32(16), sixteen}));
  VCMCredentialDelete(unlock);

  VCMCredential* none = reinterpret_cast<VCMCredential*>(1);
  EXPECT_EQ(VCMCredentialCreate(11, &none), -3);
  EXPECT_EQ(VCMCredentialCreate(14, &none), -3);
  // The marker is unchanged, so a refused type does not write to the output pointer.
  // VCMContextCreate behaves differently when its record cannot be allocated: there the pointer is
  // set to null.
  EXPECT_EQ(none, reinterpret_cast<VCMCredential*>(1));
  EXPECT_EQ(VCMCredentialGetType(nullptr), 0u);
}

TEST_F(VcmApiTest, RequirementPropertiesOfABiometryMatchedNode) {
  // Type 3, state 5, priority 6 and 68 bytes of data: one word and fields of 16, 16 and 32 bytes.
  // Each field has its own fill value, so a mix-up between them would show.
  const ByteVector wire = concat(
      {u32(3), u32(5), u32(6), u32(68), u32(100), ByteVector(16, 0x30), ByteVector(16, 0x32), ByteVector(32, 0x31)});
  VCMRequirement* r = nullptr;
  size_t used = 0;
  ASSERT_EQ(DeserializeRequirement(wire.data(), wire.size(), &r, &used), 0);
  std::vector<std::pair<uint32_t, size_t>> seen;
  EXPECT_EQ(VCMRequirementGetProperties(r, [&](uint32_t p, const void*, size_t n) { seen.emplace_back(p, n); }), 0);
  // The list follows the order of the fields in the record and not the property numbers, so 302
  // comes before 301.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, size_t>>{
                      {1, 4}, {2, 4}, {3, 4}, {100, 4}, {300, 16}, {302, 16}, {301, 32}}));
  EXPECT_EQ(VCMRequirementGetState(r), 5u);
  EXPECT_EQ(VCMRequirementGetPriority(r), 6u);
  const void* data = nullptr;
  size_t length = 0;
  clearLines();
  // Property 700 belongs to another node type. The refusal names the type that would have it, and
  // so does the one for property 200 below.
  EXPECT_EQ(VCMRequirementGetPropertyData(r, 700, &data, &length), -3);
  EXPECT_TRUE(checkFailed("requirement->type == kVCMRequirementTypeKofN"));
  EXPECT_EQ(VCMRequirementGetPropertyData(r, 200, &data, &length), -3);
  EXPECT_TRUE(checkFailed("requirement->type == kVCMCredentialTypePassphraseEntered"));
  ByteVector got;
  EXPECT_EQ(VCMRequirementGetProperty(r, 302, [&](const void* d, size_t n) { got = dataOf(d, n); }), 0);
  EXPECT_EQ(got, ByteVector(16, 0x32));
  bool called = false;
  EXPECT_EQ(VCMRequirementGetProperty(r, 400, [&](const void*, size_t) { called = true; }), -3);
  // A refused property is reported by the return value alone, without a call to the block.
  EXPECT_FALSE(called);
  EXPECT_EQ(LibCall_VCMRequirementDelete(kernelServiceTransport, r), 0);
  EXPECT_EQ(LibCall_VCMRequirementDelete(kernelServiceTransport, nullptr), -3);
}

// Credentials and requirements hand a property to a block through one path:
// each refusal names what was missing.
TEST_F(VcmApiTest, PropertyBlocksRefuseMissingObjectsAndBlocks) {
  VCMCredential* credential = nullptr;
  ASSERT_EQ(VCMCredentialCreate(kVCMCredentialTypePasscodeValidated, &credential), 0);
  // A node of type 1 with state 0, priority 0 and four bytes of data, which is enough to have an
  // object to ask.
  const ByteVector wire = concat({u32(1), u32(0), u32(0), u32(4), u32(7)});
  VCMRequirement* requirement = nullptr;
  size_t used = 0;
  ASSERT_EQ(DeserializeRequirement(wire.data(), wire.size(), &requirement, &used), 0);
  bool called = false;
  // One block serves all rows because none of them may call it. The flag is not reset, so a single
  // call would show in that row and in the rows after it.
  const VCMDataBlock block = [&](const void*, size_t) { called = true; };
  struct Case {
    const char* what;
    std::function<VCMError()> call;
    VCMError expected;
    const char* condition;
  };
  const Case cases[] = {
      {"no credential", [&] { return VCMCredentialGetProperty(nullptr, 1, block); }, -3, "credential"},
      {"credential, no block", [&] { return VCMCredentialGetProperty(credential, 1, nullptr); }, -3, "processProperty"},
      {"credential property refused", [&] { return VCMCredentialGetProperty(credential, 999, block); }, -3,
       "err == 0 "},
      {"no requirement", [&] { return VCMRequirementGetProperty(nullptr, 1, block); }, -3, "requirement"},
      {"requirement, no block", [&] { return VCMRequirementGetProperty(requirement, 1, nullptr); }, -3,
       "processProperty"},
  };
  for (const auto& c : cases) {
    // The rows share condition texts such as "processProperty", so an old line would satisfy a
    // later row's check if it stayed.
    clearLines();
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_TRUE(checkFailed(c.condition)) << c.what;
    EXPECT_FALSE(called) << c.what;
  }
  VCMCredentialDelete(credential);
  // A requirement has its own release function, separate from the one for credentials. Both
  // objects are freed here, after the last row has used them.
  DeallocRequirement(requirement);
}

}  // namespace
