/*
 * Checks the reporting side of the media code: error signals, log lines and kernel trace points.
 * Each test creates its capture or recorder object first, then triggers the event and looks at
 * what was collected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "foundation/Log.h"
#include "media/MediaError.h"
#include "media/MediaTrace.h"

using namespace media;

TEST(MediaError, SignalLineCarriesMethodCodeNameMessageAndPosition) {
  velmo::LogCapture logs;
  ErrorSignalRecorder rec;
  // The signal call returns the code it was given, so a caller can report and return in one
  // statement.
  EXPECT_EQ(TavSignalErrorAt2(-12780, TavErrorName(-12780), "nil tuning", "Tav", "-[TavCalibration prewarm]",
                              "vintrel.mm", 42),
            -12780);
  ASSERT_EQ(rec.errors().size(), 1u);
  EXPECT_EQ(rec.errors()[0].text,
            "-[TavCalibration prewarm] signalled err=-12780 (kTavBaseObjectError_ParamErr) (nil tuning) at "
            "vintrel.mm:42");
  EXPECT_TRUE(logs.contains("signalled err=-12780 (kTavBaseObjectError_ParamErr) (nil tuning)"));
  EXPECT_TRUE(rec.containsMessage("nil tuning"));
  EXPECT_EQ(TAV_SIGNAL_ERROR(-1, "cmdBuf nil", "m"), -1);
  EXPECT_EQ(rec.errors().size(), 2u);
  // The macro fills in the file of the place where it is used.
  EXPECT_EQ(rec.errors()[1].file, __FILE__);
}

TEST(MediaError, LogEmitFormatsLongLines) {
  velmo::LogCapture logs;
  // The text after the 2000 characters is part of the expected string, so a line cut at a shorter
  // fixed length would fail.
  std::string big(2000, 'x');
  TavLogEmit("<<<< PixelBufferUtils >>>> %s: No format description whatsoever of format %08x\n", big.c_str(),
             0x34323066u);
  EXPECT_TRUE(logs.contains(big + ": No format description whatsoever of format 34323066"));
}

TEST(MediaTrace, RecorderSeesPointsFromAnyThreadAndTheSwitchIsPlain) {
  TraceRecorder rec;
  // The old switch value is put back, so the change does not outlast this check.
  int32_t before = TavKernelTraceSwitch();
  TavSetKernelTraceSwitch(2);
  EXPECT_EQ(TavKernelTraceSwitch(), 2);
  TavSetKernelTraceSwitch(before);
  std::thread t([] { TavKernelTrace(0x310105c5, 10, 0, 0, 0); });
  // Joining before the second trace fixes the order: the thread's point has to be pts[0].
  t.join();
  TavKernelTrace(0x310105c6, 10, 0, 0, 0x4000000000000000ull);
  ASSERT_TRUE(rec.waitForCount(2, 1000));
  auto pts = rec.points();
  EXPECT_EQ(pts[0].code, 0x310105c5u);
  EXPECT_EQ(pts[0].args[0], 10u);
  EXPECT_EQ(pts[1].args[3], 0x4000000000000000ull);
  EXPECT_EQ(rec.pointsWithCode(0x310105c6).size(), 1u);
}
