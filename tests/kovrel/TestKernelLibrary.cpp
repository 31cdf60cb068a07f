// A kernel library as a bundle carries one: a shared object that registers
// its kernels by name.
#include "kovrel/KovrelKernel.h"

namespace {

void addOne(const kovrel::ThreadgroupContext& ctx) {
  const size_t n = ctx.buffers[0].length / 4;
  auto* v = ctx.buffer<uint32_t>(0, n);
  if (!v) return ctx.fail("buffer missing");
  ctx.forEachThread([&](kovrel::uint3 t) {
    size_t i = ctx.originX() + t.x;
    if (i < n) v[i] += 1;
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kovrel_register_kernels(kovrel::KernelRegistrar* r) {
  r->add("addOne", addOne);
}
