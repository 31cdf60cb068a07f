// The test smart-card driver extension (`velmo-service-test-driver`,
// principal class "VelmoServiceTestCardDriver"). It declares its AIDs in its
// manifest like any smart-card driver and is scripted by these attributes:
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/Root.h"
#include "ipc/Protocol.h"

namespace velmo::servicetest {

inline constexpr const char* kPrincipalClass = "VelmoServiceTestCardDriver";
inline constexpr const char* kExecutableName = "velmo-service-test-driver";

// Array of instance IDs that acquiring by instance ID serves (absent: any).
inline constexpr const char* kInstancesKey = "test.card.instances";
// true: every card is refused (BXErrorDomain -8).
inline constexpr const char* kRefuseCardsKey = "test.card.refuse";
// Milliseconds a card acquisition takes after it has read the card.
inline constexpr const char* kSlotDelayKey = "test.card.slotDelayMs";

// A card token's instance ID: "<driver tag>-<ATR hex>[-<AID hex>]", where the
// tag is the manifest attribute below (default "card").
inline constexpr const char* kTagKey = "test.card.tag";
// Answer a card with this instance ID, as given (it may be one the daemon refuses).
inline constexpr const char* kInstanceIDKey = "test.card.instanceID";

// The protocol of a test token's endpoint.
struct TokenProtocol {
  static constexpr const char* name = "VelmoServiceTestToken";
  // () -> [instanceID, pid]
  using tokenInfo = ipc::Method<"tokenInfo", ipc::Returns<std::string, int64_t>, ipc::Args<>>;
  using methods = ipc::Methods<tokenInfo>;
};

// Events of every process of the driver, one per line:
// "<identifier> acquire <instance>", "<identifier> slot <instance>",
// "<identifier> release <instance>".
inline std::string eventsPath() { return velmo::root::path() + "/service-test-driver.events"; }

inline std::string readEvents() {
  std::ifstream f(eventsPath());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace velmo::servicetest
