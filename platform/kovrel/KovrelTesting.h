// Test hooks of kovrel: a dispatch recorder and fault injection.
//
// A DispatchRecorder sees every command buffer committed while it lives, with
// its encoders in order: pipeline (kernel name and constants), bound
// textures, buffers and inline bytes by index, and the dispatch sizes. A
// FaultInjector makes chosen creations fail, for as long as it lives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovrel/Kovrel.h"

namespace kovrel {

struct RecordedTexture {
  const void* identity = nullptr;  // the Texture object
  const uint8_t* contents = nullptr;
  PixelFormat format = PixelFormat::Invalid;
  size_t width = 0, height = 0;
};

struct RecordedBuffer {
  const void* identity = nullptr;  // the Buffer object
  size_t offset = 0;
  size_t length = 0;
};

struct RecordedDispatch {
  Size threadgroupsPerGrid;
  Size threadsPerThreadgroup;
};

struct RecordedEncoder {
  std::string functionName;  // empty when no pipeline was set
  FunctionConstantValues constants;
  std::map<uint32_t, RecordedTexture> textures;
  std::map<uint32_t, RecordedBuffer> buffers;
  std::map<uint32_t, std::vector<uint8_t>> bytes;
  std::vector<RecordedDispatch> dispatches;
};

struct RecordedCommandBuffer {
  uint64_t identifier = 0;
  std::vector<RecordedEncoder> encoders;
};

class DispatchRecorder {
 public:
  DispatchRecorder();
  ~DispatchRecorder();
  DispatchRecorder(const DispatchRecorder&) = delete;
  DispatchRecorder& operator=(const DispatchRecorder&) = delete;

  std::vector<RecordedCommandBuffer> commandBuffers() const;
  // Encoders of every recorded buffer, in commit order.
  std::vector<RecordedEncoder> encoders() const;
  void clear();
  void add(RecordedCommandBuffer buffer);

 private:
  mutable std::mutex m_;
  std::vector<RecordedCommandBuffer> buffers_;
};

enum class FaultKind {
  CommandBuffer,
  ComputeEncoder,
  TextureDescriptor,
  Texture,
  Buffer,
  Function,
  Pipeline,
};

// Fails the `nth` creation of a kind (0 = the next one) counted from the call,
// once; failEvery makes every creation of that kind fail.
class FaultInjector {
 public:
  FaultInjector();
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;
  void failNth(FaultKind kind, int nth);
  void failEvery(FaultKind kind);
  // Fails creations of a function with this name.
  void failFunctionNamed(const std::string& name);
  void failPipelineNamed(const std::string& name);
};

// Called by the runtime at each creation; true means "fail this one".
bool kovrelShouldFail(FaultKind kind, const std::string& name = {});

}  // namespace kovrel
