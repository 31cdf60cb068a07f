// The daemon's memory after each of the last ten launch-image requests, and
// a diagnostic report with that history whenever the process enters the
// memory-limit warning or critical level.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Value.h"
#include "ui/DiagnosticReporter.h"
#include "ui/MemoryPressure.h"

namespace velmo::pravellod {

inline constexpr size_t kPVMaxMemoryRecords = 10;

class PVMemoryMonitor : public std::enable_shared_from_this<PVMemoryMonitor> {
 public:
  // Created and set up (the pressure source starts at once).
  static std::shared_ptr<PVMemoryMonitor> create();
  virtual ~PVMemoryMonitor();

  void recordMemoryForBundleID(const std::optional<std::string>& bundleID);
  // The records, oldest first: {"bundleID": s, "memory": n}.
  Value::Array memoryRecords() const;
  uint32_t memoryPressureStatus() const { return status_; }
  const std::shared_ptr<ui::MemoryPressureSource>& memoryPressureSource() const { return source_; }

  void _setupProcessMemoryPressureMonitor();
  // The daemon's internal memory in bytes, or nothing.
  virtual std::optional<uint64_t> _getProcessMemoryUsed();
  void _publishMemoryReportForPressureType(const std::string& type);
  // The pressure event handler (on the main queue).
  void handlePressureEvent();

 protected:
  PVMemoryMonitor() = default;
  // Where reports go (tests replace it).
  virtual ui::DiagnosticReporter& reporter();

 private:
  mutable std::mutex m_;
  std::deque<Value> memoryRecords_;
  std::shared_ptr<ui::MemoryPressureSource> source_;
  uint32_t status_ = ui::kMemoryPressureNormal;
  std::unique_ptr<ui::DiagnosticReporter> reporter_;
};

}  // namespace velmo::pravellod
