// velmo-kerneld: hosts the simulated kernel services on
// $VELMO_ROOT/run/velmo-kerneld.sock, one thread per connection. A connection
// that holds no user client ends after $VELMO_KERNELD_IDLE_TIMEOUT_MS (30 s).
#pragma once

#include <filesystem>

namespace velmo::kernel::kerneld {

// Serves until stopFd becomes readable (the signal pipe). Returns the exit status.
int serve(const std::filesystem::path& root, int stopFd);

}  // namespace velmo::kernel::kerneld
