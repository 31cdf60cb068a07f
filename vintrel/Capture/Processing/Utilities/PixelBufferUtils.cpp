/*
 * Creates pixel buffers, looks up how many bytes a block of a plane takes, and walks the rows of a
 * buffer through raw pointers. The walk is the core: it locks the buffer, sizes each plane from
 * its format description, checks that the plane's rows stay inside the allocation, and then hands
 * row after row to a callback. Writing a file is such a walk with fwrite as the callback. A
 * failure is logged and ends the walk at once, and the lock is released on the way out.
 */
#include "PixelBufferUtils.h"

#include <cstdio>

#include "media/MediaError.h"

#define PBU_LOG(fmt, ...) ::media::TavLogEmit("<<<< PixelBufferUtils >>>> %s: " fmt, __VA_ARGS__)

namespace velmo::vintrel {

namespace {

// The bytes a visited row of the plane spans, or false when they overflow.
bool rowSpan(uint64_t width, int64_t blockWidth, int64_t pixelSizeInBytes, uint64_t* bytes) {
  // The division drops an incomplete last block: 1921 pixels in blocks of 2 give 960 blocks, or
  // 3840 bytes at 4 bytes each. A block width of zero or less gives an empty row instead of a
  // division by zero.
  const uint64_t blocks = blockWidth > 0 ? width / uint64_t(blockWidth) : 0;
  return !__builtin_mul_overflow(blocks, uint64_t(pixelSizeInBytes), bytes);
}

// The rows of a plane, at its stride, lie inside the buffer's allocation.
bool planeFits(const media::PixelBuffer& pb, const uint8_t* base, uint64_t bytesPerRow, uint64_t height,
               uint64_t rowBytes) {
  // A plane without rows passes even with a null base, since no pointer is formed from it later.
  if (height == 0) return true;
  if (!base || rowBytes > bytesPerRow) return false;
  const uint8_t* start = pb.allocationBase();
  if (!start || base < start) return false;
  const uint64_t offset = uint64_t(base - start);
  uint64_t end;
  // The last row needs its own bytes, not a whole stride. With offset 0, stride 256, 4 rows and
  // 200 bytes per row the end is 256 x 3 + 200 = 968. Each step is checked, because a wrapped sum
  // would look small enough to fit.
  if (__builtin_mul_overflow(bytesPerRow, height - 1, &end) || __builtin_add_overflow(end, rowBytes, &end) ||
      __builtin_add_overflow(end, offset, &end))
    return false;
  return end <= pb.allocationSize();
}

}  // namespace

media::PixelBufferRef CreatePixelBuffer(int32_t width, int32_t height, uint32_t pixelFormat) {
  velmo::Value::Dictionary attributes;
  // This entry is all that sets the call apart from CreatePixelBufferWithAttributes; callers of
  // that one who want a surface must pass the key themselves.
  attributes[media::kPixelBufferSurfacePropertiesKey] = velmo::Value::Dictionary{};
  return CreatePixelBufferWithAttributes(width, height, pixelFormat, velmo::Value(attributes));
}

media::PixelBufferRef CreatePixelBufferWithAttributes(int32_t width, int32_t height, uint32_t pixelFormat,
                                                      const velmo::Value& attributes) {
  media::PixelBufferRef pb;
  // Preset so that a size of zero or less fails through the same log line, before a negative value
  // is cast to a huge size_t.
  int32_t status = media::kPixelBufferErrorInvalidSize;
  if (width > 0 && height > 0)
    status = media::PixelBufferCreate(size_t(width), size_t(height), pixelFormat, &attributes, &pb);
  if (status != media::kPixelBufferSuccess) {
    PBU_LOG("Creating the pixel buffer failed (%d x %d, format %08x, status %d)\n", "CreatePixelBufferWithAttributes",
            width, height, pixelFormat, status);
    return nullptr;
  }
  return pb;
}

int32_t GetPixelSizeInBytes(uint32_t pixelFormat, uint64_t plane, int64_t* blockWidth) {
  const auto description = media::CopyPixelFormatDescription(pixelFormat);
  if (!description) {
    PBU_LOG("No format description whatsoever of format %08x\n", "GetPixelSizeInBytes", pixelFormat);
    return 0;
  }
  if (plane != 0 && !description->isPlanar()) return 0;
  if (description->isPlanar() && plane >= description->planes.size()) {
    PBU_LOG("Format %08x has no plane %ld\n", "GetPixelSizeInBytes", pixelFormat, long(plane));
    return 0;
  }
  const media::PixelFormatPlane& p = description->isPlanar() ? description->planes[plane] : description->whole;
  if (!p.bitsPerBlock || *p.bitsPerBlock <= 0) {
    PBU_LOG("The description of format %08x plane %ld has no bits-per-block entry\n", "GetPixelSizeInBytes",
            pixelFormat, long(plane));
    return 0;
  }
  const int32_t bits = *p.bitsPerBlock;
  // A block must be whole bytes: 32 bits give 4, while 12 bits would be cut to 1 and are refused.
  if (bits % 8 != 0) {
    PBU_LOG("Failed condition %s at %s:%d\n", "GetPixelSizeInBytes", "(pixelSizeInBytes % 8) == 0", __FILE__, __LINE__);
    return 0;
  }
  // Written on success only; after a return of 0 the caller's variable keeps its old value.
  if (blockWidth) *blockWidth = p.blockWidth ? int64_t(*p.blockWidth) : 1;
  return bits / 8;
}

int32_t PixelBufferLineIterator(const media::PixelBufferRef& pixelBuffer, const PixelBufferLineBlock& block) {
  if (!pixelBuffer || pixelBuffer->lockBaseAddress(0) != media::kPixelBufferSuccess) {
    PBU_LOG("Unable to lock pixelBuffer for writing\n", "PixelBufferLineIterator");
    return -1;
  }
  media::PixelBuffer& pb = *pixelBuffer;
  // Each return after the lock goes through here, so lock and unlock stay paired; a new exit must
  // do the same.
  auto finish = [&](int32_t status) {
    pb.unlockBaseAddress(0);
    return status;
  };
  const bool planar = pb.isPlanar();
  // A buffer without a plane list is walked as a single plane 0, with the size of the whole
  // buffer.
  const size_t planes = planar ? pb.planeCount() : 1;
  for (size_t p = 0; p < planes; ++p) {
    auto* base = static_cast<uint8_t*>(pb.baseAddressOfPlane(p));
    const uint64_t bytesPerRow = pb.bytesPerRowOfPlane(p);
    const uint64_t width = planar ? pb.widthOfPlane(p) : pb.width();
    const uint64_t height = planar ? pb.heightOfPlane(p) : pb.height();
    int64_t blockWidth = 1;
    const int64_t pixelSizeInBytes = GetPixelSizeInBytes(pb.pixelFormat(), p, &blockWidth);
    // Walking on would leave a file without this plane reported as whole.
    if (pixelSizeInBytes == 0) {
      PBU_LOG("Unknown pixel size of plane %ld\n", "PixelBufferLineIterator", long(p));
      return finish(-1);
    }
    uint64_t rowBytes;
    if (!rowSpan(width, blockWidth, pixelSizeInBytes, &rowBytes) ||
        !planeFits(pb, base, bytesPerRow, height, rowBytes)) {
      PBU_LOG("Plane %ld does not fit its row stride and the buffer's allocation\n", "PixelBufferLineIterator",
              long(p));
      return finish(-1);
    }
    for (uint64_t r = 0; r < height; ++r) {
      // The row pointer advances by the stride, padding included, while width is in pixels; the
      // callback has to divide by blockWidth to get its number of blocks.
      if (!block(base + r * bytesPerRow, p, pixelSizeInBytes, width, uint64_t(blockWidth))) {
        PBU_LOG("Something went wrong at row %ld\n", "PixelBufferLineIterator", long(r));
        return finish(-1);
      }
    }
  }
  return finish(0);
}

bool WritePixelBufferToFile(const char* path, const media::PixelBufferRef& pixelBuffer) {
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) {
    PBU_LOG("Unable to fopen(\"%s\") for writing\n", "WritePixelBufferToFile", path ? path : "(null)");
    return false;
  }
  const int32_t status = PixelBufferLineIterator(
      pixelBuffer, [f](uint8_t* row, uint64_t, int64_t pixelSizeInBytes, uint64_t width, uint64_t blockWidth) {
        // fwrite returns the number of whole blocks written, so a short write differs from n and
        // stops the walk. An empty row gives 0 == 0 and counts as written.
        const size_t n = blockWidth == 0 ? 0 : size_t(width / blockWidth);
        return std::fwrite(row, size_t(pixelSizeInBytes), n, f) == n;
      });
  // Buffered bytes that cannot be flushed are not written either.
  const bool closed = std::fclose(f) == 0;
  // The file has been closed by now whatever the walk returned. It was also opened before the
  // walk, so a null buffer still leaves an existing file truncated.
  return status == 0 && closed;
}

}  // namespace velmo::vintrel
