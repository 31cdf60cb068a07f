/*
 * Turns a snapshot into indented JSON text and writes it to a new file from a block on the
 * reporter's queue. The block checks the signature, prepares the directory, converts the Value
 * trees with toJson and writes the text. Each early exit passes a declined dictionary to reply,
 * and the last line passes the session ID, which is also the file's base name.
 */
#include "ui/DiagnosticReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/Root.h"
#include "foundation/UUID.h"

namespace velmo::ui {

namespace {

nlohmann::json toJson(const Value& v, int depth = 0) {
  // The outermost value has depth 0, so a value 33 levels down is written as null; this bounds the
  // recursion.
  if (depth > 32) return nullptr;
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *v.boolValue();
    case Value::Type::Integer: return *v.integerValue();
    case Value::Type::Double: return *v.doubleValue();
    case Value::Type::String: return *v.string();
    case Value::Type::Array: {
      auto a = nlohmann::json::array();
      for (auto& e : *v.array()) a.push_back(toJson(e, depth + 1));
      return a;
    }
    case Value::Type::Dictionary: {
      auto o = nlohmann::json::object();
      for (auto& [k, e] : *v.dictionary()) o[k] = toJson(e, depth + 1);
      return o;
    }
    // Types without a case above are kept as their description text.
    default: return v.description();
  }
}

Value::Dictionary declined(int64_t reason) {
  return {{kDiagnosticReplySuccess, Value(false)}, {kDiagnosticReplyReason, Value(reason)}};
}

}  // namespace

DiagnosticReporter::DiagnosticReporter() : queue_(DispatchQueue::create("com.velmo.ui.diagnostic-reporter")) {}

std::string DiagnosticReporter::reportDirectory() { return root::pathOf(root::Dir::Diagnostics); }

Value::Dictionary DiagnosticReporter::signatureWithDomain(const std::string& domain, const std::string& type,
                                                          const std::string& subType,
                                                          const std::string& detectedProcess,
                                                          const std::optional<std::string>& thresholds) {
  Value::Dictionary s{{kDiagnosticSignatureDomain, Value(domain)},
                      {kDiagnosticSignatureType, Value(type)},
                      {kDiagnosticSignatureSubType, Value(subType)},
                      {kDiagnosticSignatureDetectedProcess, Value(detectedProcess)}};
  // Without thresholds the key is left out, not stored as null.
  if (thresholds) s[kDiagnosticSignatureThresholdValues] = Value(*thresholds);
  return s;
}

bool DiagnosticReporter::snapshotWithSignature(const Value::Dictionary& signature, double duration,
                                               const Value::Array& events, const Value& payload,
                                               const Value::Dictionary& actions,
                                               std::function<void(const Value::Dictionary&)> reply) {
  // The outcome is reported through reply alone, so without one nothing is queued.
  if (!reply) return false;
  // Captured by value, because the caller's references may be gone when the block runs.
  queue_->async([signature, duration, events, payload, actions, reply] {
    // True when the key holds a non-empty string. A missing key and a value of another type both
    // give false, so domain and type are required while the other signature keys go unchecked.
    auto str = [&](const char* k) {
      auto it = signature.find(k);
      return it != signature.end() && it->second.string() && !it->second.string()->empty();
    };
    if (!str(kDiagnosticSignatureDomain) || !str(kDiagnosticSignatureType))
      return reply(declined(kDiagnosticReasonBadSignature));
    auto dir = root::ensure(root::Dir::Diagnostics);
    if (!dir) return reply(declined(kDiagnosticReasonCannotWrite));
    std::string session = UUID::random().string();
    nlohmann::json report{{"sessionID", session},
                          {"signature", toJson(Value(signature))},
                          {"duration", duration},
                          {"events", toJson(Value(events))},
                          {"payload", toJson(payload)},
                          {"actions", toJson(Value(actions))},
                          {"pid", static_cast<int>(::getpid())},
                          {"time", Date::now().secondsSince1970}};
    std::string text = report.dump(2) + "\n";
    std::string path = dir.value() + "/" + session + ".json";
    // With O_EXCL the open fails if the name already exists, so an earlier report is not
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return reply(declined(kDiagnosticReasonCannotWrite));
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
      // One call may take just part of the text: if 4096 of 10000 bytes go out, the next pass
      // starts at offset 4096. An interrupted call is repeated from the same offset.
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error at close, so a failed close also declines the
    // report.
    if (::close(fd) != 0) ok = false;
    // The file is removed before declining, so that truncated JSON does not stay behind under a
    // session ID the caller is not given.
    if (!ok) {
      ::unlink(path.c_str());
      return reply(declined(kDiagnosticReasonCannotWrite));
    }
    reply({{kDiagnosticReplySuccess, Value(true)}, {kDiagnosticReplySessionID, Value(session)}});
  });
  // True means queued; whether the file was written is known from reply.
  return true;
}

}  // namespace velmo::ui
