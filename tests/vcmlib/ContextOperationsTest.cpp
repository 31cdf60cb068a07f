// Context operations against a scripted kernel: the exact commands, every
// status for bad input and bad replies, and the clean-up paths.
#include <gmock/gmock.h>

#include <cstring>

#include "VcmTestSupport.h"

using namespace vcmtest;

namespace {

// Commands written out by hand: "DRCS", code, 0, flags 0, padding 0, payload.
const ByteVector kCreateCommand = bytes({0x44, 0x52, 0x43, 0x53, 0x01, 0x00, 0x00, 0x00});
// The handle's 16 bytes follow the 8 header bytes, so the delete, import and export commands are
// 24 bytes long and differ in byte 4 alone.
const ByteVector kDeleteCommand = concat({bytes({0x44, 0x52, 0x43, 0x53, 0x02, 0x00, 0x00, 0x00}), kHandle});
const ByteVector kImportCommand = concat({bytes({0x44, 0x52, 0x43, 0x53, 0x12, 0x00, 0x00, 0x00}), kHandle});
const ByteVector kExportCommand = concat({bytes({0x44, 0x52, 0x43, 0x53, 0x13, 0x00, 0x00, 0x00}), kHandle});

// A create reply is the 16-byte handle followed by one log-level byte, 17 bytes in all.
ByteVector createReply(uint8_t level) {
  ByteVector r = kHandle;
  r.push_back(level);
  return r;
}

// Copies the 16 bytes out of the record, so the result stays usable after the record is deleted.
ByteVector handleOf(const VCMHandle* h) { return ByteVector(h->bytes, h->bytes + 16); }

class VcmContextTest : public KernelFixture {};

// ---- create ----

TEST_F(VcmContextTest, CreateSendsBareHeaderAndStoresHandleAndLevel) {
  // Level 45 differs from the starting level of 40, so the later check proves that the level came
  // from this reply.
  scripted_->pushReply(0, okReply(createReply(45)));
  VCMHandle* context = nullptr;
  ASSERT_EQ(VCMContextCreate(&context), kVCMErrorSuccess);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(handleOf(context), kHandle);
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 45);
  // The 16-byte record is all that remains allocated, so the command buffer has been released by
  // now.
  EXPECT_EQ(gAllocatedBytes, startBytes_ + 16);
  auto calls = structCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toVector(calls[0].input), kCreateCommand);
  EXPECT_EQ(calls[0].outputCapacity, 17u);
  // A successful create takes the level from its own reply and does not ask for it separately. The
  // failure paths in the next test do ask.
  EXPECT_EQ(logLevelQueries(), 0u);
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
}

// A failed create brings no usable level byte, so the library asks the kernel for the level on
// selector 2. The short reply is the bare 16-byte handle, one byte less than the 17 expected, and
// it is refused as a whole.
TEST_F(VcmContextTest, CreateFailuresReturnTheirStatusAndRefreshTheLevel) {
  struct Case {
    const char* name;
    velmo::kernel::sim::MethodReply reply;
    VCMError expected;
    const char* condition;
  } cases[] = {
      {"kernel failure", failReply(0xE00002BD), static_cast<VCMError>(0xE00002BD), "err == 0 "},
      {"short reply", okReply(kHandle), kVCMErrorUnavailable, "outputBufferSize == sizeof(outputBuffer)"},
      {"empty reply", okReply(), kVCMErrorUnavailable, "outputBufferSize == sizeof(outputBuffer)"},
  };
  // Opening the service first keeps the open out of the rows, so each row sees one command and one
  // level query.
  ASSERT_EQ(init(), kVCMErrorSuccess);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLines();
    backend_->clearCalls();
    scripted_->pushReply(0, c.reply);
    // The answer for the refresh waits on its own selector, so it cannot be taken for the reply to
    // the create command. Level 33 can come from nowhere else.
    scripted_->pushReply(2, scalarReply(33));
    VCMHandle* context = reinterpret_cast<VCMHandle*>(0x1);
    EXPECT_EQ(VCMContextCreate(&context), c.expected);
    EXPECT_TRUE(checkFailed(c.condition));
    EXPECT_EQ(logLevelQueries(), 1u);
    EXPECT_EQ(velmo::vcm::logLevelForTesting(), 33);
    EXPECT_EQ(gAllocatedBytes, startBytes_);
  }
}

TEST_F(VcmContextTest, CreateWithoutOutputPointer) {
  EXPECT_EQ(VCMContextCreate(nullptr), kVCMErrorBadArgument);
  EXPECT_TRUE(checkFailed("context"));
  EXPECT_TRUE(structCalls().empty());
}

