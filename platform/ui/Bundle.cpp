/*
 * Opens bundle directories, finds their resources and localized strings, and loads their code.
 * bundleWithPath resolves the path and reads Info.json; resource and string lookups then walk the
 * directories that searchDirectories orders by language. A process-wide registry maps directories
 * to bundles with code, and loaded images back to their bundle for bundleForClass. Each bundle's
 * own mutex guards its load state and string tables. load takes the registry's mutex while holding
 * the bundle's, so code holding the registry's must not take a bundle's.
 */
#include "ui/Bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "ui/Locale.h"

namespace velmo::ui {

namespace {

constexpr size_t kMaxInfoSize = 1u << 16;
constexpr size_t kMaxTableSize = 4u << 20;

const Log& log() {
  static const Log l("com.velmo.ui", "bundle");
  return l;
}

std::optional<std::string> realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<nlohmann::json> readJson(const std::string& path, size_t limit) {
  struct stat st {};
  // The size is checked before the file is opened, so an oversized file is never read into memory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
    return std::nullopt;
  std::ifstream f(path, std::fstream::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions switched off, a syntax error comes back as a discarded value, tested next.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// "pt-BR" and "pt_PT" both give "pt"; a code without a separator comes back whole.
std::string languageOf(const std::string& code) { return code.substr(0, code.find_first_of("-_")); }

// byPath owns its bundles, while byExecutable only observes them. Both are keyed by resolved
// paths, so a symlink and its target reach the same entry. Hold m for any access.
struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Bundle>> byPath;      // bundle directory
  std::map<std::string, std::weak_ptr<Bundle>> byExecutable;  // loaded shared object
};
Registry& registry() {
  static NeverDestroyed<Registry> r;
  return *r;
}

Error bundleError(std::string text) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, std::move(text));
}

}  // namespace

// Accepts a single path component of 1 to 255 bytes. Rejecting a leading dot, separators and ".."
// keeps a joined path directly inside its directory; an embedded NUL would cut the path short in C
// calls.
bool Bundle::isSafeResourceName(std::string_view n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  if (n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos ||
      n.find('\0') != std::string_view::npos)
    return false;
  return n.find("..") == std::string_view::npos;
}

Result<std::shared_ptr<Bundle>> Bundle::bundleWithPath(const std::string& path) {
  std::error_code ec;
  auto dir = path.empty() ? std::nullopt : realPath(path);
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return bundleError("no bundle at " + path);
  Registry& r = registry();
  {
    std::lock_guard lock(r.m);
    // A registered bundle is returned without rereading Info.json, so its info stays as first
    // read.
    if (auto it = r.byPath.find(*dir); it != r.byPath.end()) return it->second;
  }
  auto info = readJson(*dir + "/Info.json", kMaxInfoSize);
  if (!info) return bundleError("bundle " + *dir + " has no readable Info.json");
  if (!info->is_object()) return bundleError("bundle " + *dir + ": Info.json is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto b = std::shared_ptr<Bundle>(new Bundle);
  b->path_ = *dir;
  b->info_ = *info;
  b->identifier_ = text("identifier");
  if (b->identifier_.empty()) return bundleError("bundle " + *dir + ": Info.json has no identifier");
  // An "executable" key that is empty or not a string leaves exe empty and is refused below; only
  // a bundle without the key counts as having no code.
  if (std::string exe = text("executable"); !exe.empty() || info->contains("executable")) {
    if (!isSafeResourceName(exe))
      return bundleError("bundle " + *dir + ": the executable must be a file name inside the bundle");
    b->executable_ = *dir + "/" + exe;
  }
  b->principalClass_ = text("principalClass");
  b->developmentRegion_ = text("developmentRegion");
  if (b->developmentRegion_.empty()) b->developmentRegion_ = "en";
  for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "fr.lproj" yields "fr". Base.lproj is left out because it is no language and
    // searchDirectories adds it anyway.
    if (name.size() > 6 && name.ends_with(".lproj") && it->is_directory(ec) && name != "Base.lproj")
      b->localizations_.push_back(name.substr(0, name.size() - 6));
  }
  // Directory order is unspecified; sorting makes the choice between several regions of one
  // language repeatable.
  std::sort(b->localizations_.begin(), b->localizations_.end());
  // Only bundles with code are kept: their classes name them. Others are
  // read afresh, so that an application updated in place is seen as it is.
  if (b->executable_.empty()) return b;
  std::lock_guard lock(r.m);
  // The lock was released while Info.json was read, so another thread may have registered this
  // directory. emplace keeps that entry, and both callers get the same object.
  auto [it, inserted] = r.byPath.emplace(*dir, b);
  return it->second;
}

std::shared_ptr<Bundle> Bundle::bundleForClass(const rt::Class* cls) {
  if (!cls || cls->imagePath().empty()) return nullptr;
  auto image = realPath(cls->imagePath());
  if (!image) return nullptr;
  std::lock_guard lock(registry().m);
  auto it = registry().byExecutable.find(*image);
  return it == registry().byExecutable.end() ? nullptr : it->second.lock();
}

