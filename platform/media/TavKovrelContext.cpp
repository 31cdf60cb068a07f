/*
 * Ties a device, a kernel library and one command queue together, and lays textures over
 * pixel-buffer memory without copying pixels here. Both factories end in initWithDevice, which
 * checks that the parts belong together. Both bind methods end in newTextureWithDescriptor, which
 * checks the buffer, the plane and the memory range before the device is asked for a texture.
 */
#include "media/TavKovrelContext.h"

#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace media {

namespace {

const velmo::Log& contextLog() {
  static const velmo::NeverDestroyed<velmo::Log> log("com.velmo.media", "kovrel");
  return *log;
}

}  // namespace

std::shared_ptr<TavKovrelContext> TavKovrelContext::initWithbundleAndOptionalCommandQueue(
    const std::string& bundlePath, std::shared_ptr<kovrel::CommandQueue> commandQueue) {
  // A given queue decides the device, so the library is loaded on that same device and the queue
  // passes the device comparison in initWithDevice.
  auto device = commandQueue ? commandQueue->device() : kovrel::Device::createSystemDefaultDevice();
  velmo::Error error;
  auto library = device->newLibraryWithFile(bundlePath + "/" + kTavKovrelLibraryFileName, &error);
  if (!library) {
    contextLog().error("no kernel library in bundle %{public}s: %{public}s", bundlePath, error.localizedDescription());
    return nullptr;
  }
  return initWithDevice(device, library, std::move(commandQueue));
}

std::shared_ptr<TavKovrelContext> TavKovrelContext::initWithDevice(std::shared_ptr<kovrel::Device> device,
                                                                   std::shared_ptr<kovrel::Library> library,
                                                                   std::shared_ptr<kovrel::CommandQueue> commandQueue) {
  if (!device || !library) return nullptr;
  // Devices are compared by pointer: a queue from another device object is refused.
  if (commandQueue && commandQueue->device() != device) return nullptr;
  std::shared_ptr<TavKovrelContext> c(new TavKovrelContext);
  c->device_ = std::move(device);
  c->library_ = std::move(library);
  // Reads c->device_ because the parameter was moved from above and is empty by now.
  c->commandQueue_ = commandQueue ? std::move(commandQueue) : c->device_->newCommandQueue();
  return c;
}

// Members are released after this body runs, so committed work finishes while the context still
// holds its library and queue.
TavKovrelContext::~TavKovrelContext() { waitForIdle(); }

std::shared_ptr<kovrel::Texture> TavKovrelContext::newTextureWithDescriptor(const kovrel::TextureDescriptor& descriptor,
                                                                            const PixelBufferRef& pixelBuffer,
                                                                            size_t plane) {
  if (!pixelBuffer || !pixelBuffer->isSurfaceBacked()) return nullptr;
  // planeCount() is 0 for a non-planar buffer, which still has plane 0 to bind.
  size_t planes = pixelBuffer->isPlanar() ? pixelBuffer->planeCount() : 1;
  if (plane >= planes) return nullptr;
  auto* base = static_cast<uint8_t*>(pixelBuffer->baseAddressOfPlane(plane));
  size_t stride = pixelBuffer->bytesPerRowOfPlane(plane);
  size_t rows = pixelBuffer->heightOfPlane(plane);
  if (!base || stride == 0 || rows == 0 || descriptor.height > rows) return nullptr;
  // The plane's rows, as far as the allocation reaches.
  const uint8_t* allocEnd = pixelBuffer->allocationBase() + pixelBuffer->allocationSize();
  if (base < pixelBuffer->allocationBase() || base >= allocEnd) return nullptr;
  // The last row may end before its full stride. With stride 64, 4 rows and 232 bytes left in the
  // allocation, the texture gets 232 bytes, not 256.
  size_t available = std::min(size_t(allocEnd - base), stride * rows);
  return device_->newTextureWithDescriptor(descriptor, base, stride, available, pixelBuffer);
}

std::shared_ptr<kovrel::Texture> TavKovrelContext::bindPixelBufferToKRV2DTexture(const PixelBufferRef& pixelBuffer,
                                                                                 kovrel::PixelFormat pixelFormat,
                                                                                 uint64_t usage, size_t width,
                                                                                 size_t height, size_t plane) {
  kovrel::TextureDescriptor d;
  d.pixelFormat = pixelFormat;
  d.width = width;
  d.height = height;
  d.usage = usage;
  return newTextureWithDescriptor(d, pixelBuffer, plane);
}

std::shared_ptr<kovrel::Texture> TavKovrelContext::bindPixelBufferToKRV2DTexture(const PixelBufferRef& pixelBuffer,
                                                                                 kovrel::PixelFormat pixelFormat,
                                                                                 uint64_t usage, size_t plane) {
  // Needed here because the plane's size is read from the buffer in the next statement, before
  // newTextureWithDescriptor makes its own null check.
  if (!pixelBuffer) return nullptr;
  return bindPixelBufferToKRV2DTexture(pixelBuffer, pixelFormat, usage, pixelBuffer->widthOfPlane(plane),
                                       pixelBuffer->heightOfPlane(plane), plane);
}

void TavKovrelContext::waitForIdle() {
  if (commandQueue_) commandQueue_->waitUntilIdle();
}

}  // namespace media
