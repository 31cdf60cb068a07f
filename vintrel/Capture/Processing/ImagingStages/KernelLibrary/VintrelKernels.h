// The plug-in's GPU kernel library. The shared object built from these files
// is the bundle's kernel library; vintrelRegisterKernels also fills an
// in-process library (tests and benchmarks).
#pragma once

#include "kovrel/KovrelKernel.h"

namespace vintrel_kernels {

void kernelDownscaleImage2To1(const kovrel::ThreadgroupContext& ctx);
void kernelSimple3x3BoxFilter(const kovrel::ThreadgroupContext& ctx);
void kernelSpecialImageConverterA(const kovrel::ThreadgroupContext& ctx);

// Registration-toolbox kernels whose arithmetic is still to be written (the
// corner detection, NCC matching, solvers and warp). They are registered
// under their library names so the pipelines exist, and they leave results
// that callers treat as "nothing found": every corner and match gets score 0,
// every solver writes the identity, the warp writes nothing.
void pendingCornerResponse(const kovrel::ThreadgroupContext& ctx);
void pendingCornerDetectFirstPass4x4(const kovrel::ThreadgroupContext& ctx);
void pendingCornerDetectFinalPass(const kovrel::ThreadgroupContext& ctx);
void pendingNccMatch(const kovrel::ThreadgroupContext& ctx);
void pendingTransformSolver(const kovrel::ThreadgroupContext& ctx);
void pendingWarpImage(const kovrel::ThreadgroupContext& ctx);

}  // namespace vintrel_kernels

void vintrelRegisterKernels(kovrel::KernelRegistrar* registrar);
