// Synthetic dual-camera rigs for the calibration-core tests. Pixels follow the
// core's convention: a pixel (u, v) looks along ((cx - u)/f, (cy - v)/f, 1).
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "Capture/Processing/Calibration/AdaptiveCorrectionV2/CalibrationRecords.h"

namespace velmo::vintrel::test {

struct Vec3 {
  double x, y, z;
};

// Rotation from Euler angles (radians), R = Rz * Ry * Rx, row-major 3x3.
inline void RotationFromAngles(double ax, double ay, double az, double R[9]) {
  const double cx = std::cos(ax), sx = std::sin(ax);
  const double cy = std::cos(ay), sy = std::sin(ay);
  const double cz = std::cos(az), sz = std::sin(az);
  const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
  const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
  const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
  double T[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      T[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) T[3 * i + j] += Ry[3 * i + k] * Rx[3 * k + j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      R[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) R[3 * i + j] += Rz[3 * i + k] * T[3 * k + j];
    }
}

inline void SetExtrinsic(CalModel& m, const double R[9], const Vec3& t) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.extrinRotRefefenceToAuxiliary[4 * r + c] = R[3 * r + c];
  }
  m.extrinRotRefefenceToAuxiliary[3] = t.x;
  m.extrinRotRefefenceToAuxiliary[7] = t.y;
  m.extrinRotRefefenceToAuxiliary[11] = t.z;
}

// A tele/wide rig whose auxiliary camera centre sits at `centre` (millimetres)
// in reference coordinates: t = -R * centre.
inline CalModel MakeRig(double f0, double f1, double cx0, double cy0, double cx1, double cy1, double ax, double ay,
                        double az, const Vec3& centre) {
  CalModel m{};
  m.focalLengthPix[0] = f0;
  m.focalLengthPix[1] = f1;
  m.opticalCenterX[0] = cx0;
  m.opticalCenterY[0] = cy0;
  m.opticalCenterX[1] = cx1;
  m.opticalCenterY[1] = cy1;
  double R[9];
  RotationFromAngles(ax, ay, az, R);
  const Vec3 t{-(R[0] * centre.x + R[1] * centre.y + R[2] * centre.z),
               -(R[3] * centre.x + R[4] * centre.y + R[5] * centre.z),
               -(R[6] * centre.x + R[7] * centre.y + R[8] * centre.z)};
  SetExtrinsic(m, R, t);
  return m;
}

inline Vec3 ReferenceRay(const CalModel& m, double u, double v) {
  return {(m.opticalCenterX[0] - u) / m.focalLengthPix[0], (m.opticalCenterY[0] - v) / m.focalLengthPix[0], 1.0};
}

// Projects a reference-frame point into the auxiliary camera.
inline void ProjectAuxiliary(const CalModel& m, const Vec3& X, double* u, double* v) {
  const double* e = m.extrinRotRefefenceToAuxiliary;
  const double xa = e[0] * X.x + e[1] * X.y + e[2] * X.z + e[3];
  const double ya = e[4] * X.x + e[5] * X.y + e[6] * X.z + e[7];
  const double za = e[8] * X.x + e[9] * X.y + e[10] * X.z + e[11];
  *u = m.opticalCenterX[1] - m.focalLengthPix[1] * xa / za;
  *v = m.opticalCenterY[1] - m.focalLengthPix[1] * ya / za;
}

struct PointPairs {
  std::vector<double> reference;  // interleaved (x, y)
  std::vector<double> auxiliary;
  int count() const { return static_cast<int>(reference.size() / 2); }
  void add(double ur, double vr, double ua, double va) {
    reference.push_back(ur);
    reference.push_back(vr);
    auxiliary.push_back(ua);
    auxiliary.push_back(va);
  }
};

// Perfect correspondences of scene points at depths in [zMin, zMax] (log
// spread) seen at reference pixels spread over a width x height image.
inline PointPairs MakePerfectPairs(const CalModel& m, int count, double width, double height, double zMin, double zMax,
                                   unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pu(0.05 * width, 0.95 * width);
  std::uniform_real_distribution<double> pv(0.05 * height, 0.95 * height);
  std::uniform_real_distribution<double> pz(std::log(zMin), std::log(zMax));
  PointPairs pairs;
  for (int i = 0; i < count; ++i) {
    const double u = pu(rng), v = pv(rng), z = std::exp(pz(rng));
    const Vec3 ray = ReferenceRay(m, u, v);
    double ua, va;
    ProjectAuxiliary(m, {ray.x * z, ray.y * z, z}, &ua, &va);
    pairs.add(u, v, ua, va);
  }
  return pairs;
}

