// The plug-in's GPU kernel library. The shared object built from these files
// is the bundle's kernel library; vintrelRegisterKernels also fills an
// in-process library (tests and benchmarks).
#pragma once

#include "kovrel/KovrelKernel.h"

namespace vintrel_kernels {

void kernelDownscaleImage2To1(const kovrel::ThreadgroupContext& ctx);
void kernelSimple3x3BoxFilter(const kovrel::ThreadgroupContext& ctx);
void kernelSpecialImageConverterA(const kovrel::ThreadgroupContext& ctx);

// Corner detection on the reference image.
void kernelCornerResponse(const kovrel::ThreadgroupContext& ctx);
void kernelCornerDetectFirstPass4x4(const kovrel::ThreadgroupContext& ctx);
void kernelCornerDetectFinalPass(const kovrel::ThreadgroupContext& ctx);
// Matching, the transform solvers and the warp.
void kernelNccMatch(const kovrel::ThreadgroupContext& ctx);
void kernelRigidSolver(const kovrel::ThreadgroupContext& ctx);
void kernelAffineSolver(const kovrel::ThreadgroupContext& ctx);
void kernelHomographySolver(const kovrel::ThreadgroupContext& ctx);
void kernelWarpImage(const kovrel::ThreadgroupContext& ctx);

}  // namespace vintrel_kernels

void vintrelRegisterKernels(kovrel::KernelRegistrar* registrar);
