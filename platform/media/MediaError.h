// The media stack's error signal and log emission.
//
// TavSignalErrorAt2 reports a failure as one error-level line
//   "<method> signalled err=<code> (<code name>) (<message>) at <file>:<line>"
// in the log of subsystem "com.velmo.media" and category <component>, and
// hands it to every installed ErrorSignalRecorder. It returns the code so a
// caller can `return TavSignalErrorAt2(...)`.
//
// TavLogEmit writes a printf-formatted line through the same log at the
// default level, whatever the threshold of other categories.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace media {

inline constexpr int32_t kTavBaseObjectError_ParamErr = -12780;
inline constexpr int32_t kTavBaseObjectError_AllocationFailed = -12786;

// "kTavBaseObjectError_ParamErr" for -12780, and so on; "unknown" otherwise.
const char* TavErrorName(int32_t code);

int32_t TavSignalErrorAt2(int32_t code, const char* codeName, const char* message, const char* component,
                          const char* method, const char* file, int line);

#define TAV_SIGNAL_ERROR(code, message, method) \
  ::media::TavSignalErrorAt2((code), ::media::TavErrorName(code), (message), "Tav", (method), __FILE__, __LINE__)

void TavLogEmit(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct SignalledError {
  int32_t code = 0;
  std::string codeName, message, component, method, file;
  int line = 0;
  std::string text;  // the formatted line
};

// Records every signalled error while it lives; thread safe.
class ErrorSignalRecorder {
 public:
  ErrorSignalRecorder();
  ~ErrorSignalRecorder();
  ErrorSignalRecorder(const ErrorSignalRecorder&) = delete;
  ErrorSignalRecorder& operator=(const ErrorSignalRecorder&) = delete;
  std::vector<SignalledError> errors() const;
  bool containsMessage(const std::string& text) const;
  void clear();
  void add(const SignalledError& e);

 private:
  mutable std::mutex m_;
  std::vector<SignalledError> errors_;
};

}  // namespace media
