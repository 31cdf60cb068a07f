// Service sockets under $VELMO_ROOT/run/ (internal to velmo_ipc).
#pragma once

#include <string>

#include "foundation/Error.h"
#include "ipc/Wire.h"

namespace velmo::ipc::detail {

// connect() to run/<name>.sock.
Result<void> connectToService(int sock, const std::string& name);
// A listening socket bound at run/<name>.sock (run/ created 0700); a stale
// socket file is replaced, one that a live process serves is not. *path
// receives the socket's path.
Result<UniqueFd> bindService(const std::string& name, std::string* path);
// The service's listening socket: the one the service manager handed over
// for it (*inherited set), else bindService's.
Result<UniqueFd> listenOnService(const std::string& name, std::string* path, bool* inherited);
// Gives a handed-over socket back when its listener ends, so that a later
// listener of the service takes it again.
void returnServiceSocket(UniqueFd fd);

}  // namespace velmo::ipc::detail
