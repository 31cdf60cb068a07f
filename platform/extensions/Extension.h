// Extension discovery and requests, host side.
//
// Extensions are found through their installed manifests (Manifest.h) and
// matched by attributes: every key of the query must be present in the
// extension's attributes with an equal value (Value equality, exact per
// key). Two keys are answered from the manifest itself rather than from its
// "attributes" object: kExtensionPointNameAttribute (the extension point)
// and kExtensionIdentifierAttribute (the identifier).
//
// A request starts the extension's executable (taken from the installed
// manifest, never from a peer) with posix_spawn, hands it a connection and
// waits until the extension main in the child has checked in. The host side
// of the request is a HostContext that owns that connection. When the child
// dies without the host cancelling, the extension's interruption handler
// runs; cancelling ends the child (SIGTERM, then SIGKILL after a grace period)
// and then runs the cancellation handler. Handlers run on the serial queue
// "com.velmo.extensions.requests". Requests belong to the record they were
// begun on (each query makes new records); when that record is destroyed its
// remaining processes are ended without running any handler.
//
// Hand-over to the child (what ExtensionMain reads):
//   fd 3  VELMO_EXTENSION_ENDPOINT_FD   endpoint of an anonymous listener
//                                       that accepts only the spawned pid
//   fd 4  VELMO_EXTENSION_STATUS_FD     pipe for the check-in line
//   VELMO_EXTENSION_MANIFEST            path of the installed manifest
//   VELMO_EXTENSION_REQUEST             request identifier (UUID)
//   VELMO_EXTENSION_INPUT_ITEMS         the input items as JSON (Manifest.h)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extensions/Manifest.h"
#include "foundation/Error.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"

namespace velmo::ipc {
class Connection;
}

namespace velmo::extensions {

// Query keys answered from the manifest.
inline constexpr const char* kExtensionPointNameAttribute = "ExtensionPointName";
inline constexpr const char* kExtensionIdentifierAttribute = "ExtensionIdentifier";

// Environment of a spawned extension.
inline constexpr const char* kEndpointFdVariable = "VELMO_EXTENSION_ENDPOINT_FD";
inline constexpr const char* kStatusFdVariable = "VELMO_EXTENSION_STATUS_FD";
inline constexpr const char* kManifestVariable = "VELMO_EXTENSION_MANIFEST";
inline constexpr const char* kRequestVariable = "VELMO_EXTENSION_REQUEST";
inline constexpr const char* kInputItemsVariable = "VELMO_EXTENSION_INPUT_ITEMS";
inline constexpr int kEndpointFd = 3;
inline constexpr int kStatusFd = 4;

class Extension;

// The host side of one request. Subclass it to export an object to the
// extension and to talk to the extension's principal object; register the
// subclass for an extension point with registerHostContextClass.
class HostContext : public std::enable_shared_from_this<HostContext> {
 public:
  virtual ~HostContext();

  const UUID& requestIdentifier() const { return requestIdentifier_; }
  const Value::Array& inputItems() const { return inputItems_; }
  std::shared_ptr<Extension> extension() const { return extension_.lock(); }
  // The connection to the extension process; empty before it connected.
  std::shared_ptr<ipc::Connection> connection() const;
  pid_t processIdentifier() const { return pid_; }

  std::string description() const;

 protected:
  // Called once, before the connection to the extension is resumed: set the
  // exported interface and object and the remote interface here.
  virtual void prepareConnection(const std::shared_ptr<ipc::Connection>& connection);

 private:
  friend class Extension;
  friend struct RequestMachinery;
  UUID requestIdentifier_;
  Value::Array inputItems_;
  std::weak_ptr<Extension> extension_;
  pid_t pid_ = 0;
  mutable std::mutex mutex_;
  std::shared_ptr<ipc::Connection> connection_;
};

using HostContextFactory = std::function<std::shared_ptr<HostContext>()>;
// The context class made for requests to extensions of that point (a plain
// HostContext where none is registered). Registering again replaces.
void registerHostContextClass(const std::string& extensionPoint, HostContextFactory factory);

// Options of a lookup.
struct QueryOptions {
  bool includeDisabled = false;  // manifests with "enabled": false
  std::string root;              // empty: the current platform root
};

class Extension : public std::enable_shared_from_this<Extension> {
 public:
  using RequestHandler = std::function<void(const UUID& requestIdentifier)>;

