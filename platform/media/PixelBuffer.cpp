/*
 * Keeps a table of pixel format descriptions and derives plane sizes, row strides and allocation
 * sizes from it. A buffer is built either over new zeroed memory with computed strides, or over
 * planes the caller supplies, once they are checked against the format and the stated allocation
 * size. Both paths use the same plane helpers and publish the buffer only when it is complete.
 * Base address locks are bookkeeping: they keep counts and do not block access to the pixels. The
 * format table, the lock counts and the attachments are guarded by different mutexes.
 */
#include "media/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "foundation/NeverDestroyed.h"
#include "foundation/SecureBytes.h"

namespace media {

namespace {

std::mutex& formatsLock() {
  static velmo::NeverDestroyed<std::mutex> m;
  return *m;
}

// Built on first use and never freed, so static destruction does not touch it. Callers hold
// formatsLock() while using the map, because registration can change it at run time.
std::map<OSType, PixelFormatDescription>& formats() {
  static auto* table = [] {
    auto* t = new std::map<OSType, PixelFormatDescription>;
    // A block is one pixel wide here, so the bit count covers all components of a pixel:
    // TwoComponent8 is 16.
    auto single = [&](OSType f, int32_t bits) {
      PixelFormatDescription d;
      d.format = f;
      d.whole.bitsPerBlock = bits;
      d.whole.blockWidth = 1;
      (*t)[f] = d;
    };
    single(kPixelFormat_32BGRA, 32);
    single(kPixelFormat_32RGBA, 32);
    single(kPixelFormat_OneComponent8, 8);
    single(kPixelFormat_OneComponent16, 16);
    single(kPixelFormat_OneComponent16Half, 16);
    single(kPixelFormat_OneComponent32Float, 32);
    single(kPixelFormat_TwoComponent8, 16);
    single(kPixelFormat_TwoComponent16Half, 32);
    single(kPixelFormat_TwoComponent32Float, 64);
    single(kPixelFormat_64RGBAHalf, 64);
    single(kPixelFormat_128RGBAFloat, 128);
    for (OSType f : {kPixelFormat_420YpCbCr8BiPlanarFullRange, kPixelFormat_420YpCbCr8BiPlanarVideoRange}) {
      PixelFormatDescription d;
      d.format = f;
      PixelFormatPlane luma;
      luma.bitsPerBlock = 8;
      luma.blockWidth = 1;
      // One 16-bit chroma block serves 2 x 2 pixels. A 1920 x 1080 buffer gets a 960 x 540 chroma
      // plane of 1920 bytes a row before padding, the same row size as luma.
      PixelFormatPlane chroma;
      chroma.bitsPerBlock = 16;
      chroma.blockWidth = 1;
      chroma.horizontalSubsampling = 2;
      chroma.verticalSubsampling = 2;
      d.planes = {luma, chroma};
      (*t)[f] = d;
    }
    return t;
  }();
  return *table;
}

bool mulOverflows(size_t a, size_t b, size_t* out) { return __builtin_mul_overflow(a, b, out); }

// Rounds up without computing a + b - 1, which could wrap for a large a: divUp(7, 2) is 3 + 1 = 4.
// A zero divisor gives 0 instead of a division fault.
size_t divUp(size_t a, size_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

// A format without planes answers for index 0 with its whole description, so callers can treat it
// as one plane. Null means the index is out of range. The pointer leads into d and must not
// outlive it.
const PixelFormatPlane* planeOf(const PixelFormatDescription& d, size_t plane) {
  if (!d.isPlanar()) return plane == 0 ? &d.whole : nullptr;
  return plane < d.planes.size() ? &d.planes[plane] : nullptr;
}

// Row bytes for a plane of `planeWidth` pixels; nullopt when not a whole
// number of bytes per block or on overflow.
std::optional<size_t> rowBytes(const PixelFormatPlane& p, size_t planeWidth) {
  if (!p.bitsPerBlock || *p.bitsPerBlock <= 0 || *p.bitsPerBlock % 8 != 0) return std::nullopt;
  // A missing or non-positive block width counts as 1. With 4-pixel blocks of 64 bits, a width of
  // 5 takes 2 blocks, or 16 bytes.
  size_t blockWidth = p.blockWidth && *p.blockWidth > 0 ? size_t(*p.blockWidth) : 1;
  size_t bytes;
  if (mulOverflows(divUp(planeWidth, blockWidth), size_t(*p.bitsPerBlock / 8), &bytes)) return std::nullopt;
  return bytes;
}

// Rounding up keeps the odd edge covered: 5 pixels at a factor of 2 give 3. A factor of 1 or less
// leaves the size alone.
size_t planeDim(size_t full, int32_t subsampling) { return subsampling > 1 ? divUp(full, size_t(subsampling)) : full; }

}  // namespace

// The most significant byte comes first, so 0x42475241 reads "BGRA". Bytes outside printable ASCII
// stay as '?'.
std::string fourCCString(OSType code) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char((code >> (24 - 8 * i)) & 0xff);
    if (c >= 0x20 && c < 0x7f) s[size_t(i)] = c;
  }
  return s;
}

