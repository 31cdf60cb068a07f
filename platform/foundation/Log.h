// Unified log: a handle per (subsystem, category), five levels, printf-style
// formats where %{public}@ / %{public}s show the argument and a plain %@ or
// %s (or anything marked %{private}) prints "<private>". Numbers, %c and %p
// are public unless marked private.
//
// Sinks: stderr, for levels at or above $VELMO_LOG_LEVEL (debug, info,
// default, error, fault, off; default "default"), and capture sinks that
// tests install (they receive every level). Under the service manager, where
// a journal listens, the lines that would go to stderr go to the journal
// instead (see journalFields).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Format.h"

namespace velmo {

enum class LogLevel { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };
const char* logLevelName(LogLevel level);  // "Debug", "Info", "Default", "Error", "Fault"

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::Default;
  std::string format;   // the format string as given
  std::string message;  // formatted, with private values redacted
  uint64_t activityID = 0;
  std::string activityName;
  int pid = 0;
  int tid = 0;
  std::chrono::system_clock::time_point time;
};

class Log {
 public:
  Log(std::string subsystem, std::string category);
  // The default log (empty subsystem and category).
  static const Log& defaultLog();

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // True when some sink takes this level.
  static bool isEnabled(LogLevel level);

  template <class... A>
  void log(LogLevel level, std::string_view fmt, const A&... args) const {
    if (!isEnabled(level)) return;
    emit(level, fmt, std::vector<FormatArg>{FormatArg(args)...});
  }
  template <class... A>
  void debug(std::string_view fmt, const A&... args) const {
    log(LogLevel::Debug, fmt, args...);
  }
  template <class... A>
  void info(std::string_view fmt, const A&... args) const {
    log(LogLevel::Info, fmt, args...);
  }
  // The default level ("default" is a keyword).
  template <class... A>
  void notice(std::string_view fmt, const A&... args) const {
    log(LogLevel::Default, fmt, args...);
  }
  template <class... A>
  void error(std::string_view fmt, const A&... args) const {
    log(LogLevel::Error, fmt, args...);
  }
  template <class... A>
  void fault(std::string_view fmt, const A&... args) const {
    log(LogLevel::Fault, fmt, args...);
  }

  void emit(LogLevel level, std::string_view fmt, const std::vector<FormatArg>& args) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// A log activity: entries made while it is entered (on this thread) carry
// its id and name. Activities nest.
class LogActivity {
 public:
  explicit LogActivity(std::string name);
  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

  class Scope {
   public:
    Scope(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope();

   private:
    friend class LogActivity;
    explicit Scope(const LogActivity* a);
    const LogActivity* prev_;
  };
  // Makes this activity the current one until the scope ends.
  [[nodiscard]] Scope enter() const { return Scope(this); }
  // Runs fn inside the activity.
  void apply(const std::function<void()>& fn) const;

  // The current activity of this thread, or nullptr.
  static const LogActivity* current();

 private:
  uint64_t id_;
  std::string name_;
};

// A sink that records every entry, installed while the object lives.
// Thread safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  void clear();
  // Entries whose message contains text.
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::vector<LogEntry> matching(std::string_view text) const;
  // Waits until an entry containing text arrives; false on timeout.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;

  void add(const LogEntry& e);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<LogEntry> entries_;
};

// The journal fields of an entry: MESSAGE (redacted, as on stderr),
// PRIORITY, SYSLOG_IDENTIFIER, VELMO_SUBSYSTEM, VELMO_CATEGORY, VELMO_LEVEL
// (the level's name), TID, and VELMO_ACTIVITY_ID / VELMO_ACTIVITY inside an
// activity.
std::vector<std::string> journalFields(const LogEntry& entry);

// Sets the stderr threshold (overrides $VELMO_LOG_LEVEL); nullopt turns
// stderr output off.
void setStderrLogLevel(std::optional<LogLevel> threshold);
// Writes any buffered log output (before an exit).
void flushLogs();

}  // namespace velmo
