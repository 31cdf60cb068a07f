// The command header, the kernel transport, opening the service, the log
// formats and the log-level gating.
#include <gmock/gmock.h>

#include <cstring>
#include <regex>
#include <thread>

#include "VcmTestSupport.h"

using namespace vcmtest;
using ::testing::ElementsAre;

namespace {

// The eight header bytes of a command without payload: four magic characters, the code at byte 4,
// two one-byte arguments at bytes 5 and 6, and a zero at byte 7. Code 0x1d appears as cmd(29) in
// the traces checked further down.
const ByteVector kPingCommand = bytes({'D', 'R', 'C', 'S', 0x1d, 0x00, 0x00, 0x00});

// Release takes the size as well as the pointer, so a test has to keep the size that
// LibCall_BuildCommand reported.
void freeCommand(vcm_command_t* cmd, size_t size) { velmo::vcm::release(cmd, size); }

class VcmCommandTest : public KernelFixture {};

TEST_F(VcmCommandTest, BuildCommandWritesHeaderAndPayload) {
  size_t size = 0;
  vcm_command_t* cmd = LibCall_BuildCommand(0x1d, 0, 0, nullptr, 0, &size);
  ASSERT_NE(cmd, nullptr);
  ASSERT_EQ(size, 8u);
  EXPECT_EQ(ByteVector(reinterpret_cast<uint8_t*>(cmd), reinterpret_cast<uint8_t*>(cmd) + size), kPingCommand);
  EXPECT_EQ(cmd->magic, VCM_COMMAND_MAGIC);
  // The allocation counter rises by exactly the eight header bytes, so the build leaves no second
  // buffer behind.
  EXPECT_EQ(gAllocatedBytes, startBytes_ + 8);
  freeCommand(cmd, size);

  const uint8_t payload[] = {0x11, 0x22, 0x33};
  // Code and arguments are different non-zero values, so two swapped header bytes would show. The
  // size is 8 header bytes plus 3 payload bytes, 11.
  cmd = LibCall_BuildCommand(0x21, 0x5a, 0x07, payload, sizeof(payload), &size);
  ASSERT_NE(cmd, nullptr);
  ASSERT_EQ(size, 11u);
  EXPECT_EQ(ByteVector(reinterpret_cast<uint8_t*>(cmd), reinterpret_cast<uint8_t*>(cmd) + size),
            bytes({'D', 'R', 'C', 'S', 0x21, 0x5a, 0x07, 0x00, 0x11, 0x22, 0x33}));
  freeCommand(cmd, size);
}

// Each row breaks one precondition. In the overflow row 8 + (SIZE_MAX - 2) wraps round to 5, so
// without that check a five-byte buffer would be allocated for a huge copy. The row's payload
// holds one byte, so the refusal has to come before the payload is read.
TEST_F(VcmCommandTest, BuildCommandChecksInOrder) {
  size_t size = 0;
  const uint8_t payload[] = {1};
  struct Case {
    const void* data;
    size_t dataSize;
    size_t* outSize;
    bool failAlloc;
    const char* condition;
  } cases[] = {
      {nullptr, 4, &size, false, "!dataSize || data"},
      {payload, 1, nullptr, false, "commandSize"},
      {payload, SIZE_MAX - 2, &size, false,
       "__os_warn_unused(__builtin_add_overflow((sizeof(vcm_command_t)), (dataSize), "
       "(&cmdSize))) == 0 "},
      {payload, 1, &size, true, "cmd = (vcm_command_t *)custom_malloc(cmdSize)"},
  };
  for (const auto& c : cases) {
    clearLines();
    // 0 makes the next allocation fail and -1 switches the failure off, so a row does not inherit
    // the setting of the row before it.
    velmo::vcm::failAllocationForTesting(c.failAlloc ? 0 : -1);
    EXPECT_EQ(LibCall_BuildCommand(0x1d, 0, 0, c.data, c.dataSize, c.outSize), nullptr) << c.condition;
    ASSERT_EQ(lines().size(), 1u) << c.condition;
    // rfind with position 0 is a prefix test: the line has to start with this text, while the file
    // name and line number after it stay open.
    EXPECT_EQ(lines()[0].rfind(std::string("VCM: AssertMacros: ") + c.condition + " (value: 0x0), ---, file: ", 0), 0u)
        << lines()[0];
  }
}

TEST_F(VcmCommandTest, FailedCheckLineFormat) {
  ASSERT_EQ(init(), kVCMErrorSuccess);
  // This reply stays queued while the next call stops at its argument check, and is then used up
  // by performCommand.
  scripted_->pushReply(0, failReply(0xE00002BC));
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(nullptr, 0, 1), kVCMErrorBadArgument);
  EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, nullptr, nullptr), static_cast<VCMError>(0xE00002BC));
  const std::regex contextLine(
      R"(VCMLib: AssertMacros: context \|\| scope == kVCMScopeGlobal \(value: 0x0\), ---, file: .*VCMLib\.cpp:[0-9]+\n)");
  // The status is negative as a 32-bit number, so the 64-bit value in the line is sign-extended to
  // 0xffffffffe00002bc. Of the two spaces after "err == 0", one belongs to the condition's own
  // text and one to the line format.
  const std::regex errLine(
      R"(VCMLib: AssertMacros: err == 0  \(value: 0xffffffffe00002bc\), ---, file: .*VCMLib\.cpp:[0-9]+\n)");
  int contextLines = 0, errLines = 0;
  for (const auto& l : lines()) {
    // regex_match has to cover the whole line, newline included, and its result adds 0 or 1 to the
    // count.
    contextLines += std::regex_match(l, contextLine);
    errLines += std::regex_match(l, errLine);
  }
  EXPECT_EQ(contextLines, 1);
  EXPECT_EQ(errLines, 1);
}

