// A processor bundle for the capture host's tests: it answers the processor
// protocol, keeps what the host hands it and reports it in its result.
#include <cstdlib>
#include <string>

#include "foundation/Runtime.h"
#include "media/CaptureHost.h"

namespace {

using namespace velmo;

class TestResult : public rt::Object {
  VELMO_RT_CLASS
  TestResult() = default;
  std::string text;
};

class TestProcessor : public rt::Object {
  VELMO_RT_CLASS
  TestProcessor() = default;
  bool initWithCommandQueue(std::shared_ptr<kovrel::CommandQueue> queue) {
    // TEST_PROCESSOR_REFUSE_INIT in the environment makes the initialiser answer nil.
    hadQueue_ = queue != nullptr;
    return !std::getenv("TEST_PROCESSOR_REFUSE_INIT");
  }
  int32_t prewarmWithTuningParameters(const Value& tuning) {
    if (tuning.isNull()) return -12780;
    tuning_ = tuning;
    return 0;
  }
  int32_t prepareToProcess(uint32_t flags) { return int32_t(flags); }
  int32_t process() {
    if (!reference_ || !auxiliary_ || !reference_->imageBuffer() || !auxiliary_->imageBuffer()) return 4;
    auto result = std::make_shared<TestResult>();
    result->text = "reference " + std::to_string(reference_->imageBuffer()->width()) + "x" +
                   std::to_string(reference_->imageBuffer()->height()) + ", auxiliary " +
                   std::to_string(auxiliary_->imageBuffer()->width()) + ", tuning " + tuning_.description() +
                   ", options " + options_.description() + (hadQueue_ ? ", queue" : "");
    result_ = result;
    return 0;
  }
  int32_t purgeResources() {
    result_.reset();
    return 0;
  }
  int32_t finishProcessing() { return 0; }
  int32_t resetState() { return 7; }
  void setOptions(const Value& options) { options_ = options; }
  void setReferenceSampleBuffer(media::SampleBufferRef b) { reference_ = std::move(b); }
  void setAuxiliarySampleBuffer(media::SampleBufferRef b) { auxiliary_ = std::move(b); }
  rt::Id calibrationMetadata() const { return result_; }

 private:
  bool hadQueue_ = false;
  Value tuning_, options_;
  media::SampleBufferRef reference_, auxiliary_;
  rt::Id result_;
};

VELMO_RT_DEFINE_CLASS(TestResult, "CaptureHostTestResult", rt::Object)
VELMO_RT_DEFINE_CLASS(TestProcessor, "CaptureHostTestProcessor", rt::Object)

[[maybe_unused]] const bool kRegistered = [] {
  rt::addMethod(TestResult::classObject(), "description", {rt::type::Object, {}},
                [](const rt::Id& self, const rt::Args&) -> rt::Any {
                  auto r = std::dynamic_pointer_cast<TestResult>(self);
                  return r ? rt::Any(r->text) : rt::Any();
                });
  return media::registerImageBufferProcessor<TestProcessor>();
}();

}  // namespace
