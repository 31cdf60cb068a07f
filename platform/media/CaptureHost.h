// The capture host's side of sample-buffer processors: it loads a processor
// bundle, creates the bundle's principal class, hands it tuning, options and
// pairs of sample buffers, runs it, and reads its result.
//
// A processor class adopts kImageBufferProcessorProtocol and answers, through
// the runtime (property-list values and sample buffers cross as the boxes
// below):
//   -initWithCommandQueue:(queue box or nil)  -> self or nil
//   -prewarmWithTuningParameters:(value)      -> int
//   -prepareToProcess:(int)                   -> int
//   -process                                  -> int
//   -purgeResources -finishProcessing -resetState -> int
//   -setOptions:(value)
//   -setReferenceSampleBuffer:(sample buffer) -setAuxiliarySampleBuffer:(sample buffer)
//   -calibrationMetadata                      -> object or nil
#pragma once

#include <memory>
#include <string>

#include "ui/Bundle.h"
#include "foundation/Error.h"
#include "foundation/Runtime.h"
#include "foundation/Value.h"
#include "kovrel/Kovrel.h"
#include "media/SampleBuffer.h"

namespace media {

inline constexpr const char* kImageBufferProcessorProtocol = "ImageBufferProcessor";

inline constexpr const char* kSelInitWithCommandQueue = "initWithCommandQueue:";
inline constexpr const char* kSelPrewarmWithTuningParameters = "prewarmWithTuningParameters:";
inline constexpr const char* kSelPrepareToProcess = "prepareToProcess:";
inline constexpr const char* kSelProcess = "process";
inline constexpr const char* kSelPurgeResources = "purgeResources";
inline constexpr const char* kSelFinishProcessing = "finishProcessing";
inline constexpr const char* kSelResetState = "resetState";
inline constexpr const char* kSelSetOptions = "setOptions:";
inline constexpr const char* kSelSetReferenceSampleBuffer = "setReferenceSampleBuffer:";
inline constexpr const char* kSelSetAuxiliarySampleBuffer = "setAuxiliarySampleBuffer:";
inline constexpr const char* kSelCalibrationMetadata = "calibrationMetadata";
inline constexpr const char* kSelDescription = "description";

// A property-list value (tuning, options) as a runtime object.
class TavValueBox : public velmo::rt::Object {
  VELMO_RT_CLASS
  TavValueBox() = default;
  explicit TavValueBox(velmo::Value value) : value_(std::move(value)) {}
  const velmo::Value& value() const { return value_; }

 private:
  velmo::Value value_;
};

// A sample buffer as a runtime object; the box holds the buffer.
class TavSampleBufferBox : public velmo::rt::Object {
  VELMO_RT_CLASS
  TavSampleBufferBox() = default;
  explicit TavSampleBufferBox(SampleBufferRef buffer) : buffer_(std::move(buffer)) {}
  const SampleBufferRef& buffer() const { return buffer_; }

