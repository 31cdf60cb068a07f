/*
 * Runs compute kernels on the CPU behind a GPU-style interface. A Device owns the thread pool and
 * makes libraries, pipelines, buffers, textures and queues. An encoder collects bindings and
 * dispatches into a pass, endEncoding hands the pass to its CommandBuffer, and commit queues the
 * buffer. Each CommandQueue has one worker thread that runs its buffers in commit order and
 * spreads the threadgroups of a dispatch over the pool. Errors found while encoding are kept in
 * the buffer and stop it from running at all. Test hooks can make creation calls fail and can
 * record what was committed.
 */
#include "kovrel/Kovrel.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <new>
#include <set>

#include "kovrel/KovrelTesting.h"
#include "foundation/NeverDestroyed.h"
#include "kovrel/ThreadPool.h"

namespace kovrel {

namespace {

constexpr size_t kMaxTextureSide = 65536;
// setBytes leaves the slot unbound for anything longer.
constexpr size_t kMaxInlineBytes = 4096;
constexpr size_t kMaxThreadgroupMemory = 32768;
// Thread width that run aims for when it joins neighbouring groups of a kernel with independent
// threads.
constexpr uint64_t kMergedGroupWidth = 256;

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- fault injection and recording state ----

struct FaultState {
  // Guards all fields below. They are shared by the whole process, so a fault set through one
  // injector is seen by every thread.
  std::mutex m;
  int injectors = 0;
  std::map<FaultKind, int> nth;  // countdown; -1 none
  std::set<FaultKind> every;
  std::set<std::string> functionNames, pipelineNames;
};

FaultState& faults() {
  static velmo::NeverDestroyed<FaultState> s;
  return *s;
}

struct RecorderList {
  std::mutex m;
  std::vector<DispatchRecorder*> list;
};

RecorderList& recorders() {
  static velmo::NeverDestroyed<RecorderList> r;
  return *r;
}

// Shared by all queues, so a buffer's id is unique within the process; the first is 1.
std::atomic<uint64_t> nextBufferId{1};

// The queue whose worker this thread is (its state, used only as an identity).
thread_local const void* tWorkerOfQueue = nullptr;

}  // namespace

// Asking has a side effect: it uses up one step of the countdown. Callers therefore check their
// arguments first, so a call that would be refused anyway does not count.
bool kovrelShouldFail(FaultKind kind, const std::string& name) {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  if (f.injectors == 0) return false;
  if (f.every.count(kind)) return true;
  if (kind == FaultKind::Function && f.functionNames.count(name)) return true;
  if (kind == FaultKind::Pipeline && f.pipelineNames.count(name)) return true;
  // With nth set to 2, two calls pass and lower it to 0, the third fails and sets -1, and later
  // calls pass again. A negative value never fails.
  auto it = f.nth.find(kind);
  if (it == f.nth.end() || it->second < 0) return false;
  if (it->second == 0) {
    it->second = -1;
    return true;
  }
  --it->second;
  return false;
}

FaultInjector::FaultInjector() {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  ++f.injectors;
}

FaultInjector::~FaultInjector() {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  // Faults last until the last injector goes, not until the one that set them does: with two
  // alive, destroying the first clears nothing.
  if (--f.injectors == 0) {
    f.nth.clear();
    f.every.clear();
    f.functionNames.clear();
    f.pipelineNames.clear();
  }
}

void FaultInjector::failNth(FaultKind kind, int nth) {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  f.nth[kind] = nth;
}

void FaultInjector::failEvery(FaultKind kind) {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  f.every.insert(kind);
}

void FaultInjector::failFunctionNamed(const std::string& name) {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  f.functionNames.insert(name);
}

void FaultInjector::failPipelineNamed(const std::string& name) {
  auto& f = faults();
  std::lock_guard<std::mutex> g(f.m);
  f.pipelineNames.insert(name);
}

DispatchRecorder::DispatchRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.push_back(this);
}

// commit holds the list's lock while it calls add, so this waits for a running add and no later
// commit can reach the recorder.
DispatchRecorder::~DispatchRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.erase(std::remove(r.list.begin(), r.list.end(), this), r.list.end());
}

std::vector<RecordedCommandBuffer> DispatchRecorder::commandBuffers() const {
  std::lock_guard<std::mutex> g(m_);
  return buffers_;
}

// Joins the encoders of all recorded buffers into one list, in commit order and then in the order
// the encoders ended.
std::vector<RecordedEncoder> DispatchRecorder::encoders() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<RecordedEncoder> out;
  for (auto& b : buffers_) out.insert(out.end(), b.encoders.begin(), b.encoders.end());
  return out;
}

