// The colour wheel: a palette of RGB false colours built from up to six hue
// transitions (blue -> cyan -> green -> yellow -> red -> magenta -> blue),
// value lookups by linear interpolation between neighbouring entries, and the
// mapping of a float image onto the palette over the image's own value range.
// Debug images only; nothing in the processing path calls it.
#pragma once

#include <cstdint>

namespace velmo::vintrel {

struct ColorsWheelContext {
  uint8_t* colors = nullptr;  // count entries of red, green, blue
  int32_t count = 0;
  int32_t firstTransition = 0;
  float phase = 0.0f;  // radians added to every looked-up value
};

// The ranges are percentages of numColors per transition, in palette order.
// A failed check (a negative range, an empty palette) ends the process with
// a report naming the condition. nullptr only when memory runs out.
ColorsWheelContext* createColorsWheel_(int32_t numColors, int32_t rangeBC, int32_t rangeCG, int32_t rangeGY,
                                       int32_t rangeYR, int32_t rangeRM, int32_t rangeMB, int32_t firstTransition,
                                       float phase);
// Frees the context and sets *ctx to null; a null pointer is ignored.
void destroyColorsWheel_(ColorsWheelContext** ctx);
void setColorsWheelComponent_(ColorsWheelContext* ctx, int32_t red, int32_t green, int32_t blue, int32_t k);
// Channel 0, 1 or 2 (red, green, blue) at v in [0, 1], as 0..255.
int32_t ColorsWheelContext_computeColorComponent(const ColorsWheelContext* ctx, int32_t channel, float v);
int32_t ColorsWheelContext_countColorsTransitions(const ColorsWheelContext* ctx);
// One float per source pixel to red, green, blue, alpha bytes; strides in
// bytes. NaN pixels are black and take no part in the value range.
void ColorsWheelContext_applyToImage(const ColorsWheelContext* ctx, int32_t width, int32_t height, const void* src,
                                     int32_t srcRowStride, int32_t srcPixelStride, void* dst, int32_t dstRowStride,
                                     int32_t dstPixelStride);

}  // namespace velmo::vintrel
