/*
 * Collects what an executable has been granted by reading the registry directory afresh on each
 * call. File names are gathered and sorted first, then each file is read, parsed, matched against
 * the path and converted before its keys are merged into the result. A file that fails one of
 * these steps is passed over whole and the rest still count. Two helpers then interpret a single
 * granted value.
 */
#include "ipc/Entitlements.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Root.h"

namespace velmo::ipc {

namespace {

const Log& log() {
  static const Log l("com.velmo.ipc", "entitlements");
  return l;
}

constexpr size_t kMaxGrantSize = 1 << 20;

// Deeper grants are malformed; the limit also keeps the conversion's
// recursion far from the stack's end.
constexpr size_t kMaxJSONDepth = 64;

// Depth starts at 0 for the entitlements object, so a value at depth 64 still converts and one at
// 65 fails. The failure passes up through every level, and no partly built container reaches the
// caller.
bool fromJSON(const nlohmann::json& j, size_t depth, Value* out) {
  if (depth > kMaxJSONDepth) return false;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: *out = Value(j.get<bool>()); return true;
    case nlohmann::json::value_t::number_integer: *out = Value(j.get<int64_t>()); return true;
    // The parser gives non-negative integers this type. Up to INT64_MAX they stay exact;
    // 9223372036854775808 is one too large and becomes a double.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      *out = u <= uint64_t(INT64_MAX) ? Value(int64_t(u)) : Value(double(u));
      return true;
    }
    case nlohmann::json::value_t::number_float: *out = Value(j.get<double>()); return true;
    case nlohmann::json::value_t::string: *out = Value(j.get<std::string>()); return true;
    case nlohmann::json::value_t::array: {
      Value::Array a;
      for (const auto& e : j) {
        Value v;
        if (!fromJSON(e, depth + 1, &v)) return false;
        a.push_back(std::move(v));
      }
      *out = Value(std::move(a));
      return true;
    }
    case nlohmann::json::value_t::object: {
      Value::Dictionary d;
      for (auto it = j.begin(); it != j.end(); ++it) {
        Value v;
        if (!fromJSON(it.value(), depth + 1, &v)) return false;
        d[it.key()] = std::move(v);
      }
      *out = Value(std::move(d));
      return true;
    }
    default: *out = Value(); return true;
  }
}

bool readSmallFile(int dirfd, const std::string& name, std::string* out) {
  // O_NOFOLLOW makes a symbolic link in the registry fail to open, even when its target is a
  // regular file.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxGrantSize;
  if (ok) {
    out->resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t r = ::read(fd, out->data() + got, out->size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    // Cut to the bytes really read, so a file that shrank after fstat leaves no zero padding for
    // the parser.
    out->resize(got);
  }
  ::close(fd);
  return ok;
}

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  // A path that does not resolve, such as a program not installed, is compared as written.
  return p;
}

}  // namespace

Value::Dictionary EntitlementRegistry::entitlementsForExecutable(const std::string& executablePath) {
  Value::Dictionary result;
  if (executablePath.empty()) return result;
  std::string dir = root::pathOf(root::Dir::Entitlements);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return result;
  std::vector<std::string> names;
  // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate and
  // dirfd stays open for the openat() calls below.
  if (DIR* d = ::fdopendir(::dup(dirfd))) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n[0] != '.') names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir() gives no fixed order; sorting is what makes the winner of a repeated key
  // predictable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string text;
    if (!readSmallFile(dirfd, n, &text)) continue;
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test catches.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("executable") || !j["executable"].is_string() ||
        !j.contains("entitlements") || !j["entitlements"].is_object()) {
      log().error("ignoring malformed entitlement grant %{public}s", n);
      continue;
    }
    // Only the grant's path is resolved here; the caller's must already be free of symbolic links
    // to match.
    if (canonical(j["executable"].get<std::string>()) != executablePath) continue;
    // nlohmann's parser keeps its nesting on the heap, so only the
    // conversion needs the limit; a grant that breaks it applies nothing.
    Value granted;
    if (!fromJSON(j["entitlements"], 0, &granted)) {
      log().error("ignoring malformed entitlement grant %{public}s: nested deeper than %d levels", n,
                  int(kMaxJSONDepth));
      continue;
    }
    // A repeated key is replaced, not joined: if a.json lists one slot type and b.json another,
    // only the list of b.json remains.
    for (const auto& [k, v] : *granted.dictionary()) result[k] = v;
  }
  ::close(dirfd);
  return result;
}

// Only these three kinds can be true; the string "true", a list and null are all false.
bool entitlementIsTrue(const Value& granted) {
  if (granted.isBool()) return *granted.boolValue();
  if (granted.isInteger()) return *granted.integerValue() != 0;
  if (granted.isDouble()) return *granted.doubleValue() != 0.0;
  return false;
}

// Strings must match in full, and array entries of other types are passed over. A granted boolean
// true lists nothing.
bool entitlementLists(const Value& granted, std::string_view value) {
  if (const std::string* s = granted.string()) return *s == value;
  if (const Value::Array* a = granted.array())
    for (const Value& v : *a)
      if (const std::string* s = v.string(); s && *s == value) return true;
  return false;
}

}  // namespace velmo::ipc
