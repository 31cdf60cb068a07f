// The one place where the credential-manager client meets the platform's
// kernel-service access API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::vcm::port {

// Finds the first registered service matching `name` and opens a connection of
// type 0 to it for this task. Returns false in *found when no service matches;
// otherwise the kernel's return code of the open.
int32_t openService(const char *name, bool *found);

// Struct method call on the open connection. *outputLength is the capacity on
// entry and the reply's length on success.
int32_t callStruct(uint32_t selector, const void *input, size_t inputLength, void *output, size_t *outputLength);

// Scalar method call with no inputs and up to *outputCount 64-bit outputs.
int32_t callScalar(uint32_t selector, uint64_t *output, uint32_t *outputCount);

// Drops the connection (tests only; the library never closes it).
void closeService();

}  // namespace velmo::vcm::port