TEST_F(VcmContextTest, CreateWithoutServiceIsUnavailable) {
  backend_->removeService("VelmoCredentialManager");
  VCMHandle* context = nullptr;
  EXPECT_EQ(VCMContextCreate(&context), kVCMErrorUnavailable);
  // The caller's pointer is still null after the failure, so there is nothing to delete.
  EXPECT_EQ(context, nullptr);
}

// The kernel made a context but the record could not be allocated: the
// context is deleted again so it does not outlive every reference.
TEST_F(VcmContextTest, CreateOutOfMemoryDeletesTheKernelContext) {
  ASSERT_EQ(init(), kVCMErrorSuccess);
  scripted_->pushReply(0, okReply(createReply(40)));
  // The second reply is for the delete command that the clean-up sends. Both replies have to be
  // queued before the call, in the order in which the commands go out.
  scripted_->pushReply(0, okReply());
  VCMHandle* context = reinterpret_cast<VCMHandle*>(0x1);
  // Allocation 0 is the create command, 1 the record.
  velmo::vcm::failAllocationForTesting(1);
  EXPECT_EQ(VCMContextCreate(&context), kVCMErrorNoMemory);
  // The pointer started as the marker 0x1, so null here shows that the failure path wrote to it.
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(checkFailed("*context"));
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], kCreateCommand);
  EXPECT_EQ(cmds[1], kDeleteCommand);
}

// The common layer prints its returning line on standard output, while its failed check goes to
// the same lines as the library's, with the prefix "VCM:" instead of "VCMLib:".
TEST_F(VcmContextTest, CommonCreateReportsFailureOnStandardOutput) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(LibCall_VCMContextCreate(nullptr, nullptr, nullptr), kVCMErrorBadArgument);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "VCM: LibCall_VCMContextCreate: returning, err = -3.\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("VCM: AssertMacros: transport (value: 0x0), ---, file: ", 0), 0u);
}

// ---- delete ----

TEST_F(VcmContextTest, DeleteWithoutDestroySendsNothing) {
  // The reference comes from an external form: no service was ever opened.
  VCMHandle* context = LibCall_VCMContextCreateWithExternalForm(
      [](void*, uint8_t, uint8_t, const void*, size_t, void* out, size_t* outSize) -> VCMError {
        // The import reply is a four-byte little-endian word, non-zero for a known context, and
        // one level byte, here 0x28 = 40. The literal contains zero bytes, so the copy needs its
        // explicit length of 5.
        std::memcpy(out, "\x01\x00\x00\x00\x28", 5);
        *outSize = 5;
        return kVCMErrorSuccess;
      },
      kHandle.data(), 16, nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
  // The unfiltered call list is empty, so deleting a reference without destroying it neither opens
  // the service nor sends a command.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(VcmContextTest, DeleteWithDestroySendsHandle) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  // Drops the record of the create command, so the count of one below covers the delete alone.
  backend_->clearCalls();
  scripted_->pushReply(0, okReply());
  EXPECT_EQ(VCMContextDelete(context, true), kVCMErrorSuccess);
  auto calls = structCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toVector(calls[0].input), kDeleteCommand);
  EXPECT_EQ(calls[0].outputCapacity, 0u);
}

// The reference is released after the kernel has agreed, not before. If it were freed on failure,
// the caller could not try again, and the second delete here would work on freed memory.
TEST_F(VcmContextTest, FailedKernelDeleteKeepsReference) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  scripted_->pushReply(0, failReply(0xE00002F0));
  EXPECT_EQ(VCMContextDelete(context, true), static_cast<VCMError>(0xE00002F0));
  EXPECT_EQ(handleOf(context), kHandle);  // still valid
  EXPECT_EQ(gAllocatedBytes, startBytes_ + 16);
  scripted_->pushReply(0, okReply());
  EXPECT_EQ(VCMContextDelete(context, true), kVCMErrorSuccess);
}

