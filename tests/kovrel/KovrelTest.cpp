#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "kovrel/Kovrel.h"
#include "kovrel/KovrelTesting.h"

using namespace kovrel;

namespace {

// ---- test kernels ----

struct GridSize {
  uint32_t width, height;
};

// out[i] = in[i] + (sum of in over the thread's group). Threads load into
// threadgroup memory, a tree reduction runs with a barrier between levels,
// then every thread reads the group total: wrong barriers or shared scratch
// between groups show up as wrong sums.
void groupSumKernel(const ThreadgroupContext& ctx) {
  GridSize grid;
  if (!ctx.bytes(2, &grid)) return ctx.fail("grid size missing");
  const int32_t* in = ctx.buffer<int32_t>(0, size_t(grid.width) * grid.height);
  int32_t* out = ctx.buffer<int32_t>(1, size_t(grid.width) * grid.height);
  const uint32_t n = ctx.threadsPerThreadgroup.x * ctx.threadsPerThreadgroup.y;
  uint32_t padded = 1;
  while (padded < n) padded *= 2;
  int32_t* scratch = ctx.threadgroupMemoryAs<int32_t>(0, padded);
  if (!in || !out || !scratch) return ctx.fail("bindings missing");
  auto globalIndex = [&](uint3 t, bool* inside) {
    uint32_t x = ctx.originX() + t.x, y = ctx.originY() + t.y;
    *inside = x < grid.width && y < grid.height;
    return size_t(y) * grid.width + x;
  };
  ctx.forEachThread([&](uint3 t) {
    bool inside;
    size_t g = globalIndex(t, &inside);
    uint32_t local = t.y * ctx.threadsPerThreadgroup.x + t.x;
    scratch[local] = inside ? in[g] : 0;
  });
  ctx.forEachThread([&](uint3 t) {  // padding of the power-of-two tree
    uint32_t local = t.y * ctx.threadsPerThreadgroup.x + t.x;
    for (uint32_t p = n + local; p < padded; p += n) scratch[p] = 0;
  });
  for (uint32_t stride = padded / 2; stride > 0; stride /= 2) {
    ctx.forEachThread([&](uint3 t) {
      uint32_t local = t.y * ctx.threadsPerThreadgroup.x + t.x;
      for (uint32_t i = local; i < stride; i += n) scratch[i] += scratch[i + stride];
    });
  }
  ctx.forEachThread([&](uint3 t) {
    bool inside;
    size_t g = globalIndex(t, &inside);
    if (inside) out[g] = in[g] + scratch[0];
  });
}

std::atomic<bool> gGate{true};
std::atomic<int> gGateEntered{0};

// Waits (bounded) until the test opens the gate, then records its order.
void gatedKernel(const ThreadgroupContext& ctx) {
  gGateEntered.fetch_add(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gGate.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  uint32_t tag = 0;
  ctx.bytes(1, &tag);
  if (auto* log = ctx.buffer<uint32_t>(0, 64)) {
    uint32_t slot = __atomic_fetch_add(&log[0], 1, __ATOMIC_SEQ_CST);
    if (slot + 1 < 64) log[slot + 1] = tag;
  }
}

void failingKernel(const ThreadgroupContext& ctx) { ctx.fail("deliberate"); }

// Writes every texel of texture 0 as (x + 2y), as uint32.
void fillKernel(const ThreadgroupContext& ctx) {
  const TextureView& t = ctx.texture(0);
  if (!t || bytesPerPixel(t.format) != 4) return ctx.fail("needs a 32-bit texture");
  ctx.forEachThread([&](uint3 th) {
    uint32_t x = ctx.originX() + th.x, y = ctx.originY() + th.y;
    if (x < t.width && y < t.height) t.row<uint32_t>(y)[x] = x + 2 * y;
  });
}

void registerTestKernels(KernelRegistrar* r) {
  r->add("groupSum", groupSumKernel, KernelOptions{32, 1024});
  r->add("gated", gatedKernel);
  r->add("failing", failingKernel);
  r->add("fill", fillKernel, KernelOptions{16, 256});
  r->add("fillMerged", fillKernel, KernelOptions{32, 1024, true});
}

struct Runtime {
  std::shared_ptr<Device> device = Device::createDeviceWithThreadCount(4);
  std::shared_ptr<Library> library = device->newLibraryWithRegistrar(registerTestKernels);
  std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
  std::shared_ptr<ComputePipelineState> pipeline(const std::string& name) {
    velmo::Error e;
    return device->newComputePipelineStateWithFunction(library->newFunctionWithName(name), &e);
  }
};

struct Shape {
  uint32_t w, h;
};

class ThreadgroupShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(ThreadgroupShapes, GroupReductionWithBarriersMatchesSerialLoop) {
  const Shape s = GetParam();
  Runtime rt;
  const GridSize grid{37, 23};  // divides by no shape but 1: edge groups are partial
  const size_t n = size_t(grid.width) * grid.height;
  auto in = rt.device->newBufferWithLength(n * 4);
  auto out = rt.device->newBufferWithLength(n * 4);
  auto* src = reinterpret_cast<int32_t*>(in->contents());
  for (size_t i = 0; i < n; ++i) src[i] = int32_t((i * 7919) % 1000) - 300;

  uint32_t padded = 1;
  while (padded < s.w * s.h) padded *= 2;
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("groupSum"));
  enc->setBuffer(in, 0, 0);
  enc->setBuffer(out, 0, 1);
  enc->setBytes(&grid, sizeof grid, 2);
  enc->setThreadgroupMemoryLength(padded * 4, 0);
  enc->dispatchThreadgroups(Size{(grid.width + s.w - 1) / s.w, (grid.height + s.h - 1) / s.h, 1}, Size{s.w, s.h, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->errorDescription();

  // The same arithmetic as a plain serial loop.
  std::vector<int32_t> expect(n);
  for (uint32_t gy = 0; gy < grid.height; gy += s.h)
    for (uint32_t gx = 0; gx < grid.width; gx += s.w) {
      int32_t sum = 0;
      for (uint32_t y = gy; y < std::min(gy + s.h, grid.height); ++y)
        for (uint32_t x = gx; x < std::min(gx + s.w, grid.width); ++x) sum += src[y * grid.width + x];
      for (uint32_t y = gy; y < std::min(gy + s.h, grid.height); ++y)
        for (uint32_t x = gx; x < std::min(gx + s.w, grid.width); ++x)
          expect[y * grid.width + x] = src[y * grid.width + x] + sum;
    }
  const auto* got = reinterpret_cast<const int32_t*>(out->contents());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], expect[i]) << "element " << i;
}

TEST_P(ThreadgroupShapes, MergedIndependentGroupsCoverExactlyTheGrid) {
  const Shape s = GetParam();
  Runtime rt;
  // The texture is one texel wider and taller than the grid: that edge must
  // stay untouched however the runtime merges groups.
  const uint32_t gw = 12, gh = 3;
  kovrel::TextureDescriptor d;
  d.pixelFormat = PixelFormat::R32Uint;
  d.width = gw * s.w + 1;
  d.height = gh * s.h + 1;
  auto tex = rt.device->newTextureWithDescriptor(d);
  for (uint32_t y = 0; y < d.height; ++y)
    for (uint32_t x = 0; x < d.width; ++x) tex->row<uint32_t>(y)[x] = 0xFFFFFFFF;
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("fillMerged"));
  enc->setTexture(tex, 0);
  enc->dispatchThreadgroups(Size{gw, gh, 1}, Size{s.w, s.h, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
  for (uint32_t y = 0; y < d.height; ++y)
    for (uint32_t x = 0; x < d.width; ++x) {
      const bool inGrid = x < gw * s.w && y < gh * s.h;
      ASSERT_EQ(tex->row<uint32_t>(y)[x], inGrid ? x + 2 * y : 0xFFFFFFFFu) << x << "," << y;
    }
}

std::vector<Shape> allShapes() {
  std::vector<Shape> v;
  for (uint32_t w : {1u, 2u, 3u, 5u, 8u, 16u, 32u, 64u})
    for (uint32_t h : {1u, 2u, 3u, 7u, 16u, 32u})
      if (w * h <= 1024) v.push_back({w, h});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Kovrel, ThreadgroupShapes, ::testing::ValuesIn(allShapes()),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           return "w" + std::to_string(i.param.w) + "h" + std::to_string(i.param.h);
                         });

std::shared_ptr<CommandBuffer> gatedBuffer(Runtime& rt, const std::shared_ptr<Buffer>& log, uint32_t tag) {
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("gated"));
  enc->setBuffer(log, 0, 0);
  enc->setBytes(&tag, sizeof tag, 1);
  enc->dispatchThreadgroups(Size{1, 1, 1}, Size{1, 1, 1});
  enc->endEncoding();
  return cb;
}

