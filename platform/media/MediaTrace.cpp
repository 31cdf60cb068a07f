/*
 * Packs a code and four arguments into a TracePoint, delivers it to the installed recorders and
 * then writes it to the debug log. The trace switch is only stored and read here; emitting does
 * not consult it. Recorders enrol in a shared list for their lifetime, keep points under their own
 * mutex and wake threads blocked in waitForCount.
 */
#include "media/MediaTrace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace media {

namespace {

std::atomic<int32_t>& traceSwitch() {
  // The environment is read once, on first use, so changing the variable later has no effect. Base
  // 0 accepts decimal, hex and octal: "0x10" gives 16, and text without a leading number gives 0.
  static std::atomic<int32_t> value = [] {
    const char* env = std::getenv("VELMO_MEDIA_TRACE");
    return env ? int32_t(std::strtol(env, nullptr, 0)) : 0;
  }();
  return value;
}

struct Recorders {
  std::mutex m;
  std::vector<TraceRecorder*> list;
};

Recorders& recorders() {
  static velmo::NeverDestroyed<Recorders> r;
  return *r;
}

const velmo::Log& traceLog() {
  static const velmo::NeverDestroyed<velmo::Log> log("com.velmo.media", "trace");
  return *log;
}

}  // namespace

int32_t TavKernelTraceSwitch() { return traceSwitch().load(std::memory_order_relaxed); }

void TavSetKernelTraceSwitch(int32_t value) { traceSwitch().store(value, std::memory_order_relaxed); }

void TavKernelTrace(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
  TracePoint p;
  p.code = code;
  p.args[0] = arg1;
  p.args[1] = arg2;
  p.args[2] = arg3;
  p.args[3] = arg4;
  {
    // The block ends before the log call, so the list mutex covers delivery only.
    auto& r = recorders();
    std::lock_guard<std::mutex> g(r.m);
    for (auto* rec : r.list) rec->add(p);
  }
  traceLog().debug("trace 0x%08x (%llu, %llu, %llu, 0x%016llx)", code, (unsigned long long)arg1,
                   (unsigned long long)arg2, (unsigned long long)arg3, (unsigned long long)arg4);
}

TraceRecorder::TraceRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.push_back(this);
}

TraceRecorder::~TraceRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.erase(std::remove(r.list.begin(), r.list.end(), this), r.list.end());
}

std::vector<TracePoint> TraceRecorder::points() const {
  std::lock_guard<std::mutex> g(m_);
  return points_;
}

std::vector<TracePoint> TraceRecorder::pointsWithCode(uint32_t code) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<TracePoint> out;
  for (const auto& p : points_)
    if (p.code == code) out.push_back(p);
  return out;
}

void TraceRecorder::clear() {
  std::lock_guard<std::mutex> g(m_);
  points_.clear();
}

bool TraceRecorder::waitForCount(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_);
  // The predicate is tested before any wait, so n = 0 or enough stored points return true even
  // with a zero timeout. It looks at the current size, so points dropped by clear() no longer
  // count.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return points_.size() >= n; });
}

void TraceRecorder::add(const TracePoint& p) {
  {
    std::lock_guard<std::mutex> g(m_);
    points_.push_back(p);
  }
  // Wakes all waiters because each may wait for a different count; the mutex is already released,
  // so they can take it at once.
  cv_.notify_all();
}

}  // namespace media
