// The kernel side of kovrel: what a compute kernel sees when it runs.
//
// A kernel is a plain C++ function called once per threadgroup. It gets the
// threadgroup's position and shape, the bound textures, buffers, inline bytes
// and threadgroup memory, and the function constants its pipeline was
// specialised with. The kernel walks its threads itself, usually as loops
// over the rows and columns its threadgroup covers, so the compiler can
// vectorise the inner loop. A threadgroup barrier is the boundary between two
// such loops (`forEachThread` returns only after every thread of the group has
// run): all threads of a group run on one worker, so threadgroup memory is
// private to the group and needs no lock. Different threadgroups run in
// parallel on the device's thread pool and must not race on outputs.
//
// A kernel library is a shared object that exports
//   extern "C" void kovrel_register_kernels(kovrel::KernelRegistrar* registrar);
// which calls registrar->add(...) once per kernel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace kovrel {

enum class PixelFormat : uint32_t {
  Invalid = 0,
  R8Unorm = 10,
  R8Uint = 13,
  R16Unorm = 20,
  R16Uint = 23,
  R16Sint = 24,
  R16Float = 25,
  RG8Unorm = 30,
  R32Uint = 53,
  R32Sint = 54,
  R32Float = 55,
  RG16Unorm = 60,
  RG16Uint = 63,
  RG16Sint = 64,
  RG16Float = 65,
  RGBA8Unorm = 70,
  BGRA8Unorm = 80,
  RG32Float = 105,
  RGBA16Uint = 113,
  RGBA16Sint = 114,
  RGBA16Float = 115,
  RGBA32Float = 125,
};

// Bytes of one texel, 0 for an unknown format.
constexpr size_t bytesPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::R8Unorm:
    case PixelFormat::R8Uint: return 1;
    case PixelFormat::R16Unorm:
    case PixelFormat::R16Uint:
    case PixelFormat::R16Sint:
    case PixelFormat::R16Float:
    case PixelFormat::RG8Unorm: return 2;
    case PixelFormat::R32Uint:
    case PixelFormat::R32Sint:
    case PixelFormat::R32Float:
    case PixelFormat::RG16Unorm:
    case PixelFormat::RG16Uint:
    case PixelFormat::RG16Sint:
    case PixelFormat::RG16Float:
    case PixelFormat::RGBA8Unorm:
    case PixelFormat::BGRA8Unorm: return 4;
    case PixelFormat::RG32Float:
    case PixelFormat::RGBA16Uint:
    case PixelFormat::RGBA16Sint:
    case PixelFormat::RGBA16Float: return 8;
    case PixelFormat::RGBA32Float: return 16;
    case PixelFormat::Invalid: break;
  }
  return 0;
}

struct uint3 {
  uint32_t x = 0, y = 0, z = 0;
};

enum class DataType : uint32_t { Bool = 53, Int = 29, UInt = 33, Float = 3 };

// Function constants by index. Missing indices read as the caller's default.
class FunctionConstantValues {
 public:
  void setConstantValue(const void* value, DataType type, uint32_t index) {
    uint64_t bits = 0;
    std::memcpy(&bits, value, type == DataType::Bool ? 1 : 4);
    values_[index] = Entry{type, bits};
  }
  void setBool(bool v, uint32_t index) { setConstantValue(&v, DataType::Bool, index); }
  void setUInt(uint32_t v, uint32_t index) { setConstantValue(&v, DataType::UInt, index); }
  bool has(uint32_t index) const { return values_.count(index) != 0; }
  bool boolValue(uint32_t index, bool dflt = false) const {
    auto it = values_.find(index);
    return it == values_.end() ? dflt : (it->second.bits & 0xff) != 0;
  }
  uint32_t uintValue(uint32_t index, uint32_t dflt = 0) const {
    auto it = values_.find(index);
    return it == values_.end() ? dflt : uint32_t(it->second.bits);
  }
  struct Entry {
    DataType type;
    uint64_t bits;
    bool operator==(const Entry&) const = default;
  };
  const std::map<uint32_t, Entry>& entries() const { return values_; }
  bool operator==(const FunctionConstantValues&) const = default;

