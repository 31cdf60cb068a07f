/*
 * Turns each log call into one LogEntry and delivers it to the journal or stderr, and to every
 * registered LogCapture. The stderr threshold gates the first route alone; captures receive all
 * levels. Sinks holds the list of captures under a mutex, while an atomic count beside it lets the
 * common path skip that lock. The current activity is a per-thread pointer that scopes set and
 * restore, and emit() copies its id and name into the entry.
 */
#include "foundation/Log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/ServiceManager.h"
#include "foundation/NeverDestroyed.h"

namespace velmo {

namespace {

// One above the 4 used for "fault", so no level reaches this threshold.
constexpr int kOff = 5;

struct Sinks {
  std::mutex m;
  std::vector<LogCapture*> captures;
};
Sinks& sinks() {
  static NeverDestroyed<Sinks> s;
  return *s;
}
// Follows the size of the captures list and is changed with the Sinks mutex held, but is read
// without it.
std::atomic<int> gCaptureCount{0};

int thresholdFromEnv() {
  const char* e = std::getenv("VELMO_LOG_LEVEL");
  // An unset, empty or unrecognized variable gives the Default level.
  if (!e || !*e) return static_cast<int>(LogLevel::Default);
  std::string s(e);
  // tolower() is undefined for negative char values, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "debug") return 0;
  if (s == "info") return 1;
  if (s == "default" || s == "notice") return 2;
  if (s == "error") return 3;
  if (s == "fault") return 4;
  if (s == "off" || s == "none") return kOff;
  return static_cast<int>(LogLevel::Default);
}
std::atomic<int>& stderrThreshold() {
  // The environment is read once, on first use; after that just setStderrLogLevel() changes the
  // threshold.
  static std::atomic<int> t{thresholdFromEnv()};
  return t;
}

std::atomic<uint64_t> gNextActivity{1};
// A borrowed pointer: the activity must outlive the scope that made it current.
thread_local const LogActivity* tCurrentActivity = nullptr;

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

void writeStderr(const LogEntry& e) {
  auto t = std::chrono::system_clock::to_time_t(e.time);
  // Keeps the part below one second: 1250000 microseconds leaves 250000, printed as ".250000".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.time.time_since_epoch()).count() % 1000000;
  struct tm tm;
  gmtime_r(&t, &tm);
  char ts[64];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  char head[256];
  std::snprintf(head, sizeof head, "%s.%06lld %s[%d:%d] <%s> ", ts, static_cast<long long>(us),
                program_invocation_short_name, e.pid, e.tid, logLevelName(e.level));
  std::string line = head;
  if (!e.subsystem.empty() || !e.category.empty()) line += "[" + e.subsystem + ":" + e.category + "] ";
  line += e.message;
  line.push_back('\n');
  // One write per line keeps lines of concurrent threads and processes whole.
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    // write() may accept just part of the line, so the loop advances and goes on. An interrupted
    // call is retried; any other error drops the rest of the line.
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Under the service manager lines go to the journal, as structured entries.
// Sending drops lines silently where no journal listens, so without its
// socket they stay on stderr.
bool toJournal() {
  // Decided once per process, so a journal socket that appears later is not noticed.
  static const bool journal = [] {
    struct stat st;
    return service::runsUnderServiceManager() && ::stat("/run/systemd/journal/socket", &st) == 0 &&
           S_ISSOCK(st.st_mode);
  }();
  return journal;
}

// Syslog numbers run the other way from LogLevel: lower is more severe, so Fault is 2 and Debug is
// 7.
int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 7;
    case LogLevel::Info: return 6;
    case LogLevel::Default: return 5;
    case LogLevel::Error: return 3;
    case LogLevel::Fault: return 2;
  }
  return 5;
}

bool writeJournal(const LogEntry& e) {
  std::vector<std::string> fields = journalFields(e);
  std::vector<struct iovec> iov;
  iov.reserve(fields.size());
  // The iovecs point into the strings of fields, which must stay alive and unchanged until the
  // send returns.
  for (auto& f : fields) iov.push_back({f.data(), f.size()});
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

}  // namespace

std::vector<std::string> journalFields(const LogEntry& e) {
  std::vector<std::string> f;
  f.push_back("MESSAGE=" + e.message);
  f.push_back("PRIORITY=" + std::to_string(syslogPriority(e.level)));
  f.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
  f.push_back("VELMO_SUBSYSTEM=" + e.subsystem);
  f.push_back("VELMO_CATEGORY=" + e.category);
  f.push_back(std::string("VELMO_LEVEL=") + logLevelName(e.level));
  f.push_back("TID=" + std::to_string(e.tid));
  // Activity ids start at 1, so 0 means the line was logged outside any activity.
  if (e.activityID != 0) {
    f.push_back("VELMO_ACTIVITY_ID=" + std::to_string(e.activityID));
    f.push_back("VELMO_ACTIVITY=" + e.activityName);
  }
  return f;
}

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Default: return "Default";
    case LogLevel::Error: return "Error";
    case LogLevel::Fault: return "Fault";
  }
  return "?";
}

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