TEST(KovrelQueue, BuffersRunInCommitOrderWithHandlersStatusAndTimes) {
  Runtime rt;
  auto log = rt.device->newBufferWithLength(64 * 4);
  std::vector<uint32_t> handlerOrder;
  std::mutex m;
  std::vector<std::shared_ptr<CommandBuffer>> buffers;
  for (uint32_t tag = 1; tag <= 5; ++tag) {
    auto cb = gatedBuffer(rt, log, tag);
    cb->addCompletedHandler([&, tag](CommandBuffer& b) {
      EXPECT_EQ(b.status(), CommandBufferStatus::Completed);
      std::lock_guard<std::mutex> g(m);
      handlerOrder.push_back(tag);
    });
    EXPECT_EQ(cb->status(), CommandBufferStatus::NotEnqueued);
    cb->commit();
    buffers.push_back(cb);
  }
  rt.queue->waitUntilIdle();
  for (auto& b : buffers) EXPECT_EQ(b->status(), CommandBufferStatus::Completed);
  const auto* words = reinterpret_cast<const uint32_t*>(log->contents());
  ASSERT_EQ(words[0], 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(words[i + 1], i + 1);
  EXPECT_EQ(handlerOrder, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_GT(buffers[i]->GPUStartTime(), 0.0);
    EXPECT_LE(buffers[i]->GPUStartTime(), buffers[i]->GPUEndTime());
    if (i) {
      EXPECT_GE(buffers[i]->GPUStartTime(), buffers[i - 1]->GPUEndTime());
    }
  }
}

TEST(KovrelQueue, BoundResourcesLiveUntilTheBufferCompletes) {
  Runtime rt;
  auto owner = std::make_shared<std::vector<uint8_t>>(16 * 4 * 4);
  std::weak_ptr<std::vector<uint8_t>> watch = owner;
  auto log = rt.device->newBufferWithLength(64 * 4);
  std::weak_ptr<Buffer> logWatch = log;
  gGate = false;
  gGateEntered = 0;
  auto cb = gatedBuffer(rt, log, 9);
  {
    TextureDescriptor d;
    d.pixelFormat = PixelFormat::R32Uint;
    d.width = 4;
    d.height = 4;
    auto tex = rt.device->newTextureWithDescriptor(d, owner->data(), 16 * 4, owner->size(), owner);
    ASSERT_TRUE(tex);
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(rt.pipeline("fill"));
    enc->setTexture(tex, 0);
    enc->dispatchThreadgroups(Size{1, 1, 1}, Size{4, 4, 1});
    enc->endEncoding();
  }
  cb->commit();
  owner.reset();
  log.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gGateEntered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(logWatch.expired());
  gGate = true;
  cb->waitUntilCompleted();
  rt.queue->waitUntilIdle();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(logWatch.expired());
}

TEST(KovrelQueue, KernelFailureAndOversizedGroupsEndInError) {
  Runtime rt;
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("failing"));
  enc->dispatchThreadgroups(Size{2, 1, 1}, Size{1, 1, 1});
  enc->endEncoding();
  bool handled = false;
  cb->addCompletedHandler([&](CommandBuffer& b) { handled = b.status() == CommandBufferStatus::Error; });
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
  EXPECT_NE(cb->errorDescription().find("deliberate"), std::string::npos);
  EXPECT_TRUE(handled);

  auto big = rt.queue->commandBuffer();
  auto e2 = big->computeCommandEncoder();
  e2->setComputePipelineState(rt.pipeline("fill"));  // at most 256 threads
  e2->dispatchThreadgroups(Size{1, 1, 1}, Size{32, 16, 1});
  e2->endEncoding();
  big->commit();
  big->waitUntilCompleted();
  EXPECT_EQ(big->status(), CommandBufferStatus::Error);
}

