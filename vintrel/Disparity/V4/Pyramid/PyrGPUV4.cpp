/*
 * Builds an image pyramid on the GPU in three stages. First a scheme is computed or copied: for
 * each scale its size, its filter and the earlier scale it is made from. Then pixel buffers are
 * allocated for the largest input to be expected. Last, each call for an image binds texture views
 * of the right size onto those buffers and encodes one pass per scale, or several for the first
 * scale with antialiasing. Changing the scheme releases the buffers, so allocation must follow it.
 * Work is only encoded into the caller's command buffer, not committed.
 */
#include "Disparity/V4/Pyramid/PyrGPUV4.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "media/MediaError.h"

using kovrel::CommandBuffer;
using kovrel::ComputePipelineState;
using kovrel::PixelFormat;
using kovrel::Texture;

namespace {

constexpr int32_t kParamErr = media::kTavBaseObjectError_ParamErr;
constexpr int32_t kAllocErr = media::kTavBaseObjectError_AllocationFailed;
// PixelFormatView is needed because these textures are also viewed as R32Uint; the source usage
// below leaves out writing, as such a texture is just read.
constexpr uint64_t kScaleUsage = kovrel::TextureUsageShaderRead | kovrel::TextureUsageShaderWrite |
                                 kovrel::TextureUsageRenderTarget | kovrel::TextureUsagePixelFormatView;
constexpr uint64_t kSourceUsage = kovrel::TextureUsageShaderRead | kovrel::TextureUsagePixelFormatView;

// Both formats store four 8-bit channels, so one pixel fills exactly one R32Uint word, which the
// aliases rely on. A null texture gives false.
bool isColour(const std::shared_ptr<Texture>& t) {
  return t && (t->pixelFormat() == PixelFormat::RGBA8Unorm || t->pixelFormat() == PixelFormat::BGRA8Unorm);
}

// NaN fails the comparison with 0 and infinity fails isfinite, so neither reaches the ratios
// computed from sizes.
bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }
bool positiveFinite(PyrSize s) { return positiveFinite(s.width) && positiveFinite(s.height); }

// ⌈v⌉ rounded up to even. Every scale keeps at least 2 x 2 pixels, so a
// vanishing size never makes an empty buffer or a zero align-corners span.
int32_t evenCeil(float v) {
  if (!(v < 2147483000.0f)) return 2147483000;  // NaN and huge values: a size no buffer can take
  const int64_t c = int64_t(std::ceil(v));
  // Adding 1 and clearing the low bit rounds an odd number up and keeps an even one: 269.2 becomes
  // 270 and stays 270, while 270.5 becomes 271 and then 272.
  return int32_t(std::max<int64_t>(2, (c + 1) & ~int64_t(1)));
}

// Halves with rounding up, then rounds up to even: 540 gives 270, 270 gives 135 and then 136. Both
// 3 and 2 give 2, so repeated halving settles at 2.
size_t evenHalf(size_t v) { return std::max<size_t>(2, ((v + 1) / 2 + 1) & ~size_t(1)); }

// The align-corners factor (d - 1) / (s - 1). When either side spans a single
// pixel the quotient is 0 or a division by zero; the plain ratio d / s takes
// its place, which still maps destination 0 onto source 0.
double alignCornersFactor(double d, double s) {
  // Both end pixels of the source land on the end pixels of the destination: 1920 to 960 gives 959
  // / 1919, about 0.4997 rather than 0.5.
  if (d - 1.0 > 0.0 && s - 1.0 > 0.0) return (d - 1.0) / (s - 1.0);
  if (d > 0.0 && s > 0.0) return d / s;
  return 1.0;
}
float alignCornersFactorF(float d, float s) {
  if (d - 1.0f > 0.0f && s - 1.0f > 0.0f) return (d - 1.0f) / (s - 1.0f);
  if (d > 0.0f && s > 0.0f) return d / s;
  return 1.0f;
}

// The reciprocal the kernels take, always positive and finite.
float reciprocal(float factor) {
  // A factor of 0 would give infinity, and a negative or NaN factor is no scale either; each of
  // them becomes 1.
  const float g = 1.0f / factor;
  return g > 0.0f && std::isfinite(g) ? g : 1.0f;
}

// A reference size in whole pixels, held below any size a buffer can take.
size_t wholePixels(double v) { return v >= double(1 << 30) ? size_t(1) << 30 : (v > 0.0 ? size_t(v) : 0); }