// A tele/wide rig with a random small rotation (each angle within +-maxAngle
// radians) and an auxiliary camera centre that always has a y component: a
// baseline of about 10 to 14 mm at a random angle within +-maxBaselineAngle of
// the +y or -y axis, with a small z offset.
inline CalModel RandomRig(std::mt19937& rng, double maxAngle = 0.02, double maxBaselineAngle = 0.6) {
  std::uniform_real_distribution<double> angle(-maxAngle, maxAngle);
  std::uniform_real_distribution<double> direction(-maxBaselineAngle, maxBaselineAngle);
  std::uniform_real_distribution<double> length(10.0, 14.0), offset(-0.5, 0.5);
  std::uniform_real_distribution<double> centre(-40.0, 40.0), focal(-80.0, 80.0);
  const double sign = std::bernoulli_distribution(0.5)(rng) ? 1.0 : -1.0;
  const double a = direction(rng), b = length(rng);
  const Vec3 c{b * std::sin(a), sign * b * std::cos(a), offset(rng)};
  const double ax = angle(rng), ay = angle(rng), az = angle(rng);
  return MakeRig(2850.0 + focal(rng), 1620.0 + focal(rng), 2016.0 + centre(rng), 1512.0 + centre(rng),
                 2016.0 + centre(rng), 1512.0 + centre(rng), ax, ay, az, c);
}

// Scene points from 400 mm to far beyond any far plane: log-uniform depths
// up to 1e5 mm, and one pair in ten at 1e9 mm. Gaussian noise of `noise`
// pixels on every coordinate; a fraction `outliers` of the auxiliary points is
// replaced by a random point of the image.
inline PointPairs MakeScenePairs(const CalModel& m, int count, double noise, double outliers, unsigned seed,
                                 double width = 4032.0, double height = 3024.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pu(0.05 * width, 0.95 * width);
  std::uniform_real_distribution<double> pv(0.05 * height, 0.95 * height);
  std::uniform_real_distribution<double> logZ(std::log(400.0), std::log(1e5));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> n(0.0, noise > 0.0 ? noise : 1.0);
  const auto jitter = [&] { return noise > 0.0 ? n(rng) : 0.0; };
  PointPairs pairs;
  for (int i = 0; i < count; ++i) {
    const double u = pu(rng), v = pv(rng);
    const double z = unit(rng) < 0.1 ? 1e9 : std::exp(logZ(rng));
    const Vec3 ray = ReferenceRay(m, u, v);
    double ua, va;
    ProjectAuxiliary(m, {ray.x * z, ray.y * z, z}, &ua, &va);
    if (unit(rng) < outliers) {
      ua = pu(rng);
      va = pv(rng);
    }
    pairs.add(u + jitter(), v + jitter(), ua + jitter(), va + jitter());
  }
  return pairs;
}

// Exact distance, in auxiliary pixels, from each auxiliary point to the
// epipolar line of its reference point, averaged over the pairs. Works on
// rays and the essential matrix, not on the fundamental matrix of the core.
inline double MeanEpipolarDistance(const CalModel& m, const PointPairs& pairs) {
  const double* e = m.extrinRotRefefenceToAuxiliary;
  const double t[3] = {e[3], e[7], e[11]};
  double E[9];  // [t]x R
  for (int j = 0; j < 3; ++j) {
    E[j] = t[1] * e[8 + j] - t[2] * e[4 + j];
    E[3 + j] = t[2] * e[j] - t[0] * e[8 + j];
    E[6 + j] = t[0] * e[4 + j] - t[1] * e[j];
  }
  double sum = 0.0;
  for (int i = 0; i < pairs.count(); ++i) {
    const Vec3 r = ReferenceRay(m, pairs.reference[2 * i], pairs.reference[2 * i + 1]);
    const double ax = (m.opticalCenterX[1] - pairs.auxiliary[2 * i]) / m.focalLengthPix[1];
    const double ay = (m.opticalCenterY[1] - pairs.auxiliary[2 * i + 1]) / m.focalLengthPix[1];
    const double l0 = E[0] * r.x + E[1] * r.y + E[2] * r.z;
    const double l1 = E[3] * r.x + E[4] * r.y + E[5] * r.z;
    const double l2 = E[6] * r.x + E[7] * r.y + E[8] * r.z;
    sum += std::fabs(ax * l0 + ay * l1 + l2) / std::hypot(l0, l1) * m.focalLengthPix[1];
  }
  return sum / pairs.count();
}

// Undistortion models that leave the points as they are.
inline DistortionModel IdentityUndistortion(const CalModel& m, int camera) {
  DistortionModel d{};
  d.pixelSizeMM = camera == 0 ? 0.0014 : 0.001;
  d.focalLengthPix = m.focalLengthPix[camera];
  d.opticalCenterX = m.opticalCenterX[camera];
  d.opticalCenterY = m.opticalCenterY[camera];
  return d;
}

// The calibration a run starts from: the truth with its intrinsics off by a
// few pixels, well inside the tuning boxes.
inline CalModel Perturbed(const CalModel& truth) {
  CalModel m = truth;
  m.focalLengthPix[0] += 25.0;
  m.focalLengthPix[1] -= 20.0;
  m.opticalCenterX[0] += 8.0;
  m.opticalCenterX[1] -= 12.0;
  m.opticalCenterY[1] += 5.0;
  return m;
}

// The tuning defaults of the adaptive-correction core.
inline AdaptiveCorrectionConfig DefaultConfig() { return AdaptiveCorrectionConfigDefaults(); }

}  // namespace velmo::vintrel::test