// Both layers refuse a missing context before anything is sent. The common layer also prints its
// returning line on standard output.
TEST_F(VcmContextTest, DeleteAbsentContext) {
  EXPECT_EQ(VCMContextDelete(nullptr, true), kVCMErrorBadArgument);
  EXPECT_TRUE(checkFailed("context"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(LibCall_VCMContextDelete(nullptr, nullptr, true), kVCMErrorBadArgument);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VCM: LibCall_VCMContextDelete: returning, err = -3.\n");
  EXPECT_TRUE(structCalls().empty());
}

// ---- import ----

TEST_F(VcmContextTest, ImportKnownContextCopiesTheForm) {
  // The known word is 1 and the level byte is 0x2a, which the level check below reads as 42.
  scripted_->pushReply(0, okReply(bytes({0x01, 0x00, 0x00, 0x00, 0x2a})));
  VCMHandle* ref = VCMContextCreateWithExternalForm(kHandle.data(), kHandle.size());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(handleOf(ref), kHandle);
  // The new record has its own memory, so the caller may drop the external form once the import
  // has returned.
  EXPECT_NE(static_cast<const void*>(ref), static_cast<const void*>(kHandle.data()));
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 42);
  EXPECT_EQ(logLevelQueries(), 0u);
  auto calls = structCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toVector(calls[0].input), kImportCommand);
  // The capacity is the exact reply size: four bytes for the known word plus one for the level.
  EXPECT_EQ(calls[0].outputCapacity, 5u);
  EXPECT_EQ(VCMContextDelete(ref, false), kVCMErrorSuccess);
}

// A reply that says "unknown" is still well formed, so its level is applied first: 40 becomes 30.
// The import then ends without a context, which triggers the refresh, and 30 becomes 20. Both
// changes are logged because neither level is above 30.
TEST_F(VcmContextTest, ImportUnknownContextSetsLevelThenRefreshesIt) {
  scripted_->pushReply(0, okReply(bytes({0x00, 0x00, 0x00, 0x00, 0x1e})));  // level 30
  scripted_->pushReply(2, scalarReply(20));
  EXPECT_EQ(VCMContextCreateWithExternalForm(kHandle.data(), 16), nullptr);
  EXPECT_TRUE(hasLine("VCMLib: VCMContextCreateWithExternalForm: log level set to 30.\n"));
  EXPECT_TRUE(hasLine("VCMLib: updateLogLevel: log level set to 20.\n"));
  EXPECT_EQ(logLevelQueries(), 1u);
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 20);
  EXPECT_TRUE(hasLine("VCMLib: VCMContextCreateWithExternalForm: returning, ref = (nil).\n"));
  // An unknown context is a normal answer and not a failed check, so the log holds no check line
  // for it.
  EXPECT_FALSE(logged("AssertMacros"));
}

// The length has to be exactly 16: one less, one more and zero are all refused. The row without a
// form has the right length, so the pointer check alone can stop it.
TEST_F(VcmContextTest, ImportBadArgumentsSendNoCommand) {
  struct Case {
    const void* form;
    size_t length;
    const char* condition;
  } cases[] = {
      {kHandle.data(), 15, "dataLength == sizeof(VCMHandle)"},
      {kHandle.data(), 17, "dataLength == sizeof(VCMHandle)"},
      {kHandle.data(), 0, "dataLength == sizeof(VCMHandle)"},
      {nullptr, 16, "externalForm"},
  };
  for (const auto& c : cases) {
    clearLines();
    EXPECT_EQ(VCMContextCreateWithExternalForm(c.form, c.length), nullptr);
    EXPECT_TRUE(checkFailed(c.condition)) << c.condition;
  }
  EXPECT_TRUE(structCalls().empty());
}

// An import makes three allocations in a fixed order: reply buffer, command, record. The number in
// a row picks the one that fails, and -1 lets all of them through. Each outcome ends in a refresh,
// so the level becomes 50 and not the 40 carried by the last two replies.
TEST_F(VcmContextTest, ImportBadRepliesGiveNoContext) {
  struct Case {
    const char* name;
    velmo::kernel::sim::MethodReply reply;
    int failAllocation;
    const char* condition;
  } cases[] = {
      {"kernel failure", failReply(0xE00002BC), -1, "err == 0 "},
      {"four-byte reply", okReply(bytes({1, 0, 0, 0})), -1, "outSize == sizeof(uint32_t) + sizeof(uint8_t)"},
      {"empty reply", okReply(), -1, "outSize == sizeof(uint32_t) + sizeof(uint8_t)"},
      // Allocation 0 is the reply buffer; 1 the command; 2 the record.
      {"no reply buffer", okReply(bytes({1, 0, 0, 0, 40})), 0, "outBuffer"},
      {"no record", okReply(bytes({1, 0, 0, 0, 40})), 2, "ref"},
  };
  ASSERT_EQ(init(), kVCMErrorSuccess);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLines();
    // Puts the level back to 40, because the row before left it at 50 and the check at the end
    // would then prove nothing.
    velmo::vcm::setLogLevelForTesting(40);
    scripted_->pushReply(0, c.reply);
    scripted_->pushReply(2, scalarReply(50));
    velmo::vcm::failAllocationForTesting(c.failAllocation);
    EXPECT_EQ(VCMContextCreateWithExternalForm(kHandle.data(), 16), nullptr);
    // Switches the allocation failure off, so it cannot strike in a later call when a row ended
    // before reaching it.
    velmo::vcm::failAllocationForTesting(-1);
    EXPECT_TRUE(checkFailed(c.condition));
    // A bad reply never sets the level; only the refresh does.
    EXPECT_EQ(velmo::vcm::logLevelForTesting(), 50);
    // Every row returns to the starting count, including the one where the reply buffer and the
    // command existed before the record failed.
    EXPECT_EQ(gAllocatedBytes, startBytes_);
  }
}