TEST_F(VcmCommandTest, PerformCommandSendsExactCommandAndReportsReplyLength) {
  ASSERT_EQ(init(), kVCMErrorSuccess);
  scripted_->pushReply(0, okReply(bytes({1, 2, 3})));
  uint8_t out[16] = {};
  // The size is the buffer's capacity on the way in and the reply's length on the way out: the
  // kernel call sees 16, the caller gets 3 back.
  size_t outSize = sizeof(out);
  EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, out, &outSize), kVCMErrorSuccess);
  EXPECT_EQ(outSize, 3u);
  EXPECT_EQ(ByteVector(out, out + 3), bytes({1, 2, 3}));
  auto calls = structCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(toVector(calls[0].input), kPingCommand);
  EXPECT_EQ(calls[0].outputCapacity, 16u);
}

TEST_F(VcmCommandTest, PerformCommandKernelFailureKeepsOutputLength) {
  ASSERT_EQ(init(), kVCMErrorSuccess);
  scripted_->pushReply(0, failReply(0xE00002C2));
  uint8_t out[8];
  size_t outSize = sizeof(out);
  EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, out, &outSize), static_cast<VCMError>(0xE00002C2));
  EXPECT_EQ(outSize, 8u);
  EXPECT_TRUE(checkFailed("err == 0 "));
}

TEST_F(VcmCommandTest, PerformCommandRefusesLengthWithoutBuffer) {
  size_t outSize = 4;
  EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, nullptr, &outSize), kVCMErrorBadArgument);
  EXPECT_TRUE(checkFailed("!outSize || outData"));
  EXPECT_TRUE(structCalls().empty());
}

TEST_F(VcmCommandTest, PerformCommandUnbuildableCommand) {
  // Allocation 0 is the command buffer itself. The caller sees the builder's null result as
  // "unavailable", not as an out-of-memory status.
  velmo::vcm::failAllocationForTesting(0);
  EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorUnavailable);
  EXPECT_TRUE(checkFailed("cmd"));
  EXPECT_TRUE(structCalls().empty());
}

