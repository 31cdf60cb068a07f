// Kernels of the half-size downscaler and converter.
//
// Every kernel samples with pixel centres at integer coordinates: output
// pixel x of a plane stands for input position offset + scale * x, so a
// half-size output pixel x sits exactly on input pixel 2x and a crop offset
// of W/4 is a whole pixel. Each output pixel averages the input over a
// footprint of max(scale, 1) input pixels centred on that position (a pixel
// counts with the part of it the footprint covers); reads are clamped to the
// last row and column, so odd sizes never read past the plane.
//
// Chroma sits on the even luma pixels (chroma texel j at luma 2j). Colour
// output is full-range 4:2:0 converted with the common full-range matrix;
// alpha is opaque.
#pragma once

#include "kovrel/KovrelKernel.h"

namespace vintrel_kernels {

// Scale and offset of the magnified crop (bytes at index 0), in this order.
struct DownscaleAndCropParams {
  float scaleX, offsetX, scaleY, offsetY;
};
static_assert(sizeof(DownscaleAndCropParams) == 16);

// Textures: 0 luma (R8Unorm), 1 chroma (RG8Unorm), 2 output (BGRA8Unorm),
// 3 luma output (R8Unorm) or none; bytes 0: the gain (float). The input is
// scaled to the output size.
void kernelDownscalerConverterYUVA(const kovrel::ThreadgroupContext& ctx);
// Textures: 0 luma input, 1 luma output of half its size (both R8Unorm).
void kernelDownscalerConverterY(const kovrel::ThreadgroupContext& ctx);
// Textures as the colour kernel, no bytes: the output is the input's centre,
// unscaled (output x is input x + (inputWidth - outputWidth) / 2).
void kernelDownscaleConvertAndCenterCrop(const kovrel::ThreadgroupContext& ctx);
// Textures: 0 luma input, 1 luma output (R8Unorm); bytes 0: the parameters.
void kernelDownscaleAndCrop(const kovrel::ThreadgroupContext& ctx);

}  // namespace vintrel_kernels
