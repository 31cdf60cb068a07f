// Entitlements: what an executable is allowed to do, granted by the
// platform root's registry, never by anything a peer sends.
//
// Registry format: every regular file named "*.json" directly inside
// $VELMO_ROOT/entitlements/ is one grant:
//
//   { "executable": "/abs/path/to/program",
//     "entitlements": { "com.velmo.security.smartcard": true,
//                       "com.velmo.private.brx.slot-type": ["smartcard"] } }
//
// JSON values map to Values (true/false -> bool, integers -> int64, other
// numbers -> double, strings, arrays, objects -> dictionaries, null -> null).
// The executable path is compared after resolving symlinks with the path the
// kernel reports for the peer (/proc/<pid>/exe). Several grants for one
// executable merge; on a repeated key the file that sorts last wins. Broken
// grant files are logged and skipped; files over 1 MiB are ignored.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace velmo::ipc {

class EntitlementRegistry {
 public:
  // Reads the registry of the current root now. An empty path (an
  // executable the kernel could not name) holds nothing.
  static Value::Dictionary entitlementsForExecutable(const std::string& executablePath);
};

// The one meaning of a granted boolean entitlement: boolean true or a
// non-zero number.
bool entitlementIsTrue(const Value& granted);
// The one meaning of an entitlement listing a value: a string equal to it,
// or an array holding such a string.
bool entitlementLists(const Value& granted, std::string_view value);

}  // namespace velmo::ipc
