/*
 * Checks and drives a sample-buffer processor through runtime messages alone, without knowing its
 * C++ type. loadProcessor creates the host and verifies the protocol's selectors up front; the
 * later calls box their arguments where needed, send them to the held processor and unpack the
 * reply. An error Result means that the message failed or its reply had the wrong kind, whereas a
 * status number, whatever its value, comes back as a success for the caller to judge.
 */
#include "media/CaptureHost.h"

#include <initializer_list>
#include <utility>

namespace media {

using velmo::Error;
using velmo::Result;
namespace rt = velmo::rt;

VELMO_RT_DEFINE_CLASS(TavValueBox, "TavValueBox", rt::Object)
VELMO_RT_DEFINE_CLASS(TavSampleBufferBox, "TavSampleBufferBox", rt::Object)
VELMO_RT_DEFINE_CLASS(TavCommandQueueBox, "TavCommandQueueBox", rt::Object)

namespace {

// Failures the host itself detects share this domain and code; errors from the bundle or the
// runtime pass through unchanged.
Error hostError(std::string text) {
  return Error::withDescription(rt::kRuntimeErrorDomain, rt::RuntimeError::BadArguments, std::move(text));
}

struct Expected {
  const char* selector;
  rt::Signature signature;
};

}  // namespace

Result<std::unique_ptr<CaptureHost>> CaptureHost::loadProcessor(const std::string& bundlePath,
                                                                std::shared_ptr<kovrel::CommandQueue> commandQueue) {
  auto bundle = velmo::ui::Bundle::bundleWithPath(bundlePath);
  if (!bundle) return bundle.error();
  if (auto loaded = bundle.value()->load(); !loaded) return loaded.error();
  const rt::Class* cls = bundle.value()->principalClass();
  if (!cls) return hostError("bundle " + bundle.value()->bundleIdentifier() + " has no principal class");
  if (!cls->conformsToProtocol(kImageBufferProcessorProtocol))
    return hostError(cls->name() + " does not adopt " + kImageBufferProcessorProtocol);

  // The table below mirrors what registerImageBufferProcessor registers, so the two must change
  // together. Whole signatures are compared: a process method declared to return void is refused
  // here, before an instance exists.
  const rt::Signature intOfNothing{rt::type::Integer, {}};
  const rt::Signature setter{rt::type::Void, {rt::type::Object}};
  for (const Expected& e :
       std::initializer_list<Expected>{{kSelInitWithCommandQueue, {rt::type::Object, {rt::type::Object}}},
                                       {kSelPrewarmWithTuningParameters, {rt::type::Integer, {rt::type::Object}}},
                                       {kSelPrepareToProcess, {rt::type::Integer, {rt::type::Integer}}},
                                       {kSelProcess, intOfNothing},
                                       {kSelPurgeResources, intOfNothing},
                                       {kSelFinishProcessing, intOfNothing},
                                       {kSelResetState, intOfNothing},
                                       {kSelSetOptions, setter},
                                       {kSelSetReferenceSampleBuffer, setter},
                                       {kSelSetAuxiliarySampleBuffer, setter},
                                       {kSelCalibrationMetadata, {rt::type::Object, {}}}}) {
    const auto method = cls->instanceMethod(e.selector);
    if (!method || method->signature != e.signature)
      return hostError(cls->name() + " does not answer " + e.selector + " as " + e.signature.description());
  }

  rt::Id instance = cls->createInstance();
  if (!instance) return hostError(cls->name() + " cannot be instantiated");
  rt::Any queue;
  // Without a queue the Any stays empty, which crosses as nil and reaches the processor as a null
  // pointer.
  if (commandQueue) queue = rt::Any(std::make_shared<TavCommandQueueBox>(std::move(commandQueue)));
  auto initialised = rt::send(instance, kSelInitWithCommandQueue, {queue});
  if (!initialised) return initialised.error();
  // The object the initialiser answers is the one kept, not the instance the message went to; nil
  // means the processor refused.
  rt::Id processor = initialised->object();
  if (!processor) return hostError(cls->name() + " could not be initialised");
  // The constructor is private, which rules out std::make_unique. The host keeps the bundle too,
  // and its member order lets go of the processor first.
  return std::unique_ptr<CaptureHost>(new CaptureHost(std::move(bundle).value(), std::move(processor)));
}

Result<int32_t> CaptureHost::sendInt(const char* selector, const rt::Args& args) {
  auto r = rt::send(processor_, selector, args);
  if (!r) return r.error();
  // A reply that holds no integer is an error, not a zero status; the registered methods reply
  // this way when the receiver is not of their class.
  const auto status = r->integerValue();
  if (!status) return hostError(std::string(selector) + " answered no status");
  return int32_t(*status);
}

Result<int32_t> CaptureHost::prewarmWithTuningParameters(const velmo::Value& tuning) {
  // A null tuning crosses as nil, which the processor refuses itself.
  rt::Any arg;
  if (!tuning.isNull()) arg = rt::Any(std::make_shared<TavValueBox>(tuning));
  return sendInt(kSelPrewarmWithTuningParameters, {arg});
}

Result<void> CaptureHost::setOptions(const velmo::Value& options) {
  rt::Any arg;
  if (!options.isNull()) arg = rt::Any(std::make_shared<TavValueBox>(options));
  auto r = rt::send(processor_, kSelSetOptions, {arg});
  if (!r) return r.error();
  return {};
}

Result<int32_t> CaptureHost::prepareToProcess(uint32_t flags) { return sendInt(kSelPrepareToProcess, {flags}); }

Result<void> CaptureHost::setSampleBuffers(SampleBufferRef reference, SampleBufferRef auxiliary) {
  // Stored before sending, so the host already holds both buffers when the processor first sees
  // them. An error from the first send leaves the auxiliary buffer unsent.
  reference_ = std::move(reference);
  auxiliary_ = std::move(auxiliary);
  const auto box = [](const SampleBufferRef& b) {
    return b ? rt::Any(std::make_shared<TavSampleBufferBox>(b)) : rt::Any();
  };
  auto r = rt::send(processor_, kSelSetReferenceSampleBuffer, {box(reference_)});
  if (!r) return r.error();
  r = rt::send(processor_, kSelSetAuxiliarySampleBuffer, {box(auxiliary_)});
  if (!r) return r.error();
  return {};
}

// No order is enforced between these four or against setSampleBuffers; the caller must keep the
// sequence its processor expects.
Result<int32_t> CaptureHost::process() { return sendInt(kSelProcess); }
Result<int32_t> CaptureHost::purgeResources() { return sendInt(kSelPurgeResources); }
Result<int32_t> CaptureHost::finishProcessing() { return sendInt(kSelFinishProcessing); }
Result<int32_t> CaptureHost::resetState() { return sendInt(kSelResetState); }

Result<rt::Id> CaptureHost::calibrationMetadata() {
  auto r = rt::send(processor_, kSelCalibrationMetadata);
  if (!r) return r.error();
  return r->object();
}

Result<std::string> CaptureHost::calibrationMetadataDescription() {
  auto metadata = calibrationMetadata();
  if (!metadata) return metadata.error();
  // No result gives an empty string, while a result whose description is not a string is an error.
  if (!metadata.value()) return std::string();
  auto r = rt::send(metadata.value(), kSelDescription);
  if (!r) return r.error();
  const std::string* text = r->string();
  if (!text) return hostError(metadata.value()->className() + " answered no description");
  return *text;
}

}  // namespace media
