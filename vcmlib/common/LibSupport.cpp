/*
 * Supplies the client's heap buffers and its log output. Allocation adds the requested size to a
 * global byte count and release wipes the buffer and subtracts, so a buffer must be released with
 * the size it was requested with. Log text is formatted first and then handed to one line writer,
 * which picks the test sink or the platform log under a mutex. The two "returning" reports bypass
 * that path and go to standard output.
 */
#include "common/LibSupport.h"

#include "common/LibCallTypes.h"

#include "foundation/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

extern "C" {
uint64_t gAllocatedBytes = 0;
uint64_t gLastAllocatedBytes = 0;
}

namespace velmo::vcm {
namespace {

std::atomic<int> gFailCountdown{-1};

std::mutex &sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)> &sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

bool shouldFailAllocation() {
  int current = gFailCountdown.load(std::memory_order_relaxed);
  while (current >= 0) {
    // A failed exchange reloads current, so two threads never use up the same step. From 2, two
    // allocations succeed, the third fails and leaves -1, which switches failures off.
    if (gFailCountdown.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
      return current == 0;
    }
  }
  return false;
}

}  // namespace

void *allocate(size_t size) {
  if (shouldFailAllocation()) {
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a failure; the extra byte is not
  // counted.
  void *buffer = std::malloc(size == 0 ? 1 : size);
  if (buffer != nullptr) {
    std::atomic_ref<uint64_t>(gAllocatedBytes).fetch_add(size, std::memory_order_relaxed);
  }
  return buffer;
}

void release(void *buffer, size_t size) {
  if (buffer == nullptr) {
    return;
  }
  secureFree(buffer, size);
  std::atomic_ref<uint64_t>(gAllocatedBytes).fetch_sub(size, std::memory_order_relaxed);
}

void writeLogLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sink()) {
    // Runs with the mutex held, so a sink that logs would deadlock.
    sink()(line);
    return;
  }
  // The platform log ends every entry itself.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  velmo::Log::defaultLog().info("%{public}s", line);
}

void logFormatted(const char *format, ...) {
  char stackBuffer[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args; the second pass for long lines needs its own copy.
  va_copy(copy, args);
  int needed = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  va_end(args);
  if (needed < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof(stackBuffer)) {
    va_end(copy);
    writeLogLine(std::string_view(stackBuffer, static_cast<size_t>(needed)));
    return;
  }
  // One extra byte for the terminator, cut off again below. A text of 512 characters already takes
  // this path.
  std::string line(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, copy);
  va_end(copy);
  line.resize(static_cast<size_t>(needed));
  writeLogLine(line);
}

void logCheckFailed(const char *prefix, const char *condition, long value, const char *file, int line) {
  logFormatted("%s: AssertMacros: %s (value: 0x%lx), %s, file: %s:%d\n", prefix, condition,
               static_cast<unsigned long>(value), "---", file, line);
}

void printReturning(const char *prefix, const char *function, long err) {
  std::printf("%s: %s: returning, err = %ld.\n", prefix, function, err);
  std::fflush(stdout);
}

void printReturningRef(const char *prefix, const char *function, const void *ref) {
  std::printf("%s: %s: returning, ref = %p.\n", prefix, function, ref);
  std::fflush(stdout);
}

void setLogSinkForTesting(std::function<void(std::string_view)> newSink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(newSink);
}

void failAllocationForTesting(int countdown) {
  gFailCountdown.store(countdown < 0 ? -1 : countdown, std::memory_order_relaxed);
}

}  // namespace velmo::vcm