TEST(KovrelResources, TexturesViewMemoryAtTheirStrideAndAliasFormats) {
  Runtime rt;
  std::vector<uint8_t> mem(100 * 8, 0xEE);
  TextureDescriptor d;
  d.pixelFormat = PixelFormat::RGBA8Unorm;
  d.width = 5;
  d.height = 8;
  auto rgba = rt.device->newTextureWithDescriptor(d, mem.data(), 100, mem.size(), nullptr);
  ASSERT_TRUE(rgba);
  auto alias = rgba->newTextureViewWithPixelFormat(PixelFormat::R32Uint);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->contents(), rgba->contents());
  EXPECT_EQ(alias->bytesPerRow(), 100u);
  EXPECT_FALSE(rgba->newTextureViewWithPixelFormat(PixelFormat::R8Unorm));  // texel size differs

  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("fill"));
  enc->setTexture(alias, 0);
  enc->dispatchThreadgroups(Size{1, 1, 1}, Size{8, 8, 1});  // wider than the texture: clipped by the kernel
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(rgba->row<uint32_t>(y)[x], x + 2 * y);
    for (uint32_t b = 20; b < 100; ++b) ASSERT_EQ(mem[y * 100 + b], 0xEE) << "row padding was written";
  }

  // Rows that would leave the memory are refused.
  EXPECT_FALSE(rt.device->newTextureWithDescriptor(d, mem.data(), 100, 100 * 7 + 19, nullptr));
  EXPECT_TRUE(rt.device->newTextureWithDescriptor(d, mem.data(), 100, 100 * 7 + 20, nullptr));
  EXPECT_FALSE(rt.device->newTextureWithDescriptor(d, mem.data(), 19, mem.size(), nullptr));
  TextureDescriptor zero = d;
  zero.width = 0;
  EXPECT_FALSE(rt.device->newTextureWithDescriptor(zero));
  EXPECT_FALSE(rt.device->newBufferWithLength(0));
}

