// Debug dumps of the plug-in's intermediate images: GPU textures and pixel
// buffers holding disparities, shift maps, matching scores, luma and colour
// images, written as binary PPM (P6) colour images, PGM grey images (P5
// 8-bit, P2 16-bit) and raw little-endian binary files. Nothing in the
// processing path calls them; every writer is fire-and-forget and logs what
// it refuses.
//
// Every file is written whole or not at all: it is written to a new private
// file (mode 0600, never through a symbolic link) beside the target and then
// renamed over it, so a failed or short write leaves the target as it was,
// and a link at the target is replaced, never followed. Missing parent
// directories are made (mode 0700). Inputs are read only as far as they
// reach: a texture or buffer whose sample size or rows do not hold what the
// writer reads, dimensions whose byte counts overflow, and output sizes
// larger than the input are refused. Floats that are not finite convert by
// one rule: NaN as 0 (black or grey 0, except where a writer says
// otherwise), infinities and values beyond the target range as the nearest
// bound.
//
// Method names join the selector's keywords; the output width and height,
// scale and range keywords are arguments of the same method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"
#include "media/TavKovrelContext.h"

struct DisparityDebugSize {
  double width = 0, height = 0;
};

struct DisparityDebugRange {
  float low = 0, high = 0;
};

class disparityDebugUtils {
 public:
  static std::shared_ptr<disparityDebugUtils> initWithKovrelContext(
      std::shared_ptr<media::TavKovrelContext> kovrelContext);

  // ---- support ----
  // Makes the path's parent directory with its intermediates; false (logged)
  // when it cannot.
  static bool createPathIfNeeded(const std::string& path);
  static void makeTextureCoherent(const std::shared_ptr<kovrel::Texture>& texture);
  // Four-byte V, U, Y, A pixels to R, G, B, A; width and height are the
  // size's whole parts, the destination rows width * 4 bytes apart. Pixels
  // that are not fully opaque become pure red.
  static void convertVUYA444RbsToRGBAOfSize(const uint8_t* src, size_t srcRowBytes, uint8_t* dst,
                                            DisparityDebugSize size);
  // Colour PPM of the first three bytes of every four-byte pixel.
  static void WriteRGBBufferAsPPM(size_t width, size_t height, size_t rowStride, const uint8_t* rgba, const char* path);
  static void WriteBinDataToFile(const void* bytes, uint32_t length, const char* fileFullPath);
  // Colour PPM of tight float samples through the colour wheel.
  static void ApplyColorWheelAndWrite(uint32_t width, uint32_t height, const float* data, const char* fileFullPath);

  // ---- colour-wheel dumps ----
  void saveF32DisparityBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveF16DisparityBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveF16DisparityTextureAsPPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveRGF16ShiftmapTextureAsPPMFileSxAsPPMFileSy(const std::shared_ptr<kovrel::Texture>& texture,
                                                      const std::string& pathSx, const std::string& pathSy);

  // ---- grey PPM dumps ----
  void saveF32FPBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path, float scale);
  void saveF16BufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path, float scale);
  void saveF16TextureAsPPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveF32BufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveU8BufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveF16DisparityBufferAsGrayScalePPMFile(const media::PixelBufferRef& buffer, const char* path,
                                                DisparityDebugRange range);
  void saveF16TextureAsGrayScalePPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path,
                                        DisparityDebugRange range);

  // ---- colour PPM dumps ----
  void saveRGBATextureAsPPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveRGBA8TextureAsPPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void save32BGRAPixelBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveRgbaF32PixelBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);
  void saveVUYA4444TextureAsPPMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  // out_width, out_height: the top-left part to write, 0 meaning the
  // buffer's own; larger than the buffer is refused.
  void saveVUYA4444PixelBufferAsPPMFile(const media::PixelBufferRef& buffer, uint32_t out_width, uint32_t out_height,
                                        const char* path);
  void saveVUYA4444PixelBufferAsPPMFile(const media::PixelBufferRef& buffer, const char* path);

  // ---- raw dumps ----
  void saveVUYA4444TextureAsBinaryFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveVUYA4444PixelBufferAsBinaryFile(const media::PixelBufferRef& buffer, uint32_t out_width, uint32_t out_height,
                                           const char* path);
  void saveVUYA4444PixelBufferAsBinaryFile(const media::PixelBufferRef& buffer, const char* path);
  void saveF16DisparityTextureAsBinaryFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveF16DisparityBufferAsBinaryFile(const media::PixelBufferRef& buffer, const char* path);
  void saveF16TextureAsF32BinaryFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void save420PixelBufferTo(const media::PixelBufferRef& buffer, const char* path);
  void saveLumaTextureTo(const std::shared_ptr<kovrel::Texture>& texture, const char* path);

  // ---- PGM dumps ----
  void saveU8TextureAsPGMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);
  void saveU16TextureAsPGMFile(const std::shared_ptr<kovrel::Texture>& texture, const char* path);

  // ---- matching scores and any pixel buffer ----
  // Channels 0, 1, 2 of a four-float texture to "<base>_L.f32", "_R.f32",
  // "_C.f32", and channel 0 as grey to "<base>_L.ppm"; all four or none.
  void saveNCCOutputFromAsBinaryFiles(const std::shared_ptr<kovrel::Texture>& texture, const std::string& basePath);
  // The raw pixels (PixelBufferUtils' layout) to "<path>.<format code>"; a
  // code character that could make a path (or is not printable) becomes '_'.
  void savePixelBufferAsBinaryFile(const media::PixelBufferRef& buffer, const std::string& path);

  const std::shared_ptr<media::TavKovrelContext>& kovrelContext() const { return _kovrelContext; }

 private:
  disparityDebugUtils() = default;
  std::shared_ptr<media::TavKovrelContext> _kovrelContext;
};

// The file-name suffix of a pixel-format code, most significant character
// first, with every character outside [A-Za-z0-9] replaced by '_'.
std::string DisparityDebugFormatSuffix(uint32_t pixelFormat);
// float16 bits to float32 (NaN, infinities and subnormals included).
float DisparityDebugHalfToFloat(uint16_t bits);
