// Entry point of the bundle's kernel library.
#include "KernelLibrary/VintrelKernels.h"

extern "C" __attribute__((visibility("default"))) void kovrel_register_kernels(kovrel::KernelRegistrar* registrar) {
  if (registrar) vintrelRegisterKernels(registrar);
}
