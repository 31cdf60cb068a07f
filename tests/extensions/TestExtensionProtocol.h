// The scriptable test extension (`velmo-test-extension`, principal class
// "VelmoTestExtension") and what a test can script. See README.md here.
#pragma once

#include <memory>
#include <string>

#include "extensions/ExtensionMain.h"
#include "foundation/Archiver.h"
#include "foundation/Error.h"
#include "ipc/Protocol.h"

namespace velmo::testext {

inline constexpr const char* kPrincipalClass = "VelmoTestExtension";
inline constexpr const char* kExecutableName = "velmo-test-extension";

// Script keys: manifest attributes; the environment variable of the same
// name upper-cased with dots as underscores and prefixed VELMO_ (e.g.
// VELMO_TEST_BEHAVIOR) overrides the attribute. Environment values are JSON
// (or a plain string).
inline constexpr const char* kBehaviorKey = "test.behavior";          // "serve" | "die" | "hang" | "hangBeforeCheckIn"
inline constexpr const char* kRefuseStartsKey = "test.refuseStarts";  // int N: the first N starts fail
inline constexpr const char* kRefuseErrorKey = "test.refuseError";    // {"domain": s, "code": n}: how they fail
inline constexpr const char* kDieAfterKey = "test.dieAfterMs";        // int, "die": delay after check-in (100)
inline constexpr const char* kExitStatusKey = "test.exitStatus";      // int, "die" and refusals without error (3)
inline constexpr const char* kIgnoreTermKey = "test.ignoreTerm";      // bool: SIGTERM is ignored

// Exported by the test extension.
struct ExtensionProtocol {
  static constexpr const char* name = "VelmoTestExtensionProtocol";
  // (text) -> [the text back]
  using echo = ipc::Method<"echo", ipc::Returns<std::string>, ipc::Args<std::string>>;
  // () -> [{"pid", "request", "identifier", "inputItems", "starts", "hostPid"}]
  using processInfo = ipc::Method<"processInfo", ipc::Returns<ipc::PropertyListDictionary>, ipc::Args<>>;
  // (text) -> [the host's hostEcho answer]
  using callHost = ipc::Method<"callHost", ipc::Returns<std::string>, ipc::Args<std::string>>;
  // (status): _exit with that status
  using exitNow = ipc::Oneway<"exitNow", ipc::Args<int64_t>>;
  using methods = ipc::Methods<echo, processInfo, callHost, exitNow>;
};
std::shared_ptr<const ipc::Interface> extensionInterface();

// What a host context may export to the test extension.
struct HostProtocol {
  static constexpr const char* name = "VelmoTestExtensionHostProtocol";
  // (text) -> ["host:" text]
  using hostEcho = ipc::Method<"hostEcho", ipc::Returns<std::string>, ipc::Args<std::string>>;
  using methods = ipc::Methods<hostEcho>;
};
std::shared_ptr<const ipc::Interface> hostInterface();

// Where the start counter of an extension lives: $VELMO_ROOT/test-extension-<hash>.starts.
std::string startCounterPath(const std::string& extensionIdentifier);

// The principal object itself, for extensions that want the same scripting
// with an interface of their own: applyStartScript() runs the refusal and
// pre-check-in behaviour (returns the refusal error, or exits the process),
// applyRunScript() the behaviour after the check-in.
Result<void> applyStartScript(const extensions::ExtensionContext& context);
void applyRunScript(const extensions::ExtensionContext& context);
// The script value of a key (environment first, then attributes); null when unset.
Value scriptValue(const extensions::ExtensionContext& context, const std::string& key);

}  // namespace velmo::testext