// Sorts a reduction ratio into no reduction (0), up to 3 times (1) and more (2). The result
// indexes the 3 x 3 table of pipelines, so the classes and the loops in _setupPipelines must
// agree.
uint32_t axisClass(float g) { return g <= 1.0f ? 0 : (g <= 3.0f ? 1 : 2); }

}  // namespace

// A null context gives null. Otherwise an object is returned even when some pipelines could not be
// built, so a non-null result does not prove that every pass can run.
std::shared_ptr<PyrGPU> PyrGPU::initWithKovrelContext(std::shared_ptr<media::TavKovrelContext> krvContext) {
  if (!krvContext) return nullptr;
  std::shared_ptr<PyrGPU> self(new PyrGPU);
  self->_krvContext = std::move(krvContext);
  self->_commandQueue = self->_krvContext->commandQueue();
  self->_setupPipelines();
  return self;
}

PyrGPU::~PyrGPU() {
  // Must come before the release: passes already submitted may still be using the pixel buffers.
  if (_krvContext) _krvContext->waitForIdle();
  releaseResources();
}

void PyrGPU::_setupPipelines() {
  auto build = [&](const char* name, const kovrel::FunctionConstantValues* constants) {
    velmo::Error error;
    auto& library = *_krvContext->library();
    auto fn = constants ? library.newFunctionWithName(name, *constants, &error) : library.newFunctionWithName(name);
    // A missing pipeline is not reported here; a pass that needs it refuses.
    return fn ? _krvContext->device()->newComputePipelineStateWithFunction(fn, &error) : nullptr;
  };
  for (uint32_t c0 = 0; c0 < 3; ++c0)
    for (uint32_t c1 = 0; c1 < 3; ++c1) {
      // The value comes first and the constant's index second: constant 0 takes the horizontal
      // class and constant 1 the vertical one, the order in which
      // _doRPDDownscale1WithCommandBuffer looks the pipeline up.
      kovrel::FunctionConstantValues constants;
      constants.setUInt(c0, 0);
      constants.setUInt(c1, 1);
      _KernelDownscaleImage1[c0][c1] = build("rpdDownscaleImage1", &constants);
    }
  _computePipelines[0] = build("pyr_downscale_2x_below_kernel", nullptr);
  _computePipelines[1] = build("pyr_downscale_2x_equal_kernel", nullptr);
}

// Chooses the filter by the larger of the two ratios s / d: from 2.1 up filter 0, between 1.9 and
// 2.1 the exact halving 1, and 2 for the rest. 1920 x 1080 to 960 x 540 gives 2.0 and so filter 1;
// 4032 x 3024 to 1440 x 1080 gives 2.8 and filter 0.
PyrScaleInfo PyrGPU::_determineFilterFromResolution(PyrSize s, PyrSize d) {
  const float fx = float(s.width) / float(d.width), fy = float(s.height) / float(d.height);
  const float m = std::max(fx, fy);
  PyrScaleInfo info{};
  info.kernel_filter = m >= 2.1f ? 0 : (m > 1.9f ? 1 : 2);
  info.real_res = d;
  info.scaling_factor[0] = 1.0f / fx;
  info.scaling_factor[1] = 1.0f / fy;
  info.resampling_factor[0] = float(alignCornersFactor(d.width, s.width));
  info.resampling_factor[1] = float(alignCornersFactor(d.height, s.height));
  // -1 stands for the input image itself; the caller sets an index when the source is another
  // scale.
  info.idx_ref = -1;
  info.use_antialiasing = false;
  return info;
}

