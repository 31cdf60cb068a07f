// The extension side: the entry point of an extension process.
//
// An extension executable registers its principal class and hands its
// arguments to ExtensionMain:
//
//   static velmo::extensions::PrincipalClassRegistration reg{"ExampleDriver",
//       [] { return std::make_shared<ExampleDriver>(); }};
//   int main(int argc, char** argv) { return velmo::extensions::ExtensionMain(argc, argv); }
//
// ExtensionMain reads what the host left in the environment (Extension.h),
// loads the installed manifest, creates the manifest's principal class,
// connects back to the host through the inherited endpoint and lets the
// principal object configure that connection. It then resumes it, checks in
// with the host and runs the main loop until the connection ends (the host
// cancelled or went away); the process then exits with status 0.
//
// Exit statuses before the check-in: 64 the environment is not that of a
// spawned extension, 65 the manifest cannot be read, 66 the endpoint is not
// usable, 67 the principal refused (the host's begin fails with its error).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "extensions/Manifest.h"
#include "foundation/Error.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"

namespace velmo::ipc {
class Connection;
}

namespace velmo::extensions {

// What one request looks like from inside the extension.
class ExtensionContext {
 public:
  ExtensionContext(UUID request, Value::Array inputItems, ExtensionManifest manifest,
                   std::shared_ptr<ipc::Connection> connection);

  const UUID& requestIdentifier() const { return requestIdentifier_; }
  const Value::Array& inputItems() const { return inputItems_; }
  const ExtensionManifest& manifest() const { return manifest_; }
  const std::string& identifier() const { return manifest_.identifier; }
  const Value::Dictionary& attributes() const { return manifest_.attributes; }
  // The connection to the host, not yet resumed while the principal configures it.
  const std::shared_ptr<ipc::Connection>& connection() const { return connection_; }

  // Runs (on the connection's queue) when the connection to the host ends,
  // just before the process exits. ExtensionMain owns the connection's own
  // invalidation handler; do not replace it.
  void setConnectionEndHandler(std::function<void()> handler);
  void runConnectionEndHandler();

 private:
  UUID requestIdentifier_;
  Value::Array inputItems_;
  ExtensionManifest manifest_;
  std::shared_ptr<ipc::Connection> connection_;
  std::mutex mutex_;
  std::function<void()> onEnd_;
};

// The object an extension exposes. ExtensionMain makes one per process.
class PrincipalObject {
 public:
  virtual ~PrincipalObject();
  // Configure context->connection() here: exported interface and object,
  // remote interface. An error refuses the request; the host's begin fails
  // with that error.
  virtual Result<void> beginRequestWithExtensionContext(const std::shared_ptr<ExtensionContext>& context) = 0;
  // After the host has been told the extension is ready (the host's begin
  // returns about now).
  virtual void didCheckIn(const std::shared_ptr<ExtensionContext>& context);
};

using PrincipalFactory = std::function<std::shared_ptr<PrincipalObject>()>;
// Registering a name again replaces the factory.
void registerPrincipalClass(const std::string& name, PrincipalFactory factory);
bool isPrincipalClassRegistered(const std::string& name);

struct PrincipalClassRegistration {
  PrincipalClassRegistration(const std::string& name, PrincipalFactory factory) {
    registerPrincipalClass(name, std::move(factory));
  }
};

int ExtensionMain(int argc, char** argv);

}  // namespace velmo::extensions