TEST_F(VcmContextTest, ImportWithoutService) {
  backend_->removeService("VelmoCredentialManager");
  EXPECT_EQ(VCMContextCreateWithExternalForm(kHandle.data(), 16), nullptr);
  EXPECT_TRUE(checkFailed("service"));
}

namespace commonimport {

// The import function takes a bare transport and no caller's pointer to pass along, so the
// transport below gets its reply from these globals and leaves there what it saw.
velmo::kernel::sim::MethodReply gReply;
ByteVector gInput;
size_t gCapacity = 0;

VCMError transport(void*, uint8_t code, uint8_t, const void* in, size_t inLen, void* out, size_t* outSize) {
  gInput.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
  // Puts the code in front of the payload, so one comparison checks both.
  gInput.insert(gInput.begin(), code);
  gCapacity = outSize ? *outSize : 0;
  // On failure the output buffer and its length stay untouched, like the kernel transport on a
  // failed call.
  if (gReply.code != 0) return gReply.code;
  // Copies the reply without looking at the capacity, so the replies in the table have to fit the
  // five bytes the import offers.
  std::memcpy(out, gReply.output.data(), gReply.output.size());
  *outSize = gReply.output.size();
  return kVCMErrorSuccess;
}

}  // namespace commonimport

TEST_F(VcmContextTest, CommonImportOverCallerTransport) {
  using namespace commonimport;
  // The known row answers 2 and not 1: a non-zero word is enough to mean that the context exists.
  struct Case {
    const char* name;
    velmo::kernel::sim::MethodReply reply;
    bool context;
    const char* condition;  // nullptr: no failed-check line
  } cases[] = {
      {"known", okReply(bytes({2, 0, 0, 0, 0x21})), true, nullptr},
      {"unknown", okReply(bytes({0, 0, 0, 0, 0x21})), false, nullptr},
      {"kernel failure", failReply(0xE00002C2), false, "err == 0 "},
      {"long reply", okReply(bytes({1, 0, 0, 0})), false, "outputBufferSize == sizeof(outputBuffer)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLines();
    gReply = c.reply;
    uint8_t level = 0;
    testing::internal::CaptureStdout();
    VCMHandle* ref = LibCall_VCMContextCreateWithExternalForm(transport, kHandle.data(), 16, &level);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gInput, concat({bytes({0x12}), kHandle}));
    EXPECT_EQ(gCapacity, 5u);
    EXPECT_EQ(ref != nullptr, c.context);
    // The level reaches the caller together with a context. The unknown row's reply also carries
    // 0x21, yet the variable keeps its 0. The library form above differs: it applies the level of
    // an unknown context too.
    EXPECT_EQ(level, c.context ? 0x21 : 0);
    if (c.context) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(handleOf(ref), kHandle);
      EXPECT_EQ(LibCall_VCMContextDelete(transport, ref, false), kVCMErrorSuccess);
    } else {
      // The returning line is printed when there is no context, whether the cause is a failed
      // check or an unknown handle. A successful import prints nothing.
      EXPECT_EQ(out, "VCM: LibCall_VCMContextCreateWithExternalForm: returning, ref = (nil).\n");
    }
    // One comparison serves both kinds of row. With a condition, that failed check has to be
    // present. Without one, the right side is false, so no check line at all may have been logged.
    EXPECT_EQ(c.condition ? checkFailed(c.condition) : logged("AssertMacros"), c.condition != nullptr);
  }
  EXPECT_EQ(LibCall_VCMContextCreateWithExternalForm(nullptr, kHandle.data(), 16, nullptr), nullptr);
  EXPECT_TRUE(checkFailed("transport"));
  EXPECT_EQ(LibCall_VCMContextCreateWithExternalForm(transport, kHandle.data(), 17, nullptr), nullptr);
  EXPECT_TRUE(checkFailed("dataLength == sizeof(VCMHandle)"));
}

// ---- export ----