// Scale 0 has the size `to`, and each further one is f times the one before. Once the steps add up
// to a halving, and if allowed, a scale is made by exact halving of the scale one octave up. With
// f = 0.7071, scale 1 comes from scale 0 by the fractional filter, scale 2 is half of scale 0 and
// scale 3 half of scale 1.
int32_t PyrGPU::populatePyramidSchemeFromResolution(PyrSize from, PyrSize to, float f, int32_t scales,
                                                    bool allowSuccessiveDownscale2x) {
  if (scales < 1 || scales > kPyrMaxScales) return kParamErr;
  // The checks come before anything is changed, so a refused call leaves the old scheme and its
  // buffers as they were.
  if (!positiveFinite(from) || !positiveFinite(to) || !(f > 0.0f && std::isfinite(f))) return kParamErr;
  // Buffers made for another scheme do not fit this one.
  releaseResources();
  for (int32_t k = 0; k < kPyrMaxScales; ++k) {
    _pyrInfoArray[k] = PyrScaleInfo{};
    _pyr_real_dims[k] = _pyr_int_dims[k] = PyrSize{};
  }
  _pyrInfoArray[0] = _determineFilterFromResolution(from, to);
  // The setting is copied into the scheme here, so it has to be made before this call to have an
  // effect.
  _pyrInfoArray[0].use_antialiasing = _useAntialiasingForDownsamplingToFinestResolution;
  _pyr_real_dims[0] = _pyr_int_dims[0] = to;

  PyrSize c = to;
  bool octave = false;
  int32_t r = 0;
  // q is how much smaller the next scale would be than scale 0. It starts at 1 / f and grows by
  // that factor per scale: 1.414, then 2.0 for f = 0.7071.
  float q = 1.0f / f;
  for (int32_t k = 0; k + 1 < scales; ++k) {
    PyrScaleInfo e{};
    if (octave && allowSuccessiveDownscale2x) {
      e.real_res = PyrSize{_pyrInfoArray[r].real_res.width * 0.5, _pyrInfoArray[r].real_res.height * 0.5};
      e.kernel_filter = 1;
      e.scaling_factor[0] = e.scaling_factor[1] = 0.5f;
      e.idx_ref = r;
      // r moves along with k, so the source stays the same number of scales behind.
      ++r;
    } else {
      e = _determineFilterFromResolution(c, PyrSize{c.width * double(f), c.height * double(f)});
      e.idx_ref = k;
    }
    const PyrSize integer{double(evenCeil(float(e.real_res.width))), double(evenCeil(float(e.real_res.height)))};
    const PyrSize& ref = _pyr_int_dims[e.idx_ref];
    // Replaces the factors with ones taken from the rounded sizes, since sampling runs over whole
    // pixels and not over the real-valued sizes.
    e.resampling_factor[0] = alignCornersFactorF(float(integer.width), float(ref.width));
    e.resampling_factor[1] = alignCornersFactorF(float(integer.height), float(ref.height));
    e.use_antialiasing = false;
    _pyrInfoArray[k + 1] = e;
    _pyr_real_dims[k + 1] = e.real_res;
    _pyr_int_dims[k + 1] = integer;
    // The next size continues from the unrounded one, so rounding up to even does not add up from
    // scale to scale.
    c = e.real_res;
    q = q / f;
    // The tolerance lets a rounded f still count as a halving: f = 0.7 gives 1 / 0.49 = 2.04 and
    // passes. With f = 0.5 the first value tested is 4, so the octave branch is not entered, but
    // the ratio of 2 picks the halving filter anyway.
    if (std::fabs(q - 2.0f) < 0.05f) octave = true;
  }
  _input_res = _max_input_res = from;
  _countScales = scales;
  return 0;
}

// Takes over the scales of another pyramid for an input of a different size. The scale sizes stay
// the same and are now understood relative to inputResolution.
int32_t PyrGPU::populatePyramidSchemeFromReference(const PyrGPU& reference, PyrSize inputResolution) {
  if (!positiveFinite(inputResolution)) return kParamErr;
  releaseResources();
  std::copy(std::begin(reference._pyrInfoArray), std::end(reference._pyrInfoArray), std::begin(_pyrInfoArray));
  std::copy(std::begin(reference._pyr_real_dims), std::end(reference._pyr_real_dims), std::begin(_pyr_real_dims));
  std::copy(std::begin(reference._pyr_int_dims), std::end(reference._pyr_int_dims), std::begin(_pyr_int_dims));
  _countScales = reference._countScales;
  _useAntialiasingForDownsamplingToFinestResolution = reference._useAntialiasingForDownsamplingToFinestResolution;
  _input_res = _max_input_res = inputResolution;
  // Not valid yet: the copy has no buffers until it allocates its own.
  _isValid = false;
  return 0;
}

