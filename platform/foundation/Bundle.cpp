/*
 * Turns a bundle directory into one shared Bundle object, loads its shared object on demand and
 * looks up its classes, resources and localized text. The state shared by all bundles is a
 * process-wide table keyed by resolved paths: one map goes from directory to Bundle, the other
 * from a loaded shared object back to its Bundle. bundleWithPath() fills the first from Info.json;
 * load() fills the second just before dlopen, and bundleForClass() reads it. Resource and string
 * lookups need only the directory, not load(). load() takes the table's mutex while holding the
 * bundle's own, so nothing may lock them in the opposite order.
 */
#include "foundation/Bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/Log.h"

namespace velmo {

namespace {

// Limits in bytes for readSmallFile(): 1u << 16 is 64 KiB for Info.json, 1u << 20 is 1 MiB for one
// string table. A file of exactly the limit is still read.
constexpr size_t kMaxInfoSize = 1u << 16;
constexpr size_t kMaxTableSize = 1u << 20;

const Log& bundleLog() {
  static const Log log("com.velmo.runtime", "bundle");
  return log;
}

// Resolves symlinks and relative parts, so that two spellings of one path give the same map key.
// Nothing when a component does not exist.
std::optional<std::string> realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  // An empty file gives an empty string, not nothing; the JSON parse in the callers then rejects
  // it.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Loaded {
  std::mutex m;
  // The strong references here are not erased, so a Bundle lives as long as the process once it is
  // entered; byExecutable can therefore hold weak ones.
  std::map<std::string, std::shared_ptr<Bundle>> byPath;        // bundle directory
  std::map<std::string, std::weak_ptr<Bundle>> byExecutable;    // loaded shared object
};
Loaded& loaded() {
  // Never deleted, so the table remains usable while static destructors run.
  static Loaded* l = new Loaded();
  return *l;
}

Error bundleError(std::string text) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, std::move(text));
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  // The NUL test matters because the paths end up as C strings, where a NUL would cut the name
  // short.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Bundle::Bundle(std::string path, std::string identifier, std::string executable, std::string principalClass)
    : path_(std::move(path)),
      identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      principalClass_(std::move(principalClass)) {}

Result<std::shared_ptr<Bundle>> Bundle::bundleWithPath(const std::string& path) {
  auto dir = realPath(path);
  if (!dir) return bundleError("no bundle at " + path);
  Loaded& l = loaded();
  {
    // The lock is dropped before the file is read, so two threads may both get past this lookup
    // and build a Bundle for the same directory.
    std::lock_guard lock(l.m);
    if (auto it = l.byPath.find(*dir); it != l.byPath.end()) return it->second;
  }
  auto info = readSmallFile(*dir + "/Info.json", kMaxInfoSize);
  if (!info) return bundleError("bundle " + *dir + " has no readable Info.json");
  // With exceptions turned off, malformed text gives a discarded value, which is_object() rejects
  // below.
  auto json = nlohmann::json::parse(*info, nullptr, false);
  if (!json.is_object()) return bundleError("bundle " + *dir + ": Info.json is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string identifier = text("identifier"), executable = text("executable");
  if (identifier.empty()) return bundleError("bundle " + *dir + ": Info.json has no identifier");
  // A missing or non-string "executable" arrives here as an empty string and is refused too.
  if (!isPlainFileName(executable))
    return bundleError("bundle " + *dir + ": the executable must be a file name inside the bundle");
  auto bundle = std::make_shared<Bundle>(*dir, identifier, *dir + "/" + executable, text("principalClass"));
  std::lock_guard lock(l.m);
  // emplace keeps an existing entry, so a thread that lost the race returns the winner's Bundle
  // and drops its own.
  auto [it, inserted] = l.byPath.emplace(*dir, bundle);
  return it->second;
}

Result<void> Bundle::load() {
  // Held across dlopen, so that other callers wait and then see the outcome. Static initialisers
  // of the bundle's code must not call load() or isLoaded() on this bundle: the mutex is not
  // recursive.
  std::lock_guard lock(m_);
  if (loaded_) return {};
  if (loadError_) return *loadError_;
  // The runtime names a class's image by the path dlopen was given.
  auto exe = realPath(executable_);
  if (!exe || !isRegularFile(*exe)) {
    loadError_ = bundleError("bundle " + path_ + ": no executable " + executable_);
    return *loadError_;
  }
  {
    // Registered before the code runs, so that classes can find their bundle
    // from their static initialisers on.
    std::lock_guard l(loaded().m);
    loaded().byExecutable[*exe] = loaded().byPath[path_];
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call; RTLD_LOCAL keeps
  // the bundle's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(exe->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    loadError_ = bundleError("bundle " + path_ + " failed to load: " + (why ? why : "unknown"));
    std::lock_guard l(loaded().m);
    loaded().byExecutable.erase(*exe);
    return *loadError_;
  }
  // Bundles stay loaded for the life of the process: their classes do.
  loaded_ = true;
  bundleLog().info("loaded %{public}s", identifier_.c_str());
  return {};
}

bool Bundle::isLoaded() const {
  std::lock_guard lock(m_);
  return loaded_;
}

const rt::Class* Bundle::principalClass() {
  // A failed load and an Info.json without a principal class both give nullptr; call load() to get
  // the error.
  if (!load()) return nullptr;
  return principalClass_.empty() ? nullptr : rt::classNamed(principalClass_);
}

std::shared_ptr<Bundle> Bundle::bundleForClass(const rt::Class* cls) {
  if (!cls || cls->imagePath().empty()) return nullptr;
  // Resolved in the same way as the key that load() entered, so the two compare equal.
  auto image = realPath(cls->imagePath());
  if (!image) return nullptr;
  std::lock_guard lock(loaded().m);
  auto it = loaded().byExecutable.find(*image);
  return it == loaded().byExecutable.end() ? nullptr : it->second.lock();
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view extension) const {
  std::string file(name);
  if (!extension.empty()) file += "." + std::string(extension);
  // Checked after joining, so a slash in either part is refused: "icon" and "png" give "icon.png",
  // while "a/b" and "png" give nothing.
  if (!isPlainFileName(file)) return std::nullopt;
  std::string p = path_ + "/Resources/" + file;
  if (!isRegularFile(p)) return std::nullopt;
  return p;
}

std::string Bundle::localizedStringForKey(std::string_view key, std::string_view value, std::string_view table) const {
  if (!isPlainFileName(table)) return std::string(value);
  std::vector<std::string> languages;
  if (const char* l = std::getenv("VELMO_LANGUAGE"); l && isPlainFileName(l)) languages.emplace_back(l);
  languages.emplace_back("en");
  // A missing or malformed table, or one without the key, falls through to the next language. With
  // VELMO_LANGUAGE set to "fr", a key absent from the "fr" table is still looked for in "en"
  // before value is returned.
  for (const auto& language : languages) {
    auto bytes = readSmallFile(path_ + "/Resources/Strings/" + language + "/" + std::string(table) + ".json",
                               kMaxTableSize);
    if (!bytes) continue;
    auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) {
      bundleLog().error("string table %{public}s of %{public}s is malformed", std::string(table).c_str(),
                        identifier_.c_str());
      continue;
    }
    auto it = json.find(std::string(key));
    if (it != json.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(value);
}

}  // namespace velmo
