// The diagnostic reporter: takes a snapshot report (a signature, events and
// an optional payload) and files it as one JSON file under the root's
// diagnostics/ directory (0700), mode 0600, named by its session ID.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Dispatch.h"
#include "foundation/Value.h"

namespace velmo::ui {

// Signature keys.
inline constexpr const char* kDiagnosticSignatureDomain = "domain";
inline constexpr const char* kDiagnosticSignatureType = "type";
inline constexpr const char* kDiagnosticSignatureSubType = "subtype";
inline constexpr const char* kDiagnosticSignatureDetectedProcess = "detectedProcess";
inline constexpr const char* kDiagnosticSignatureThresholdValues = "thresholdValues";
// Action keys.
inline constexpr const char* kDiagnosticActionGetNetworkInfo = "getNetworkInfo";
// Reply keys.
inline constexpr const char* kDiagnosticReplySuccess = "success";
inline constexpr const char* kDiagnosticReplySessionID = "sessionID";
inline constexpr const char* kDiagnosticReplyReason = "reason";
// Reasons a report is declined.
inline constexpr int64_t kDiagnosticReasonBadSignature = 1;
inline constexpr int64_t kDiagnosticReasonCannotWrite = 2;

class DiagnosticReporter {
 public:
  DiagnosticReporter();
  virtual ~DiagnosticReporter() = default;

  static Value::Dictionary signatureWithDomain(const std::string& domain, const std::string& type,
                                               const std::string& subType, const std::string& detectedProcess,
                                               const std::optional<std::string>& triggerThresholdValues);
  // Files the report on the reporter's queue, then calls reply there with
  // {success, sessionID} or {success: false, reason}. False when the report
  // was refused at once (no reply follows).
  virtual bool snapshotWithSignature(const Value::Dictionary& signature, double duration, const Value::Array& events,
                                     const Value& payload, const Value::Dictionary& actions,
                                     std::function<void(const Value::Dictionary&)> reply);

  // The report directory of the current root.
  static std::string reportDirectory();

 private:
  DispatchQueuePtr queue_;
};

}  // namespace velmo::ui