 private:
  std::map<uint32_t, Entry> values_;
};

// A texture as a kernel sees it: texels at `base`, rows `bytesPerRow` apart.
struct TextureView {
  uint8_t* base = nullptr;
  size_t bytesPerRow = 0;
  uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::Invalid;
  explicit operator bool() const { return base != nullptr; }
  template <class T>
  T* row(uint32_t y) const {
    return reinterpret_cast<T*>(base + size_t(y) * bytesPerRow);
  }
};

struct BufferView {
  uint8_t* base = nullptr;
  size_t length = 0;
  explicit operator bool() const { return base != nullptr; }
};

inline constexpr int kMaxBindings = 31;

struct ThreadgroupContext {
  uint3 threadgroupPositionInGrid;
  uint3 threadsPerThreadgroup;
  uint3 threadgroupsPerGrid;
  const FunctionConstantValues* constants = nullptr;
  TextureView textures[kMaxBindings];
  BufferView buffers[kMaxBindings];  // buffers and inline bytes share the index space
  BufferView threadgroupMemory[kMaxBindings];
  // Set by fail(): the command buffer ends with an error status.
  std::atomic<const char*>* failure = nullptr;

  const TextureView& texture(int i) const { return textures[i]; }
  template <class T>
  T* buffer(int i, size_t count = 1) const {
    const BufferView& b = buffers[i];
    return b.base && b.length >= sizeof(T) * count ? reinterpret_cast<T*>(b.base) : nullptr;
  }
  // Inline bytes (or a buffer) read as one value; false when too short.
  template <class T>
  bool bytes(int i, T* out) const {
    const BufferView& b = buffers[i];
    if (!b.base || b.length < sizeof(T)) return false;
    std::memcpy(out, b.base, sizeof(T));
    return true;
  }
  template <class T>
  T* threadgroupMemoryAs(int i, size_t count) const {
    const BufferView& b = threadgroupMemory[i];
    return b.base && b.length >= sizeof(T) * count ? reinterpret_cast<T*>(b.base) : nullptr;
  }
  // First thread of this group in grid coordinates.
  uint32_t originX() const { return threadgroupPositionInGrid.x * threadsPerThreadgroup.x; }
  uint32_t originY() const { return threadgroupPositionInGrid.y * threadsPerThreadgroup.y; }
  uint32_t gridWidth() const { return threadgroupsPerGrid.x * threadsPerThreadgroup.x; }
  uint32_t gridHeight() const { return threadgroupsPerGrid.y * threadsPerThreadgroup.y; }

  // Runs f(threadPositionInThreadgroup) for every thread of the group; when it
  // returns, every thread has passed this point (a threadgroup barrier).
  template <class F>
  void forEachThread(F&& f) const {
    for (uint32_t z = 0; z < threadsPerThreadgroup.z; ++z)
      for (uint32_t y = 0; y < threadsPerThreadgroup.y; ++y)
        for (uint32_t x = 0; x < threadsPerThreadgroup.x; ++x) f(uint3{x, y, z});
  }

  // Marks the dispatch as failed (a static message); the kernel should return.
  void fail(const char* message) const {
    const char* expected = nullptr;
    if (failure) failure->compare_exchange_strong(expected, message);
  }
};

using KernelFunction = void (*)(const ThreadgroupContext&);

struct KernelOptions {
  uint32_t threadExecutionWidth = 32;
  uint32_t maxTotalThreadsPerThreadgroup = 1024;
  // The kernel's threads share nothing (no threadgroup memory, no barrier,
  // nothing read from the group's shape but its rectangle): the runtime may
  // run neighbouring threadgroups as one wider group.
  bool independentThreads = false;
};

class KernelRegistrar {
 public:
  virtual ~KernelRegistrar() = default;
  virtual void add(const std::string& name, KernelFunction fn, const KernelOptions& options = {}) = 0;
};

}  // namespace kovrel

extern "C" {
// Exported by every kernel library.
typedef void (*KovrelRegisterKernelsFn)(kovrel::KernelRegistrar*);
}
