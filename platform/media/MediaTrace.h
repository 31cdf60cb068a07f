// The kernel trace facility as the media stack uses it: a process-wide trace
// switch and trace points of a 32-bit code with four 64-bit arguments.
//
// The switch starts from $VELMO_MEDIA_TRACE (an integer, default 0). Callers
// compare it themselves ("non-zero" and "equals 1" are different tests in
// places). Emitted points go to every installed TraceRecorder and, at debug
// level, to the log (subsystem "com.velmo.media", category "trace").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace media {

int32_t TavKernelTraceSwitch();
void TavSetKernelTraceSwitch(int32_t value);

void TavKernelTrace(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4);

struct TracePoint {
  uint32_t code = 0;
  uint64_t args[4] = {0, 0, 0, 0};
};

// Records every trace point emitted while it lives. Thread safe: completion
// handlers emit from platform threads.
class TraceRecorder {
 public:
  TraceRecorder();
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  std::vector<TracePoint> points() const;
  std::vector<TracePoint> pointsWithCode(uint32_t code) const;
  void clear();
  // Waits until at least n points have arrived; false on timeout.
  bool waitForCount(size_t n, int timeoutMs) const;

  void add(const TracePoint& p);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<TracePoint> points_;
};

}  // namespace media
