/*
 * Converts extension manifests between JSON text and a validated structure, and keeps them as
 * files in the extensions directory. Reading goes from a size-limited file through the JSON parser
 * and field checks to a manifest whose attributes are Value trees; writing runs the same
 * validation and the reverse conversion. The two converters also serve plain values, such as a
 * request's input items and refusal errors. File names and plug-in UUIDs are derived from SHA-256
 * digests, so the same input gives the same result in every process.
 */
#include "extensions/Manifest.h"
#include "foundation/Hex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/ByteReader.h"
#include "foundation/Root.h"

namespace velmo::extensions {

namespace {

using nlohmann::json;

// Bounds the recursion of both converters. A value at depth 64 is still converted and one at depth
// 65 is an error.
constexpr size_t kMaxJSONDepth = 64;
// JSON has no byte type, so data travels as an object with this single key and a hex string: the
// bytes 0a ff become {"$data": "0aff"}.
constexpr const char* kDataKey = "$data";

Error corrupt(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt, why);
}

Error invalidValue(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue, why);
}

Result<Value> fromJSON(const json& j, size_t depth) {
  if (depth > kMaxJSONDepth) return corrupt("nesting deeper than " + std::to_string(kMaxJSONDepth));
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<int64_t>());
    // The parser gives non-negative integers this type, so an ordinary 5 comes through here as
    // well. Value holds signed 64-bit integers, so 9223372036854775807 is the largest accepted and
    // one more is an error rather than a wrap to a negative number.
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return corrupt("integer out of range: " + std::to_string(u));
      return Value(static_cast<int64_t>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        auto v = fromJSON(e, depth + 1);
        if (!v) return v.error();
        a.push_back(std::move(v.value()));
      }
      return Value(std::move(a));
    }
    case json::value_t::object: {
      // Only an object with exactly this one key is data. With a second key beside it, "$data" is
      // an ordinary dictionary entry.
      if (j.size() == 1 && j.contains(kDataKey)) {
        const json& hex = j[kDataKey];
        if (!hex.is_string()) return corrupt("\"$data\" must hold a hexadecimal string");
        const std::string& s = hex.get_ref<const std::string&>();
        // Tested apart from the digits so that the error tells a truncated string, such as "abc",
        // from one with a wrong character.
        if (s.size() % 2) return corrupt("\"$data\" has an odd number of hex digits");
        auto bytes = bytesFromHexString(s);
        if (!bytes) return corrupt("\"$data\" holds a non-hex character");
        return Value(std::move(*bytes));
      }
      Value::Dictionary d;
      for (const auto& [k, e] : j.items()) {
        auto v = fromJSON(e, depth + 1);
        if (!v) return v.error();
        d.emplace(k, std::move(v.value()));
      }
      return Value(std::move(d));
    }
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return corrupt("unsupported JSON value");
}

// The inverse of fromJSON for the types JSON can carry. Dates, UUIDs and objects are errors rather
// than being turned into strings, since reading them back would give a different type.
Result<json> toJSON(const Value& v, size_t depth) {
  if (depth > kMaxJSONDepth) return invalidValue("nesting deeper than " + std::to_string(kMaxJSONDepth));
  switch (v.type()) {
    case Value::Type::Null: return json(nullptr);
    case Value::Type::Bool: return json(*v.boolValue());
    case Value::Type::Integer: return json(*v.integerValue());
    case Value::Type::Double: return json(*v.doubleValue());
    case Value::Type::String: return json(*v.string());
    case Value::Type::Data: {
      const auto& b = *v.data();
      json o = json::object();
      o[kDataKey] = hexString(b);
      return o;
    }
    case Value::Type::Array: {
      json a = json::array();
      for (const auto& e : *v.array()) {
        auto j = toJSON(e, depth + 1);
        if (!j) return j.error();
        a.push_back(std::move(j.value()));
      }
      return a;
    }
    case Value::Type::Dictionary: {
      json o = json::object();
      for (const auto& [k, e] : *v.dictionary()) {
        auto j = toJSON(e, depth + 1);
        if (!j) return j.error();
        o[k] = std::move(j.value());
      }
      // An object that would read back as data is ambiguous.
      if (o.size() == 1 && o.contains(kDataKey)) return invalidValue("dictionary with the single key \"$data\"");
      return o;
    }
    case Value::Type::Date:
    case Value::Type::UUID:
    case Value::Type::Object: break;
  }
  return invalidValue("a " + v.className() + " value cannot be written as JSON");
}

// An indent of -1 gives a single line, 2 a readable layout. The library reports a string it cannot
// encode by throwing, and this turns the exception into an error result.
Result<std::string> dump(const json& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const std::exception& e) {  // invalid UTF-8 in a string
    return invalidValue(std::string("cannot write JSON: ") + e.what());
  }
}

