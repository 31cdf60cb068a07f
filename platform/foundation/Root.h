// The platform root: every process finds its state under $VELMO_ROOT
// (default $HOME/.velmo). Subdirectories are fixed names; nothing from
// outside input ever becomes a path component here.
#pragma once

#include <string>
#include <sys/types.h>

#include "foundation/Error.h"

namespace velmo::root {

enum class Dir {
  Run,           // run/          sockets, 0700
  Defaults,      // defaults/     SQLite, 0700 (files 0600)
  Vaultry,       // vaultry/      SQLite, 0700 (files 0600)
  Extensions,    // extensions/   installed extension manifests, 0755
  Entitlements,  // entitlements/ who holds what, 0755
  Kernel,        // kernel/       the simulated kernel's state, 0700
  Diagnostics,   // diagnostics/  0700
};

// $VELMO_ROOT if set and non-empty, else $HOME/.velmo. Read at every call
// (tests point it at a fresh directory).
std::string path();
// The directory name of d ("run", "defaults", ...).
const char* name(Dir d);
mode_t mode(Dir d);
// path() + "/" + name(d), not created.
std::string pathOf(Dir d);
// Creates the root (0755) and the subdirectory with its mode when missing,
// and returns its path. Fails when it exists but is not a directory (a
// symlink counts as not a directory).
Result<std::string> ensure(Dir d);
// Creates the root itself.
Result<std::string> ensureRoot();

}  // namespace velmo::root
