// kovrel: the GPU compute API, run on the CPU.
//
// A device owns a thread pool sized to the machine (or to a count given at
// creation). Kernel libraries are shared objects of C++ kernels (see
// KovrelKernel.h). Buffers and textures are plain CPU memory shared with the
// host; a texture may view memory it does not own (a pixel-buffer plane at
// its row stride), keeping the owner alive. A command queue runs committed
// command buffers one after another, in commit order, on a worker thread of
// its own; inside a buffer the compute encoders run in encoding order, and a
// dispatch runs its threadgroups in parallel on the device's pool. Every
// object bound into a command buffer stays alive until the buffer completes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Error.h"
#include "kovrel/KovrelKernel.h"

namespace kovrel {

class ThreadPool;
class Device;
class CommandQueue;
class CommandBuffer;

struct Size {
  uint64_t width = 0, height = 0, depth = 0;
  bool operator==(const Size&) const = default;
};

// Domain of the errors of a failed creation (their text is the description).
inline constexpr const char* KovrelErrorDomain = "com.velmo.kovrel";

enum TextureUsage : uint64_t {
  TextureUsageUnknown = 0,
  TextureUsageShaderRead = 0x1,
  TextureUsageShaderWrite = 0x2,
  TextureUsageRenderTarget = 0x4,
  TextureUsagePixelFormatView = 0x10,
};

enum ResourceOptions : uint64_t { ResourceStorageModeShared = 0 };

class TextureDescriptor {
 public:
  // nullptr only under fault injection.
  static std::shared_ptr<TextureDescriptor> texture2DDescriptorWithPixelFormat(PixelFormat format, size_t width,
                                                                               size_t height, bool mipmapped);
  PixelFormat pixelFormat = PixelFormat::R8Unorm;
  size_t width = 1, height = 1;
  size_t mipmapLevelCount = 1;
  uint64_t usage = TextureUsageShaderRead;
};

class Texture : public std::enable_shared_from_this<Texture> {
 public:
  PixelFormat pixelFormat() const { return format_; }
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  uint64_t usage() const { return usage_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint8_t* contents() const { return base_; }
  template <class T>
  T* row(size_t y) const {
    return reinterpret_cast<T*>(base_ + y * bytesPerRow_);
  }
  // The same memory read as another format of the same texel size, or
  // nullptr. The view keeps this texture alive.
  std::shared_ptr<Texture> newTextureViewWithPixelFormat(PixelFormat format);
  // The texture this one views, if any.
  std::shared_ptr<Texture> parentTexture() const { return parent_; }
  TextureView view() const { return TextureView{base_, bytesPerRow_, uint32_t(width_), uint32_t(height_), format_}; }

 private:
  friend class Device;
  Texture() = default;
  PixelFormat format_ = PixelFormat::Invalid;
  size_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
  uint64_t usage_ = 0;
  uint8_t* base_ = nullptr;
  std::shared_ptr<uint8_t[]> storage_;  // owned memory
  std::shared_ptr<const void> owner_;   // keeps viewed memory alive
  std::shared_ptr<Texture> parent_;
};

class Buffer {
 public:
  uint8_t* contents() const { return data_.get(); }
  size_t length() const { return length_; }

 private:
  friend class Device;
  Buffer() = default;
  std::unique_ptr<uint8_t[]> data_;
  size_t length_ = 0;
};

class Function {
 public:
  const std::string& name() const { return name_; }
  const FunctionConstantValues& constants() const { return constants_; }
  KernelFunction entry() const { return entry_; }
  const KernelOptions& options() const { return options_; }

 private:
  friend class Library;
  Function() = default;
  std::string name_;
  FunctionConstantValues constants_;
  KernelFunction entry_ = nullptr;
  KernelOptions options_;
  std::shared_ptr<const void> libraryHandle_;  // keeps the shared object loaded
};

class Library : public KernelRegistrar {
 public:
  ~Library() override;
  // nullptr when no kernel of that name is registered.
  std::shared_ptr<Function> newFunctionWithName(const std::string& name);
  std::shared_ptr<Function> newFunctionWithName(const std::string& name, const FunctionConstantValues& constants,
                                                velmo::Error* error);
  std::vector<std::string> functionNames() const;
  void add(const std::string& name, KernelFunction fn, const KernelOptions& options) override;

 private:
  friend class Device;
  struct Entry {
    KernelFunction fn;
    KernelOptions options;
  };
  std::map<std::string, Entry> kernels_;
  std::shared_ptr<const void> handle_;
};

class ComputePipelineState {
 public:
  uint32_t threadExecutionWidth() const { return function_->options().threadExecutionWidth; }
  uint32_t maxTotalThreadsPerThreadgroup() const { return function_->options().maxTotalThreadsPerThreadgroup; }
  const std::string& functionName() const { return function_->name(); }
  const std::shared_ptr<Function>& function() const { return function_; }