// Needs a populated scheme. Buffer sizes grow with M relative to the scheme's input: a scheme for
// 1920 x 1080 with M = 3840 x 2160 doubles each side. The old buffers go first, so a failed call
// leaves none.
int32_t PyrGPU::allocateResourcesWithMaxInputResolution(PyrSize M) {
  releaseResources();
  if (_countScales < 1 || !positiveFinite(M) || !positiveFinite(_input_res)) return kParamErr;
  const float rx = float(M.width) / float(_input_res.width), ry = float(M.height) / float(_input_res.height);
  for (int32_t k = 0; k < _countScales; ++k) {
    const PyrSize& real = _pyrInfoArray[k].real_res;
    _pyr_pxbuf[k] = velmo::vintrel::CreatePixelBuffer(evenCeil(rx * float(real.width)),
                                                      evenCeil(ry * float(real.height)), media::kPixelFormat_32BGRA);
    if (!_pyr_pxbuf[k]) {
      releaseResources();
      return kAllocErr;
    }
  }
  if (_pyrInfoArray[0].use_antialiasing) {
    // Two buffers serve any number of halving rounds, because later rounds are smaller and take
    // turns in them. For 4032 x 3024 they are 2016 x 1512 and 1008 x 756.
    const int32_t w0 = evenCeil(float(M.width) * 0.5f), h0 = evenCeil(float(M.height) * 0.5f);
    _antialiasing_pxbuf[0] = velmo::vintrel::CreatePixelBuffer(w0, h0, media::kPixelFormat_32BGRA);
    // Rounded up to even like every halving the path makes: the second
    // round's destination is half of the first's, rounded up to even.
    _antialiasing_pxbuf[1] = velmo::vintrel::CreatePixelBuffer(
        int32_t(evenHalf(size_t(w0))), int32_t(evenHalf(size_t(h0))), media::kPixelFormat_32BGRA);
    if (!_antialiasing_pxbuf[0] || !_antialiasing_pxbuf[1]) {
      releaseResources();
      return kAllocErr;
    }
  }
  // Set once every buffer exists; the encoding methods test this flag instead of checking the
  // buffers one by one.
  _isValid = true;
  _max_input_res = M;
  return 0;
}

// Drops buffers and views but keeps the scheme, so allocateResourcesWithMaxInputResolution can be
// called again without populating anew.
void PyrGPU::releaseResources() {
  for (int32_t k = 0; k < kPyrMaxScales; ++k) {
    _pyr_pxbuf[k].reset();
    _pyr_tex[k].reset();
    _pyr_u32_alias_tex[k].reset();
  }
  _antialiasing_pxbuf[0].reset();
  _antialiasing_pxbuf[1].reset();
  _isValid = false;
}

// Null for a scale out of range, and also after allocation until an image has been processed,
// because the views are made then.
std::shared_ptr<Texture> PyrGPU::textureRGBAU8AtScale(int32_t k) const {
  return k < 0 || k >= _countScales ? nullptr : _pyr_tex[k];
}

std::shared_ptr<Texture> PyrGPU::textureU32AliasAtScale(int32_t k) const {
  return k < 0 || k >= _countScales ? nullptr : _pyr_u32_alias_tex[k];
}

int32_t PyrGPU::_createTextureViewsFromResolution(PyrSize I) {
  // A smaller input than the allocated maximum is accepted and uses part of each buffer; a larger
  // one on either axis would not fit.
  if (_max_input_res.width < std::floor(I.width) || _max_input_res.height < std::floor(I.height)) return kParamErr;
  const float rx = float(I.width) / float(_input_res.width), ry = float(I.height) / float(_input_res.height);
  for (int32_t k = 0; k < _countScales; ++k) {
    const PyrSize& real = _pyrInfoArray[k].real_res;
    // The views are made anew for each image, so a texture fetched after an earlier call may have
    // another size than the current one.
    _pyr_tex[k] = _krvContext->bindPixelBufferToKRV2DTexture(_pyr_pxbuf[k], PixelFormat::RGBA8Unorm, kScaleUsage,
                                                             size_t(evenCeil(rx * float(real.width))),
                                                             size_t(evenCeil(ry * float(real.height))), 0);
    _pyr_u32_alias_tex[k] = _pyr_tex[k] ? _pyr_tex[k]->newTextureViewWithPixelFormat(PixelFormat::R32Uint) : nullptr;
    if (!_pyr_u32_alias_tex[k]) return kAllocErr;
  }
  return 0;
}

