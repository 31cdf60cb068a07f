// The scriptable test token-driver extension (`velmo-test-token-driver`,
// principal class "VelmoTestTokenDriver"). It serves the driver protocol
// through the framework's BXTokenDriver and takes the scripting of the test
// extension (test.behavior, test.refuseStarts, test.refuseError, ...; see
// tests/extensions/README.md) plus the keys below, as manifest attributes
// or VELMO_* environment variables.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "extensions/Manifest.h"
#include "foundation/Root.h"
#include "ipc/Protocol.h"

namespace velmo::hostingtest {

inline constexpr const char* kPrincipalClass = "VelmoTestTokenDriver";
inline constexpr const char* kExecutableName = "velmo-test-token-driver";

// Array of instance IDs declared when configured.
inline constexpr const char* kInstancesKey = "test.driver.instances";
// true: configuring fails (BXErrorDomain -8).
inline constexpr const char* kConfigureFailsKey = "test.driver.configureFails";
// Array of instance IDs whose acquisition fails (BXErrorDomain -8).
inline constexpr const char* kFailInstancesKey = "test.driver.failInstances";
// true: acquire and configure are answered with no values at all.
inline constexpr const char* kBareRepliesKey = "test.driver.bareReplies";
// true: asks the daemon for the configuration service before checking in.
inline constexpr const char* kAskHostAtStartKey = "test.driver.askHostAtStart";
// Milliseconds each acquisition takes (to overlap concurrent calls).
inline constexpr const char* kAcquireDelayKey = "test.driver.acquireDelayMs";

// The protocol of a test token's endpoint.
struct TokenProtocol {
  static constexpr const char* name = "VelmoTestTokenProtocol";
  // () -> [{"instanceID", "pid"}]
  using tokenInfo = ipc::Method<"tokenInfo", ipc::Returns<ipc::PropertyListDictionary>, ipc::Args<>>;
  using methods = ipc::Methods<tokenInfo>;
};

// One line per event ("start <pid>", "acquire <id>", "release <id>",
// "configure", "host-endpoint ok|none|error", "config-service ok|error"),
// appended by every process of the extension.
inline std::string eventsPath(const std::string& extensionIdentifier) {
  std::string name = extensions::manifestFileName(extensionIdentifier);
  name = name.substr(0, name.size() - 5);
  return velmo::root::path() + "/test-token-driver-" + name + ".events";
}

inline std::string readEvents(const std::string& extensionIdentifier) {
  std::ifstream f(eventsPath(extensionIdentifier));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline size_t countEvents(const std::string& extensionIdentifier, const std::string& line) {
  std::istringstream in(readEvents(extensionIdentifier));
  size_t n = 0;
  for (std::string l; std::getline(in, l);)
    if (l == line) ++n;
  return n;
}

}  // namespace velmo::hostingtest
