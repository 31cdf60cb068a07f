// The media stack's GPU context: one kovrel device, the kernel library that a
// bundle carries, the single command queue its users share, textures over
// pixel-buffer planes, and a wait until all committed work has finished.
#pragma once

#include <memory>
#include <string>

#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"

namespace media {

// The file of a bundle directory that holds its kernel library.
inline constexpr const char* kTavKovrelLibraryFileName = "default.kovrellib";

class TavKovrelContext {
 public:
  // Loads <bundlePath>/default.kovrellib on the system device. The queue is
  // used when given, else the context makes its own. nullptr when the
  // library cannot be loaded (logged).
  static std::shared_ptr<TavKovrelContext> initWithbundleAndOptionalCommandQueue(
      const std::string& bundlePath, std::shared_ptr<kovrel::CommandQueue> commandQueue);
  // A context over parts made elsewhere (benchmarks pick the device's thread
  // count, tests register kernels in-process). nullptr when device or
  // library is missing.
  static std::shared_ptr<TavKovrelContext> initWithDevice(std::shared_ptr<kovrel::Device> device,
                                                          std::shared_ptr<kovrel::Library> library,
                                                          std::shared_ptr<kovrel::CommandQueue> commandQueue);
  ~TavKovrelContext();

  const std::shared_ptr<kovrel::Device>& device() const { return device_; }
  const std::shared_ptr<kovrel::Library>& library() const { return library_; }
  const std::shared_ptr<kovrel::CommandQueue>& commandQueue() const { return commandQueue_; }

  // A texture over plane `plane` of a surface-backed pixel buffer, as large
  // as the plane; the texture keeps the buffer alive. nullptr when the buffer
  // is not surface-backed, has no such plane, or the plane's rows cannot hold
  // a texel row of that format.
  std::shared_ptr<kovrel::Texture> bindPixelBufferToKRV2DTexture(const PixelBufferRef& pixelBuffer,
                                                                 kovrel::PixelFormat pixelFormat, uint64_t usage,
                                                                 size_t plane);
  // The same with an explicit texture size, which must fit inside the plane.
  std::shared_ptr<kovrel::Texture> bindPixelBufferToKRV2DTexture(const PixelBufferRef& pixelBuffer,
                                                                 kovrel::PixelFormat pixelFormat, uint64_t usage,
                                                                 size_t width, size_t height, size_t plane);
  // A texture shaped by `descriptor` over plane `plane` (the same checks).
  std::shared_ptr<kovrel::Texture> newTextureWithDescriptor(const kovrel::TextureDescriptor& descriptor,
                                                            const PixelBufferRef& pixelBuffer, size_t plane);

  // Returns when every command buffer committed to the queue so far is done.
  void waitForIdle();

 private:
  TavKovrelContext() = default;
  std::shared_ptr<kovrel::Device> device_;
  std::shared_ptr<kovrel::Library> library_;
  std::shared_ptr<kovrel::CommandQueue> commandQueue_;
};

}  // namespace media