Result<json> parseJSON(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return corrupt("not valid JSON");
  return j;
}

Result<std::string> requiredString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return corrupt(std::string("missing \"") + key + "\"");
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    return corrupt(std::string("\"") + key + "\" must be a non-empty string");
  return it->get<std::string>();
}

// An absent key gives the same result as an empty string, which is why serializeManifest can leave
// empty fields out. A key that is present with null or a number is still an error.
Result<std::string> optionalString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return corrupt(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Shared by reading and writing, so a manifest that could not be read back is not installed. After
// parsing, only the executable checks can still fail, because requiredString has already refused
// empty strings.
Result<void> validate(const ExtensionManifest& m) {
  if (m.identifier.empty()) return corrupt("\"identifier\" must be a non-empty string");
  if (m.extensionPoint.empty()) return corrupt("\"extensionPoint\" must be a non-empty string");
  if (m.executable.empty() || m.executable[0] != '/') return corrupt("\"executable\" must be an absolute path");
  if (m.executable.find('\0') != std::string::npos) return corrupt("\"executable\" holds a NUL character");
  return {};
}

std::string rootOrDefault(const std::string& root) { return root.empty() ? velmo::root::path() : root; }

Result<std::string> ensureExtensionsDir(const std::string& root) {
  if (root.empty()) return velmo::root::ensure(velmo::root::Dir::Extensions);
  // mkdir creates only the last component, so a root whose parent is missing fails with ENOENT. An
  // existing entry is accepted here whatever its kind.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return Error::posix(errno, "mkdir " + root);
  std::string dir = root + "/" + velmo::root::name(velmo::root::Dir::Extensions);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::posix(errno, "mkdir " + dir);
  struct stat st {};
  // EEXIST does not say what exists. lstat does not follow links, so a symbolic link in place of
  // the directory is refused with ENOTDIR, like a plain file.
  if (::lstat(dir.c_str(), &st) != 0) return Error::posix(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR, dir);
  return dir;
}

}  // namespace

Result<std::string> readManifestFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The kind is then checked
  // on the open descriptor, so the check and the reads concern the same file even if the path is
  // replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::posix(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt, "not a regular file");
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::posix(err, "read " + path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Counts the bytes read instead of relying on st_size, since the file may grow meanwhile. The
    // buffer passes the limit by at most one 16384-byte chunk before the error.
    if (bytes.size() > kMaxManifestSize) {
      ::close(fd);
      return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                    "manifest larger than " + std::to_string(kMaxManifestSize) + " bytes");
    }
  }
  ::close(fd);
  return bytes;
}