TEST(KovrelRecorder, RecordsPipelinesConstantsBindingsAndSizes) {
  Runtime rt;
  DispatchRecorder rec;
  FunctionConstantValues c;
  c.setBool(true, 0);
  c.setUInt(7, 3);
  velmo::Error err;
  auto fn = rt.library->newFunctionWithName("fill", c, &err);
  auto p = rt.device->newComputePipelineStateWithFunction(fn, &err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->threadExecutionWidth(), 16u);
  EXPECT_EQ(p->maxTotalThreadsPerThreadgroup(), 256u);
  TextureDescriptor d;
  d.pixelFormat = PixelFormat::R32Uint;
  d.width = 4;
  d.height = 2;
  auto tex = rt.device->newTextureWithDescriptor(d);
  auto buf = rt.device->newBufferWithLength(32);
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(p);
  enc->setTexture(tex, 0);
  enc->setBuffer(buf, 8, 2);
  const uint16_t bytes[2] = {0x1234, 0x5678};
  enc->setBytes(bytes, sizeof bytes, 3);
  enc->dispatchThreadgroups(Size{1, 2, 1}, Size{4, 1, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  auto encs = rec.encoders();
  ASSERT_EQ(encs.size(), 1u);
  EXPECT_EQ(encs[0].functionName, "fill");
  EXPECT_EQ(encs[0].constants, c);
  EXPECT_EQ(encs[0].textures.at(0).identity, tex.get());
  EXPECT_EQ(encs[0].textures.at(0).width, 4u);
  EXPECT_EQ(encs[0].buffers.at(2).identity, buf.get());
  EXPECT_EQ(encs[0].buffers.at(2).offset, 8u);
  EXPECT_EQ(encs[0].bytes.at(3), (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
  ASSERT_EQ(encs[0].dispatches.size(), 1u);
  EXPECT_EQ(encs[0].dispatches[0].threadgroupsPerGrid, (Size{1, 2, 1}));
  EXPECT_EQ(encs[0].dispatches[0].threadsPerThreadgroup, (Size{4, 1, 1}));
}

TEST(KovrelFaults, EachCreationCanBeMadeToFail) {
  Runtime rt;
  FaultInjector faults;
  faults.failNth(FaultKind::CommandBuffer, 1);
  EXPECT_TRUE(rt.queue->commandBuffer());
  EXPECT_FALSE(rt.queue->commandBuffer());
  EXPECT_TRUE(rt.queue->commandBuffer());  // once only

  faults.failNth(FaultKind::ComputeEncoder, 0);
  auto cb = rt.queue->commandBuffer();
  EXPECT_FALSE(cb->computeCommandEncoder());
  EXPECT_TRUE(cb->computeCommandEncoder());

  faults.failNth(FaultKind::Texture, 0);
  TextureDescriptor d;
  EXPECT_FALSE(rt.device->newTextureWithDescriptor(d));
  EXPECT_TRUE(rt.device->newTextureWithDescriptor(d));
  faults.failNth(FaultKind::Buffer, 0);
  EXPECT_FALSE(rt.device->newBufferWithLength(4));
  faults.failNth(FaultKind::TextureDescriptor, 0);
  EXPECT_FALSE(TextureDescriptor::texture2DDescriptorWithPixelFormat(PixelFormat::R8Unorm, 4, 4, false));

  faults.failFunctionNamed("fill");
  EXPECT_FALSE(rt.library->newFunctionWithName("fill"));
  EXPECT_TRUE(rt.library->newFunctionWithName("gated"));
  faults.failPipelineNamed("gated");
  velmo::Error err;
  EXPECT_FALSE(rt.device->newComputePipelineStateWithFunction(rt.library->newFunctionWithName("gated"), &err));
  EXPECT_EQ(err.domain(), KovrelErrorDomain) << err.description();
}

TEST(KovrelLibrary, LoadsKernelsFromASharedObject) {
  Runtime rt;
  velmo::Error err;
  auto lib = rt.device->newLibraryWithFile(KOVREL_TEST_LIBRARY, &err);
  ASSERT_TRUE(lib) << err.description();
  EXPECT_EQ(lib->functionNames(), (std::vector<std::string>{"addOne"}));
  auto p = rt.device->newComputePipelineStateWithFunction(lib->newFunctionWithName("addOne"), &err);
  ASSERT_TRUE(p);
  auto buf = rt.device->newBufferWithLength(64 * 4);
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(p);
  enc->setBuffer(buf, 0, 0);
  enc->dispatchThreadgroups(Size{4, 1, 1}, Size{16, 1, 1});
  enc->endEncoding();
  lib.reset();  // the pipeline keeps the shared object loaded
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
  const auto* v = reinterpret_cast<const uint32_t*>(buf->contents());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(v[i], 1u);

  EXPECT_FALSE(rt.device->newLibraryWithFile("/nonexistent/default.kovrellib", &err));
  EXPECT_EQ(err.domain(), KovrelErrorDomain) << err.description();
  EXPECT_FALSE(rt.library->newFunctionWithName("noSuchKernel"));
}

}  // namespace

namespace {

TEST(KovrelQueue, HandlersMayLetTheLastOwnerGoAndWaitWithoutHanging) {
  auto device = Device::createDeviceWithThreadCount(2);
  auto queue = device->newCommandQueue();
  std::atomic<bool> ran{false};
  auto cb = queue->commandBuffer();
  cb->addCompletedHandler([q = queue, &ran](CommandBuffer&) mutable {
    q->waitUntilIdle();  // would wait for itself
    q.reset();           // the last owner of the queue lets go on its worker
    ran = true;
  });
  std::weak_ptr<CommandQueue> watch = queue;
  queue.reset();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_TRUE(ran.load());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(watch.expired());
}

}  // namespace

namespace {

// Waits (bounded) for a flag a completion handler sets.
bool waitFor(const std::atomic<bool>& flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return flag.load();
}

TEST(KovrelQueue, HandlersMayWaitForTheirOwnBufferAndLaterOnesWithoutHanging) {
  auto device = Device::createDeviceWithThreadCount(2);
  auto queue = device->newCommandQueue();
  auto first = queue->commandBuffer();
  std::atomic<bool> returned{false};
  CommandBufferStatus seen = CommandBufferStatus::NotEnqueued;
  first->addCompletedHandler([&](CommandBuffer& self) {
    self.waitUntilCompleted();  // this buffer, which is running its handlers
    seen = self.status();
    returned = true;
  });
  first->commit();
  auto third = queue->commandBuffer();
  std::atomic<bool> thirdReturned{false};
  auto fourth = queue->commandBuffer();
  third->addCompletedHandler([&, fourth](CommandBuffer&) {
    fourth->waitUntilCompleted();  // queued behind this one on the same worker
    thirdReturned = true;
  });
  third->commit();
  fourth->commit();
  const bool ok = waitFor(returned) && waitFor(thirdReturned);
  if (!ok) {
    // The worker is stuck: leave it alone rather than hang in the destructors.
    new std::shared_ptr<CommandQueue>(queue);
    new std::shared_ptr<CommandBuffer>(first);
    FAIL() << "a completion handler hung waiting for a buffer of its own queue";
  }
  queue->waitUntilIdle();
  EXPECT_EQ(seen, CommandBufferStatus::Completed);
  EXPECT_EQ(fourth->status(), CommandBufferStatus::Completed);
}

TEST(KovrelQueue, CommitWithAnEncoderStillOpenEndsInErrorAndRunsNothing) {
  Runtime rt;
  kovrel::TextureDescriptor d;
  d.pixelFormat = PixelFormat::R32Uint;
  d.width = 4;
  d.height = 4;
  auto tex = rt.device->newTextureWithDescriptor(d);
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("fill"));
  enc->setTexture(tex, 0);
  enc->dispatchThreadgroups(Size{1, 1, 1}, Size{4, 4, 1});
  cb->commit();  // no endEncoding: the dispatch never reached the buffer
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
  EXPECT_NE(cb->errorDescription().find("encoder"), std::string::npos);
  EXPECT_EQ(tex->row<uint32_t>(3)[3], 0u);
}

// Dispatch sizes whose products or sums wrap around must end the buffer in
// an error, never run with a wrapped size nor count as an empty dispatch.
struct OversizedDispatch {
  const char* name;
  Size groups, threads;
  size_t memory0, memory1;
};

class KovrelOversized : public ::testing::TestWithParam<OversizedDispatch> {};

TEST_P(KovrelOversized, EndsInError) {
  const OversizedDispatch& c = GetParam();
  Runtime rt;
  const GridSize grid{8, 8};
  auto in = rt.device->newBufferWithLength(64 * 4);
  auto out = rt.device->newBufferWithLength(64 * 4);
  auto cb = rt.queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(rt.pipeline("groupSum"));
  enc->setBuffer(in, 0, 0);
  enc->setBuffer(out, 0, 1);
  enc->setBytes(&grid, sizeof grid, 2);
  enc->setThreadgroupMemoryLength(c.memory0, 0);
  enc->setThreadgroupMemoryLength(c.memory1, 1);
  enc->dispatchThreadgroups(c.groups, c.threads);
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
  EXPECT_FALSE(cb->errorDescription().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kovrel, KovrelOversized,
    ::testing::Values(
        // The lengths' sum wraps to 24 bytes; the kernel would get a view of
        // almost 2^64 bytes over a scratch of 16.
        OversizedDispatch{"threadgroupMemorySumWraps", {1, 1, 1}, {64, 1, 1}, SIZE_MAX - 7, 32},
        OversizedDispatch{"threadgroupMemoryOneTooLong", {1, 1, 1}, {64, 1, 1}, 32769, 0},
        // 2^21 * 2^21 * 2^22 threads per group wraps to 0.
        OversizedDispatch{"threadsPerGroupWrapToZero", {1, 1, 1}, {1u << 21, 1u << 21, 1u << 22}, 256, 0},
        // Three group counts that each fit 32 bits but whose product wraps to 0.
        OversizedDispatch{"groupCountWraps", {1u << 22, 1u << 21, 1u << 21}, {8, 8, 1}, 256, 0}),
    [](const ::testing::TestParamInfo<OversizedDispatch>& i) { return std::string(i.param.name); });

}  // namespace