int32_t PyrGPU::doImagePyramidWithCommandBuffer(const std::shared_ptr<CommandBuffer>& B,
                                                const std::shared_ptr<Texture>& X) {
  if (!B || !isColour(X) || !_isValid) return kParamErr;
  if (int32_t rc = _createTextureViewsFromResolution(PyrSize{double(X->width()), double(X->height())})) return rc;
  auto xAlias = X->newTextureViewWithPixelFormat(PixelFormat::R32Uint);
  if (!xAlias) return kAllocErr;
  for (int32_t k = 0; k < _countScales; ++k) {
    const PyrScaleInfo& e = _pyrInfoArray[k];
    int32_t rc;
    if (k == 0 && e.use_antialiasing) {
      // The reference sizes of the scheme are passed, not those of X; they decide the number of
      // halving rounds.
      rc = _downscaleAntialiasingWithCommandBuffer(B, X, _pyr_tex[0], _input_res, _pyr_int_dims[0]);
    } else {
      // A scale is made from the input or from an earlier scale only.
      if (k > 0 && (e.idx_ref < 0 || e.idx_ref >= k)) return kParamErr;
      const auto& src = k == 0 ? X : _pyr_tex[e.idx_ref];
      const auto& srcAlias = k == 0 ? xAlias : _pyr_u32_alias_tex[e.idx_ref];
      switch (e.kernel_filter) {
        case 0: rc = _doRPDDownscale1WithCommandBuffer(B, src, _pyr_tex[k], e.resampling_factor); break;
        // Halving reads and writes pixels as whole 32-bit words and takes no factor, hence the
        // aliases here and the colour textures in the other two cases.
        case 1: rc = downscale2XEqualWithCommandBuffer(B, srcAlias, _pyr_u32_alias_tex[k]); break;
        case 2: rc = _downscale2XBelowWithCommandBuffer(B, src, _pyr_tex[k], e.resampling_factor); break;
        default: return kParamErr;
      }
    }
    // Passes encoded before the failure stay in the command buffer, so after an error the caller
    // should not count on any scale.
    if (rc != 0) return rc;
  }
  return 0;
}

// Shared by the three filters: input at texture index 0, output at 1. A null factor means that the
// kernel takes no bytes.
int32_t PyrGPU::encodePass(const std::shared_ptr<CommandBuffer>& B,
                           const std::shared_ptr<ComputePipelineState>& pipeline,
                           const std::shared_ptr<Texture>& in_tex, const std::shared_ptr<Texture>& out_tex,
                           const float* factor, const char* method) {
  // Nothing is encoded with a missing pipeline or texture.
  if (!B || !pipeline || !in_tex || !out_tex) return kAllocErr;
  auto enc = B->computeCommandEncoder();
  if (!enc) return TAV_SIGNAL_ERROR(-1, "cmdEnc is NULL", method);
  enc->setComputePipelineState(pipeline);
  enc->setTexture(in_tex, 0);
  enc->setTexture(out_tex, 1);
  if (factor) {
    // The scheme stores destination over source, while the kernels take source over destination:
    // 0.357 is passed as about 2.8.
    const PyrKernelFactor g{reciprocal(factor[0]), reciprocal(factor[1])};
    enc->setBytes(&g, sizeof g, 0);
  }
  const uint64_t E = std::max<uint32_t>(1, pipeline->threadExecutionWidth());
  const uint64_t H = std::max<uint64_t>(1, pipeline->maxTotalThreadsPerThreadgroup() / E);
  const uint64_t w = out_tex->width(), h = out_tex->height();
  // Group counts are rounded up so that the right and bottom edges are covered: width 1000 with E
  // = 32 takes 32 groups, or 1024 threads, of which the last 24 lie outside the texture.
  enc->dispatchThreadgroups(kovrel::Size{(w + E - 1) / E, (h + H - 1) / H, 1}, kovrel::Size{E, H, 1});
  enc->endEncoding();
  return 0;
}

int32_t PyrGPU::_doRPDDownscale1WithCommandBuffer(const std::shared_ptr<CommandBuffer>& B,
                                                  const std::shared_ptr<Texture>& in_tex,
                                                  const std::shared_ptr<Texture>& out_tex,
                                                  const float scaling_factor[2]) {
  // The class is taken from the same reciprocal that encodePass hands to the kernel, so variant
  // and factor agree.
  const uint32_t cx = axisClass(reciprocal(scaling_factor[0])), cy = axisClass(reciprocal(scaling_factor[1]));
  return encodePass(B, _KernelDownscaleImage1[cx][cy], in_tex, out_tex, scaling_factor,
                    "-[PyrGPU _doRPDDownscale1WithCommandBuffer:in_tex:out_tex:scaling_factor:]");
}

