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
inline CalModel MakeRig(double f0, double f1, double cx0, double cy0, double cx1, double cy1,
                        double ax, double ay, double az, const Vec3& centre) {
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
    return {(m.opticalCenterX[0] - u) / m.focalLengthPix[0],
            (m.opticalCenterY[0] - v) / m.focalLengthPix[0], 1.0};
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
inline PointPairs MakePerfectPairs(const CalModel& m, int count, double width, double height,
                                   double zMin, double zMax, unsigned seed) {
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

// The tuning defaults of the adaptive-correction core.
inline AdaptiveCorrectionConfig DefaultConfig() {
    AdaptiveCorrectionConfig c{};
    c.epErrorLimitWidePix_FirstPass = 50.0;
    c.epErrorLimitWidePix_SecondPass = 4.0;
    c.rangePFL_T = 60.0;
    c.rangePFL_W = 50.0;
    c.rangeOCxT = 30.0;
    c.rangeOCxW = 50.0;
    c.rangeOCyW = 50.0;
    c.intermediateMacroDistMM = 400.0;
    c.extremeMacroDistMM = 300.0;
    c.minPointsForAdjustment = 50;
    c.errorVal_GreaterThanInf = 1.0;
    c.errorVal_LessThanExtremeMacro = 0.4;
    c.errorVal_BetweenIntermediate_ExtremeMacro = 0.1;
    c.runAnalyticalPreconditioning = true;
    c.spgEpsilon = 0.001;
    return c;
}

}  // namespace velmo::vintrel::test
