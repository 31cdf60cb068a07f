/*
 * Builds a cyclic palette of RGB bytes and maps floats onto it, so that a one-channel image can be
 * shown in false colour. Creation sizes six colour transitions, fills them in order, then
 * optionally reverses and rotates the result. Lookup blends two neighbouring entries for a
 * position in [0, 1], and the image pass stretches the input's own value range over that interval
 * before asking for each channel. The creator's result belongs to the caller, who releases it
 * through the destroy function.
 */
#include "Sources/Capture/TavColorsWheel.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "foundation/Consistency.h"

namespace velmo::vintrel {

namespace {

constexpr const char* kSource = "Sources/Capture/TavColorsWheel";

// The module's checks: a failed one is a broken invariant of its caller. The
// line numbers are the ones its reports have always carried.
void check(bool ok, const char* function, int line, const char* condition) {
  if (ok) return;
  velmo::reportInternalConsistencyFailure(std::string(condition) + " at " + kSource + ":" + std::to_string(line),
                                          kSource, function);
}

// Swaps whole three-byte entries, so the channel order inside an entry survives. An empty or
// single-entry range is left alone.
void reverse(uint8_t* colors, int32_t from, int32_t to) {  // entries from..to-1
  for (int32_t a = from, b = to - 1; a < b; ++a, --b)
    for (int c = 0; c < 3; ++c) std::swap(colors[3 * a + c], colors[3 * b + c]);
}

}  // namespace

// The ranges are percentages of numColors, and the real entry count is the sum of the truncated
// shares, so it can differ from numColors. Returns null when memory runs out.
ColorsWheelContext* createColorsWheel_(int32_t numColors, int32_t rangeBC, int32_t rangeCG, int32_t rangeGY,
                                       int32_t rangeYR, int32_t rangeRM, int32_t rangeMB, int32_t firstTransition,
                                       float phase) {
  static const char* const kFn = "createColorsWheel_";
  check(rangeBC >= 0, kFn, 83, "rangeBC >= 0");
  check(rangeCG >= 0, kFn, 84, "rangeCG >= 0");
  check(rangeGY >= 0, kFn, 85, "rangeGY >= 0");
  check(rangeYR >= 0, kFn, 86, "rangeYR >= 0");
  check(rangeRM >= 0, kFn, 87, "rangeRM >= 0");
  check(rangeMB >= 0, kFn, 88, "rangeMB >= 0");
  const int32_t ranges[6] = {rangeBC, rangeCG, rangeGY, rangeYR, rangeRM, rangeMB};
  int32_t n[6];
  int64_t total = 0;
  for (int t = 0; t < 6; ++t) {
    // In 64 bits: the product of two int32 may not fit 32.
    const int64_t entries = int64_t(ranges[t]) * int64_t(numColors) / 100;
    // A share below one entry drops its transition: 15 percent of 5 colours is 0.75, which
    // truncates to 0. Negative shares also become 0.
    n[t] = entries > 0 && entries < INT32_MAX ? int32_t(entries) : 0;
    total += n[t];
  }
  // The upper bound keeps byte offsets of the form 3 * index within int32, which reverse relies
  // on.
  check(total > 0 && total <= INT32_MAX / 3, kFn, 100, "count > 0");
  const int32_t count = int32_t(total);

  auto* ctx = new (std::nothrow) ColorsWheelContext;
  if (!ctx) return nullptr;
  ctx->colors = new (std::nothrow) uint8_t[size_t(count) * 3];
  if (!ctx->colors) {
    delete ctx;
    return nullptr;
  }
  // Must be set before the fill, because the component setter checks k against it.
  ctx->count = count;
  int32_t k = 0;
  for (int t = 0; t < 6; ++t)
    for (int32_t i = 0; i < n[t]; ++i, ++k) {
      // The ramp stops short of 255, since the next transition starts with the full value: with 4
      // entries d runs 0, 63, 127, 191.
      const int32_t d = int32_t(255 * int64_t(i) / n[t]);
      switch (t) {
        case 0: setColorsWheelComponent_(ctx, 0, d, 255, k); break;
        case 1: setColorsWheelComponent_(ctx, 0, 255, 255 - d, k); break;
        case 2: setColorsWheelComponent_(ctx, d, 255, 0, k); break;
        case 3: setColorsWheelComponent_(ctx, 255, 255 - d, 0, k); break;
        case 4: setColorsWheelComponent_(ctx, 255, 0, d, k); break;
        default: setColorsWheelComponent_(ctx, 255 - d, 0, 255, k); break;
      }
    }
  if (firstTransition < 0 && count >= 2) reverse(ctx->colors, 0, count);
  // Selectors past the sixth transition would count transitions that do not
  // exist; they rotate by all six, which leaves the palette as it is.
  int64_t kt = firstTransition >= 0 ? int64_t(firstTransition) - 1 : int64_t(firstTransition) + 6;
  if (kt > 6) kt = 6;
  // Selectors 0 and 1 both keep the order as it stands; 3 gives kt = 2 and skips two transitions'
  // worth of entries. Negative ones map -6 to 0 and -1 to 5, applied after the reversal.
  if (kt > 0) {
    int64_t s = 0;
    for (int t = 0; t < kt; ++t) s += n[t];
    s %= count;
    if (s > 0) {
      // Three reversals rotate left by s in place: with s = 2, ABCDE becomes BACDE, BAEDC, then
      // CDEAB.
      reverse(ctx->colors, 0, int32_t(s));
      reverse(ctx->colors, int32_t(s), count);
      reverse(ctx->colors, 0, count);
    }
  }
  ctx->firstTransition = firstTransition;
  ctx->phase = phase;
  return ctx;
}

// Clears the caller's pointer, so a second call through it does nothing.
void destroyColorsWheel_(ColorsWheelContext** ctx) {
  if (!ctx || !*ctx) return;
  delete[](*ctx)->colors;
  delete *ctx;
  *ctx = nullptr;
}

void setColorsWheelComponent_(ColorsWheelContext* ctx, int32_t red, int32_t green, int32_t blue, int32_t k) {
  check(ctx && (k >= 0) && (k < ColorsWheelContext_countColorsTransitions(ctx)), "setColorsWheelComponent_", 75,
        "(k >= 0) && (k < ColorsWheelContext_countColorsTransitions(ctx))");
  ctx->colors[3 * size_t(k)] = uint8_t(red);
  ctx->colors[3 * size_t(k) + 1] = uint8_t(green);
  ctx->colors[3 * size_t(k) + 2] = uint8_t(blue);
}

int32_t ColorsWheelContext_countColorsTransitions(const ColorsWheelContext* ctx) { return ctx ? ctx->count : 0; }

int32_t ColorsWheelContext_computeColorComponent(const ColorsWheelContext* ctx, int32_t channel, float v) {
  check((v >= 0.f) && (v <= 1.f), "ColorsWheelContext_computeColorComponent", 159, "(v >= 0.f) && (v <= 1.f)");
  if (!ctx || ctx->count <= 0 || channel < 0 || channel > 2) return 0;
  if (ctx->phase != 0.0f) {
    // The phase is in radians, one turn being the whole wheel: a phase of pi moves 0.75 to 1.25,
    // which wraps to 0.25.
    v += float(double(ctx->phase) / (2.0 * M_PI));
    if (v < 0.0f)
      v += 1.0f;
    else if (v > 1.0f)
      v -= 1.0f;
    // An offset beyond one turn (or a non-finite one) would still be out of
    // range after the single wrap: it is held to the wheel's ends.
    if (!(v >= 0.0f)) v = 0.0f;
    if (!(v <= 1.0f)) v = 1.0f;
  }
  v = v * float(ctx->count - 1);
  int32_t i = int32_t(v);
  // For large counts the float product can round up past the last index.
  if (i > ctx->count - 1) i = ctx->count - 1;
  // The wrap keeps j valid at the last entry, where f is 0 and the first entry gets no weight.
  const int32_t j = (i + 1) % ctx->count;
  const float f = v - float(i);
  const float ci = ctx->colors[3 * size_t(i) + size_t(channel)];
  const float cj = ctx->colors[3 * size_t(j) + size_t(channel)];
  return int32_t(((1.0f - f) * ci / 255.0f + f * cj / 255.0f) * 255.0f);
}

// Strides are in bytes, and each output pixel takes four bytes, the last an opaque alpha.
void ColorsWheelContext_applyToImage(const ColorsWheelContext* ctx, int32_t width, int32_t height, const void* src,
                                     int32_t srcRowStride, int32_t srcPixelStride, void* dst, int32_t dstRowStride,
                                     int32_t dstPixelStride) {
  if (height < 1 || width < 1 || !ctx || !src || !dst) return;
  auto pixel = [&](int32_t x, int32_t y) {
    float v;
    const auto* p = static_cast<const uint8_t*>(src) + int64_t(y) * srcRowStride + int64_t(x) * srcPixelStride;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  };
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const float v = pixel(x, y);
      // NaN stays out of the range, but infinities count: one positive infinity among finite
      // values sends those to 0 and itself to 1.
      if (std::isnan(v)) continue;
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const float v = pixel(x, y);
      auto* out = static_cast<uint8_t*>(dst) + int64_t(y) * dstRowStride + int64_t(x) * dstPixelStride;
      if (std::isnan(v)) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 255;
        continue;
      }
      // Number-preferring clamp: a NaN quotient (all values equal) gives 1.
      const float t = std::fmax(std::fmin((v - lo) / (hi - lo), 1.0f), 0.0f);
      for (int c = 0; c < 3; ++c) out[c] = uint8_t(ColorsWheelContext_computeColorComponent(ctx, c, t));
      out[3] = 255;
    }
}

}  // namespace velmo::vintrel
