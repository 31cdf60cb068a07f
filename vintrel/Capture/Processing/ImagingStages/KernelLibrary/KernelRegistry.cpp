// The kernels of the plug-in's library, by the names the hosts ask for.
#include "KernelLibrary/DownscalerKernels.h"
#include "KernelLibrary/VintrelKernels.h"

// The colour pyramid's kernels (Disparity/V4/Pyramid).
void pyrRegisterKernels(kovrel::KernelRegistrar* registrar);

void vintrelRegisterKernels(kovrel::KernelRegistrar* r) {
  using namespace vintrel_kernels;
  // The pixel kernels treat each thread on its own: they may run merged.
  const kovrel::KernelOptions pixel{32, 1024, true};
  r->add("kernelDownscaleImage2To1", kernelDownscaleImage2To1, pixel);
  r->add("kernelSimple3x3BoxFilter", kernelSimple3x3BoxFilter, pixel);
  r->add("kernelSpecialImageConverterA", kernelSpecialImageConverterA, pixel);
  r->add("kernelCornerResponse", kernelCornerResponse, pixel);
  r->add("kernelCornerDetectFirstPass4x4", kernelCornerDetectFirstPass4x4, pixel);
  r->add("kernelCornerDetectFinalPass", kernelCornerDetectFinalPass, pixel);
  // Matching groups share each cell's work; the solvers run as one group.
  r->add("kernelNccMatch", kernelNccMatch);
  r->add("kernelRigidSolver", kernelRigidSolver);
  r->add("kernelAffineSolver", kernelAffineSolver);
  r->add("kernelHomographySolver", kernelHomographySolver);
  r->add("kernelWarpImage", kernelWarpImage, pixel);
  r->add("kernelDownscalerConverterYUVA", kernelDownscalerConverterYUVA, pixel);
  r->add("kernelDownscalerConverterY", kernelDownscalerConverterY, pixel);
  r->add("kernelDownscaleConvertAndCenterCrop", kernelDownscaleConvertAndCenterCrop, pixel);
  r->add("kernelDownscaleAndCrop", kernelDownscaleAndCrop, pixel);
  pyrRegisterKernels(r);
}
