// The scriptable test token driver (`velmo-test-token-driver`, principal
// class "VelmoTestTokenDriver"), the one driver extension every token test
// installs. It serves the driver protocol through the framework's
// BXTokenDriver, smart-card slots included, and a test says what it answers:
// the scripting of the test extension (test.behavior, test.refuseStarts,
// test.refuseError, ...; see tests/extensions/README.md) plus the keys
// below, as manifest attributes or VELMO_* environment variables.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/Root.h"
#include "ipc/Protocol.h"

namespace velmo::testdriver {

inline constexpr const char* kPrincipalClass = "VelmoTestTokenDriver";
inline constexpr const char* kExecutableName = "velmo-test-token-driver";

// Configuring:
// Array of instance IDs declared when configured.
inline constexpr const char* kInstancesKey = "test.driver.instances";
// true: configuring fails (BXErrorDomain -8).
inline constexpr const char* kConfigureFailsKey = "test.driver.configureFails";
// Array of commands run through the configuration service while configuring,
// before answering; the first that fails makes configuring fail with its
// error. Each command is an array of strings:
//   ["create", <token ID>] or ["create", <token ID>, "persistent"],
//   ["update", <token ID>, <text stored as the token's data>].
inline constexpr const char* kConfigureCommandsKey = "test.driver.configureCommands";

// Acquiring by instance ID:
// Array of instance IDs it serves (absent: any); others fail unrecorded.
inline constexpr const char* kServedInstancesKey = "test.driver.servedInstances";
// Array of instance IDs whose acquisition fails (BXErrorDomain -8).
inline constexpr const char* kFailInstancesKey = "test.driver.failInstances";
// Milliseconds each acquisition takes (to overlap concurrent calls).
inline constexpr const char* kAcquireDelayKey = "test.driver.acquireDelayMs";

// Answers and start-up:
// true: acquire and configure are answered with no values at all.
inline constexpr const char* kBareRepliesKey = "test.driver.bareReplies";
// true: asks the daemon for the configuration service before checking in.
inline constexpr const char* kAskHostAtStartKey = "test.driver.askHostAtStart";

// Cards (acquiring by slot): the token's instance ID is
// "<tag>-<ATR hex>[-<AID hex>]", the tag given here (default "card").
inline constexpr const char* kCardTagKey = "test.card.tag";
// true: every card is refused (BXErrorDomain -8).
inline constexpr const char* kRefuseCardsKey = "test.card.refuse";
// Milliseconds a card acquisition takes after it has read the card.
inline constexpr const char* kSlotDelayKey = "test.card.slotDelayMs";
// Answer a card with this instance ID, as given (it may be one the daemon refuses).
inline constexpr const char* kCardInstanceIDKey = "test.card.instanceID";

// The protocol of a test token's endpoint.
struct TokenProtocol {
  static constexpr const char* name = "VelmoTestTokenProtocol";
  // () -> [{"instanceID", "pid"}]
  using tokenInfo = ipc::Method<"tokenInfo", ipc::Returns<ipc::PropertyListDictionary>, ipc::Args<>>;
  using methods = ipc::Methods<tokenInfo>;
};

// What every process of the driver did, one line per event, appended to
// one file of the root: "<extension identifier> <event>", the event one of
// "start <pid>", "configure", "acquire <id>", "card read <id>", "slot <id>",
// "release <id>", "host-endpoint ok|none|error", "config-service ok|error".
inline std::string eventsPath() { return velmo::root::path() + "/test-token-driver.events"; }

// Every driver's events.
inline std::string readEvents() {
  std::ifstream f(eventsPath());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One driver's events, without its identifier.
inline std::string readEvents(const std::string& extensionIdentifier) {
  std::istringstream in(readEvents());
  std::string out;
  const std::string prefix = extensionIdentifier + " ";
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out += l.substr(prefix.size()) + "\n";
  return out;
}

inline size_t countEvents(const std::string& extensionIdentifier, const std::string& event) {
  std::istringstream in(readEvents(extensionIdentifier));
  size_t n = 0;
  for (std::string l; std::getline(in, l);)
    if (l == event) ++n;
  return n;
}

}  // namespace velmo::testdriver
