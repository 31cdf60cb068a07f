// What a daemon needs of the service manager: the listening sockets it hands
// over (socket activation), readiness, and whether the process runs as one of
// its services (then log lines go to the journal).
//
// Sockets are handed over by the usual protocol (LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES, descriptors from 3 on). They are read once per process; the
// variables are then removed, so children do not see them.
#pragma once

#include <string>
#include <string_view>

namespace velmo::service {

// Takes the inherited listening socket of a service: the one the socket unit
// names `name` (FileDescriptorName=), else the one bound at `path`. It must
// be a listening unix stream socket. Returns the descriptor (close-on-exec,
// now owned by the caller), or -1 when none was handed over; each socket is
// taken at most once.
int takeInheritedSocket(std::string_view name, const std::string& path);
// Gives a taken socket back (its listener ended), for the next listener of
// the service in this process. The manager keeps listening on it anyway, so
// binding the path anew would fail.
void returnInheritedSocket(int fd);

// Tells the service manager the daemon is ready (its store is loaded and it
// serves). Does nothing when not started by one.
void notifyReady();
// Tells it the daemon is stopping.
void notifyStopping();

// True when the process runs as a service: its stderr is the journal stream
// the manager set up (JOURNAL_STREAM), or it carries an invocation ID and its
// stderr is closed or a character device (output discarded or on a terminal).
bool runsUnderServiceManager();

}  // namespace velmo::service