void DispatchRecorder::clear() {
  std::lock_guard<std::mutex> g(m_);
  buffers_.clear();
}

void DispatchRecorder::add(RecordedCommandBuffer buffer) {
  std::lock_guard<std::mutex> g(m_);
  buffers_.push_back(std::move(buffer));
}

// ---- descriptors, textures, buffers ----

std::shared_ptr<TextureDescriptor> TextureDescriptor::texture2DDescriptorWithPixelFormat(PixelFormat format,
                                                                                         size_t width, size_t height,
                                                                                         bool mipmapped) {
  if (kovrelShouldFail(FaultKind::TextureDescriptor)) return nullptr;
  auto d = std::make_shared<TextureDescriptor>();
  d->pixelFormat = format;
  d->width = width;
  d->height = height;
  d->mipmapLevelCount = mipmapped ? 0 : 1;
  if (mipmapped) {
    // One level for each halving down to 1: 256 x 64 gives 9 levels (256, 128, ... 1). Device
    // textures need exactly one level, so a mipmapped descriptor larger than 1 x 1 is refused
    // there.
    size_t side = std::max(width, height);
    while (side) {
      ++d->mipmapLevelCount;
      side >>= 1;
    }
  }
  return d;
}

std::shared_ptr<Texture> Texture::newTextureViewWithPixelFormat(PixelFormat format) {
  // The view reuses the parent's width and row stride, which only holds if a pixel takes the same
  // number of bytes in both formats. A size of 0 marks a format that cannot be used.
  if (bytesPerPixel(format) == 0 || bytesPerPixel(format) != bytesPerPixel(format_)) return nullptr;
  if (kovrelShouldFail(FaultKind::Texture)) return nullptr;
  std::shared_ptr<Texture> t(new Texture);
  t->format_ = format;
  t->width_ = width_;
  t->height_ = height_;
  t->bytesPerRow_ = bytesPerRow_;
  t->usage_ = usage_;
  t->base_ = base_;
  // The view owns no pixels: base_ points into the parent's memory, and this reference keeps that
  // memory alive.
  t->parent_ = shared_from_this();
  return t;
}

// ---- library and functions ----

Library::~Library() = default;

void Library::add(const std::string& name, KernelFunction fn, const KernelOptions& options) {
  if (!fn) return;
  // Adding a name again replaces its entry; functions already made keep the old one, because they
  // copied it.
  kernels_[name] = Entry{fn, options};
}

std::vector<std::string> Library::functionNames() const {
  std::vector<std::string> names;
  for (auto& [n, e] : kernels_) names.push_back(n);
  return names;
}

std::shared_ptr<Function> Library::newFunctionWithName(const std::string& name) {
  return newFunctionWithName(name, FunctionConstantValues{}, nullptr);
}

std::shared_ptr<Function> Library::newFunctionWithName(const std::string& name, const FunctionConstantValues& constants,
                                                       velmo::Error* error) {
  auto it = kernels_.find(name);
  // An injected fault gives the same error as a name that really is missing.
  if (it == kernels_.end() || kovrelShouldFail(FaultKind::Function, name)) {
    velmo::setError(
        error, velmo::Error::withDescription(KovrelErrorDomain, 1, "no function named " + name + " in the library"));
    return nullptr;
  }
  std::shared_ptr<Function> f(new Function);
  f->name_ = name;
  f->constants_ = constants;
  f->entry_ = it->second.fn;
  f->options_ = it->second.options;
  // Keeps the loaded library mapped while the function exists, even after the Library object is
  // gone; entry_ points into its code.
  f->libraryHandle_ = handle_;
  return f;
}

// ---- device ----

std::shared_ptr<Device> Device::createSystemDefaultDevice() {
  // One device (and one pool) per process while anyone holds it, so that
  // several contexts do not each start a pool of every core.
  static std::mutex m;
  // A weak pointer, so the device and its threads end with the last user and a later call starts a
  // new one. The lock covers creation, so two first callers get the same device.
  static std::weak_ptr<Device> shared;
  std::lock_guard<std::mutex> g(m);
  auto d = shared.lock();
  if (!d) {
    // hardware_concurrency may return 0 when the count is unknown.
    d = createDeviceWithThreadCount(std::max(1u, std::thread::hardware_concurrency()));
    shared = d;
  }
  return d;
}