TEST_F(VcmCommandTest, PingWithoutServiceIsUnavailable) {
  backend_->removeService("VelmoCredentialManager");
  EXPECT_EQ(kernelServiceTransport(nullptr, 0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorUnavailable);
  EXPECT_TRUE(checkFailed("service"));
  EXPECT_TRUE(checkFailed("err == 0 "));
  // Every command keeps failing until the service is registered, then works.
  EXPECT_EQ(kernelServiceTransport(nullptr, 0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorUnavailable);
  // No reset is needed between the failures and this point: a failed lookup is not remembered, so
  // the next command finds the service.
  installService();
  scripted_->pushReply(0, okReply());
  EXPECT_EQ(kernelServiceTransport(nullptr, 0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorSuccess);
}

TEST_F(VcmCommandTest, FailedOpenIsRetried) {
  scripted_->failOpen(static_cast<kernel_return_t>(0xE00002BC));
  EXPECT_EQ(init(), static_cast<VCMError>(0xE00002BC));
  // -536870212 is 0xE00002BC read as a signed 32-bit number: 3758097084 - 4294967296.
  EXPECT_TRUE(hasLine("VCMLib: init: returning, err = -536870212.\n"));
  scripted_->failOpen(KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(init(), kVCMErrorSuccess);
  EXPECT_EQ(init(), kVCMErrorSuccess);
  // Three init calls give one counted open: the failed attempt does not count, and the last call
  // reuses the connection.
  EXPECT_EQ(scripted_->opens(), 1u);
  auto opens = backend_->calls(velmo::kernel::RecordedCall::Kind::Open);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().type, 0u);
  EXPECT_EQ(opens.back().service, "VelmoCredentialManager");
}

TEST_F(VcmCommandTest, ConcurrentFirstCommandsOpenOneConnection) {
  std::vector<std::thread> threads;
  // The threads share this counter, so it has to be atomic. It is read after the joins, when no
  // thread can still change it.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (init() != kVCMErrorSuccess) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scripted_->opens(), 1u);
}

TEST_F(VcmCommandTest, UpdateLogLevelTakesLowByteOfScalar) {
  ASSERT_EQ(init(), kVCMErrorSuccess);
  scripted_->pushReply(2, scalarReply(0x1234519));  // low byte 0x19 = 25
  updateLogLevel();
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 25);
  EXPECT_TRUE(hasLine("VCMLib: updateLogLevel: log level set to 25.\n"));
  auto calls = backend_->calls(velmo::kernel::RecordedCall::Kind::Call);
  ASSERT_FALSE(calls.empty());
  // Selector 2 is the log-level query, with no scalar going in and one coming out. Commands go
  // through selector 0.
  EXPECT_EQ(calls.back().selector, 2u);
  EXPECT_TRUE(calls.back().scalarsIn.empty());
  EXPECT_EQ(calls.back().scalarOutCapacity, 1u);

  // Above 30 the level changes silently; a failure keeps it.
  clearLines();
  scripted_->pushReply(2, scalarReply(55));
  updateLogLevel();
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 55);
  EXPECT_FALSE(logged("log level set to"));
  scripted_->pushReply(2, failReply(0xE00002C7));
  updateLogLevel();
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 55);
  EXPECT_TRUE(checkFailed("err == 0 "));
}

TEST_F(VcmCommandTest, UpdateLogLevelWithoutServiceKeepsLevel) {
  updateLogLevel();  // never opened: the call fails, nothing else happens
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 40);
  EXPECT_TRUE(checkFailed("err == 0 "));
  // Without an open connection the query does not reach the kernel, so the level stays at the 40
  // the test starts with.
  EXPECT_EQ(logLevelQueries(), 0u);
}

