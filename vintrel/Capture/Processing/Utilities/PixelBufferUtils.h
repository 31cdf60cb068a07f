// Small helpers over the platform's pixel buffers: creating surface-backed
// work buffers, the bytes per block of a format's plane, walking a buffer's
// rows, and writing its pixels to a raw file (planes in order, rows top to
// bottom, width / blockWidth blocks per row, no row padding).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/Value.h"
#include "media/PixelBuffer.h"

namespace velmo::vintrel {

// A surface-backed buffer (GPU textures can view it), or null with a log line.
// The caller owns the returned reference.
media::PixelBufferRef CreatePixelBuffer(int32_t width, int32_t height, uint32_t pixelFormat);
media::PixelBufferRef CreatePixelBufferWithAttributes(int32_t width, int32_t height, uint32_t pixelFormat,
                                                      const velmo::Value& attributes);

// Bytes per block of plane `plane` of the format, and its block width (1 when
// the description has none); 0 when the format, the plane or a whole number
// of bytes per block is unknown (logged, except for a plane other than 0 of a
// format without a plane list).
int32_t GetPixelSizeInBytes(uint32_t pixelFormat, uint64_t plane, int64_t* blockWidth);

// Called once per row; answers false when it failed.
using PixelBufferLineBlock =
    std::function<bool(uint8_t* row, uint64_t plane, int64_t pixelSizeInBytes, uint64_t width, uint64_t blockWidth)>;

// Visits every row of every plane with the buffer's base address locked.
// 0, or -1 (logged) when the buffer cannot be locked, a plane's pixel size is
// unknown, a plane's rows do not fit its stride and allocation (nothing of it
// is visited), or the block answers false.
int32_t PixelBufferLineIterator(const media::PixelBufferRef& pixelBuffer, const PixelBufferLineBlock& block);

// Writes the raw pixels to path ("wb": created or truncated). True only when
// the whole file was written; a failed write leaves a partial file.
bool WritePixelBufferToFile(const char* path, const media::PixelBufferRef& pixelBuffer);

}  // namespace velmo::vintrel
