// A colour image pyramid on the GPU: up to 32 scales of an 8-bit
// four-channel image, each made from the input or from an earlier scale by
// one of three downscale kernels chosen by the ratio of the two sizes, with an
// optional antialiasing path for the finest scale. The pyramid only encodes
// into the caller's command buffer; committing it is the caller's task.
//
// Calling order: initWithKovrelContext, optionally
// setUseAntialiasingForDownsamplingToFinestResolution, a populate call,
// allocateResourcesWithMaxInputResolution, then per frame
// doImagePyramidWithCommandBuffer and reads of the scales, finally
// releaseResources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"
#include "media/TavKovrelContext.h"

struct PyrSize {
  double width = 0, height = 0;
  bool operator==(const PyrSize&) const = default;
};

// How one scale is made (a kernel format: 48 bytes).
struct PyrScaleInfo {
  PyrSize real_res;
  int32_t kernel_filter;               // 0 RPD pass, 1 equal-2x pass (exact 2:1), 2 below-2x pass
  alignas(8) float scaling_factor[2];  // destination over source, per axis (8-byte aligned pair)
  float resampling_factor[2];          // (destination - 1) / (source - 1), per axis
  int32_t idx_ref;                     // the scale it is made from, -1: none
  bool use_antialiasing;               // scale 0 only
};
static_assert(sizeof(PyrScaleInfo) == 48 && offsetof(PyrScaleInfo, kernel_filter) == 16 &&
              offsetof(PyrScaleInfo, scaling_factor) == 24 && offsetof(PyrScaleInfo, resampling_factor) == 32 &&
              offsetof(PyrScaleInfo, idx_ref) == 40 && offsetof(PyrScaleInfo, use_antialiasing) == 44);

inline constexpr int32_t kPyrMaxScales = 32;

class PyrGPU {
 public:
  static std::shared_ptr<PyrGPU> initWithKovrelContext(std::shared_ptr<media::TavKovrelContext> krvContext);
  ~PyrGPU();
  PyrGPU(const PyrGPU&) = delete;
  PyrGPU& operator=(const PyrGPU&) = delete;

  // 0, or -12780 for a count outside 1..32 or a size or factor that is not
  // positive and finite (nothing changes then).
  int32_t populatePyramidSchemeFromResolution(PyrSize from, PyrSize to, float scalingFactor, int32_t scales,
                                              bool allowSuccessiveDownscale2x);
  // Copies the reference's scheme for another input size. The copy holds no
  // buffers: it becomes valid with allocateResourcesWithMaxInputResolution.
  int32_t populatePyramidSchemeFromReference(const PyrGPU& reference, PyrSize inputResolution);
  // 0, -12780 without a scheme or for a size that is not positive and
  // finite, -12786 when a buffer cannot be made (nothing is kept then).
  int32_t allocateResourcesWithMaxInputResolution(PyrSize maxInputResolution);
  void releaseResources();

  // in_tex: RGBA8Unorm or BGRA8Unorm, at most the allocated maximum size.
  int32_t doImagePyramidWithCommandBuffer(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                                          const std::shared_ptr<kovrel::Texture>& in_tex);
  std::shared_ptr<kovrel::Texture> textureRGBAU8AtScale(int32_t k) const;
  std::shared_ptr<kovrel::Texture> textureU32AliasAtScale(int32_t k) const;
  int32_t downscale2XEqualWithCommandBuffer(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                                            const std::shared_ptr<kovrel::Texture>& in_u32_alias_tex,
                                            const std::shared_ptr<kovrel::Texture>& out_u32_alias_tex);

  bool isValid() const { return _isValid; }
  int32_t countScales() const { return _countScales; }
  const PyrSize* pyramidDimensions() const { return _pyr_int_dims; }
  const PyrSize* realPyramidDimensions() const { return _pyr_real_dims; }
  bool useAntialiasingForDownsamplingToFinestResolution() const {
    return _useAntialiasingForDownsamplingToFinestResolution;
  }
  void setUseAntialiasingForDownsamplingToFinestResolution(bool v) {
    _useAntialiasingForDownsamplingToFinestResolution = v;
  }

  // Read access for tests and tools.
  const PyrScaleInfo& scaleInfo(int32_t k) const { return _pyrInfoArray[k]; }
  PyrSize inputResolution() const { return _input_res; }
  PyrSize maxInputResolution() const { return _max_input_res; }
  const media::PixelBufferRef& pixelBufferAtScale(int32_t k) const { return _pyr_pxbuf[k]; }
  const media::PixelBufferRef& antialiasingPixelBuffer(int i) const { return _antialiasing_pxbuf[i]; }

  static PyrScaleInfo _determineFilterFromResolution(PyrSize s, PyrSize d);

 private:
  PyrGPU() = default;
  void _setupPipelines();
  int32_t _createTextureViewsFromResolution(PyrSize inputResolution);
  int32_t _doRPDDownscale1WithCommandBuffer(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                                            const std::shared_ptr<kovrel::Texture>& in_tex,
                                            const std::shared_ptr<kovrel::Texture>& out_tex,
                                            const float scaling_factor[2]);
  int32_t _downscale2XBelowWithCommandBuffer(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                                             const std::shared_ptr<kovrel::Texture>& in_tex,
                                             const std::shared_ptr<kovrel::Texture>& out_tex,
                                             const float scaling_factor[2]);
  int32_t _downscaleAntialiasingWithCommandBuffer(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                                                  const std::shared_ptr<kovrel::Texture>& in_tex,
                                                  const std::shared_ptr<kovrel::Texture>& out_tex, PyrSize in_ref_res,
                                                  PyrSize out_ref_res);
  // One pass: texture 0 = source, texture 1 = destination, the reciprocal
  // factor at buffer 0 when given, a grid over the destination.
  int32_t encodePass(const std::shared_ptr<kovrel::CommandBuffer>& commandBuffer,
                     const std::shared_ptr<kovrel::ComputePipelineState>& pipeline,
                     const std::shared_ptr<kovrel::Texture>& in_tex, const std::shared_ptr<kovrel::Texture>& out_tex,
                     const float* factor, const char* method);

  std::shared_ptr<media::TavKovrelContext> _krvContext;
  std::shared_ptr<kovrel::CommandQueue> _commandQueue;
  std::shared_ptr<kovrel::ComputePipelineState> _computePipelines[2];
  std::shared_ptr<kovrel::ComputePipelineState> _KernelDownscaleImage1[3][3];
  PyrSize _input_res;
  PyrSize _max_input_res;
  PyrScaleInfo _pyrInfoArray[kPyrMaxScales] = {};
  PyrSize _pyr_int_dims[kPyrMaxScales];
  PyrSize _pyr_real_dims[kPyrMaxScales];
  media::PixelBufferRef _pyr_pxbuf[kPyrMaxScales];
  std::shared_ptr<kovrel::Texture> _pyr_tex[kPyrMaxScales];
  std::shared_ptr<kovrel::Texture> _pyr_u32_alias_tex[kPyrMaxScales];
  media::PixelBufferRef _antialiasing_pxbuf[2];
  bool _isValid = false;
  bool _useAntialiasingForDownsamplingToFinestResolution = false;
  int32_t _countScales = 0;
};

// The kernels' parameters: the reciprocal of the factor per axis.
struct PyrKernelFactor {
  float x, y;
};
static_assert(sizeof(PyrKernelFactor) == 8);
