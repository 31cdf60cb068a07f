#include "VCMLib/KernelPort.h"

#include "kernel/KernelService.h"

#include <atomic>

namespace velmo::vcm::port {
namespace {

// The library keeps one connection for the life of the process.
std::atomic<kernel_connect_t> gConnection{0};

}  // namespace

int32_t openService(const char *name, bool *found) {
  kernel_object_t service = kernel_service_get_matching_service(name);
  if (service == 0) {
    *found = false;
    return KERNEL_RETURN_NOT_FOUND;
  }
  *found = true;
  kernel_connect_t connection = 0;
  kernel_return_t kr = kernel_service_open(service, 0, &connection);
  // Released on failure too, so a retried open does not leak references.
  kernel_object_release(service);
  if (kr == KERNEL_RETURN_SUCCESS) {
    gConnection.store(connection, std::memory_order_release);
  }
  return kr;
}

int32_t callStruct(uint32_t selector, const void *input, size_t inputLength, void *output, size_t *outputLength) {
  return kernel_connect_call_struct_method(gConnection.load(std::memory_order_acquire), selector, input, inputLength,
                                           output, outputLength);
}

int32_t callScalar(uint32_t selector, uint64_t *output, uint32_t *outputCount) {
  return kernel_connect_call_scalar_method(gConnection.load(std::memory_order_acquire), selector, nullptr, 0, output,
                                           outputCount);
}

void closeService() {
  kernel_connect_t connection = gConnection.exchange(0, std::memory_order_acq_rel);
  if (connection != 0) {
    kernel_service_close(connection);
  }
}

}  // namespace velmo::vcm::port