namespace {

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Stops at the first problem and returns its error, so the caller gets either a complete manifest
// or none. Keys not looked up here are ignored.
Result<ExtensionManifest> parseManifest(std::string_view bytes) {
  if (bytes.size() > kMaxManifestSize)
    return corrupt("manifest larger than " + std::to_string(kMaxManifestSize) + " bytes");
  auto parsed = parseJSON(bytes);
  if (!parsed) return parsed.error();
  const json& j = parsed.value();
  if (!j.is_object()) return corrupt("manifest is not a JSON object");

  ExtensionManifest m;
  auto identifier = requiredString(j, "identifier");
  if (!identifier) return identifier.error();
  m.identifier = std::move(identifier.value());
  auto point = requiredString(j, "extensionPoint");
  if (!point) return point.error();
  m.extensionPoint = std::move(point.value());
  auto executable = requiredString(j, "executable");
  if (!executable) return executable.error();
  m.executable = std::move(executable.value());
  auto principal = optionalString(j, "principalClass");
  if (!principal) return principal.error();
  m.principalClass = std::move(principal.value());
  auto name = optionalString(j, "localizedName");
  if (!name) return name.error();
  m.localizedName = std::move(name.value());

  // Without the key, the default of ExtensionManifest stays in force.
  if (auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return corrupt("\"enabled\" must be a boolean");
    m.enabled = it->get<bool>();
  }
  if (auto it = j.find("attributes"); it != j.end()) {
    if (!it->is_object()) return corrupt("\"attributes\" must be an object");
    // Starts at depth 1 because the manifest object around the attributes is level 0;
    // serializeManifest counts the same way, so both directions share one limit.
    auto v = fromJSON(*it, 1);
    if (!v) return v.error();
    // An attributes object of the form {"$data": "00"} passes the object test above but is
    // converted to data, so the converted type is tested too.
    if (!v->isDictionary()) return corrupt("\"attributes\" must be an object of attributes, not data");
    m.attributes = *v->dictionary();
  }
  if (auto ok = validate(m); !ok) return ok.error();
  return m;
}

// The JSON library keeps object keys sorted, so equal manifests give identical text whatever order
// their attributes were added in. That matters where a plug-in UUID is computed from this text.
Result<std::string> serializeManifest(const ExtensionManifest& m) {
  if (auto ok = validate(m); !ok) return ok.error();
  json j = json::object();
  j["identifier"] = m.identifier;
  j["extensionPoint"] = m.extensionPoint;
  j["executable"] = m.executable;
  if (!m.principalClass.empty()) j["principalClass"] = m.principalClass;
  if (!m.localizedName.empty()) j["localizedName"] = m.localizedName;
  j["enabled"] = m.enabled;
  auto attrs = toJSON(Value(m.attributes), 1);
  if (!attrs) return attrs.error();
  j["attributes"] = std::move(attrs.value());
  auto text = dump(j, 2);
  if (!text) return text.error();
  return text.value() + "\n";
}

Result<Value> valueFromJSONText(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  return fromJSON(parsed.value(), 0);
}

Result<std::string> jsonTextFromValue(const Value& value) {
  auto j = toJSON(value, 0);
  if (!j) return j.error();
  return dump(j.value(), -1);
}

// Follows symbolic links, so the identity is that of the file that would run. If stat fails, the
// fields keep their defaults and no error is reported.
ExecutableIdentity ExecutableIdentity::of(const std::string& path) {
  ExecutableIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
    id.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return id;
}

// Deterministic: unchanged manifest bytes and an unchanged executable give the same UUID, while
// replacing or rewriting the executable normally changes its inode, size or time and so the UUID.
// The prefix, the field order and the byte order are all part of the result, so changing one of
// them changes every UUID.
UUID pluginUUIDFor(std::string_view manifestBytes, const ExecutableIdentity& exe) {
  std::string input("velmo.extension.plugin-uuid.v1");
  input.push_back('\0');
  auto putU64 = [&input](uint64_t v) { ByteWriter<std::string>(input).u64le(v); };
  // The length goes first so that the end of the manifest bytes and the start of the executable
  // fields cannot be confused.
  putU64(manifestBytes.size());
  input.append(manifestBytes);
  putU64(exe.device);
  putU64(exe.inode);
  putU64(exe.size);
  putU64(static_cast<uint64_t>(exe.mtimeNanoseconds));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  UUID::Bytes b{};
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len >= 16) {
    std::memcpy(b.data(), digest, 16);
  }
  // Replaces the high four bits and keeps the low ones: 3c becomes 8c. The variant below replaces
  // the top two bits: ff becomes bf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);  // version 8: derived, not random
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

std::string manifestFileName(std::string_view identifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(identifier.data(), identifier.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    std::memset(digest, 0, sizeof digest);
  }
  // Sixteen digest bytes give 32 hex digits, so the name has a fixed length and an identifier
  // containing "/" still yields a single path component.
  return hexString(std::span<const uint8_t>(digest, 16)) + ".json";
}

// Writes a temporary file beside the target and renames it into place, so readers see the old
// manifest or the new one, never a mixture. The name depends only on the identifier, so installing
// the same identifier again replaces its manifest.
Result<std::string> installManifest(const ExtensionManifest& manifest, const std::string& root) {
  auto text = serializeManifest(manifest);
  if (!text) return text.error();
  auto dir = ensureExtensionsDir(root);
  if (!dir) return dir.error();

  std::string finalPath = dir.value() + "/" + manifestFileName(manifest.identifier);
  // Dot-prefixed and not ending in .json: the scanner never reads a half-written file.
  std::string tmpl = dir.value() + "/.install-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::posix(errno, "create " + tmpl);
  // mkostemp creates the file with mode 0600; fchmod opens it to other readers regardless of the
  // umask. The fsync comes before the rename so that the contents reach the disk before the final
  // name points to them.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text.value()) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink can overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return Error::posix(err, "write " + tmpl);
  }
  if (::rename(tmpl.c_str(), finalPath.c_str()) != 0) {
    err = errno;
    ::unlink(tmpl.c_str());
    return Error::posix(err, "rename to " + finalPath);
  }
  return finalPath;
}

Result<void> uninstallManifest(std::string_view identifier, const std::string& root) {
  // Rebuilds the path from the identifier alone without reading the manifest, so a malformed one
  // can be removed too. If none is installed, the error is ENOENT.
  std::string path =
      rootOrDefault(root) + "/" + velmo::root::name(velmo::root::Dir::Extensions) + "/" + manifestFileName(identifier);
  if (::unlink(path.c_str()) != 0) return Error::posix(errno, "remove " + path);
  return {};
}

}  // namespace velmo::extensions
