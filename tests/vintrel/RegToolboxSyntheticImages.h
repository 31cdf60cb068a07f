// Synthetic textured frames for the registration toolbox's tests and
// benchmark: multi-octave value noise, a continuous function of the plane,
// so a frame seen through a known transform is sampled exactly rather than
// resampled from another frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace regtoolbox_synthetic {

// A 3 x 3 row-major matrix acting on (x, y, 1).
struct Transform {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  void apply(double x, double y, double* ox, double* oy) const {
    const double w = m[6] * x + m[7] * y + m[8];
    *ox = (m[0] * x + m[1] * y + m[2]) / w;
    *oy = (m[3] * x + m[4] * y + m[5]) / w;
  }
  Transform inverse() const {
    const double* a = m;
    const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8], c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    Transform t;
    t.m[0] = c00 / det;
    t.m[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    t.m[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    t.m[3] = c01 / det;
    t.m[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    t.m[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    t.m[6] = c02 / det;
    t.m[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    t.m[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    return t;
  }
};

inline Transform translation(double dx, double dy) { return Transform{{1, 0, dx, 0, 1, dy, 0, 0, 1}}; }

inline double lattice(int64_t ix, int64_t iy, uint32_t seed) {
  uint64_t h = uint64_t(ix) * 0x9E3779B97F4A7C15ull ^ uint64_t(iy) * 0xC2B2AE3D27D4EB4Full ^
               (uint64_t(seed) + 1) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return double(h & 0xFFFF) / 65535.0;
}

inline double valueNoise(double x, double y, uint32_t seed) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int64_t ix = int64_t(fx), iy = int64_t(fy);
  double ax = x - fx, ay = y - fy;
  ax = ax * ax * (3 - 2 * ax);
  ay = ay * ay * (3 - 2 * ay);
  const double top = lattice(ix, iy, seed) * (1 - ax) + lattice(ix + 1, iy, seed) * ax;
  const double bottom = lattice(ix, iy + 1, seed) * (1 - ax) + lattice(ix + 1, iy + 1, seed) * ax;
  return top * (1 - ay) + bottom * ay;
}

// 8-bit texture value at a point of the plane: octaves of 4 to 64 pixels.
inline uint8_t texture(double x, double y, uint32_t seed) {
  double sum = 0;
  const double periods[] = {4, 8, 16, 32, 64};
  for (int o = 0; o < 5; ++o) sum += valueNoise(x / periods[o], y / periods[o], seed * 8 + uint32_t(o));
  double v = 0.5 + (sum / 5 - 0.5) * 2.8;
  v = v < 0 ? 0 : (v > 1 ? 1 : v);
  return uint8_t(v * 255.0 + 0.5);
}

// A w x h frame (rows `stride` bytes apart) whose pixel q shows the texture
// at seenThrough(q): the reference seen through the inverse of a transform
// that maps reference pixels to this frame's pixels.
inline void renderFrame(uint8_t* base, size_t stride, uint32_t w, uint32_t h, const Transform& seenThrough,
                        uint32_t seed) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double sx, sy;
      seenThrough.apply(x, y, &sx, &sy);
      base[size_t(y) * stride + x] = texture(sx, sy, seed);
    }
}

// Zero-mean normalised cross-correlation of two equally long series.
inline double ncc(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(a.size());
  mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

}  // namespace regtoolbox_synthetic