 private:
  friend class Device;
  std::shared_ptr<Function> function_;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process's device, whose pool runs as many threads as the machine
  // has cores (shared by every caller while one holds it).
  static std::shared_ptr<Device> createSystemDefaultDevice();
  // A device whose dispatches use `threads` threads in all (at least 1).
  static std::shared_ptr<Device> createDeviceWithThreadCount(unsigned threads);
  ~Device();

  unsigned threadCount() const;
  // Loads a kernel library (a shared object exporting kovrel_register_kernels).
  std::shared_ptr<Library> newLibraryWithFile(const std::string& path, velmo::Error* error);
  // A library filled by a registration function of this process (tests).
  std::shared_ptr<Library> newLibraryWithRegistrar(KovrelRegisterKernelsFn registerKernels);
  std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(const std::shared_ptr<Function>& fn,
                                                                            velmo::Error* error);
  // Zero-filled, shared with the CPU; nullptr for length 0 or no memory.
  std::shared_ptr<Buffer> newBufferWithLength(size_t length, uint64_t options = ResourceStorageModeShared);
  // Texture over zero-filled memory of its own.
  std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& desc);
  // Texture over memory the caller provides: `bytesAvailable` bytes at `base`,
  // rows `bytesPerRow` apart; `owner` stays alive as long as the texture.
  std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& desc, uint8_t* base, size_t bytesPerRow,
                                                    size_t bytesAvailable, std::shared_ptr<const void> owner);
  std::shared_ptr<CommandQueue> newCommandQueue();

  ThreadPool& pool() { return *pool_; }

 private:
  Device() = default;
  std::unique_ptr<ThreadPool> pool_;
};

enum class CommandBufferStatus : uint32_t {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};

class ComputeCommandEncoder;

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  ~CommandBuffer();
  // nullptr when an encoder is still open, after commit, or under fault injection.
  std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder();
  void addCompletedHandler(std::function<void(CommandBuffer&)> handler);
  // A buffer committed with an encoder still open ends in Error and runs nothing.
  void commit();
  // Returns once the handlers ran and the bound resources were let go (at
  // once when called from a completion handler of the same queue, where it
  // could only hang).
  void waitUntilCompleted();
  CommandBufferStatus status() const;
  // Seconds on a monotonic clock; 0 until the buffer has run.
  double GPUStartTime() const;
  double GPUEndTime() const;
  // Why the buffer ended in Error, else empty.
  std::string errorDescription() const;
  uint64_t identifier() const { return id_; }
  std::shared_ptr<CommandQueue> commandQueue() const { return queue_.lock(); }

 private:
  friend class CommandQueue;
  friend class ComputeCommandEncoder;
  struct Dispatch;
  struct EncodedPass;
  CommandBuffer() = default;
  void run(Device& device);

  uint64_t id_ = 0;
  std::weak_ptr<CommandQueue> queue_;
  const void* queueState_ = nullptr;  // identity of the queue's worker state
  mutable std::mutex m_;
  std::condition_variable cv_;
  CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
  bool finished_ = false;  // handlers done, resources released
  double start_ = 0, end_ = 0;
  std::string error_;
  bool encoderOpen_ = false;
  std::vector<std::shared_ptr<EncodedPass>> passes_;
  std::vector<std::function<void(CommandBuffer&)>> handlers_;
};

class ComputeCommandEncoder {
 public:
  ~ComputeCommandEncoder();
  void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline);
  void setTexture(const std::shared_ptr<Texture>& texture, uint32_t index);
  void setBuffer(const std::shared_ptr<Buffer>& buffer, size_t offset, uint32_t index);
  // Copies `length` bytes now (at most 4 KiB).
  void setBytes(const void* bytes, size_t length, uint32_t index);
  void setThreadgroupMemoryLength(size_t length, uint32_t index);
  void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup);
  void endEncoding();

 private:
  friend class CommandBuffer;
  ComputeCommandEncoder() = default;
  std::weak_ptr<CommandBuffer> buffer_;
  std::shared_ptr<CommandBuffer::EncodedPass> pass_;
  bool ended_ = false;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  ~CommandQueue();
  // nullptr under fault injection.
  std::shared_ptr<CommandBuffer> commandBuffer();
  std::shared_ptr<Device> device() const { return device_; }
  // Returns once every buffer committed so far has completed (at once when
  // called from a completion handler, where it could only hang).
  void waitUntilIdle();

 private:
  friend class Device;
  friend class CommandBuffer;
  CommandQueue() = default;
  struct State;
  void enqueue(std::shared_ptr<CommandBuffer> buffer);

  std::shared_ptr<Device> device_;
  // Shared with the worker, which may outlive the queue by a moment when the
  // last owner lets go inside a completion handler.
  std::shared_ptr<State> state_;
};

}  // namespace kovrel