// The copy is made under the mutex, so a later registration of the same format cannot change what
// the caller holds.
std::optional<PixelFormatDescription> CopyPixelFormatDescription(OSType format) {
  std::lock_guard<std::mutex> g(formatsLock());
  auto it = formats().find(format);
  if (it == formats().end()) return std::nullopt;
  return it->second;
}

void RegisterPixelFormatDescription(const PixelFormatDescription& description) {
  std::lock_guard<std::mutex> g(formatsLock());
  // Replaces any earlier description of the format, built-in ones included. Existing buffers hold
  // their own plane specs and keep their layout.
  formats()[description.format] = description;
}

std::optional<size_t> PixelFormatRowBytes(OSType format, size_t plane, size_t width) {
  auto d = CopyPixelFormatDescription(format);
  if (!d) return std::nullopt;
  const PixelFormatPlane* p = planeOf(*d, plane);
  if (!p) return std::nullopt;
  // This is the unpadded row size, which PixelBufferCreate may round up. Plane 1 of a biplanar
  // format at width 5 has 3 blocks of 2 bytes, so 6.
  return rowBytes(*p, planeDim(width, p->horizontalSubsampling));
}

PixelBuffer::~PixelBuffer() {
  // PixelBufferCreate sets ownsAllocation_ for memory it allocated itself; memory wrapped by
  // PixelBufferCreateWithPlanes is held through owner_ instead.
  if (ownsAllocation_ && allocation_) {
    velmo::secureFree(allocation_, allocationSize_);
  }
}

// An index past the last plane gives null here, and 0 in the size accessors below.
void* PixelBuffer::planeBase(size_t plane) const { return plane < planes_.size() ? planes_[plane].base : nullptr; }

size_t PixelBuffer::planeBytesPerRow(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}

size_t PixelBuffer::widthOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }

size_t PixelBuffer::heightOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }

// The two lock counts change together: an unlock reads both, and a lock
// taken on another thread between its two reads would make a held lock look
// absent. Lock and unlock are a few instructions, so one lock serves all buffers.
static std::mutex& lockCountsLock() {
  static velmo::NeverDestroyed<std::mutex> m;
  return *m;
}

int32_t PixelBuffer::lockBaseAddress(uint64_t flags) {
  // Unknown flag bits are refused before any count changes.
  if (flags & ~uint64_t(kPixelBufferLock_ReadOnly)) return kPixelBufferErrorInvalidArgument;
  std::lock_guard<std::mutex> g(lockCountsLock());
  // locks_ counts every lock and readOnlyLocks_ the read-only ones among them, so the read-write
  // locks are the difference.
  ++locks_;
  if (flags & kPixelBufferLock_ReadOnly) ++readOnlyLocks_;
  return kPixelBufferSuccess;
}

int32_t PixelBuffer::unlockBaseAddress(uint64_t flags) {
  if (flags & ~uint64_t(kPixelBufferLock_ReadOnly)) return kPixelBufferErrorInvalidArgument;
  std::lock_guard<std::mutex> g(lockCountsLock());
  std::atomic<int>& counter = (flags & kPixelBufferLock_ReadOnly) ? readOnlyLocks_ : locks_;
  // With a single read-only lock held both counts are 1: a read-write unlock finds 1 - 1 = 0 and
  // is refused, while a read-only unlock finds 1 and succeeds.
  int have = counter.load();
  // A read-write unlock may not consume a read-only lock.
  if (!(flags & kPixelBufferLock_ReadOnly)) have -= readOnlyLocks_.load();
  if (have <= 0) return kPixelBufferErrorNotLocked;
  // A read-only unlock lowers both counts, just as its lock raised both.
  if (flags & kPixelBufferLock_ReadOnly) --readOnlyLocks_;
  --locks_;
  return kPixelBufferSuccess;
}

