// Internal helpers of the credential-manager client: counted heap buffers that
// are wiped before they are freed, and the log lines both layers write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/LibSerialization.h"
#include "foundation/SecureBytes.h"

namespace velmo::vcm {

// Allocates from the process heap and counts the size in gAllocatedBytes.
// Returns nullptr on failure (or when a test asked for a failure).
void *allocate(size_t size);
// Wipes `size` bytes, frees the buffer and subtracts `size` from gAllocatedBytes.
void release(void *buffer, size_t size);

// One line to the platform's default log at info level, not gated by the
// log-level byte.
void writeLogLine(std::string_view line);
// printf-style line to the default log.
void logFormatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "%s: AssertMacros: %s (value: 0x%lx), %s, file: %s:%d\n"
void logCheckFailed(const char *prefix, const char *condition, long value, const char *file, int line);
// The common layer's failure report on standard output.
void printReturning(const char *prefix, const char *function, long err);
void printReturningRef(const char *prefix, const char *function, const void *ref);

// Test hooks. The sink receives every line instead of the default log; an
// empty function restores the default log.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);
// The allocation `countdown` allocations from now fails (0: the next one);
// a negative value switches failures off.
void failAllocationForTesting(int countdown);

// Sizes, writes and sends one AddCredential-layout record (0x05, 0x06, 0x0f)
// without reply; failures are logged under `prefix`.
VCMError sendCredentialRecord(VCMTransport transport, uint8_t code,
                              VCMError (*sizeOf)(const VCMHandle *, const VCMCredential *, VCMScope, size_t *),
                              VCMError (*write)(const VCMHandle *, const VCMCredential *, VCMScope, void *, size_t *),
                              const VCMHandle *context, const VCMCredential *credential, VCMScope scope,
                              const char *prefix);

// Sends a 24-byte payload (the handle, or 16 zero bytes without a context,
// then two u32) with the given reply buffer; failures are logged under `prefix`.
VCMError sendScopedPayload(VCMTransport transport, uint8_t code, const VCMHandle *context, uint32_t first,
                           uint32_t second, void *reply, size_t *replyLength, const char *prefix);

// Sizes and writes one command record into a buffer of its own, sends it as
// `code` with a reply buffer of `replyCapacity` bytes and hands the reply to
// `useReply` (a capacity of 0: no reply is asked for); both buffers are wiped. Failures are logged under `prefix`, a
// failed reply buffer as `replyName`.
VCMError sendRecordForReply(VCMTransport transport, uint8_t code, const std::function<VCMError(size_t *)> &sizeOf,
                            const std::function<VCMError(void *, size_t *)> &write, size_t replyCapacity,
                            const char *replyName, const std::function<VCMError(const uint8_t *, size_t)> &useReply,
                            const char *prefix);

// Reads a policy or constraint reply (u32 satisfied flag, then a requirement
// tree, read when `requirement` is given). -5 for a reply shorter than the
// flag; a failed tree read returns its status and reports not satisfied.
VCMError readPolicyReply(const uint8_t *reply, size_t length, bool *satisfied, VCMRequirement **requirement,
                         const char *prefix);

}  // namespace velmo::vcm

#define VCM_CHECK_FAILED(prefix, condition, value) \
  ::velmo::vcm::logCheckFailed((prefix), (condition), static_cast<long>(value), __FILE__, __LINE__)
