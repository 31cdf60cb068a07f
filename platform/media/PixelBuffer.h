// Pixel buffers: reference-counted images of one or more planes, each with a
// base address, a row stride (bytes per row), a width and a height, in a pixel
// format named by a four-character code. Formats are described per plane by
// bits per block and block width (a block is blockWidth pixels stored
// together).
//
// Buffers either own one allocation (PixelBufferCreate) or wrap memory the
// caller keeps alive through an owner handle (PixelBufferCreateWithPlanes);
// in both cases every plane is checked to lie inside the allocation, so no
// reader walking width x height rows at the stride can leave it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/Value.h"

namespace media {

using OSType = uint32_t;

constexpr OSType fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Bi-planar 4:2:0, luma plane then interleaved CbCr at half size.
constexpr OSType kPixelFormat_420YpCbCr8BiPlanarFullRange = fourCC("420f");
constexpr OSType kPixelFormat_420YpCbCr8BiPlanarVideoRange = fourCC("420v");
constexpr OSType kPixelFormat_32BGRA = fourCC("BGRA");
constexpr OSType kPixelFormat_32RGBA = fourCC("RGBA");
constexpr OSType kPixelFormat_OneComponent8 = fourCC("L008");
constexpr OSType kPixelFormat_OneComponent16 = fourCC("L016");
constexpr OSType kPixelFormat_OneComponent16Half = fourCC("L00h");
constexpr OSType kPixelFormat_OneComponent32Float = fourCC("L00f");
constexpr OSType kPixelFormat_TwoComponent8 = fourCC("2C08");
constexpr OSType kPixelFormat_TwoComponent16Half = fourCC("2C0h");
constexpr OSType kPixelFormat_TwoComponent32Float = fourCC("2C0f");
constexpr OSType kPixelFormat_64RGBAHalf = fourCC("RGhA");
constexpr OSType kPixelFormat_128RGBAFloat = fourCC("RGfA");

// "420f" etc. for logs; non-printable bytes become '?'.
std::string fourCCString(OSType code);

struct PixelFormatPlane {
  std::optional<int32_t> bitsPerBlock;  // absent: the description is incomplete
  std::optional<int32_t> blockWidth;    // absent means 1
  int32_t horizontalSubsampling = 1;    // plane width = ceil(width / this)
  int32_t verticalSubsampling = 1;
};

struct PixelFormatDescription {
  OSType format = 0;
  // Planar formats carry a plane list; a non-planar format describes its
  // single plane in `whole` and has no list.
  std::vector<PixelFormatPlane> planes;
  PixelFormatPlane whole;
  bool isPlanar() const { return !planes.empty(); }
};

// The description of a format, or nullopt when the platform does not know it.
std::optional<PixelFormatDescription> CopyPixelFormatDescription(OSType format);
// Adds or replaces a description (tests describe unusual layouts this way).
void RegisterPixelFormatDescription(const PixelFormatDescription& description);

enum PixelBufferStatus : int32_t {
  kPixelBufferSuccess = 0,
  kPixelBufferErrorInvalidArgument = -6661,
  kPixelBufferErrorAllocationFailed = -6662,
  kPixelBufferErrorInvalidSize = -6663,
  kPixelBufferErrorInvalidPixelFormat = -6680,
  kPixelBufferErrorNotLocked = -6689,
};

// Attribute keys of PixelBufferCreate.
inline constexpr const char* kPixelBufferSurfacePropertiesKey = "SurfaceProperties";
inline constexpr const char* kPixelBufferBytesPerRowAlignmentKey = "BytesPerRowAlignment";

enum PixelBufferLockFlags : uint64_t { kPixelBufferLock_ReadOnly = 1 };

struct PixelBufferPlaneSpec {
  void* base = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
};

class PixelBuffer {
 public:
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  OSType pixelFormat() const { return format_; }
  bool isPlanar() const { return planar_; }
  // 0 for a non-planar buffer.
  size_t planeCount() const { return planar_ ? planes_.size() : 0; }
  // Backed by a shared memory surface (GPU textures can view it).
  bool isSurfaceBacked() const { return surface_; }

  // The non-planar accessors answer for plane 0.
  void* baseAddress() const { return planeBase(0); }
  size_t bytesPerRow() const { return planeBytesPerRow(0); }
  void* baseAddressOfPlane(size_t plane) const { return planeBase(plane); }
  size_t bytesPerRowOfPlane(size_t plane) const { return planeBytesPerRow(plane); }
  size_t widthOfPlane(size_t plane) const;
  size_t heightOfPlane(size_t plane) const;
  // The whole allocation, for callers that check a range against it.
  const uint8_t* allocationBase() const { return allocation_; }
  size_t allocationSize() const { return allocationSize_; }

  // Locks nest; unlock must name the flags it was locked with.
  int32_t lockBaseAddress(uint64_t flags);
  int32_t unlockBaseAddress(uint64_t flags);
  int lockCount() const { return locks_.load(); }

  // Attachments, as on sample buffers (string keys, plain values).
  void setAttachment(const std::string& key, velmo::Value value);
  std::optional<velmo::Value> attachment(const std::string& key) const;

 private:
  friend int32_t PixelBufferCreate(size_t, size_t, OSType, const velmo::Value*, std::shared_ptr<PixelBuffer>*);
  friend int32_t PixelBufferCreateWithPlanes(size_t, size_t, OSType, const std::vector<PixelBufferPlaneSpec>&,
                                             std::shared_ptr<const void>, size_t, std::shared_ptr<PixelBuffer>*);
  PixelBuffer() = default;
  void* planeBase(size_t plane) const;
  size_t planeBytesPerRow(size_t plane) const;

  size_t width_ = 0, height_ = 0;
  OSType format_ = 0;
  bool planar_ = false;
  bool surface_ = false;
  std::vector<PixelBufferPlaneSpec> planes_;
  uint8_t* allocation_ = nullptr;
  size_t allocationSize_ = 0;
  bool ownsAllocation_ = false;
  std::shared_ptr<const void> owner_;
  std::atomic<int> locks_{0};
  std::atomic<int> readOnlyLocks_{0};
  mutable std::mutex attachmentsLock_;
  velmo::Value::Dictionary attachments_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Creates a buffer owning one zeroed allocation. Attributes (may be null): a
// dictionary; kPixelBufferSurfacePropertiesKey makes it surface-backed,
// kPixelBufferBytesPerRowAlignmentKey sets the row alignment (default 64).
int32_t PixelBufferCreate(size_t width, size_t height, OSType format, const velmo::Value* attributes,
                          std::shared_ptr<PixelBuffer>* out);

// Wraps caller memory of allocationSize bytes starting at planes[0].base
// (or the lowest plane base); owner keeps it alive. A non-planar format
// takes exactly one plane. Every plane must fit its format (stride at least
// the row's bytes) and lie inside the allocation, else
// kPixelBufferErrorInvalidSize. Wrapped buffers are surface-backed.
int32_t PixelBufferCreateWithPlanes(size_t width, size_t height, OSType format,
                                    const std::vector<PixelBufferPlaneSpec>& planes, std::shared_ptr<const void> owner,
                                    size_t allocationSize, std::shared_ptr<PixelBuffer>* out);

// Bytes a row of `width` pixels of plane `plane` of format needs, or nullopt
// when the description cannot say (unknown format, missing or non-byte bits
// per block).
std::optional<size_t> PixelFormatRowBytes(OSType format, size_t plane, size_t width);

}  // namespace media