void PixelBuffer::setAttachment(const std::string& key, velmo::Value value) {
  std::lock_guard<std::mutex> g(attachmentsLock_);
  // Setting null removes the key, so a later attachment() returns nullopt and not a null value.
  if (value.isNull())
    attachments_.erase(key);
  else
    attachments_[key] = std::move(value);
}

std::optional<velmo::Value> PixelBuffer::attachment(const std::string& key) const {
  std::lock_guard<std::mutex> g(attachmentsLock_);
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return std::nullopt;
  return it->second;
}

int32_t PixelBufferCreate(size_t width, size_t height, OSType format, const velmo::Value* attributes,
                          std::shared_ptr<PixelBuffer>* out) {
  if (!out) return kPixelBufferErrorInvalidArgument;
  // Cleared before the other checks, so a failed call never leaves an earlier buffer in *out.
  out->reset();
  if (width == 0 || height == 0) return kPixelBufferErrorInvalidSize;
  constexpr size_t kMaxSide = size_t(1) << 16;
  if (width > kMaxSide || height > kMaxSide) return kPixelBufferErrorInvalidSize;
  auto d = CopyPixelFormatDescription(format);
  if (!d) return kPixelBufferErrorInvalidPixelFormat;

  // Rows are padded to 64 bytes unless the attributes give another power of two from 1 to 4096.
  // Absent or null attributes keep the defaults.
  size_t alignment = 64;
  bool surface = false;
  if (attributes && !attributes->isNull()) {
    const auto* dict = attributes->dictionary();
    if (!dict) return kPixelBufferErrorInvalidArgument;
    if (auto it = dict->find(kPixelBufferSurfacePropertiesKey); it != dict->end()) {
      if (!it->second.dictionary()) return kPixelBufferErrorInvalidArgument;
      surface = true;
    }
    if (auto it = dict->find(kPixelBufferBytesPerRowAlignmentKey); it != dict->end()) {
      auto a = it->second.integerValue();
      // a & (a - 1) clears the lowest set bit and is 0 only for a power of two: 64 & 63 is 0, 48 &
      // 47 is 32.
      if (!a || *a < 1 || *a > 4096 || (*a & (*a - 1)) != 0) return kPixelBufferErrorInvalidArgument;
      alignment = size_t(*a);
    }
  }

  // The unique_ptr destroys the half-built buffer on each early return below.
  std::unique_ptr<PixelBuffer> pb(new PixelBuffer);
  pb->width_ = width;
  pb->height_ = height;
  pb->format_ = format;
  pb->planar_ = d->isPlanar();
  pb->surface_ = surface;
  size_t nPlanes = d->isPlanar() ? d->planes.size() : 1;
  std::vector<size_t> offsets;
  size_t total = 0;
  for (size_t p = 0; p < nPlanes; ++p) {
    const PixelFormatPlane& fp = *planeOf(*d, p);
    PixelBufferPlaneSpec spec;
    spec.width = planeDim(width, fp.horizontalSubsampling);
    spec.height = planeDim(height, fp.verticalSubsampling);
    auto bytes = rowBytes(fp, spec.width);
    if (!bytes) return kPixelBufferErrorInvalidPixelFormat;
    // Rounds the row up to the alignment: 100 pixels of 32 bits take 400 bytes, which become 448
    // at 64.
    spec.bytesPerRow = divUp(*bytes, alignment) * alignment;
    size_t planeBytes;
    if (mulOverflows(spec.bytesPerRow, spec.height, &planeBytes)) return kPixelBufferErrorInvalidSize;
    // Each plane starts at a multiple of 64, even when the rows use a smaller alignment. Offsets
    // are collected first because the memory is allocated only once the total is known.
    total = divUp(total, 64) * 64;
    offsets.push_back(total);
    if (__builtin_add_overflow(total, planeBytes, &total)) return kPixelBufferErrorInvalidSize;
    pb->planes_.push_back(spec);
  }
  void* mem = nullptr;
  if (posix_memalign(&mem, 64, total) != 0 || !mem) return kPixelBufferErrorAllocationFailed;
  // posix_memalign leaves the memory uninitialised; clearing it, padding included, keeps old heap
  // contents out of a new buffer.
  std::memset(mem, 0, total);
  pb->allocation_ = static_cast<uint8_t*>(mem);
  pb->allocationSize_ = total;
  pb->ownsAllocation_ = true;
  for (size_t p = 0; p < nPlanes; ++p) pb->planes_[p].base = pb->allocation_ + offsets[p];
  *out = std::shared_ptr<PixelBuffer>(pb.release());
  return kPixelBufferSuccess;
}

