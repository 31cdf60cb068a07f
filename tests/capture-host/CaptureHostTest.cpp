// The capture host loading processor bundles with dlopen and driving them
// through the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/Runtime.h"
#include "media/CaptureHost.h"
#include "media/PixelBuffer.h"

namespace media {
namespace {

std::string bundlePath(const char* name) { return std::string(VELMO_BUNDLE_DIR) + "/" + name; }

SampleBufferRef Frame(size_t width, size_t height) {
  PixelBufferRef image;
  EXPECT_EQ(PixelBufferCreate(width, height, kPixelFormat_420YpCbCr8BiPlanarFullRange, nullptr, &image),
            kPixelBufferSuccess);
  return SampleBuffer::create(image);
}

TEST(CaptureHost, LoadsAndDrivesAProcessor) {
  auto loaded = CaptureHost::loadProcessor(bundlePath("TestProcessor.bundle"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().description();
  CaptureHost& host = *loaded.value();
  EXPECT_EQ(host.processor()->className(), "CaptureHostTestProcessor");

  EXPECT_EQ(host.prewarmWithTuningParameters(velmo::Value()).valueOr(0), -12780);  // nil crosses as nil
  EXPECT_EQ(host.prewarmWithTuningParameters(velmo::Value::Dictionary{{"ADC", 1}}).valueOr(-1), 0);
  ASSERT_TRUE(host.setOptions(velmo::Value::Dictionary{{"k", "v"}}).ok());
  EXPECT_EQ(host.prepareToProcess(3).valueOr(-1), 3);
  EXPECT_EQ(host.resetState().valueOr(-1), 7);

  // No buffers yet: the processor refuses, and there is no result.
  EXPECT_EQ(host.process().valueOr(-1), 4);
  EXPECT_EQ(host.calibrationMetadataDescription().valueOr("?"), "");

  // The host keeps the buffers: the caller's references may go.
  ASSERT_TRUE(host.setSampleBuffers(Frame(64, 48), Frame(32, 24)).ok());
  EXPECT_EQ(host.process().valueOr(-1), 0);
  const std::string text = host.calibrationMetadataDescription().valueOr("");
  EXPECT_NE(text.find("reference 64x48, auxiliary 32"), std::string::npos) << text;
  EXPECT_NE(text.find("ADC"), std::string::npos) << text;
  EXPECT_NE(text.find("\"k\""), std::string::npos) << text;
  EXPECT_EQ(text.find("queue"), std::string::npos);
  EXPECT_EQ(host.finishProcessing().valueOr(-1), 0);
  EXPECT_EQ(host.purgeResources().valueOr(-1), 0);
  EXPECT_FALSE(host.calibrationMetadata().value());
}

TEST(CaptureHost, HandsTheCommandQueueToTheInitialiser) {
  auto device = kovrel::Device::createDeviceWithThreadCount(1);
  ASSERT_TRUE(device);
  auto loaded = CaptureHost::loadProcessor(bundlePath("TestProcessor.bundle"), device->newCommandQueue());
  ASSERT_TRUE(loaded.ok()) << loaded.error().description();
  ASSERT_TRUE(loaded.value()->setSampleBuffers(Frame(8, 8), Frame(8, 8)).ok());
  ASSERT_EQ(loaded.value()->process().valueOr(-1), 0);
  EXPECT_NE(loaded.value()->calibrationMetadataDescription().valueOr("").find("queue"), std::string::npos);
}

TEST(CaptureHost, RefusesWhatIsNoUsableProcessor) {
  auto missing = CaptureHost::loadProcessor(bundlePath("NoSuch.bundle"));
  EXPECT_FALSE(missing.ok());

  setenv("TEST_PROCESSOR_REFUSE_INIT", "1", 1);
  auto refused = CaptureHost::loadProcessor(bundlePath("TestProcessor.bundle"));
  unsetenv("TEST_PROCESSOR_REFUSE_INIT");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().localizedDescription().find("could not be initialised"), std::string::npos);
}

// The calibration plug-in as the media-capture process loads it: its
// principal class answers the whole protocol and prewarms.
TEST(CaptureHost, LoadsTheCalibrationBundle) {
  auto loaded = CaptureHost::loadProcessor(bundlePath("vintrel"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().description();
  const velmo::rt::Class* cls = velmo::rt::classNamed("TavCalibration");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->conformsToProtocol(kImageBufferProcessorProtocol));
  ASSERT_TRUE(velmo::ui::Bundle::bundleForClass(cls));
  EXPECT_EQ(velmo::ui::Bundle::bundleForClass(cls)->bundleIdentifier(), "com.velmo.vintrel");
  CaptureHost& host = *loaded.value();
  EXPECT_EQ(host.prewarmWithTuningParameters(velmo::Value()).valueOr(0), -12780);
  EXPECT_EQ(host.prewarmWithTuningParameters(velmo::Value::Dictionary{{"ADC", 1}}).valueOr(-1), 0);
  // No sample buffers: 4, and no result.
  EXPECT_EQ(host.process().valueOr(-1), 4);
  EXPECT_EQ(host.calibrationMetadataDescription().valueOr("?"), "");
  EXPECT_EQ(host.finishProcessing().valueOr(-1), 0);
  EXPECT_EQ(host.purgeResources().valueOr(-1), 0);
}

}  // namespace
}  // namespace media