std::shared_ptr<Device> Device::createDeviceWithThreadCount(unsigned threads) {
  std::shared_ptr<Device> d(new Device);
  d->pool_ = std::make_unique<ThreadPool>(std::max(1u, threads));
  return d;
}

Device::~Device() = default;

unsigned Device::threadCount() const { return pool_->threadCount(); }

std::shared_ptr<Library> Device::newLibraryWithFile(const std::string& path, velmo::Error* error) {
  // RTLD_NOW resolves symbols here, so a library with a missing one fails to load instead of
  // failing later inside a kernel.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    velmo::setError(error, velmo::Error::withDescription(
                               KovrelErrorDomain, 2, std::string("cannot load kernel library: ") + (why ? why : path)));
    return nullptr;
  }
  auto reg = reinterpret_cast<KovrelRegisterKernelsFn>(dlsym(h, "kovrel_register_kernels"));
  if (!reg) {
    dlclose(h);
    velmo::setError(error, velmo::Error::withDescription(KovrelErrorDomain, 3,
                                                         "not a kernel library (no kovrel_register_kernels): " + path));
    return nullptr;
  }
  auto lib = std::make_shared<Library>();
  // The handle is set before the kernels register. Functions copy this pointer, and dlclose runs
  // when the last copy goes.
  lib->handle_ = std::shared_ptr<const void>(h, [](const void* p) { dlclose(const_cast<void*>(p)); });
  reg(lib.get());
  return lib;
}

// For kernels linked into the program: no handle is held, and a null registrar gives an empty
// library.
std::shared_ptr<Library> Device::newLibraryWithRegistrar(KovrelRegisterKernelsFn registerKernels) {
  auto lib = std::make_shared<Library>();
  if (registerKernels) registerKernels(lib.get());
  return lib;
}

std::shared_ptr<ComputePipelineState> Device::newComputePipelineStateWithFunction(const std::shared_ptr<Function>& fn,
                                                                                  velmo::Error* error) {
  if (!fn) {
    velmo::setError(error, velmo::Error::withDescription(KovrelErrorDomain, 4, "no function"));
    return nullptr;
  }
  const KernelOptions& o = fn->options();
  if (o.threadExecutionWidth == 0 && o.maxTotalThreadsPerThreadgroup == 0) {
    velmo::setError(error,
                    velmo::Error::withDescription(KovrelErrorDomain, 5, "kernel " + fn->name() + " allows no threads"));
    return nullptr;
  }
  if (kovrelShouldFail(FaultKind::Pipeline, fn->name())) {
    velmo::setError(error,
                    velmo::Error::withDescription(KovrelErrorDomain, 6, "pipeline creation failed for " + fn->name()));
    return nullptr;
  }
  auto p = std::make_shared<ComputePipelineState>();
  // The pipeline holds the function, which holds the library handle, so a dispatch that keeps its
  // pipeline also keeps the kernel's code loaded.
  p->function_ = fn;
  return p;
}

std::shared_ptr<Buffer> Device::newBufferWithLength(size_t length, uint64_t) {
  if (length == 0 || kovrelShouldFail(FaultKind::Buffer)) return nullptr;
  std::shared_ptr<Buffer> b(new Buffer);
  // The trailing () zeroes the memory. Failed allocation gives null instead of an exception, as a
  // caller of this interface expects.
  b->data_.reset(new (std::nothrow) uint8_t[length]());
  if (!b->data_) return nullptr;
  b->length_ = length;
  return b;
}

// Shared by both texture constructors below, so the size limits are the same for owned and for
// borrowed memory.
static bool descriptorUsable(const TextureDescriptor& d) {
  return bytesPerPixel(d.pixelFormat) != 0 && d.width > 0 && d.height > 0 && d.width <= kMaxTextureSide &&
         d.height <= kMaxTextureSide && d.mipmapLevelCount == 1;
}

std::shared_ptr<Texture> Device::newTextureWithDescriptor(const TextureDescriptor& desc) {
  if (!descriptorUsable(desc) || kovrelShouldFail(FaultKind::Texture)) return nullptr;
  // Rows are padded to a multiple of 64 bytes: 100 pixels of 4 bytes need 400 and get 448.
  size_t row = (desc.width * bytesPerPixel(desc.pixelFormat) + 63) / 64 * 64;
  std::shared_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[row * desc.height]());
  if (!mem) return nullptr;
  std::shared_ptr<Texture> t(new Texture);
  t->format_ = desc.pixelFormat;
  t->width_ = desc.width;
  t->height_ = desc.height;
  t->bytesPerRow_ = row;
  t->usage_ = desc.usage;
  t->base_ = mem.get();
  t->storage_ = std::move(mem);
  return t;
}