int32_t PixelBufferCreateWithPlanes(size_t width, size_t height, OSType format,
                                    const std::vector<PixelBufferPlaneSpec>& planes, std::shared_ptr<const void> owner,
                                    size_t allocationSize, std::shared_ptr<PixelBuffer>* out) {
  if (!out) return kPixelBufferErrorInvalidArgument;
  out->reset();
  if (width == 0 || height == 0 || planes.empty()) return kPixelBufferErrorInvalidSize;
  auto d = CopyPixelFormatDescription(format);
  if (!d) return kPixelBufferErrorInvalidPixelFormat;
  size_t nPlanes = d->isPlanar() ? d->planes.size() : 1;
  if (planes.size() != nPlanes) return kPixelBufferErrorInvalidArgument;

  // The lowest base counts as the start of the allocation, whatever the order of the planes, so
  // allocationSize must be measured from there.
  auto* lowest = static_cast<uint8_t*>(planes[0].base);
  for (const auto& p : planes) {
    if (!p.base) return kPixelBufferErrorInvalidArgument;
    lowest = std::min(lowest, static_cast<uint8_t*>(p.base));
  }
  auto start = reinterpret_cast<uintptr_t>(lowest);
  uintptr_t end;
  if (__builtin_add_overflow(start, allocationSize, &end)) return kPixelBufferErrorInvalidSize;

  for (size_t i = 0; i < nPlanes; ++i) {
    const PixelFormatPlane& fp = *planeOf(*d, i);
    const PixelBufferPlaneSpec& p = planes[i];
    // An exact match also rules out a plane height of 0, since planeDim rounds a non-zero height
    // up to at least 1. The p.height - 1 below relies on that.
    if (p.width != planeDim(width, fp.horizontalSubsampling) || p.height != planeDim(height, fp.verticalSubsampling))
      return kPixelBufferErrorInvalidSize;
    auto bytes = rowBytes(fp, p.width);
    if (!bytes) return kPixelBufferErrorInvalidPixelFormat;
    // A stride may be longer than the row but not shorter, or neighbouring rows would overlap.
    if (p.bytesPerRow < *bytes) return kPixelBufferErrorInvalidSize;
    // The last row needs only its own bytes, not a whole stride.
    size_t span;
    // With a stride of 2048, 1080 rows and 1920 bytes a row, the span is 2048 * 1079 + 1920 =
    // 2211712, 128 less than 1080 full strides.
    if (mulOverflows(p.bytesPerRow, p.height - 1, &span) || __builtin_add_overflow(span, *bytes, &span))
      return kPixelBufferErrorInvalidSize;
    auto base = reinterpret_cast<uintptr_t>(p.base);
    uintptr_t planeEnd;
    // No base lies below lowest, so only the upper end needs checking.
    if (__builtin_add_overflow(base, span, &planeEnd) || planeEnd > end) return kPixelBufferErrorInvalidSize;
  }

  std::unique_ptr<PixelBuffer> pb(new PixelBuffer);
  pb->width_ = width;
  pb->height_ = height;
  pb->format_ = format;
  pb->planar_ = d->isPlanar();
  pb->surface_ = true;
  pb->planes_ = planes;
  pb->allocation_ = lowest;
  pb->allocationSize_ = allocationSize;
  // Holding this reference keeps the caller's memory alive as long as the buffer. On the failing
  // paths above no buffer takes it.
  pb->owner_ = std::move(owner);
  *out = std::shared_ptr<PixelBuffer>(pb.release());
  return kPixelBufferSuccess;
}

}  // namespace media
