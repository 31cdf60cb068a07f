// Installed extension manifests.
//
// Each installed extension is one JSON file under $VELMO_ROOT/extensions/:
//
//   {
//     "identifier":     "com.example.driver",          required, non-empty string
//     "extensionPoint": "com.velmo.brx-tokens",         required, non-empty string
//     "executable":     "/abs/path/to/program",         required, absolute path
//     "principalClass": "ExampleDriver",                optional string
//     "localizedName":  "Example Driver",               optional string (default: identifier)
//     "enabled":        true,                           optional bool (default: true)
//     "attributes":     { "key": value, ... }           optional object
//   }
//
// Attribute values are JSON values mapped onto Value: null, booleans,
// integers (int64), other numbers (double), strings, arrays and objects;
// binary data is written as an object with the single key "$data" whose value
// is the bytes in hexadecimal ({"$data": "a000000308"}).
//
// The file name is derived from the identifier (see manifestFileName), never
// the identifier itself: identifiers are data, not path components.
//
// Plug-in UUID: SHA-256 over a domain tag, the manifest file's exact bytes and
// the executable's identity (device, inode, size, modification time in
// nanoseconds, as stat() reports them; zeros when it cannot be stat'ed). The
// first 16 bytes of the digest, with the version nibble set to 8 and the
// RFC 4122 variant bits, form the UUID. Editing the manifest, rebuilding or
// replacing the executable therefore yields a new UUID; an untouched
// installation keeps its UUID across processes and restarts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/UUID.h"
#include "foundation/Value.h"

namespace velmo::extensions {

// Upper bound on a manifest file; larger files are skipped as malformed.
inline constexpr size_t kMaxManifestSize = 1u << 20;

struct ExtensionManifest {
  std::string identifier;
  std::string extensionPoint;
  std::string executable;
  std::string principalClass;
  std::string localizedName;  // empty: the identifier is shown
  bool enabled = true;
  Value::Dictionary attributes;
};

// Parses manifest bytes. Errors are kFoundationErrorDomain
// FoundationError::CoderReadCorrupt with a description of what is wrong.
Result<ExtensionManifest> parseManifest(std::string_view bytes);
// Reads a manifest file (a regular file of at most kMaxManifestSize bytes).
Result<std::string> readManifestFile(const std::string& path);
// The JSON text of a manifest (what installManifest writes). Fails for
// attribute values JSON cannot carry (dates, UUIDs, objects) and for a
// manifest parseManifest would reject.
Result<std::string> serializeManifest(const ExtensionManifest& manifest);

// Value <-> JSON text, with the "$data" convention above.
Result<Value> valueFromJSONText(std::string_view text);
Result<std::string> jsonTextFromValue(const Value& value);

// What the plug-in UUID covers of the executable.
struct ExecutableIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNanoseconds = 0;
  static ExecutableIdentity of(const std::string& path);  // zeros when absent
};
UUID pluginUUIDFor(std::string_view manifestBytes, const ExecutableIdentity& executable);

// "<32 hex digits of SHA-256(identifier)>.json".
std::string manifestFileName(std::string_view identifier);

// Writes the manifest into <root>/extensions/ (created when missing),
// atomically replacing an earlier manifest of the same identifier. An empty
// root means the current platform root. Returns the file's path.
Result<std::string> installManifest(const ExtensionManifest& manifest, const std::string& root = "");
// Removes the manifest of that identifier. Absent: kPOSIXErrorDomain ENOENT.
Result<void> uninstallManifest(std::string_view identifier, const std::string& root = "");

}  // namespace velmo::extensions