std::shared_ptr<Texture> Device::newTextureWithDescriptor(const TextureDescriptor& desc, uint8_t* base,
                                                          size_t bytesPerRow, size_t bytesAvailable,
                                                          std::shared_ptr<const void> owner) {
  if (!descriptorUsable(desc) || !base) return nullptr;
  // The test below divides so that no product can wrap, and lets the last row go without padding.
  // For 400-byte rows, a stride of 448 and height 3 the need is 2 * 448 + 400 = 1296: with 1296
  // available, 896 / 448 is 2 and passes; with 1295 it is 1 and is refused.
  size_t rowBytes = desc.width * bytesPerPixel(desc.pixelFormat);
  // Every row must lie inside the memory the caller vouches for.
  if (bytesPerRow < rowBytes || bytesAvailable < rowBytes ||
      (desc.height - 1) > (bytesAvailable - rowBytes) / bytesPerRow)
    return nullptr;
  if (kovrelShouldFail(FaultKind::Texture)) return nullptr;
  std::shared_ptr<Texture> t(new Texture);
  t->format_ = desc.pixelFormat;
  t->width_ = desc.width;
  t->height_ = desc.height;
  t->bytesPerRow_ = bytesPerRow;
  t->usage_ = desc.usage;
  t->base_ = base;
  // The texture does not copy the pixels; holding the owner keeps the caller's memory alive as
  // long as the texture lives.
  t->owner_ = std::move(owner);
  return t;
}

// ---- command buffers and encoders ----

struct CommandBuffer::EncodedPass {
  // These fields are the encoder's current bindings. They carry over from one dispatch to the next
  // until they are set again.
  std::shared_ptr<ComputePipelineState> pipeline;
  std::shared_ptr<Texture> textures[kMaxBindings];
  struct BufferBinding {
    std::shared_ptr<Buffer> buffer;
    size_t offset = 0;
    std::vector<uint8_t> bytes;  // inline bytes when no buffer
    bool bound = false;
  };
  BufferBinding buffers[kMaxBindings];
  size_t threadgroupMemory[kMaxBindings] = {};
  // A copy of the bindings at the moment of the dispatch, so later set calls on the encoder do not
  // affect dispatches already encoded.
  struct DispatchCall {
    std::shared_ptr<ComputePipelineState> pipeline;
    std::shared_ptr<Texture> textures[kMaxBindings];
    BufferBinding buffers[kMaxBindings];
    size_t threadgroupMemory[kMaxBindings] = {};
    Size groups, threads;
  };
  std::vector<DispatchCall> calls;
  // What recorders get to see. It is built alongside the calls and plays no part in running them.
  RecordedEncoder record;
};

CommandBuffer::~CommandBuffer() = default;

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
  {
    std::lock_guard<std::mutex> g(m_);
    // One encoder at a time, and none after commit: passes run in the order they end, and a
    // committed buffer takes no more.
    if (encoderOpen_ || status_ != CommandBufferStatus::NotEnqueued) return nullptr;
  }
  if (kovrelShouldFail(FaultKind::ComputeEncoder)) return nullptr;
  std::shared_ptr<ComputeCommandEncoder> e(new ComputeCommandEncoder);
  e->buffer_ = shared_from_this();
  e->pass_ = std::make_shared<EncodedPass>();
  std::lock_guard<std::mutex> g(m_);
  encoderOpen_ = true;
  return e;
}

void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
  std::lock_guard<std::mutex> g(m_);
  // A handler added after commit is dropped without a word, so it must be added before.
  if (status_ == CommandBufferStatus::NotEnqueued && handler) handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  auto q = queue_.lock();
  {
    std::lock_guard<std::mutex> g(m_);
    // A second commit does nothing. Moving the status on first also makes endEncoding refuse new
    // passes, so passes_ can be read below without the lock.
    if (status_ != CommandBufferStatus::NotEnqueued) return;
    status_ = CommandBufferStatus::Committed;
    // An encoder left open never handed over its dispatches: running the rest
    // and reporting success would lose them without a word.
    if (encoderOpen_ && error_.empty()) error_ = "committed while a compute encoder was still open";
    encoderOpen_ = false;
  }
  {
    // Recorders see the buffer at commit, before it runs, so buffers that later fail are recorded
    // too.
    RecordedCommandBuffer rec;
    rec.identifier = id_;
    for (auto& p : passes_) rec.encoders.push_back(p->record);
    auto& r = recorders();
    std::lock_guard<std::mutex> g(r.m);
    for (auto* d : r.list) d->add(rec);
  }
  if (q) {
    q->enqueue(shared_from_this());
  } else {
    std::lock_guard<std::mutex> g(m_);
    // The buffer refers to its queue weakly, so the queue may have been destroyed. No worker will
    // run this buffer, so finished_ is set here to release anyone waiting.
    status_ = CommandBufferStatus::Error;
    error_ = "command queue is gone";
    finished_ = true;
    cv_.notify_all();
  }
}

