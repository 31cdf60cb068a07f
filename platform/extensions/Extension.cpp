/*
 * Finds extensions through the JSON manifests under a root and runs each request to one in a child
 * process of its own. beginExtensionRequestWithOptions records a Request, spawns the child, then
 * blocks until the child checks in on a status pipe and its connection arrives through the
 * HandOver. From then on the request lives in the extension's Requests table until onProcessExit
 * removes it and queues the interruption or cancellation handler. The mutex of that table guards
 * request states, so an exit, a cancel and a begin that meet on different threads agree on who
 * reports the outcome.
 */
#include "extensions/Extension.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "extensions/HandOver.h"
#include "extensions/Process.h"
#include "foundation/Dispatch.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "foundation/Root.h"

namespace velmo::extensions {

namespace {

using Clock = std::chrono::steady_clock;

const Log& discoveryLog() {
  static const Log log("com.velmo.extensions", "discovery");
  return log;
}

const Log& requestsLog() {
  static const Log log("com.velmo.extensions", "requests");
  return log;
}

// Interruption and cancellation handlers run here, away from the thread that noticed the exit and
// with no lock of this code held.
DispatchQueuePtr handlerQueue() {
  static DispatchQueuePtr q = DispatchQueue::create("com.velmo.extensions.requests");
  return q;
}

// Shared by all extensions of the process, in milliseconds. Each value is read at the moment it is
// needed, so a change leaves a check-in wait already in progress alone.
std::atomic<int64_t> gCheckInTimeoutMs{10000};
std::atomic<int64_t> gTerminationGraceMs{2000};

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}

// Callers hold factoryMutex(). The map is never destroyed, so it stays usable while other statics
// are torn down at exit.
std::map<std::string, HostContextFactory>& factories() {
  static NeverDestroyed<std::map<std::string, HostContextFactory>> m;
  return *m;
}

// The factory is copied out and called after the lock is released, so it may itself register a
// class without deadlocking. An unregistered extension point, or a factory that returns null, gets
// a plain HostContext.
std::shared_ptr<HostContext> makeContext(const std::string& extensionPoint) {
  HostContextFactory factory;
  {
    std::lock_guard lock(factoryMutex());
    auto it = factories().find(extensionPoint);
    if (it != factories().end()) factory = it->second;
  }
  std::shared_ptr<HostContext> context = factory ? factory() : nullptr;
  if (!context) context = std::make_shared<HostContext>();
  return context;
}

Error invalidArgument(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, why);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned: a one-letter name against
  // ".json" would otherwise wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One accepted manifest. The raw file bytes are kept beside the parsed form because the plugin
// UUID is computed from them.
struct Installed {
  std::string path;
  std::string bytes;
  ExtensionManifest manifest;
};

// Every well-formed manifest of the root, by file name; malformed ones are logged and skipped.
Result<std::vector<Installed>> scanManifests(const std::string& rootPath) {
  std::string root = rootPath.empty() ? velmo::root::path() : rootPath;
  std::string dir = root + "/" + velmo::root::name(velmo::root::Dir::Extensions);
  std::vector<Installed> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A root without the directory has no extensions installed, which is an empty result. Other
    // failures to open it are errors.
    if (errno == ENOENT) return out;
    return Error::posix(errno, "open " + dir);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Dot files are skipped whatever their suffix, so a file named just ".json" does not count.
    if (name.empty() || name[0] == '.' || !endsWith(name, ".json")) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the result repeatable and decides duplicates: if
  // a.json and b.json carry the same identifier, a.json wins.
  std::sort(names.begin(), names.end());

  std::map<std::string, std::string> seen;  // identifier -> file name
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    auto bytes = readManifestFile(path);
    if (!bytes) {
      discoveryLog().error("Skipping malformed extension manifest %{public}s: %{public}s", name,
                           bytes.error().localizedDescription());
      continue;
    }
    auto manifest = parseManifest(bytes.value());
    if (!manifest) {
      discoveryLog().error("Skipping malformed extension manifest %{public}s: %{public}s", name,
                           manifest.error().localizedDescription());
      continue;
    }
    // emplace leaves an existing entry as it is, so on a duplicate it->second names the file that
    // came first. Disabled manifests take part too: a disabled a.json still hides an enabled
    // b.json with the same identifier.
    auto [it, fresh] = seen.emplace(manifest->identifier, name);
    if (!fresh) {
      discoveryLog().error("Skipping extension manifest %{public}s: %{public}@ is already installed by %{public}s",
                           name, manifest->identifier, it->second);
      continue;
    }
    out.push_back(Installed{std::move(path), std::move(bytes.value()), std::move(manifest.value())});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host context

HostContext::~HostContext() = default;

// Null until the child's connection has been attached.
std::shared_ptr<ipc::Connection> HostContext::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

// Called by RequestMachinery::attach once the connection is stored and the mutex released, so an
// override may call connection().
void HostContext::prepareConnection(const std::shared_ptr<ipc::Connection>&) {}

std::string HostContext::description() const {
  auto ext = extension();
  return format("<HostContext:%p %s request %s pid %d>", static_cast<const void*>(this),
                ext ? ext->identifier() : std::string("(gone)"), requestIdentifier_.string(), static_cast<int>(pid_));
}

// A later registration for the same extension point replaces the earlier one. Contexts already
// made are unaffected.
void registerHostContextClass(const std::string& extensionPoint, HostContextFactory factory) {
  std::lock_guard lock(factoryMutex());
  factories()[extensionPoint] = std::move(factory);
}

// ---------------------------------------------------------------------------
// Requests

struct Request {
  // Starting goes to Running or Failed, and Running goes to Cancelling when the request is
  // cancelled. Changes are made under Requests::mutex.
  enum class State { Starting, Running, Cancelling, Failed };
  UUID identifier;
  State state = State::Starting;
  // Set by onProcessExit when the child dies before begin has finished; begin reads it in the same
  // locked step that sets Running.
  bool exitedWhileStarting = false;
  // Null until the spawn has succeeded.
  std::shared_ptr<detail::Process> process;
  std::shared_ptr<HostContext> context;
  std::unique_ptr<detail::HandOver> handOver;
};

// Kept apart from the Extension and shared, so that exit callbacks can hold it weakly. A process
// that ends after its Extension is gone finds nothing to report to.
struct Extension::Requests {
  std::string identifier;
  mutable std::mutex mutex;
  // Entries go in before the spawn and leave on process exit, on a failed begin or when the
  // Extension is destroyed.
  std::map<UUID, std::shared_ptr<Request>> live;
  RequestHandler onInterruption;
  RequestHandler onCancellation;
};

// Friend of HostContext: fills in what the machinery owns.
struct RequestMachinery {
  static void setUp(HostContext& c, const UUID& id, const Value::Array& items, std::weak_ptr<Extension> ext) {
    c.requestIdentifier_ = id;
    c.inputItems_ = items;
    c.extension_ = std::move(ext);
  }
  static void setPid(HostContext& c, pid_t pid) { c.pid_ = pid; }
  static void attach(HostContext& c, const std::shared_ptr<ipc::Connection>& connection) {
    {
      std::lock_guard lock(c.mutex_);
      c.connection_ = connection;
    }
    // Called outside the lock because an override that asks for connection() would lock the same
    // non-recursive mutex again.
    c.prepareConnection(connection);
  }
  static std::shared_ptr<ipc::Connection> connectionOf(HostContext& c) {
    std::lock_guard lock(c.mutex_);
    return c.connection_;
  }
};

namespace {

// Ends the connection side of a finished request.
void closeRequest(Request& r) {
  // A cancelled request passes here twice, at the cancel and again when its process exits, so both
  // steps must bear repeating. The connection is null if no peer was attached.
  if (r.handOver) r.handOver->close();
  if (r.context) detail::invalidateConnection(RequestMachinery::connectionOf(*r.context));
}

// Reports the end of a request's process. It is called by the spawn callback, and by begin for a
// child that died during start-up. Removing the entry under the lock makes a second call return at
// the lookup, so a request gets at most one handler call.
void onProcessExit(const std::weak_ptr<Extension::Requests>& weak, const UUID& id, const detail::ExitStatus& status) {
  auto requests = weak.lock();
  if (!requests) return;
  std::shared_ptr<Request> r;
  Extension::RequestHandler handler;
  bool cancelled = false;
  {
    std::lock_guard lock(requests->mutex);
    auto it = requests->live.find(id);
    if (it == requests->live.end()) return;
    r = it->second;
    if (r->state == Request::State::Starting) {
      // The entry stays in the table here, so that begin can either drop it or call this function
      // again once the state is Running.
      r->exitedWhileStarting = true;  // begin reports it
      return;
    }
    if (r->state == Request::State::Failed) return;
    cancelled = r->state == Request::State::Cancelling;
    requests->live.erase(it);
    handler = cancelled ? requests->onCancellation : requests->onInterruption;
  }
  // Closing is done after the lock is released, so connection code that calls back into the
  // extension cannot deadlock on it.
  closeRequest(*r);
  if (cancelled) {
    requestsLog().debug("extension %{public}@ request %{public}@ cancelled; process %d %{public}s",
                        requests->identifier, id, static_cast<int>(r->process->pid()), status.description());
  } else {
    requestsLog().notice("extension %{public}@ request %{public}@ interrupted: process %d %{public}s",
                         requests->identifier, id, static_cast<int>(r->process->pid()), status.description());
  }
  if (handler) handlerQueue()->async([handler, id] { handler(id); });
}

// Ended means the pipe closed or failed before a whole line came. Garbled covers an unknown line,
// a malformed refusal and too much text without a newline; begin also uses it when the connection
// does not follow. Refused is not returned by readCheckIn, which returns the child's error
// instead, and begin maps that to Refused.
enum class CheckIn { Ready, Refused, Ended, TimedOut, Garbled };

// Reads the child's one check-in line from the status pipe. A refusal is
// the error the child sent.
Result<CheckIn> readCheckIn(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remainder is cut to whole milliseconds, so with 0.9 ms left this already counts as timed
    // out.
    if (left <= 0) return CheckIn::TimedOut;
    pollfd p{fd, POLLIN, 0};
    // One poll lasts at most a second, which also keeps the value within int. With 2500 ms left
    // and a silent child, the waits are about 1000, 1000 and 500 ms.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return CheckIn::Ended;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes means that every write end is closed, normally because the child has died.
    if (n <= 0) return CheckIn::Ended;
    line.append(buf, static_cast<size_t>(n));
    auto nl = line.find('\n');
    if (nl == std::string::npos) {
      // The limit applies while no newline has arrived, so the text cannot grow without end. A
      // line whose newline comes in the latest chunk may exceed it slightly: 65000 bytes plus a
      // chunk of 4096 still passes.
      if (line.size() > 65536) return CheckIn::Garbled;
      continue;
    }
    // Whatever follows the first newline is dropped.
    line.resize(nl);
    if (line == "ready") return CheckIn::Ready;
    if (line.rfind("refuse ", 0) == 0) {
      // "refuse " is seven characters long, and the rest is JSON. For example, refuse
      // {"domain":"D","code":5} becomes an Error with domain D and code 5. The description is
      // optional and ignored unless it is a string.
      auto v = valueFromJSONText(std::string_view(line).substr(7));
      if (!v || !v->isDictionary()) return CheckIn::Garbled;
      const Value& domain = (*v)["domain"];
      const Value& code = (*v)["code"];
      if (!domain.isString() || !code.isInteger()) return CheckIn::Garbled;
      Value::Dictionary info;
      if ((*v)["description"].isString()) info[kLocalizedDescriptionKey] = (*v)["description"];
      return Error(*domain.string(), *code.integerValue(), std::move(info));
    }
    return CheckIn::Garbled;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Extension

Extension::Extension(ExtensionManifest manifest, std::string manifestPath, UUID pluginUUID)
    : manifest_(std::move(manifest)),
      manifestPath_(std::move(manifestPath)),
      pluginUUID_(pluginUUID),
      requests_(std::make_shared<Requests>()) {
  // A copy, because onProcessExit logs the identifier without having the Extension.
  requests_->identifier = manifest_.identifier;
}

Extension::~Extension() {
  // Nobody can resolve or cancel these any more: end their processes.
  std::map<UUID, std::shared_ptr<Request>> live;
  {
    std::lock_guard lock(requests_->mutex);
    // With the table emptied first, an exit callback that still gets hold of it finds no entry and
    // calls no handler.
    live.swap(requests_->live);
  }
  for (auto& [id, r] : live) {
    closeRequest(*r);
    if (r->process) r->process->terminate(std::chrono::milliseconds(gTerminationGraceMs.load()));
  }
}

std::shared_ptr<Extension> Extension::withManifest(ExtensionManifest manifest, std::string manifestPath) {
  auto text = serializeManifest(manifest);
  // There may be no file to read, so the UUID comes from the serialized manifest, or from empty
  // text if that fails. It can differ from the UUID of the same manifest found by a scan, which
  // uses the file's bytes. It must be computed before the manifest is moved on the next line.
  UUID uuid = pluginUUIDFor(text ? text.value() : std::string(), ExecutableIdentity::of(manifest.executable));
  return std::shared_ptr<Extension>(new Extension(std::move(manifest), std::move(manifestPath), uuid));
}

// Each call scans the directory again and builds new Extension objects. Two objects for the same
// identifier share no requests or handlers, so a request must be cancelled through the object that
// began it.
Result<std::vector<std::shared_ptr<Extension>>> Extension::extensionsWithMatchingAttributes(
    const Value::Dictionary& attributes, const QueryOptions& options) {
  auto installed = scanManifests(options.root);
  if (!installed) return installed.error();
  std::vector<std::shared_ptr<Extension>> out;
  for (auto& i : installed.value()) {
    if (!i.manifest.enabled && !options.includeDisabled) continue;
    UUID uuid = pluginUUIDFor(i.bytes, ExecutableIdentity::of(i.manifest.executable));
    std::shared_ptr<Extension> ext(new Extension(std::move(i.manifest), std::move(i.path), uuid));
    if (ext->matchesAttributes(attributes)) out.push_back(std::move(ext));
  }
  return out;
}

// Disabled extensions are found as well, though begin refuses them. A failed scan and an unknown
// identifier both give null.
std::shared_ptr<Extension> Extension::extensionWithIdentifier(const std::string& identifier, const std::string& root) {
  QueryOptions options;
  options.includeDisabled = true;
  options.root = root;
  auto found = extensionsWithMatchingAttributes({{kExtensionIdentifierAttribute, Value(identifier)}}, options);
  if (!found || found->empty()) return nullptr;
  return found->front();
}

const std::string& Extension::localizedName() const {
  return manifest_.localizedName.empty() ? manifest_.identifier : manifest_.localizedName;
}

// A missing attribute gives the null value, so it looks the same as one stored as null.
const Value& Extension::attribute(std::string_view key) const {
  auto it = manifest_.attributes.find(key);
  return it == manifest_.attributes.end() ? nullValue() : it->second;
}

// Each entry of the query must match, so an empty query matches every extension. The extension
// point and identifier keys are compared with the manifest's own fields, not with its attributes.
bool Extension::matchesAttributes(const Value::Dictionary& query) const {
  for (const auto& [key, want] : query) {
    if (key == kExtensionPointNameAttribute) {
      if (!want.isString() || *want.string() != manifest_.extensionPoint) return false;
    } else if (key == kExtensionIdentifierAttribute) {
      if (!want.isString() || *want.string() != manifest_.identifier) return false;
    } else {
      auto it = manifest_.attributes.find(key);
      if (it == manifest_.attributes.end() || !(it->second == want)) return false;
    }
  }
  return true;
}

std::string Extension::description() const {
  return format("<Extension:%p %s %s>", static_cast<const void*>(this), manifest_.identifier, pluginUUID_.string());
}

// The handler is picked when a process exits, so one set after begin still applies to requests
// already running. An empty handler turns the report off.
void Extension::setRequestInterruptionHandler(RequestHandler handler) {
  std::lock_guard lock(requests_->mutex);
  requests_->onInterruption = std::move(handler);
}

void Extension::setRequestCancellationHandler(RequestHandler handler) {
  std::lock_guard lock(requests_->mutex);
  requests_->onCancellation = std::move(handler);
}

void Extension::setCheckInTimeout(std::chrono::milliseconds timeout) { gCheckInTimeoutMs = timeout.count(); }
void Extension::setTerminationGrace(std::chrono::milliseconds grace) { gTerminationGraceMs = grace.count(); }

// Blocks the caller until the child has checked in, failed or run out of time. A returned UUID
// means the request reached Running, though its process may already have ended by then.
Result<UUID> Extension::beginExtensionRequestWithOptions(uint64_t options, const Value::Array& inputItems) {
  (void)options;
  if (!manifest_.enabled) return invalidArgument("extension " + manifest_.identifier + " is disabled");
  // Converted before anything is allocated, so this failure has nothing to undo.
  auto items = jsonTextFromValue(Value(inputItems));
  if (!items)
    return invalidArgument("input items cannot be passed to the extension: " + items.error().localizedDescription());

  auto r = std::make_shared<Request>();
  r->identifier = UUID::random();
  r->context = makeContext(manifest_.extensionPoint);
  // The context holds the extension weakly and so does not keep it alive.
  RequestMachinery::setUp(*r->context, r->identifier, inputItems, weak_from_this());

  int status[2];
  // Close-on-exec keeps other children started meanwhile from inheriting the write end, which
  // would hold the pipe open after this child has died.
  if (::pipe2(status, O_CLOEXEC) != 0) return Error::posix(errno, "pipe");
  auto closeStatus = [&status] {
    if (status[0] >= 0) ::close(status[0]);
    if (status[1] >= 0) ::close(status[1]);
    // Marking both ends as closed makes a second call harmless.
    status[0] = status[1] = -1;
  };

  auto context = r->context;
  // The callback captures the context, not the request: the request owns the hand-over, and
  // capturing it would make a cycle that is never freed.
  auto handOver = detail::HandOver::create([context](const std::shared_ptr<ipc::Connection>& connection) {
    RequestMachinery::attach(*context, connection);
  });
  if (!handOver) {
    closeStatus();
    return handOver.error();
  }
  r->handOver = std::move(handOver.value());

  {
    std::lock_guard lock(requests_->mutex);
    // Must precede the spawn. The child may exit before spawn returns, and its callback would find
    // no entry and the exit would go unnoticed.
    requests_->live[r->identifier] = r;
  }
  auto forget = [this, &r] {
    std::lock_guard lock(requests_->mutex);
    r->state = Request::State::Failed;
    requests_->live.erase(r->identifier);
  };

  detail::SpawnOptions spawn;
  spawn.executable = manifest_.executable;
  // Each pair is a descriptor of this process and the number it gets in the child; the environment
  // below tells the child those numbers.
  spawn.descriptors = {{r->handOver->childDescriptor(), kEndpointFd}, {status[1], kStatusFd}};
  spawn.environment = {
      {kEndpointFdVariable, std::to_string(kEndpointFd)},
      {kStatusFdVariable, std::to_string(kStatusFd)},
      {kManifestVariable, manifestPath_},
      {kRequestVariable, r->identifier.string()},
      {kInputItemsVariable, items.value()},
  };
  std::weak_ptr<Requests> weak = requests_;
  UUID id = r->identifier;
  requestsLog().debug("extension %{public}@: beginning request %{public}@", manifest_.identifier, id);
  auto process = detail::spawn(spawn, [weak, id](const detail::ExitStatus& st) { onProcessExit(weak, id, st); });
  ::close(status[1]);
  // The parent's write end had to be closed, or a dead child would not show as end of file and
  // readCheckIn would wait until the deadline. The -1 stops closeStatus from closing that number
  // again, when it may belong to another file.
  status[1] = -1;
  r->handOver->closeChildDescriptor();
  if (!process) {
    forget();
    closeStatus();
    closeRequest(*r);
    requestsLog().error("extension %{public}@: cannot start %{public}s: %{public}@", manifest_.identifier,
                        manifest_.executable, process.error());
    return process.error();
  }
  r->process = process.value();
  RequestMachinery::setPid(*r->context, r->process->pid());
  r->handOver->expectPeer(r->process->pid());

  // One deadline covers both the check-in line and the connection: with 10 s allowed and a line
  // that arrives after 9 s, 1 s is left for waitForPeer.
  auto deadline = Clock::now() + std::chrono::milliseconds(gCheckInTimeoutMs.load());
  auto checkIn = readCheckIn(status[0], deadline);
  CheckIn outcome = checkIn ? *checkIn : CheckIn::Refused;
  closeStatus();
  // The child says ready after its connection is up; the accept may still be in flight here.
  if (outcome == CheckIn::Ready && !r->handOver->waitForPeer(deadline)) outcome = CheckIn::Garbled;

  if (outcome == CheckIn::Ready) {
    bool exited = false;
    {
      std::lock_guard lock(requests_->mutex);
      // Setting Running and reading the flag under one lock leaves no gap. An earlier exit has set
      // the flag and is reported below; a later one sees Running and is reported by its own
      // callback.
      r->state = Request::State::Running;
      exited = r->exitedWhileStarting;
    }
    r->handOver->close();  // the one connection is made; nobody else may connect
    requestsLog().debug("extension %{public}@: request %{public}@ running in process %d", manifest_.identifier, id,
                        static_cast<int>(r->process->pid()));
    if (exited) {
      // It died between checking in and now: report it like any later death.
      auto st = r->process->exitStatus();
      onProcessExit(weak, id, st.value_or(detail::ExitStatus{}));
    }
    return id;
  }

  // Comes before the child is stopped, so that its exit finds no entry and no handler runs. The
  // caller learns of the failure from the returned error alone.
  forget();
  closeRequest(*r);
  Error error;
  switch (outcome) {
    case CheckIn::Refused:
      error = checkIn.error();
      // A child that refused is still behaving and gets the grace period, while one that timed out
      // is killed at once.
      r->process->terminate(std::chrono::milliseconds(gTerminationGraceMs.load()));
      break;
    case CheckIn::TimedOut:
      r->process->signal(SIGKILL);
      error = Error::withDescription(kPOSIXErrorDomain, ETIMEDOUT,
                                     "extension " + manifest_.identifier + " did not check in in time");
      break;
    case CheckIn::Ended:
    case CheckIn::Garbled:
    case CheckIn::Ready: {
      // End of file can come slightly before the exit status, so Ended waits up to 2 s to put the
      // status in the message. Garbled just looks, without waiting. A child still alive after that
      // is killed. Ready has returned above unless the connection failed, which made it Garbled.
      auto st = r->process->waitForExit(std::chrono::milliseconds(outcome == CheckIn::Ended ? 2000 : 0));
      if (!st) r->process->signal(SIGKILL);
      std::string why = outcome == CheckIn::Ended ? "ended before it checked in" : "sent no valid check-in";
      if (st) why += " (" + st->description() + ")";
      error = Error::withDescription(kFoundationErrorDomain, FoundationError::ConnectionInvalid,
                                     "extension " + manifest_.identifier + " " + why);
      break;
    }
  }
  requestsLog().error("extension %{public}@: request %{public}@ failed: %{public}@", manifest_.identifier, id, error);
  return error;
}

// Returns without waiting for the process to end. The entry stays as Cancelling until
// onProcessExit removes it and queues the cancellation handler.
Result<void> Extension::cancelExtensionRequestWithIdentifier(const UUID& requestIdentifier) {
  std::shared_ptr<Request> r;
  {
    std::lock_guard lock(requests_->mutex);
    auto it = requests_->live.find(requestIdentifier);
    if (it == requests_->live.end() || it->second->state == Request::State::Starting ||
        it->second->state == Request::State::Failed)
      return invalidArgument("no live request " + requestIdentifier.string() + " of extension " + manifest_.identifier);
    r = it->second;
    // A repeated cancel succeeds and does nothing more; the first one is already ending the
    // process.
    if (r->state == Request::State::Cancelling) return {};
    // Must be set before the connection is closed and the process told to end, or a quick exit
    // would be reported as an interruption.
    r->state = Request::State::Cancelling;
  }
  requestsLog().debug("extension %{public}@: cancelling request %{public}@", manifest_.identifier, requestIdentifier);
  closeRequest(*r);
  r->process->terminate(std::chrono::milliseconds(gTerminationGraceMs.load()));
  return {};
}

std::shared_ptr<HostContext> Extension::hostContextForRequestIdentifier(const UUID& requestIdentifier) const {
  std::lock_guard lock(requests_->mutex);
  auto it = requests_->live.find(requestIdentifier);
  // A request being cancelled no longer gives out its context, since its connection is being
  // closed.
  if (it == requests_->live.end() || it->second->state != Request::State::Running) return nullptr;
  return it->second->context;
}

std::optional<pid_t> Extension::pidForRequestIdentifier(const UUID& requestIdentifier) const {
  std::lock_guard lock(requests_->mutex);
  auto it = requests_->live.find(requestIdentifier);
  // Unlike the context, the pid is also given while a request is being cancelled, until the exit
  // has been handled.
  if (it == requests_->live.end() || !it->second->process) return std::nullopt;
  return it->second->process->pid();
}

std::vector<UUID> Extension::activeRequestIdentifiers() const {
  std::lock_guard lock(requests_->mutex);
  std::vector<UUID> out;
  // Requests still starting are left out, as begin has not yet returned their UUID. Those being
  // cancelled count, because their process may still be alive. The order is that of the UUIDs, not
  // of the start times.
  for (const auto& [id, r] : requests_->live)
    if (r->state == Request::State::Running || r->state == Request::State::Cancelling) out.push_back(id);
  return out;
}

}  // namespace velmo::extensions