  // Installed extensions whose attributes match, ordered by manifest file
  // name. Malformed manifests are skipped with an error in the log
  // ("com.velmo.extensions", "discovery"). A missing extensions directory
  // means no extensions; another failure to read it is an error.
  static Result<std::vector<std::shared_ptr<Extension>>> extensionsWithMatchingAttributes(
      const Value::Dictionary& attributes, const QueryOptions& options = {});
  // The installed extension of that identifier (enabled or not), or nothing.
  static std::shared_ptr<Extension> extensionWithIdentifier(const std::string& identifier,
                                                            const std::string& root = "");
  // A record of a manifest that is not read from disk (tests and tools);
  // the plug-in UUID is derived from the manifest's serialised form. The
  // extension main reads its manifest from manifestPath, so a record that
  // should begin requests names the installed file there.
  static std::shared_ptr<Extension> withManifest(ExtensionManifest manifest, std::string manifestPath = "");

  virtual ~Extension();

  const std::string& identifier() const { return manifest_.identifier; }
  const std::string& extensionPoint() const { return manifest_.extensionPoint; }
  const std::string& principalClass() const { return manifest_.principalClass; }
  // The localized name, or the identifier when the manifest has none.
  const std::string& localizedName() const;
  const std::string& executablePath() const { return manifest_.executable; }
  bool isEnabled() const { return manifest_.enabled; }
  const Value::Dictionary& attributes() const { return manifest_.attributes; }
  // One attribute, null when absent.
  const Value& attribute(std::string_view key) const;
  const UUID& pluginUUID() const { return pluginUUID_; }
  const std::string& manifestPath() const { return manifestPath_; }
  const ExtensionManifest& manifest() const { return manifest_; }
  // True when every key of `query` matches (see the top of this file).
  bool matchesAttributes(const Value::Dictionary& query) const;

  std::string description() const;

  void setRequestInterruptionHandler(RequestHandler handler);
  void setRequestCancellationHandler(RequestHandler handler);

  // Starts the extension process and returns the request identifier once
  // the extension has checked in. Failures:
  //   disabled extension           kFoundationErrorDomain InvalidArgument
  //   executable cannot be spawned kPOSIXErrorDomain, errno of the spawn
  //   the process ended before it checked in
  //                                kFoundationErrorDomain ConnectionInvalid (4099)
  //   no check-in in time          kPOSIXErrorDomain ETIMEDOUT (the process is killed)
  //   the extension refused        the error the extension gave
  // Options are reserved; pass 0.
  virtual Result<UUID> beginExtensionRequestWithOptions(uint64_t options, const Value::Array& inputItems);
  // Ends the request's process and then runs the cancellation handler.
  // Unknown identifier: kFoundationErrorDomain InvalidArgument.
  virtual Result<void> cancelExtensionRequestWithIdentifier(const UUID& requestIdentifier);
  // The host context of a live request, or an empty pointer.
  virtual std::shared_ptr<HostContext> hostContextForRequestIdentifier(const UUID& requestIdentifier) const;
  // Pid of a live request's process, or nothing.
  std::optional<pid_t> pidForRequestIdentifier(const UUID& requestIdentifier) const;
  std::vector<UUID> activeRequestIdentifiers() const;

  // How long begin waits for the check-in (default 10 s), and how long a
  // cancelled process has between SIGTERM and SIGKILL (default 2 s).
  static void setCheckInTimeout(std::chrono::milliseconds timeout);
  static void setTerminationGrace(std::chrono::milliseconds grace);

  struct Requests;

 protected:
  Extension(ExtensionManifest manifest, std::string manifestPath, UUID pluginUUID);

 private:
  ExtensionManifest manifest_;
  std::string manifestPath_;
  UUID pluginUUID_;
  std::shared_ptr<Requests> requests_;
};

}  // namespace velmo::extensions
