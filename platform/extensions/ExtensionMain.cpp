/*
 * Runs one extension process from launch to exit on behalf of the host that spawned it. Classes
 * registered by name, usually during static initialisation, wait in a mutex-guarded map until the
 * entry point looks up the one the installed manifest names. Control then runs in a straight line:
 * hand-over variables, input items, manifest, principal object, endpoint, configuration by the
 * principal, resume, check-in, main loop. A failure ends that line with its own exit status, and
 * the end of the connection is what stops the loop.
 */
#include "extensions/ExtensionMain.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "extensions/Extension.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "ipc/Connection.h"
#include "ipc/Endpoint.h"

namespace velmo::extensions {

namespace {

const Log& mainLog() {
  static const Log log("com.velmo.extensions", "main");
  return log;
}

// A function-local static, like the map below, so that registration objects in other source files
// can use it during static initialisation, whatever order those files are initialised in.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, PrincipalFactory>& registry() {
  static NeverDestroyed<std::map<std::string, PrincipalFactory>> r;
  return *r;
}

// Only kExitRefused goes with a "refuse" line on the status pipe. The other three leave without
// writing to it, so the host learns of them only by the process ending.
constexpr int kExitUsage = 64;
constexpr int kExitManifest = 65;
constexpr int kExitEndpoint = 66;
constexpr int kExitRefused = 67;

// Accepts a whole decimal number from 0 to 1024: "3" gives 3, while "", "3x" and "-1" give
// nothing. The upper bound also makes the narrowing to int lossless.
std::optional<int> descriptorFromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  long fd = std::strtol(v, &end, 10);
  if (errno || *end || fd < 0 || fd > 1024) return std::nullopt;
  return static_cast<int>(fd);
}

// Continues after short writes: if the pipe takes 4 of the 6 bytes of "ready\n", the next round
// sends the last 2. Errors other than EINTR end the attempt silently.
void writeStatus(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The check-in protocol is line based. Compact JSON escapes newlines inside strings, so even a
// multi-line description stays on the one line that the final "\n" ends.
void refuse(int statusFd, const Error& error) {
  Value::Dictionary d{{"domain", Value(error.domain())},
                      {"code", Value(error.code())},
                      {"description", Value(error.localizedDescription())}};
  auto text = jsonTextFromValue(Value(std::move(d)));
  if (text) writeStatus(statusFd, "refuse " + text.value() + "\n");
}

int fail(int status, const char* what, const std::string& detail) {
  mainLog().error("extension main: %{public}s: %{public}s", what, detail);
  // The caller returns from the entry point right after this, so the message is flushed while the
  // process still runs.
  flushLogs();
  return status;
}

}  // namespace

ExtensionContext::ExtensionContext(UUID request, Value::Array inputItems, ExtensionManifest manifest,
                                   std::shared_ptr<ipc::Connection> connection)
    : requestIdentifier_(request),
      inputItems_(std::move(inputItems)),
      manifest_(std::move(manifest)),
      connection_(std::move(connection)) {}

void ExtensionContext::setConnectionEndHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onEnd_ = std::move(handler);
}

void ExtensionContext::runConnectionEndHandler() {
  std::function<void()> h;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the member, so a handler runs at most once. The call happens after the lock
    // is released, which lets the handler call setConnectionEndHandler without deadlocking.
    h.swap(onEnd_);
  }
  if (h) h();
}

PrincipalObject::~PrincipalObject() = default;
void PrincipalObject::didCheckIn(const std::shared_ptr<ExtensionContext>&) {}

void registerPrincipalClass(const std::string& name, PrincipalFactory factory) {
  std::lock_guard lock(registryMutex());
  registry()[name] = std::move(factory);
}

bool isPrincipalClassRegistered(const std::string& name) {
  std::lock_guard lock(registryMutex());
  return registry().count(name) != 0;
}

int ExtensionMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  auto endpointFd = descriptorFromEnvironment(kEndpointFdVariable);
  auto statusFd = descriptorFromEnvironment(kStatusFdVariable);
  const char* manifestPath = std::getenv(kManifestVariable);
  const char* requestText = std::getenv(kRequestVariable);
  const char* itemsText = std::getenv(kInputItemsVariable);
  if (!endpointFd || !statusFd || !manifestPath || !requestText)
    return fail(kExitUsage, "not started as an extension", "the host's hand-over variables are missing");
  auto request = UUID::fromString(requestText);
  if (!request) return fail(kExitUsage, "bad request identifier", requestText);

  Value::Array items;
  if (itemsText && *itemsText) {
    auto v = valueFromJSONText(itemsText);
    if (!v || !v->isArray()) return fail(kExitUsage, "bad input items", v ? "not an array" : v.error().description());
    items = *v->array();
  }

  auto bytes = readManifestFile(manifestPath);
  if (!bytes) return fail(kExitManifest, "cannot read the manifest", bytes.error().description());
  auto manifest = parseManifest(bytes.value());
  if (!manifest) return fail(kExitManifest, "malformed manifest", manifest.error().description());

  // The factory is copied out under the lock and called after it is released, so a factory may
  // itself register classes. An unregistered name, an empty factory and a factory returning null
  // all end in the refusal below.
  PrincipalFactory factory;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(manifest->principalClass);
    if (it != registry().end()) factory = it->second;
  }
  std::shared_ptr<PrincipalObject> principal = factory ? factory() : nullptr;
  if (!principal) {
    Error e = Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                     "unknown principal class '" + manifest->principalClass + "'");
    refuse(*statusFd, e);
    return fail(kExitRefused, "no principal object", e.localizedDescription());
  }

  auto endpoint = ipc::Endpoint::adoptDescriptor(*endpointFd);
  if (!endpoint) return fail(kExitEndpoint, "inherited endpoint unusable", endpoint.error().description());
  auto connection = ipc::Connection::withEndpoint(endpoint.value());
  auto context =
      std::make_shared<ExtensionContext>(*request, std::move(items), std::move(manifest.value()), connection);

  if (auto begun = principal->beginRequestWithExtensionContext(context); !begun) {
    refuse(*statusFd, begun.error());
    connection->invalidate();
    return fail(kExitRefused, "principal refused the request", begun.error().description());
  }

  std::weak_ptr<ExtensionContext> weakContext = context;
  // Holds the context weakly because the context owns the connection, and a strong capture would
  // form a cycle. The end handler runs before the loop is stopped, so it finishes before the stop
  // lets the process go on to exit.
  connection->setInvalidationHandler([weakContext] {
    if (auto c = weakContext.lock()) c->runConnectionEndHandler();
    MainLoop::stop();
  });
  connection->resume();
  // Sent only after the principal has configured the connection and it has been resumed, because
  // the host's begin returns on this line and may use the connection at once.
  writeStatus(*statusFd, "ready\n");
  ::close(*statusFd);
  principal->didCheckIn(context);

  mainLog().debug("extension %{public}@: serving request %{public}@", context->identifier(), *request);
  MainLoop::run();
  mainLog().debug("extension %{public}@: connection to the host ended", context->identifier());
  connection->invalidate();
  flushLogs();
  return 0;
}

}  // namespace velmo::extensions
