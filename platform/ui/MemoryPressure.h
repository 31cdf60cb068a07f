// Memory-pressure sources: the calling process's own memory-limit levels.
//
// The level follows the process's footprint (TaskMemory.h) against its
// limit: $VELMO_MEMORY_LIMIT (bytes), else the limit of its control group
// (memory.max); without a limit it stays normal. Warning from 80 % of the
// limit, critical from 95 %; checked every kMemoryPressurePollInterval.
//
// The platform's memory-status control can also set a process's level, by
// posting the notification "com.velmo.memorystatus.<pid>.<level>" with
// level "normal", "warning" or "critical" (through velmo-notifyd); every
// such post is an event, even of the same level.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Dispatch.h"

namespace velmo::ui {

inline constexpr uint32_t kMemoryPressureNormal = 0x01;
inline constexpr uint32_t kMemoryPressureWarning = 0x10;
inline constexpr uint32_t kMemoryPressureCritical = 0x20;
inline constexpr uint32_t kMemoryPressureAll = 0x31;
inline constexpr std::chrono::milliseconds kMemoryPressurePollInterval{500};

// The notification that sets pid's level ("normal", "warning", "critical").
std::string memoryStatusNotificationName(int pid, const std::string& level);
// The limit the source uses for this process, if any.
std::optional<uint64_t> processMemoryLimit();

class MemoryPressureSource : public std::enable_shared_from_this<MemoryPressureSource> {
 public:
  // Nothing for a mask without any of the three levels or without a queue.
  static std::shared_ptr<MemoryPressureSource> create(uint32_t mask, DispatchQueuePtr queue);
  ~MemoryPressureSource();

  // Runs on the queue for each event of a level in the mask.
  void setEventHandler(std::function<void()> handler);
  void resume();
  void cancel();
  // The level of the event being handled (the latest one).
  uint32_t data() const;

  // Delivers an event of this level, as a level change would (tests).
  void deliver(uint32_t level);

 private:
  MemoryPressureSource(uint32_t mask, DispatchQueuePtr queue) : mask_(mask), queue_(std::move(queue)) {}
  void poll();
  struct State;
  uint32_t mask_;
  DispatchQueuePtr queue_;
  std::shared_ptr<State> state_;
};

}  // namespace velmo::ui