// Returns at most one entry. Each preference is tried exactly, then by language, before the next
// one: {"en", "fr"} with preferences {"fr-CA", "en"} gives "fr".
std::vector<std::string> Bundle::preferredLocalizationsFromArray(const std::vector<std::string>& locs,
                                                                 const std::vector<std::string>& prefs) {
  for (auto& p : prefs) {
    if (std::find(locs.begin(), locs.end(), p) != locs.end()) return {p};
    for (auto& l : locs)
      if (languageOf(l) == languageOf(p)) return {l};
  }
  return {};
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  auto out = preferredLocalizationsFromArray(localizations_, Locale::preferredLanguages());
  auto add = [&](const std::string& l) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  };
  // After the user's match comes the development region, then the rest. With {"de", "en", "fr"}, a
  // French user and region "en", the order is fr, en, de.
  if (std::find(localizations_.begin(), localizations_.end(), developmentRegion_) != localizations_.end())
    add(developmentRegion_);
  for (auto& l : localizations_) add(l);
  return out;
}

std::vector<std::string> Bundle::searchDirectories() const {
  std::vector<std::string> dirs;
  auto preferred = preferredLocalizations();
  if (!preferred.empty()) dirs.push_back(path_ + "/" + preferred.front() + ".lproj/");
  // When the region is among the localizations, preferredLocalizations has at least that entry, so
  // front() is valid here.
  if (std::find(localizations_.begin(), localizations_.end(), developmentRegion_) != localizations_.end() &&
      preferred.front() != developmentRegion_)
    dirs.push_back(path_ + "/" + developmentRegion_ + ".lproj/");
  dirs.push_back(path_ + "/Base.lproj/");
  dirs.push_back(path_ + "/");
  return dirs;
}

Result<void> Bundle::load() {
  std::lock_guard lock(m_);
  if (codeLoaded_) return {};
  // A failure is remembered: later calls return the same error without trying again.
  if (loadError_) return *loadError_;
  if (executable_.empty()) {
    loadError_ = bundleError("bundle " + path_ + " has no executable");
    return *loadError_;
  }
  // The runtime names a class's image by the path dlopen was given.
  auto exe = realPath(executable_);
  if (!exe || !isRegularFile(*exe)) {
    loadError_ = bundleError("bundle " + path_ + ": no executable " + executable_);
    return *loadError_;
  }
  {
    // Registered before the code runs, so that classes can find their bundle
    // from their static initialisers on.
    std::lock_guard l(registry().m);
    // The inner scope drops the registry lock before dlopen, since static initialisers that call
    // bundleForClass need to take it.
    registry().byExecutable[*exe] = registry().byPath[path_];
  }
  void* handle = ::dlopen(exe->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    loadError_ = bundleError("bundle " + path_ + " failed to load: " + (why ? why : "unknown"));
    std::lock_guard l(registry().m);
    // Undoes the registration made before dlopen, so no class lookup finds a bundle whose code
    // failed to load.
    registry().byExecutable.erase(*exe);
    return *loadError_;
  }
  // Bundles stay loaded for the life of the process: their classes do.
  codeLoaded_ = true;
  log().info("loaded %{public}s", identifier_.c_str());
  return {};
}

const rt::Class* Bundle::principalClass() {
  if (!load()) return nullptr;
  return principalClass_.empty() ? nullptr : rt::classNamed(principalClass_);
}

// True after the code is loaded or while any string table is cached, even an empty one.
bool Bundle::isLoaded() const {
  std::lock_guard<std::mutex> g(m_);
  return codeLoaded_ || !tables_.empty();
}

// Drops only the string tables, which are read again on next use; loaded code stays.
void Bundle::unload() {
  std::lock_guard<std::mutex> g(m_);
  tables_.clear();
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& extension) const {
  std::string file = extension.empty() ? name : name + "." + extension;
  // The joined name needs its own check: "a." passes alone, but with "png" it becomes "a..png" and
  // is refused.
  if (!isSafeResourceName(name) || !isSafeResourceName(file)) return std::nullopt;
  for (auto& dir : searchDirectories())
    if (isRegularFile(dir + file)) return dir + file;
  return std::nullopt;
}

// A key missing from one directory's table is looked up in the next, so a partial translation
// falls back string by string; value is returned when no table has the key.
std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
  if (!isSafeResourceName(table)) return value;
  std::string file = table + ".strings.json";
  for (auto& dir : searchDirectories()) {
    std::string path = dir + file;
    if (!isRegularFile(path)) continue;
    std::lock_guard<std::mutex> g(m_);
    auto it = tables_.find(path);
    if (it == tables_.end()) {
      std::map<std::string, std::string> t;
      auto j = readJson(path, kMaxTableSize);
      if (!j || !j->is_object())
        log().error("string table %{public}s is not a JSON object of strings", path);
      else
        for (auto e = j->begin(); e != j->end(); ++e)
          if (e.value().is_string()) t[e.key()] = e.value().get<std::string>();
      // An unreadable table is cached as empty, so its error is logged once until unload clears
      // the cache.
      it = tables_.emplace(path, std::move(t)).first;
    }
    if (auto s = it->second.find(key); s != it->second.end()) return s->second;
  }
  return value;
}

}  // namespace velmo::ui
