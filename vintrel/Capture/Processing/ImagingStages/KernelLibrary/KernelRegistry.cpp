// The kernels of the plug-in's library, by the names the hosts ask for.
#include "KernelLibrary/VintrelKernels.h"

void vintrelRegisterKernels(kovrel::KernelRegistrar* r) {
  using namespace vintrel_kernels;
  // The pixel kernels treat each thread on its own: they may run merged.
  const kovrel::KernelOptions pixel{32, 1024, true};
  r->add("kernelDownscaleImage2To1", kernelDownscaleImage2To1, pixel);
  r->add("kernelSimple3x3BoxFilter", kernelSimple3x3BoxFilter, pixel);
  r->add("kernelSpecialImageConverterA", kernelSpecialImageConverterA, pixel);
  r->add("kernelCornerResponse", pendingCornerResponse);
  r->add("kernelCornerDetectFirstPass4x4", pendingCornerDetectFirstPass4x4);
  r->add("kernelCornerDetectFinalPass", pendingCornerDetectFinalPass);
  r->add("kernelNccMatch", pendingNccMatch);
  r->add("kernelRigidSolver", pendingTransformSolver);
  r->add("kernelAffineSolver", pendingTransformSolver);
  r->add("kernelHomographySolver", pendingTransformSolver);
  r->add("kernelWarpImage", pendingWarpImage);
}
