// Internal helpers of the credential-manager client: counted heap buffers that
// are wiped before they are freed, and the log lines both layers write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmo::vcm {

// Allocates from the process heap and counts the size in gAllocatedBytes.
// Returns nullptr on failure (or when a test asked for a failure).
void *allocate(size_t size);
// Wipes `size` bytes, frees the buffer and subtracts `size` from gAllocatedBytes.
void release(void *buffer, size_t size);
// Wipes a buffer that is not on the heap (stack payloads and replies).
void wipe(void *buffer, size_t size);

// One line to the platform's default log at info level, not gated by the
// log-level byte.
void writeLogLine(std::string_view line);
// printf-style line to the default log.
void logFormatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "%s: AssertMacros: %s (value: 0x%lx), %s, file: %s:%d\n"
void logCheckFailed(const char *prefix, const char *condition, long value, const char *file,
                    int line);
// The common layer's failure report on standard output.
void printReturning(const char *prefix, const char *function, long err);
void printReturningRef(const char *prefix, const char *function, const void *ref);

// Test hooks. The sink receives every line instead of the default log; an
// empty function restores the default log.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);
// The allocation `countdown` allocations from now fails (0: the next one);
// a negative value switches failures off.
void failAllocationForTesting(int countdown);

}  // namespace velmo::vcm

#define VCM_CHECK_FAILED(prefix, condition, value) \
    ::velmo::vcm::logCheckFailed((prefix), (condition), static_cast<long>(value), __FILE__, __LINE__)