void CommandBuffer::waitUntilCompleted() {
  // Waits for finished_, not for the status: run sets Completed or Error before it calls the
  // handlers, so the status alone would let a waiter go too early.
  std::unique_lock<std::mutex> l(m_);
  if (status_ == CommandBufferStatus::NotEnqueued) return;  // nothing will ever run
  // On the queue's own worker (a completion handler) this buffer is either
  // the one running its handlers or one queued behind it: waiting could only hang.
  if (tWorkerOfQueue && tWorkerOfQueue == queueState_) return;
  // Returns after the handlers ran and the bound resources were let go.
  cv_.wait(l, [&] { return finished_; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> g(m_);
  return status_;
}

// Seconds on the steady clock: useful for differences against GPUEndTime, not as a time of day.
double CommandBuffer::GPUStartTime() const {
  std::lock_guard<std::mutex> g(m_);
  return start_;
}

double CommandBuffer::GPUEndTime() const {
  std::lock_guard<std::mutex> g(m_);
  return end_;
}

std::string CommandBuffer::errorDescription() const {
  std::lock_guard<std::mutex> g(m_);
  return error_;
}

namespace {

// One participant's scratch for threadgroup memory, reused across groups.
struct Scratch {
  std::vector<uint8_t> bytes;
};

}  // namespace

// Called by the queue's worker, one buffer at a time. Calls run one after another; only the groups
// within one call run in parallel.
void CommandBuffer::run(Device& device) {
  {
    std::lock_guard<std::mutex> g(m_);
    status_ = CommandBufferStatus::Scheduled;
    start_ = monotonicSeconds();
  }
  std::string failure;
  {
    std::lock_guard<std::mutex> g(m_);
    failure = error_;  // a dispatch refused while encoding: nothing runs
  }
  ThreadPool& pool = device.pool();
  // One entry per pool participant, so groups running at the same time never share scratch memory.
  // The participant index from parallelFor must stay below threadCount.
  std::vector<Scratch> scratch(pool.threadCount());
  for (auto& pass : passes_) {
    for (auto& call : pass->calls) {
      // The break leaves only this pass, but the test trips again at the first call of each later
      // pass, so nothing runs after a failure.
      if (!failure.empty()) break;
      const ComputePipelineState& p = *call.pipeline;
      size_t tgTotal = 0;
      size_t tgOffsets[kMaxBindings];
      for (int i = 0; i < kMaxBindings; ++i) {
        tgOffsets[i] = tgTotal;
        // Each block starts on a multiple of 16: lengths 20 and 8 get offsets 0 and 32, for a
        // total of 48.
        tgTotal += (call.threadgroupMemory[i] + 15) / 16 * 16;
      }
      Size groupCount = call.groups, threads = call.threads;
      if (p.function()->options().independentThreads && tgTotal == 0) {
        // Threads that never share anything may run as wider groups: m
        // neighbouring groups along x become one call, so the kernel's row
        // loops run longer. m divides the group count, so the grid is the same.
        const uint64_t target = std::max<uint64_t>(1, kMergedGroupWidth / std::max<uint64_t>(1, threads.width));
        // Example: groups 8 threads wide give a target of 32. With 100 groups along x the loop
        // goes down from 32 to 25, the first divisor, and 100 groups of 8 become 4 groups of 200,
        // still 800 threads. A prime count above the target ends at m = 1 and stays as it is.
        uint64_t m = std::min(target, groupCount.width);
        while (m > 1 && groupCount.width % m != 0) --m;
        groupCount.width /= std::max<uint64_t>(1, m);
        threads.width *= std::max<uint64_t>(1, m);
      }
      uint64_t groups = groupCount.width * groupCount.height * groupCount.depth;
      // Built after the merge, so the kernel sees the merged sizes and its positions match them.
      ThreadgroupContext base;
      base.threadsPerThreadgroup = uint3{uint32_t(threads.width), uint32_t(threads.height), uint32_t(threads.depth)};
      base.threadgroupsPerGrid =
          uint3{uint32_t(groupCount.width), uint32_t(groupCount.height), uint32_t(groupCount.depth)};
      base.constants = &p.function()->constants();
      for (int i = 0; i < kMaxBindings; ++i) {
        // The views are plain pointers; the shared pointers in `call` keep the memory alive while
        // the kernel runs. setBuffer has limited the offset to the length, so the subtraction
        // below cannot wrap.
        if (call.textures[i]) base.textures[i] = call.textures[i]->view();
        auto& b = call.buffers[i];
        if (b.buffer)
          base.buffers[i] = BufferView{b.buffer->contents() + b.offset, b.buffer->length() - b.offset};
        else if (b.bound)
          base.buffers[i] = BufferView{b.bytes.data(), b.bytes.size()};
      }
      // Atomic because groups on several threads may report at once. It stores just the pointer,
      // so the message has to outlive the kernel call, as a string literal does.
      std::atomic<const char*> kernelFailure{nullptr};
      base.failure = &kernelFailure;
      KernelFunction entry = p.function()->entry();
      // The lambda refers to locals of this loop, so the code relies on parallelFor returning only
      // after every group has finished.
      pool.parallelFor(size_t(groups), [&](size_t index, unsigned participant) {
        // Each group gets its own copy, since position and scratch differ from group to group.
        ThreadgroupContext ctx = base;
        // x runs fastest, then y, then z. In a grid 4 wide and 3 high, index 13 gives x = 1 and
        // rest = 3, so y = 0 and z = 1.
        uint64_t gx = index % groupCount.width;
        uint64_t rest = index / groupCount.width;
        ctx.threadgroupPositionInGrid =
            uint3{uint32_t(gx), uint32_t(rest % groupCount.height), uint32_t(rest / groupCount.height)};
        if (tgTotal) {
          auto& s = scratch[participant].bytes;
          s.assign(tgTotal, 0);  // threadgroup memory starts undefined; zero keeps runs repeatable
          for (int i = 0; i < kMaxBindings; ++i)
            if (call.threadgroupMemory[i])
              ctx.threadgroupMemory[i] = BufferView{s.data() + tgOffsets[i], call.threadgroupMemory[i]};
        }
        entry(ctx);
      });
      if (const char* why = kernelFailure.load()) failure = std::string(p.functionName()) + ": " + why;
    }
  }
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  {
    std::lock_guard<std::mutex> g(m_);
    end_ = monotonicSeconds();
    if (!failure.empty()) {
      status_ = CommandBufferStatus::Error;
      error_ = failure;
    } else {
      status_ = CommandBufferStatus::Completed;
    }
    // Taken out under the lock but called without it, so a handler can ask for the status or error
    // without blocking on m_.
    handlers.swap(handlers_);
  }
  for (auto& h : handlers) h(*this);
  // Bound resources go only now, after the handlers.
  std::vector<std::shared_ptr<EncodedPass>> passes;
  {
    std::lock_guard<std::mutex> g(m_);
    passes.swap(passes_);
  }
  // Dropped outside the lock, since the last reference to a resource may run its destructor here,
  // and before finished_, so a waiter returns to find them released.
  passes.clear();
  std::lock_guard<std::mutex> g(m_);
  finished_ = true;
  cv_.notify_all();
}

ComputeCommandEncoder::~ComputeCommandEncoder() = default;

// Applies to the dispatches that follow. The record keeps one name per encoder, so after a switch
// it shows the last pipeline set, while each call keeps its own.
void ComputeCommandEncoder::setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) {
  if (ended_) return;
  pass_->pipeline = pipeline;
  pass_->record.functionName = pipeline ? pipeline->functionName() : std::string();
  pass_->record.constants = pipeline ? pipeline->function()->constants() : FunctionConstantValues{};
}

// A null texture clears the slot; an index out of range is ignored.
void ComputeCommandEncoder::setTexture(const std::shared_ptr<Texture>& texture, uint32_t index) {
  if (ended_ || index >= uint32_t(kMaxBindings)) return;
  pass_->textures[index] = texture;
  if (texture)
    pass_->record.textures[index] = RecordedTexture{texture.get(), texture->contents(), texture->pixelFormat(),
                                                    texture->width(), texture->height()};
  else
    pass_->record.textures.erase(index);
}

void ComputeCommandEncoder::setBuffer(const std::shared_ptr<Buffer>& buffer, size_t offset, uint32_t index) {
  if (ended_ || index >= uint32_t(kMaxBindings)) return;
  auto& b = pass_->buffers[index];
  // An offset past the end is pulled back to the length, so the kernel gets an empty view instead
  // of one outside the buffer.
  if (buffer && offset >= buffer->length()) offset = buffer->length();
  // Clears inline bytes from an earlier setBytes, as a slot holds either a buffer or bytes.
  b = {};
  b.buffer = buffer;
  b.offset = offset;
  b.bound = buffer != nullptr;
  pass_->record.bytes.erase(index);
  if (buffer)
    pass_->record.buffers[index] = RecordedBuffer{buffer.get(), offset, buffer->length()};
  else
    pass_->record.buffers.erase(index);
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, uint32_t index) {
  if (ended_ || index >= uint32_t(kMaxBindings)) return;
  auto& b = pass_->buffers[index];
  b = {};
  // The bytes are copied, so the caller may reuse its memory at once. Null, empty or too long
  // input leaves the slot unbound, and the record then shows empty bytes.
  if (bytes && length > 0 && length <= kMaxInlineBytes) {
    b.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    b.bound = true;
  }
  pass_->record.buffers.erase(index);
  pass_->record.bytes[index] = b.bytes;
}

void ComputeCommandEncoder::setThreadgroupMemoryLength(size_t length, uint32_t index) {
  if (ended_ || index >= uint32_t(kMaxBindings)) return;
  // Not checked here: the limit is on the sum over all slots, which dispatchThreadgroups tests.
  pass_->threadgroupMemory[index] = length;
}

void ComputeCommandEncoder::dispatchThreadgroups(Size groups, Size threads) {
  if (ended_) return;
  // Recorded before the checks, so a recorder also sees dispatches that are refused or empty.
  pass_->record.dispatches.push_back(RecordedDispatch{groups, threads});
  auto cb = buffer_.lock();
  auto fail = [&](const std::string& why) {
    if (!cb) return;
    std::lock_guard<std::mutex> g(cb->m_);
    // The first error is kept. Any error set here makes run skip the whole buffer, including
    // dispatches that were accepted earlier.
    if (cb->error_.empty()) cb->error_ = why;
  };
  if (!pass_->pipeline) return fail("dispatch without a pipeline");
  const ComputePipelineState& p = *pass_->pipeline;
  // Products and sums are checked for wrapping: a wrapped size would pass the
  // limits and run the kernel over a grid or scratch it was not given.
  auto product = [](const Size& s, uint64_t* out) {
    // For example, 2^32 by 2^32 wraps to 0 in 64 bits and would otherwise pass as an empty
    // dispatch.
    return !__builtin_mul_overflow(s.width, s.height, out) && !__builtin_mul_overflow(*out, s.depth, out);
  };
  uint64_t perGroup = 0, groupCount = 0;
  if (!product(threads, &perGroup) || !product(groups, &groupCount)) return fail("dispatch too large");
  // An empty grid is not an error: no call is stored and the buffer can still complete.
  if (perGroup == 0 || groupCount == 0) return;  // nothing to run
  if (perGroup > p.maxTotalThreadsPerThreadgroup())
    return fail("threadgroup of " + std::to_string(perGroup) + " threads exceeds the pipeline's maximum");
  // run narrows each side to 32 bits and the group count to size_t, so larger values must stop
  // here.
  if (groups.width > UINT32_MAX || groups.height > UINT32_MAX || groups.depth > UINT32_MAX ||
      threads.width > UINT32_MAX || threads.height > UINT32_MAX || threads.depth > UINT32_MAX || groupCount > SIZE_MAX)
    return fail("dispatch too large");
  size_t tgTotal = 0;
  for (size_t len : pass_->threadgroupMemory) {
    // tgTotal never passes the limit, so the subtraction cannot wrap, while adding a huge len
    // first could. After one block of 32768 bytes even a length of 1 is refused.
    if (len > kMaxThreadgroupMemory - tgTotal) return fail("threadgroup memory exceeds 32 KiB");
    tgTotal += len;
  }
  CommandBuffer::EncodedPass::DispatchCall call;
  call.pipeline = pass_->pipeline;
  for (int i = 0; i < kMaxBindings; ++i) {
    call.textures[i] = pass_->textures[i];
    call.buffers[i] = pass_->buffers[i];
    call.threadgroupMemory[i] = pass_->threadgroupMemory[i];
  }
  call.groups = groups;
  call.threads = threads;
  pass_->calls.push_back(std::move(call));
}

// The point where dispatches reach the command buffer. The destructor does not do this, so an
// encoder dropped without it makes commit report an error.
void ComputeCommandEncoder::endEncoding() {
  if (ended_) return;
  ended_ = true;
  auto cb = buffer_.lock();
  if (!cb) return;
  std::lock_guard<std::mutex> g(cb->m_);
  // Too late once the buffer is committed: the pass is dropped, because the worker may already be
  // reading passes_.
  if (cb->status_ != CommandBufferStatus::NotEnqueued) return;
  cb->encoderOpen_ = false;
  cb->passes_.push_back(pass_);
}

// ---- queue ----

struct CommandQueue::State {
  // Shared by the queue and its worker. The worker holds its own reference, so the state, and
  // through it the device, can outlive the CommandQueue.
  std::shared_ptr<Device> device;
  std::mutex m;
  std::condition_variable cv, idle;
  std::deque<std::shared_ptr<CommandBuffer>> pending;
  // True while a buffer has left `pending` but is still running; idle means that both are clear.
  bool running = false;
  bool stop = false;
  std::thread worker;

  static void loop(std::shared_ptr<State> s) {
    tWorkerOfQueue = s.get();
    for (;;) {
      std::shared_ptr<CommandBuffer> next;
      {
        std::unique_lock<std::mutex> l(s->m);
        s->cv.wait(l, [&] { return s->stop || !s->pending.empty(); });
        // Stop alone does not end the loop: the worker leaves when stop is set and nothing is
        // pending, so committed buffers still run.
        if (s->pending.empty()) return;
        next = std::move(s->pending.front());
        s->pending.pop_front();
        s->running = true;
      }
      next->run(*s->device);
      // Releases the worker's reference before the queue is reported idle, and outside the lock,
      // since this may destroy the buffer.
      next.reset();
      std::lock_guard<std::mutex> g(s->m);
      s->running = false;
      if (s->pending.empty()) s->idle.notify_all();
    }
  }
};

// Starts no thread; the worker begins with the first enqueue, so an unused queue costs none.
std::shared_ptr<CommandQueue> Device::newCommandQueue() {
  std::shared_ptr<CommandQueue> q(new CommandQueue);
  q->device_ = shared_from_this();
  q->state_ = std::make_shared<CommandQueue::State>();
  q->state_->device = q->device_;
  return q;
}

CommandQueue::~CommandQueue() {
  auto& s = *state_;
  std::unique_lock<std::mutex> l(s.m);
  if (s.worker.joinable() && s.worker.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside a completion handler: the worker ends
    // itself once the queue is empty, holding the state alive meanwhile.
    s.stop = true;
    // Joining would make the thread wait for itself, and the State would end the process if it
    // were destroyed with a thread still joinable.
    s.worker.detach();
    return;
  }
  // Normal case: wait for all committed work, then stop. If nothing was ever committed there is no
  // worker, and this passes at once.
  s.idle.wait(l, [&] { return s.pending.empty() && !s.running; });
  s.stop = true;
  // The worker needs this mutex to see `stop` and leave, so joining with it held would hang.
  l.unlock();
  s.cv.notify_all();
  if (s.worker.joinable()) s.worker.join();
}

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
  if (kovrelShouldFail(FaultKind::CommandBuffer)) return nullptr;
  std::shared_ptr<CommandBuffer> b(new CommandBuffer);
  b->id_ = nextBufferId.fetch_add(1);
  // Weak, so a buffer does not keep its queue alive; commit handles a queue that is gone.
  b->queue_ = weak_from_this();
  b->queueState_ = state_.get();
  return b;
}

void CommandQueue::enqueue(std::shared_ptr<CommandBuffer> buffer) {
  std::lock_guard<std::mutex> g(state_->m);
  state_->pending.push_back(std::move(buffer));
  // Under the lock, so two first commits cannot both start a worker.
  if (!state_->worker.joinable()) state_->worker = std::thread(State::loop, state_);
  state_->cv.notify_all();
}

void CommandQueue::waitUntilIdle() {
  auto& s = *state_;
  std::unique_lock<std::mutex> l(s.m);
  // From a completion handler the queue can never become idle: don't hang.
  if (s.worker.joinable() && s.worker.get_id() == std::this_thread::get_id()) return;
  s.idle.wait(l, [&] { return s.pending.empty() && !s.running; });
}

}  // namespace kovrel