// Which traces a log-level byte lets through. Failed checks never depend on it.
TEST_F(VcmCommandTest, TracesAreGatedByLogLevel) {
  // The rows sit on both sides of each threshold. A trace is printed while the level byte is not
  // above the trace's own level: "called" (30) shows at 30 and is gone at 31, the command trace
  // (40) ends at 41, a failed return (70) at 71.
  struct Case {
    uint8_t level;
    bool called;   // level 30
    bool command;  // level 40
    bool failed;   // level 70
  } cases[] = {
      {0, true, true, true},    {30, true, true, true},   {31, false, true, true},   {40, false, true, true},
      {41, false, false, true}, {70, false, false, true}, {71, false, false, false}, {255, false, false, false},
  };
  ASSERT_EQ(init(), kVCMErrorSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    velmo::vcm::setLogLevelForTesting(c.level);
    clearLines();
    scripted_->pushReply(0, failReply(0xE00002BC));
    EXPECT_NE(performCommand(0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorSuccess);
    EXPECT_EQ(hasLine("VCMLib: performCommand: called.\n"), c.called);
    // The command trace gives the code in decimal, then the status in hex and as a signed number.
    EXPECT_EQ(hasLine("VCMLib: performCommand: cmd(29) -> e00002bc (-536870212).\n"), c.command);
    EXPECT_EQ(hasLine("VCMLib: performCommand: returning, err = -536870212.\n"), c.failed);
    EXPECT_TRUE(checkFailed("err == 0 "));
    scripted_->pushReply(0, okReply());
    clearLines();
    EXPECT_EQ(performCommand(0x1d, 0, nullptr, 0, nullptr, nullptr), kVCMErrorSuccess);
    // A successful return is traced at level 30 like the "called" line, while a failed one is
    // traced at 70, so this check uses the other column.
    EXPECT_EQ(hasLine("VCMLib: performCommand: returning, err = 0.\n"), c.called);
    EXPECT_EQ(hasLine("VCMLib: performCommand: cmd(29) -> 0 (0).\n"), c.command);
  }
}

TEST_F(VcmCommandTest, DefaultLevelHidesCalledTraces) {
  ASSERT_EQ(velmo::vcm::logLevelForTesting(), 40);
  VCMHandle* context = makeContext(40);
  ASSERT_NE(context, nullptr);
  EXPECT_FALSE(logged(": called.\n"));
  EXPECT_TRUE(hasLine("VCMLib: performCommand: cmd(1) -> 0 (0).\n"));
  // The kernel's reply moves the level; ordinary traces follow it.
  scripted_->pushReply(0, okReply());
  ASSERT_EQ(VCMContextDelete(context, true), kVCMErrorSuccess);
  EXPECT_FALSE(logged(": called.\n"));
  VCMHandle* second = makeContext(30);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 30);
  clearLines();
  // Deleting without destroying needs no queued reply, because it sends nothing. At level 30 its
  // entry and return traces both appear.
  EXPECT_EQ(VCMContextDelete(second, false), kVCMErrorSuccess);
  EXPECT_TRUE(hasLine("VCMLib: VCMContextDelete: called.\n"));
  EXPECT_TRUE(hasLine("VCMLib: VCMContextDelete: returning, err = 0.\n"));
}

}  // namespace

#include "foundation/Log.h"

namespace {

// Without a test sink the lines go to the platform's default log at info level.
TEST_F(VcmCommandTest, LinesGoToTheDefaultLogAtInfoLevel) {
  velmo::vcm::setLogSinkForTesting({});
  velmo::LogCapture capture;
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(nullptr, 0, 1), kVCMErrorBadArgument);
  auto entries = capture.matching("AssertMacros: context || scope == kVCMScopeGlobal");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, velmo::LogLevel::Info);
  EXPECT_EQ(entries[0].subsystem, "");
  EXPECT_EQ(entries[0].message.rfind(
                "VCMLib: AssertMacros: context || scope == kVCMScopeGlobal (value: 0x0), ---, file: ", 0),
            0u);
  // The returning line shows at the default level too, because a failed return is let through up
  // to level 70.
  EXPECT_TRUE(capture.contains("VCMLib: VCMContextRemovePassphraseCredentialsByPurposeAndScope: returning, err = -3."));
}

}  // namespace
