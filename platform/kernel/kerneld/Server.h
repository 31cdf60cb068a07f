// velmo-kerneld: hosts the simulated kernel services on
// $VELMO_ROOT/run/velmo-kerneld.sock, one thread per connection.
#pragma once

#include <filesystem>

namespace velmo::kernel::kerneld {

// Serves until stopFd becomes readable (the signal pipe). Returns the exit status.
int serve(const std::filesystem::path& root, int stopFd);

}  // namespace velmo::kernel::kerneld