TEST_F(VcmContextTest, ExportHandsTheLiveRecord) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  backend_->clearCalls();
  scripted_->pushReply(0, okReply());
  const void* seen = nullptr;
  size_t seenLength = 99;
  VCMContextGetExternalForm(context, [&](const void* b, size_t n) {
    seen = b;
    seenLength = n;
  });
  // The block gets the address of the record's own bytes and not a copy, so the pointer must not
  // be used after the context is deleted.
  EXPECT_EQ(seen, static_cast<const void*>(context->bytes));
  EXPECT_EQ(seenLength, 16u);
  auto calls = structCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toVector(calls[0].input), kExportCommand);
  EXPECT_EQ(calls[0].outputCapacity, 0u);
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
}

TEST_F(VcmContextTest, ExportFailuresCallBlockWithNothing) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  int calls = 0;
  // The markers 0x1 and 99 are values that the block does not receive here, so null and 0 below
  // show that it really was called with nothing.
  const void* seen = reinterpret_cast<const void*>(0x1);
  size_t seenLength = 99;
  auto block = [&](const void* b, size_t n) {
    ++calls;
    seen = b;
    seenLength = n;
  };

  scripted_->pushReply(0, failReply(0xE00002F0));
  VCMContextGetExternalForm(context, block);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(seenLength, 0u);
  EXPECT_TRUE(checkFailed("err == 0 "));

  // Remembers how many commands have gone out. The missing context and the missing block must both
  // be refused before a command is sent, so the count has to be the same afterwards.
  const size_t sent = structCalls().size();
  VCMContextGetExternalForm(nullptr, block);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seenLength, 0u);
  EXPECT_TRUE(checkFailed("context"));

  VCMContextGetExternalForm(context, nullptr);
  EXPECT_TRUE(checkFailed("processExternalForm"));
  EXPECT_EQ(structCalls().size(), sent);

  backend_->removeService("VelmoCredentialManager");
  // Taking the service away is not enough once a connection is open, because the library keeps
  // using it. The reset makes the next call look for the service again.
  velmo::vcm::resetForTesting();
  VCMContextGetExternalForm(context, block);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seenLength, 0u);
  // The reference can still be released with the service gone, because a delete without destroy
  // does not need the kernel.
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
}

// ---- passphrase removal ----

TEST_F(VcmContextTest, RemovePassphraseSendsHandlePurposeAndScope) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  backend_->clearCalls();
  scripted_->pushReply(0, okReply());
  scripted_->pushReply(0, okReply());
  // The purpose 0x01020304 shows the byte order: it goes out as 04 03 02 01. After it comes the
  // scope as a four-byte word, so the payload is 16 + 4 + 4 bytes.
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(context, 0x01020304, 1), kVCMErrorSuccess);
  // With the global scope the context may be missing. Sixteen zero bytes then take the handle's
  // place, so the command keeps its length.
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(nullptr, 7, kVCMScopeGlobal), kVCMErrorSuccess);
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], concat({bytes({0x44, 0x52, 0x43, 0x53, 0x10, 0x00, 0x00, 0x00}), kHandle,
                             bytes({0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00})}));
  EXPECT_EQ(cmds[1],
            bytes({0x44, 0x52, 0x43, 0x53, 0x10, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
                   0,    0,    0,    0,    0,    0,    0,    0,    0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
}

TEST_F(VcmContextTest, RemovePassphraseFailures) {
  VCMHandle* context = makeContext();
  ASSERT_NE(context, nullptr);
  clearLines();
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(nullptr, 0, 1), kVCMErrorBadArgument);
  EXPECT_TRUE(checkFailed("context || scope == kVCMScopeGlobal"));
  EXPECT_TRUE(hasLine("VCMLib: VCMContextRemovePassphraseCredentialsByPurposeAndScope: returning, err = -3.\n"));

  scripted_->pushReply(0, failReply(0xE00002C2));
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(context, 0, 1), static_cast<VCMError>(0xE00002C2));

  // Allocation 0 is the payload buffer of this function, and its failure is reported as out of
  // memory. A failure to allocate the command itself comes back from performCommand as
  // "unavailable".
  velmo::vcm::failAllocationForTesting(0);
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(context, 0, 1), kVCMErrorNoMemory);
  EXPECT_TRUE(checkFailed("inputBuffer"));

  backend_->removeService("VelmoCredentialManager");
  velmo::vcm::resetForTesting();
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(context, 0, 1), kVCMErrorUnavailable);
  EXPECT_EQ(VCMContextDelete(context, false), kVCMErrorSuccess);
}

}  // namespace
