/*
 * Turns the process's memory use, and levels posted by notification, into events on a caller's
 * queue. After create() and setEventHandler(), resume() starts a repeating timer that runs poll()
 * and registers for one notification per level; both paths end in deliver(), which applies the
 * mask and queues the handler. What changes over time sits in State, which queued events hold
 * weakly, so they are dropped once the source is gone. cancel(), also run by the destructor, stops
 * both inputs.
 */
#include "ui/MemoryPressure.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/Format.h"
#include "ipc/Notify.h"
#include "ui/TaskMemory.h"

namespace velmo::ui {

struct MemoryPressureSource::State {
  std::mutex m;
  std::function<void()> handler;
  std::atomic<uint32_t> data{kMemoryPressureNormal};
  // The last level found by poll(), not by a notification; starting at normal means a process
  // without pressure gets no first event.
  uint32_t polledLevel = kMemoryPressureNormal;
  bool cancelled = false;
  std::shared_ptr<DispatchTimer> timer;
  std::vector<int> tokens;
};

std::string memoryStatusNotificationName(int pid, const std::string& level) {
  return format("com.velmo.memorystatus.%d.%s", pid, level);
}

std::optional<uint64_t> processMemoryLimit() {
  if (const char* env = std::getenv("VELMO_MEMORY_LIMIT"); env && *env) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    if (end && *end == '\0' && v > 0) return v;
    // A malformed or zero value, such as "512M", means no limit at all; the control group is read
    // only when the variable is unset or empty.
    return std::nullopt;
  }
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  // The unified hierarchy's line reads "0::/some/group"; dropping three characters leaves the path
  // to append to /sys/fs/cgroup.
  while (std::getline(cg, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty() || path.find("..") != std::string::npos) return std::nullopt;
  std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
  std::string text;
  if (!(max >> text) || text == "max") return std::nullopt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end != '\0' || v == 0) return std::nullopt;
  return v;
}

std::shared_ptr<MemoryPressureSource> MemoryPressureSource::create(uint32_t mask, DispatchQueuePtr queue) {
  if ((mask & kMemoryPressureAll) == 0 || !queue) return nullptr;
  auto s = std::shared_ptr<MemoryPressureSource>(new MemoryPressureSource(mask & kMemoryPressureAll, std::move(queue)));
  s->state_ = std::make_shared<State>();
  return s;
}

MemoryPressureSource::~MemoryPressureSource() { cancel(); }

void MemoryPressureSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(state_->m);
  state_->handler = std::move(handler);
}

void MemoryPressureSource::deliver(uint32_t level) {
  if (!(level & mask_)) return;
  std::weak_ptr<State> ws = state_;
  queue_->async([ws, level] {
    auto s = ws.lock();
    if (!s) return;
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> g(s->m);
      if (s->cancelled) return;
      // The handler is copied and then run without the lock, so it may itself call
      // setEventHandler() or cancel(), which take the same non-recursive mutex.
      h = s->handler;
    }
    s->data = level;
    if (h) h();
  });
}

void MemoryPressureSource::poll() {
  auto limit = processMemoryLimit();
  uint32_t level = kMemoryPressureNormal;
  if (limit) {
    auto info = taskVMInfo();
    if (info) {
      double used = static_cast<double>(info->physFootprint) / static_cast<double>(*limit);
      // With a limit of 1000 bytes, a footprint of 800 gives warning and 950 critical. Without a
      // limit or a reading the level stays normal.
      level = used >= 0.95 ? kMemoryPressureCritical : used >= 0.80 ? kMemoryPressureWarning : kMemoryPressureNormal;
    }
  }
  {
    std::lock_guard<std::mutex> g(state_->m);
    // Only a change is delivered, unlike a posted level, which goes straight to deliver() each
    // time.
    if (level == state_->polledLevel) return;
    state_->polledLevel = level;
  }
  deliver(level);
}

void MemoryPressureSource::resume() {
  // The timer and the notification callbacks hold the source weakly; a strong reference would form
  // a cycle through State and keep the destructor from running.
  std::weak_ptr<MemoryPressureSource> weak = weak_from_this();
  auto timer =
      DispatchTimer::create(DispatchQueue::global(), kMemoryPressurePollInterval, kMemoryPressurePollInterval, [weak] {
        if (auto s = weak.lock()) s->poll();
      });
  std::vector<int> tokens;
  int pid = static_cast<int>(::getpid());
  // One serial queue keeps posted levels in the order they were posted.
  auto statusQueue = DispatchQueue::create("com.velmo.ui.memorystatus");
  for (auto [name, level] : {std::pair{"normal", kMemoryPressureNormal}, std::pair{"warning", kMemoryPressureWarning},
                             std::pair{"critical", kMemoryPressureCritical}}) {
    int token = 0;
    uint32_t lvl = level;
    if (ipc::notify::registerDispatch(memoryStatusNotificationName(pid, name), &token, statusQueue, [weak, lvl](int) {
          if (auto s = weak.lock()) s->deliver(lvl);
        }) == ipc::kNotifyStatusOK)
      tokens.push_back(token);
  }
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->timer = timer;
    state_->tokens = tokens;
  }
  timer->start();
}

void MemoryPressureSource::cancel() {
  std::shared_ptr<DispatchTimer> timer;
  std::vector<int> tokens;
  {
    std::lock_guard<std::mutex> g(state_->m);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The timer and tokens are taken out under the lock and cancelled after it is released, so no
    // outside code runs while m is held.
    timer = std::move(state_->timer);
    tokens.swap(state_->tokens);
  }
  if (timer) timer->cancel();
  for (int t : tokens) ipc::notify::cancel(t);
}

uint32_t MemoryPressureSource::data() const { return state_->data.load(); }

}  // namespace velmo::ui
