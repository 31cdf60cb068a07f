// The scriptable test extension (`velmo-test-extension`, principal class
// "VelmoTestExtension") and what a test can script. See README.md here.
#pragma once

#include <memory>
#include <string>

#include "extensions/ExtensionMain.h"
#include "foundation/Archiver.h"
#include "foundation/Error.h"
#include "ipc/Interface.h"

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

// Methods exported by the test extension.
//   echo(string) -> string                 the argument back
//   processInfo() -> dictionary            {"pid", "request", "identifier", "inputItems", "starts", "hostPid"}
//   callHost(string) -> string             asks the host's hostEcho and returns its answer
//   exitNow(int)                           oneway: _exit with that status
std::shared_ptr<const ipc::Interface> extensionInterface();
// Methods a host context may export to the test extension.
//   hostEcho(string) -> string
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