int32_t PyrGPU::_downscale2XBelowWithCommandBuffer(const std::shared_ptr<CommandBuffer>& B,
                                                   const std::shared_ptr<Texture>& in_tex,
                                                   const std::shared_ptr<Texture>& out_tex,
                                                   const float scaling_factor[2]) {
  return encodePass(B, _computePipelines[0], in_tex, out_tex, scaling_factor,
                    "-[PyrGPU _downscale2XBelowWithCommandBuffer:in_tex:out_tex:scaling_factor:]");
}

int32_t PyrGPU::downscale2XEqualWithCommandBuffer(const std::shared_ptr<CommandBuffer>& B,
                                                  const std::shared_ptr<Texture>& in_u32_alias_tex,
                                                  const std::shared_ptr<Texture>& out_u32_alias_tex) {
  return encodePass(B, _computePipelines[1], in_u32_alias_tex, out_u32_alias_tex, nullptr,
                    "-[PyrGPU downscale2XEqualWithCommandBuffer:in_u32_alias_tex:out_u32_alias_tex:]");
}

// Halves the input until one more halving would go below the target, then closes the remaining gap
// with the fractional filter. From 4032 x 3024 to 640 x 480 it makes 2016 x 1512 and 1008 x 756,
// stops because 1008 is not above 1280, and ends with the factor 639 / 1007.
int32_t PyrGPU::_downscaleAntialiasingWithCommandBuffer(const std::shared_ptr<CommandBuffer>& B,
                                                        const std::shared_ptr<Texture>& X,
                                                        const std::shared_ptr<Texture>& D, PyrSize in_ref_res,
                                                        PyrSize out_ref_res) {
  if (!isColour(X) || !_isValid) return kParamErr;
  // The scratch textures take the format of X, so words copied through the aliases keep their
  // channel order.
  const PixelFormat P = X->pixelFormat();
  const size_t ow = wholePixels(out_ref_res.width), oh = wholePixels(out_ref_res.height);
  size_t cw = wholePixels(in_ref_res.width), ch = wholePixels(in_ref_res.height);
  std::shared_ptr<Texture> current = X;
  // w and h follow the real texture while cw and ch follow the reference size. They differ when
  // the image is not the size the scheme was made for.
  size_t w = X->width(), h = X->height();
  int scratch = 0;
  bool first = true;
  // Halving stops shrinking at 2 pixels: a side of 2 ends the rounds.
  while (ch > 2 * oh && cw > 2 * ow && ch > 2 && cw > 2) {
    const size_t nw = evenHalf(w), nh = evenHalf(h);
    std::shared_ptr<Texture> src = current;
    // The first round reads X itself; later ones read the buffer that the previous round wrote,
    // bound at exactly the size written.
    if (!first)
      src = _krvContext->bindPixelBufferToKRV2DTexture(_antialiasing_pxbuf[scratch ^ 1], P, kSourceUsage, w, h, 0);
    auto dst = _krvContext->bindPixelBufferToKRV2DTexture(_antialiasing_pxbuf[scratch], P, kScaleUsage, nw, nh, 0);
    auto srcAlias = src ? src->newTextureViewWithPixelFormat(PixelFormat::R32Uint) : nullptr;
    auto dstAlias = dst ? dst->newTextureViewWithPixelFormat(PixelFormat::R32Uint) : nullptr;
    if (!srcAlias || !dstAlias) return kAllocErr;
    if (int32_t rc = downscale2XEqualWithCommandBuffer(B, srcAlias, dstAlias)) return rc;
    cw = evenHalf(cw);
    ch = evenHalf(ch);
    current = dst;
    w = nw;
    h = nh;
    // Swaps the roles of the two buffers, so a round never reads the buffer it writes.
    scratch ^= 1;
    first = false;
  }
  // If no round ran, current is still X and this factor covers the whole reduction.
  const float factor[2] = {alignCornersFactorF(float(ow), float(cw)), alignCornersFactorF(float(oh), float(ch))};
  return _downscale2XBelowWithCommandBuffer(B, current, D, factor);
}
