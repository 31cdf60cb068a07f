/*
 * Checks how a context gets its library and command queue, and how it binds the planes of pixel
 * buffers as textures. The binding tests share two helpers: one makes a buffer that carries the
 * surface attribute, the other a context on a two-thread device. A bound texture points straight
 * at the plane's memory, so the last test follows who keeps that memory alive once the buffer and
 * the first texture are dropped.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kovrel/KovrelTesting.h"
#include "media/TavKovrelContext.h"

using namespace media;
using kovrel::PixelFormat;

namespace {

// An empty dictionary under the surface key is enough to make the buffer bindable. EXPECT is used
// because ASSERT cannot return from a function with a result, so a failed create is reported and
// pb is still returned.
PixelBufferRef surfaceBuffer(size_t w, size_t h, OSType format) {
  velmo::Value attrs(velmo::Value::Dictionary{{kPixelBufferSurfacePropertiesKey, velmo::Value::Dictionary{}}});
  PixelBufferRef pb;
  EXPECT_EQ(PixelBufferCreate(w, h, format, &attrs, &pb), kPixelBufferSuccess);
  return pb;
}

std::shared_ptr<TavKovrelContext> testContext() {
  auto device = kovrel::Device::createDeviceWithThreadCount(2);
  return TavKovrelContext::initWithDevice(device, device->newLibraryWithRegistrar(nullptr), nullptr);
}

TEST(TavKovrelContext, LoadsTheBundleLibraryAndSharesOneQueue) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto bundle = std::filesystem::temp_directory_path() / ("kovrel-bundle-" + std::to_string(getpid()));
  std::filesystem::create_directories(bundle);
  // The directory exists but holds no library yet, so this call has to come before the copy below.
  EXPECT_FALSE(TavKovrelContext::initWithbundleAndOptionalCommandQueue(bundle.string(), nullptr));
  std::filesystem::copy_file(KOVREL_TEST_LIBRARY, bundle / kTavKovrelLibraryFileName);
  auto ctx = TavKovrelContext::initWithbundleAndOptionalCommandQueue(bundle.string(), nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->library()->newFunctionWithName("addOne"));
  auto queue = ctx->device()->newCommandQueue();
  auto shared = TavKovrelContext::initWithbundleAndOptionalCommandQueue(bundle.string(), queue);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->commandQueue(), queue);
  EXPECT_EQ(shared->device(), queue->device());
  std::filesystem::remove_all(bundle);
}

TEST(TavKovrelContext, BindsPlanesAtTheirStrideAndRefusesWhatDoesNotFit) {
  auto ctx = testContext();
  auto yuv = surfaceBuffer(64, 48, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  auto luma = ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::R8Unorm, 0x11, 0);
  auto chroma = ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::RG8Unorm, 0x11, 1);
  ASSERT_TRUE(luma && chroma);
  EXPECT_EQ(luma->width(), 64u);
  EXPECT_EQ(luma->height(), 48u);
  EXPECT_EQ(luma->bytesPerRow(), yuv->bytesPerRowOfPlane(0));
  EXPECT_EQ(luma->contents(), yuv->baseAddressOfPlane(0));
  // Chroma is subsampled by two both ways, so 64x48 luma gives 32x24 pairs.
  EXPECT_EQ(chroma->width(), 32u);
  EXPECT_EQ(chroma->height(), 24u);
  EXPECT_EQ(chroma->contents(), yuv->baseAddressOfPlane(1));
  EXPECT_EQ(luma->usage(), 0x11u);

  // An explicit size must fit inside the plane.
  EXPECT_TRUE(ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::R8Unorm, 0x16, 32, 24, 0));
  // 49 rows are one more than the luma plane has.
  EXPECT_FALSE(ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::R8Unorm, 0x16, 64, 49, 0));
  // The size fits in pixels but not in bytes: 64 RGBA32Float pixels take 64 * 16 = 1024 bytes, and
  // a luma row holds 64.
  EXPECT_FALSE(ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::RGBA32Float, 0x16, 64, 48, 0));
  // The format has planes 0 and 1 only.
  EXPECT_FALSE(ctx->bindPixelBufferToKRV2DTexture(yuv, PixelFormat::R8Unorm, 0x11, 2));

  // Same kind of call as above, but without the surface attribute, which alone makes the bind
  // fail.
  PixelBufferRef plain;
  ASSERT_EQ(PixelBufferCreate(16, 16, kPixelFormat_OneComponent8, nullptr, &plain), kPixelBufferSuccess);
  EXPECT_FALSE(ctx->bindPixelBufferToKRV2DTexture(plain, PixelFormat::R8Unorm, 0x11, 0));
  EXPECT_FALSE(ctx->bindPixelBufferToKRV2DTexture(nullptr, PixelFormat::R8Unorm, 0x11, 0));
}

TEST(TavKovrelContext, TextureKeepsItsPixelBufferAlive) {
  auto ctx = testContext();
  auto pb = surfaceBuffer(32, 32, kPixelFormat_32BGRA);
  std::weak_ptr<PixelBuffer> watch = pb;
  auto tex = ctx->bindPixelBufferToKRV2DTexture(pb, PixelFormat::BGRA8Unorm, 0x17, 0);
  ASSERT_TRUE(tex);
  // Both formats take four bytes per pixel. The view must hold the pixel buffer by itself, since
  // the buffer reference and the first texture are released before the check.
  auto alias = tex->newTextureViewWithPixelFormat(PixelFormat::R32Uint);
  pb.reset();
  tex.reset();
  EXPECT_FALSE(watch.expired());
  alias.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
