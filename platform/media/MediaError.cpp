/*
 * Turns a failure code into a filled-in SignalledError, writes its text to the log of its category
 * and hands it to the recorders installed at that moment. Recorders join a process-wide list when
 * constructed and leave it when destroyed, both under the list's mutex. Delivery holds that mutex
 * while add() takes the recorder's own, so the lock order is list first, recorder second.
 */
#include "media/MediaError.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"

namespace media {

namespace {

struct Recorders {
  std::mutex m;
  std::vector<ErrorSignalRecorder*> list;
};

Recorders& recorders() {
  static velmo::NeverDestroyed<Recorders> r;
  return *r;
}

// Entries are added and not removed here, and each Log sits behind a unique_ptr, so the returned
// reference stays good after the mutex is released and when the vector grows.
const velmo::Log& categoryLog(const std::string& category) {
  static std::mutex m;
  static velmo::NeverDestroyed<std::vector<std::unique_ptr<velmo::Log>>> logs;
  std::lock_guard<std::mutex> g(m);
  for (const auto& l : *logs)
    if (l->category() == category) return *l;
  logs->push_back(std::make_unique<velmo::Log>("com.velmo.media", category));
  return *logs->back();
}

const char* orEmpty(const char* s) { return s ? s : ""; }

}  // namespace

const char* TavErrorName(int32_t code) {
  switch (code) {
    case kTavBaseObjectError_ParamErr: return "kTavBaseObjectError_ParamErr";
    case kTavBaseObjectError_AllocationFailed: return "kTavBaseObjectError_AllocationFailed";
    case -1: return "kTavError_Failed";
    default: return "unknown";
  }
}

int32_t TavSignalErrorAt2(int32_t code, const char* codeName, const char* message, const char* component,
                          const char* method, const char* file, int line) {
  SignalledError e;
  e.code = code;
  e.codeName = codeName ? codeName : TavErrorName(code);
  e.message = orEmpty(message);
  // Null and empty both become "Tav", so the log category is never empty.
  e.component = component && *component ? component : "Tav";
  e.method = orEmpty(method);
  e.file = orEmpty(file);
  e.line = line;
  e.text = velmo::format("%s signalled err=%d (%s) (%s) at %s:%d", e.method, code, e.codeName, e.message, e.file, line);
  categoryLog(e.component).error("%{public}s", e.text);
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  // The list mutex is held through the loop, so a recorder's destructor cannot take it out of the
  // list and finish while add() is running on it.
  for (auto* rec : r.list) rec->add(e);
  return code;
}

void TavLogEmit(const char* format, ...) {
  char stackBuf[512];
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf uses up ap, so the copy for a possible second pass has to be made before
  // it.
  va_copy(ap2, ap);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  va_end(ap);
  std::string text;
  // vsnprintf returns the full length without the terminator: 511 fits the 512-byte buffer, 512
  // does not and needs the second pass. A negative result leaves text empty.
  if (n >= 0 && size_t(n) < sizeof stackBuf) {
    text.assign(stackBuf, size_t(n));
  } else if (n >= 0) {
    // The extra byte takes the terminator: for n = 600 the string grows to 601 and is then cut
    // back to 600.
    text.resize(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap2);
    text.resize(size_t(n));
  }
  va_end(ap2);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  categoryLog("default").notice("%{public}s", text);
}

ErrorSignalRecorder::ErrorSignalRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.push_back(this);
}

ErrorSignalRecorder::~ErrorSignalRecorder() {
  auto& r = recorders();
  std::lock_guard<std::mutex> g(r.m);
  r.list.erase(std::remove(r.list.begin(), r.list.end(), this), r.list.end());
}

std::vector<SignalledError> ErrorSignalRecorder::errors() const {
  std::lock_guard<std::mutex> g(m_);
  return errors_;
}

bool ErrorSignalRecorder::containsMessage(const std::string& text) const {
  std::lock_guard<std::mutex> g(m_);
  return std::any_of(errors_.begin(), errors_.end(),
                     [&](const SignalledError& e) { return e.message.find(text) != std::string::npos; });
}

void ErrorSignalRecorder::clear() {
  std::lock_guard<std::mutex> g(m_);
  errors_.clear();
}

void ErrorSignalRecorder::add(const SignalledError& e) {
  std::lock_guard<std::mutex> g(m_);
  errors_.push_back(e);
}

}  // namespace media
