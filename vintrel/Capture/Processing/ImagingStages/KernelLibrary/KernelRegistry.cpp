// The kernels of the plug-in's library, by the names the hosts ask for.
#include "KernelLibrary/VintrelKernels.h"

void vintrelRegisterKernels(kovrel::KernelRegistrar* r) {
  using namespace vintrel_kernels;
  r->add("kernelDownscaleImage2To1", kernelDownscaleImage2To1);
  r->add("kernelSimple3x3BoxFilter", kernelSimple3x3BoxFilter);
  r->add("kernelSpecialImageConverterA", kernelSpecialImageConverterA);
  r->add("kernelCornerResponse", pendingCornerResponse);
  r->add("kernelCornerDetectFirstPass4x4", pendingCornerDetectFirstPass4x4);
  r->add("kernelCornerDetectFinalPass", pendingCornerDetectFinalPass);
  r->add("kernelNccMatch", pendingNccMatch);
  r->add("kernelRigidSolver", pendingTransformSolver);
  r->add("kernelAffineSolver", pendingTransformSolver);
  r->add("kernelHomographySolver", pendingTransformSolver);
  r->add("kernelWarpImage", pendingWarpImage);
}