const Log& Log::defaultLog() {
  static const NeverDestroyed<Log> l("", "");
  return *l;
}

// True for every level while a capture exists, so emit() can be reached by lines below the stderr
// threshold.
bool Log::isEnabled(LogLevel level) {
  return gCaptureCount.load(std::memory_order_relaxed) > 0 ||
         static_cast<int>(level) >= stderrThreshold().load(std::memory_order_relaxed);
}

void Log::emit(LogLevel level, std::string_view fmt, const std::vector<FormatArg>& args) const {
  LogEntry e;
  e.subsystem = subsystem_;
  e.category = category_;
  e.level = level;
  e.format = std::string(fmt);
  // Formatted once with redaction on, so captures also see "<private>" instead of the hidden
  // values.
  e.message = formatArgs(fmt, args, true);
  if (const LogActivity* a = tCurrentActivity) {
    e.activityID = a->id();
    e.activityName = a->name();
  }
  e.pid = static_cast<int>(::getpid());
  e.tid = currentTid();
  e.time = std::chrono::system_clock::now();
  // Checked again here because a capture alone may have let the line through.
  if (static_cast<int>(level) >= stderrThreshold().load(std::memory_order_relaxed)) {
    // A failed journal send falls back to stderr, so the line is not lost with it.
    if (!toJournal() || !writeJournal(e)) writeStderr(e);
  }
  if (gCaptureCount.load(std::memory_order_relaxed) > 0) {
    auto& s = sinks();
    // Held while the captures are called, so none can be destroyed in the middle of add(). The
    // mutex is not recursive: add() must not log. Lock order is Sinks first, then the capture's
    // own mutex.
    std::lock_guard<std::mutex> g(s.m);
    for (LogCapture* c : s.captures) c->add(e);
  }
}

void setStderrLogLevel(std::optional<LogLevel> threshold) {
  stderrThreshold().store(threshold ? static_cast<int>(*threshold) : kOff);
}

void flushLogs() {
  // stderr lines are written unbuffered; this also drains stdio.
  std::fflush(stdout);
  std::fflush(stderr);
}

// ---- activities -----------------------------------------------------------

LogActivity::LogActivity(std::string name) : id_(gNextActivity.fetch_add(1)), name_(std::move(name)) {}

// Saves the previous activity so that scopes nest. They must end in reverse order on the thread
// that opened them, or the wrong activity is restored.
LogActivity::Scope::Scope(const LogActivity* a) : prev_(tCurrentActivity) { tCurrentActivity = a; }
LogActivity::Scope::~Scope() { tCurrentActivity = prev_; }

void LogActivity::apply(const std::function<void()>& fn) const {
  // The scope object restores the previous activity even when fn throws.
  auto s = enter();
  fn();
}

const LogActivity* LogActivity::current() { return tCurrentActivity; }

// ---- capture ----------------------------------------------------------------

LogCapture::LogCapture() {
  auto& s = sinks();
  std::lock_guard<std::mutex> g(s.m);
  s.captures.push_back(this);
  gCaptureCount.fetch_add(1);
}

LogCapture::~LogCapture() {
  // Waits for any emit() that is still walking the list; once removed, this capture gets no more
  // entries.
  auto& s = sinks();
  std::lock_guard<std::mutex> g(s.m);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
  gCaptureCount.fetch_sub(1);
}

void LogCapture::add(const LogEntry& e) {
  {
    std::lock_guard<std::mutex> g(m_);
    entries_.push_back(e);
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(m_);
  entries_.clear();
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  // Adds 0 or 1 per entry: a message containing the text twice counts once.
  for (const auto& e : entries_) n += e.message.find(text) != std::string::npos;
  return n;
}

std::vector<LogEntry> LogCapture::matching(std::string_view text) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<LogEntry> r;
  for (const auto& e : entries_)
    if (e.message.find(text) != std::string::npos) r.push_back(e);
  return r;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(m_);
  // The predicate runs before the first wait, so an entry captured earlier returns true at once.
  // Each wake-up scans all entries again, and entries removed by clear() no longer count.
  return cv_.wait_for(g, timeout, [&] {
    for (const auto& e : entries_)
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  });
}

}  // namespace velmo
