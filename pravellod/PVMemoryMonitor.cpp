/*
 * Keeps a bounded history of process memory readings and sends it out when memory pressure rises.
 * Requests add readings through recordMemoryForBundleID, while the pressure source calls
 * handlePressureEvent on the main queue, which compares the new level with the stored one and
 * publishes for warning and critical. The two paths meet at the history, which is guarded by the
 * mutex. Publishing works on a copy, so the lock is not held while a report is sent.
 */
#include "PVMemoryMonitor.h"

#include "foundation/Consistency.h"
#include "foundation/Dispatch.h"
#include "PVLog.h"
#include "ui/TaskMemory.h"

namespace velmo::pravellod {

std::shared_ptr<PVMemoryMonitor> PVMemoryMonitor::create() {
  // The constructor is protected, which rules out make_shared here.
  auto m = std::shared_ptr<PVMemoryMonitor>(new PVMemoryMonitor);
  // Setup has to follow construction: it calls weak_from_this, which yields an empty pointer until
  // a shared_ptr owns the object.
  m->_setupProcessMemoryPressureMonitor();
  return m;
}

PVMemoryMonitor::~PVMemoryMonitor() {
  if (source_) source_->cancel();
}

ui::DiagnosticReporter& PVMemoryMonitor::reporter() {
  std::lock_guard<std::mutex> g(m_);
  if (!reporter_) reporter_ = std::make_unique<ui::DiagnosticReporter>();
  return *reporter_;
}

void PVMemoryMonitor::_setupProcessMemoryPressureMonitor() {
  status_ = ui::kMemoryPressureNormal;
  source_ = ui::MemoryPressureSource::create(ui::kMemoryPressureAll, DispatchQueue::main());
  if (!source_) return;
  std::weak_ptr<PVMemoryMonitor> weak = weak_from_this();
  // A weak capture keeps the source, which this object owns, from owning the object in turn; an
  // event arriving after destruction finds nothing to lock and is dropped.
  source_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->handlePressureEvent();
  });
  source_->resume();
}

void PVMemoryMonitor::handlePressureEvent() {
  uint32_t previous = status_;
  status_ = source_ ? source_->data() : status_;
  // Reports follow changes of level, not events. Normal to warning publishes, a second warning
  // does not, and a return to normal is stored silently so that the next warning publishes again.
  if (status_ == previous) return;
  if (status_ == ui::kMemoryPressureCritical)
    _publishMemoryReportForPressureType("ProcessMemoryCritical");
  else if (status_ == ui::kMemoryPressureWarning)
    _publishMemoryReportForPressureType("ProcessMemoryWarning");
}

std::optional<uint64_t> PVMemoryMonitor::_getProcessMemoryUsed() {
  auto info = ui::taskVMInfo();
  if (!info) return std::nullopt;
  return info->internal;
}

void PVMemoryMonitor::recordMemoryForBundleID(const std::optional<std::string>& bundleID) {
  {
    std::lock_guard<std::mutex> g(m_);
    // Ten records are legal here, since the oldest is dropped before the next is added; eleven
    // would mean that rule was broken.
    if (memoryRecords_.size() > kPVMaxMemoryRecords)
      internalConsistencyFailure("_PVMemoryMonitor", "recordMemoryForBundleID:",
                                 "memory record count should not be greater than the max allowed size");
  }
  auto memory = _getProcessMemoryUsed();
  if (!memory) {
    LogCommon().error("Error getting process memory while processing bundleID: %{public}@",
                      bundleID ? *bundleID : std::string("(null)"));
    // A failed reading leaves the history as it was.
    return;
  }
  std::string name = bundleID ? *bundleID : "<nil>";
  {
    std::lock_guard<std::mutex> g(m_);
    if (memoryRecords_.size() == kPVMaxMemoryRecords) memoryRecords_.pop_front();
    memoryRecords_.push_back(
        Value(Value::Dictionary{{"bundleID", Value(name)}, {"memory", Value(static_cast<int64_t>(*memory))}}));
  }
  LogCommon().info("Recorded process memory: %{public}@ Bytes while processing bundleID: %{public}@",
                   std::to_string(*memory), name);
}

Value::Array PVMemoryMonitor::memoryRecords() const {
  std::lock_guard<std::mutex> g(m_);
  return Value::Array(memoryRecords_.begin(), memoryRecords_.end());
}

void PVMemoryMonitor::_publishMemoryReportForPressureType(const std::string& type) {
  auto& r = reporter();
  auto signature =
      ui::DiagnosticReporter::signatureWithDomain("Pravello", "MemoryPressure", type, "pravellod", std::nullopt);
  Value::Dictionary actions{{ui::kDiagnosticActionGetNetworkInfo, Value(false)}};
  // memoryRecords and reporter each take the mutex themselves, and it is not recursive, so this
  // method must be called without holding it.
  Value::Array records = memoryRecords();
  std::string history = Value(records).description();
  r.snapshotWithSignature(signature, 0, records, Value(), actions, [type, history](const Value::Dictionary& reply) {
    auto ok = reply.find(ui::kDiagnosticReplySuccess);
    // A reply with the success entry missing or not boolean is handled as not published.
    if (ok != reply.end() && ok->second.boolValue().value_or(false)) {
      auto session = reply.find(ui::kDiagnosticReplySessionID);
      std::string id = session != reply.end() && session->second.string() ? *session->second.string() : "(null)";
      LogCommon().error("Memory pressure event: %{public}@. Published with sessionID: %{public}@", type, id);
      return;
    }
    auto reason = reply.find(ui::kDiagnosticReplyReason);
    long code = reason != reply.end() && reason->second.integerValue() ? long(*reason->second.integerValue()) : 0;
    LogCommon().error(
        "Memory pressure event: %{public}@. Not published for reason code: %ld. Memory history: %{public}@", type, code,
        history);
  });
}

}  // namespace velmo::pravellod