 private:
  SampleBufferRef buffer_;
};

// A command queue as a runtime object.
class TavCommandQueueBox : public velmo::rt::Object {
  VELMO_RT_CLASS
  TavCommandQueueBox() = default;
  explicit TavCommandQueueBox(std::shared_ptr<kovrel::CommandQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<kovrel::CommandQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<kovrel::CommandQueue> queue_;
};

// Gives a processor class P its runtime methods and the protocol. P has
//   bool initWithCommandQueue(std::shared_ptr<kovrel::CommandQueue>);  // false: nil
//   int32_t prewarmWithTuningParameters(const velmo::Value&);
//   int32_t prepareToProcess(uint32_t);
//   int32_t process(), purgeResources(), finishProcessing(), resetState();
//   void setOptions(const velmo::Value&);
//   void setReferenceSampleBuffer(SampleBufferRef), setAuxiliarySampleBuffer(SampleBufferRef);
//   velmo::rt::Id calibrationMetadata() const;
template <class P>
bool registerImageBufferProcessor() {
  namespace rt = velmo::rt;
  const rt::Class* cls = P::classObject();
  const auto self = [](const rt::Id& id) { return std::dynamic_pointer_cast<P>(id); };
  const auto intCall = [self](int32_t (P::*method)()) {
    return [self, method](const rt::Id& id, const rt::Args&) -> rt::Any {
      auto p = self(id);
      return p ? rt::Any(((*p).*method)()) : rt::Any();
    };
  };
  rt::addMethod(cls, kSelInitWithCommandQueue, {rt::type::Object, {rt::type::Object}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto p = self(id);
                  auto box = a.at(0).objectAs<TavCommandQueueBox>();
                  if (!p || !p->initWithCommandQueue(box ? box->queue() : nullptr)) return rt::Any();
                  return id;
                });
  rt::addMethod(cls, kSelPrewarmWithTuningParameters, {rt::type::Integer, {rt::type::Object}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto p = self(id);
                  if (!p) return rt::Any();
                  auto box = a.at(0).objectAs<TavValueBox>();
                  return p->prewarmWithTuningParameters(box ? box->value() : velmo::Value());
                });
  rt::addMethod(cls, kSelPrepareToProcess, {rt::type::Integer, {rt::type::Integer}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto p = self(id);
                  if (!p) return rt::Any();
                  return p->prepareToProcess(uint32_t(a.at(0).integerValue().value_or(0)));
                });
  rt::addMethod(cls, kSelProcess, {rt::type::Integer, {}}, intCall(&P::process));
  rt::addMethod(cls, kSelPurgeResources, {rt::type::Integer, {}}, intCall(&P::purgeResources));
  rt::addMethod(cls, kSelFinishProcessing, {rt::type::Integer, {}}, intCall(&P::finishProcessing));
  rt::addMethod(cls, kSelResetState, {rt::type::Integer, {}}, intCall(&P::resetState));
  rt::addMethod(cls, kSelSetOptions, {rt::type::Void, {rt::type::Object}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto box = a.at(0).objectAs<TavValueBox>();
                  if (auto p = self(id)) p->setOptions(box ? box->value() : velmo::Value());
                  return rt::Any();
                });
  rt::addMethod(cls, kSelSetReferenceSampleBuffer, {rt::type::Void, {rt::type::Object}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto box = a.at(0).objectAs<TavSampleBufferBox>();
                  if (auto p = self(id)) p->setReferenceSampleBuffer(box ? box->buffer() : nullptr);
                  return rt::Any();
                });
  rt::addMethod(cls, kSelSetAuxiliarySampleBuffer, {rt::type::Void, {rt::type::Object}},
                [self](const rt::Id& id, const rt::Args& a) -> rt::Any {
                  auto box = a.at(0).objectAs<TavSampleBufferBox>();
                  if (auto p = self(id)) p->setAuxiliarySampleBuffer(box ? box->buffer() : nullptr);
                  return rt::Any();
                });
  rt::addMethod(cls, kSelCalibrationMetadata, {rt::type::Object, {}},
                [self](const rt::Id& id, const rt::Args&) -> rt::Any {
                  auto p = self(id);
                  return p ? rt::Any(p->calibrationMetadata()) : rt::Any();
                });
  rt::addProtocol(cls, kImageBufferProcessorProtocol);
  return true;
}

// Loads one processor bundle and drives its principal class.
class CaptureHost {
 public:
  // Loads the bundle, checks that its principal class adopts the protocol
  // and answers every method with its signature, and initialises an instance
  // with the queue (or none). An error when any of that fails, the
  // initialiser's nil included.
  static velmo::Result<std::unique_ptr<CaptureHost>> loadProcessor(
      const std::string& bundlePath, std::shared_ptr<kovrel::CommandQueue> commandQueue = nullptr);

  const std::shared_ptr<velmo::ui::Bundle>& bundle() const { return bundle_; }
  const velmo::rt::Id& processor() const { return processor_; }

  velmo::Result<int32_t> prewarmWithTuningParameters(const velmo::Value& tuning);
  velmo::Result<void> setOptions(const velmo::Value& options);
  velmo::Result<int32_t> prepareToProcess(uint32_t flags);
  // The host keeps both buffers until the next pair or its end: the
  // processor may hold them only as long as it runs.
  velmo::Result<void> setSampleBuffers(SampleBufferRef reference, SampleBufferRef auxiliary);
  velmo::Result<int32_t> process();
  velmo::Result<int32_t> purgeResources();
  velmo::Result<int32_t> finishProcessing();
  velmo::Result<int32_t> resetState();
  // The processor's result object, or null.
  velmo::Result<velmo::rt::Id> calibrationMetadata();
  // The description of the result, or nothing when there is none.
  velmo::Result<std::string> calibrationMetadataDescription();

 private:
  CaptureHost(std::shared_ptr<velmo::ui::Bundle> bundle, velmo::rt::Id processor)
      : bundle_(std::move(bundle)), processor_(std::move(processor)) {}
  velmo::Result<int32_t> sendInt(const char* selector, const velmo::rt::Args& args = {});

  std::shared_ptr<velmo::ui::Bundle> bundle_;
  velmo::rt::Id processor_;
  SampleBufferRef reference_, auxiliary_;
};

}  // namespace media
