// Hooks for tests of the credential-manager client. Not for production code:
// the library itself never closes its connection or resets its state.
#pragma once

#include <cstdint>

namespace velmo::vcm {

// Closes the kernel connection, clears the service-open flag and puts the
// log-level byte back to its initial 40.
void resetForTesting();

// The current log-level byte.
uint8_t logLevelForTesting();
void setLogLevelForTesting(uint8_t level);

}  // namespace velmo::vcm
