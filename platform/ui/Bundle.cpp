#include "ui/Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Log.h"
#include "ui/Locale.h"

namespace velmo::ui {

namespace {

constexpr size_t kMaxBundleFile = 4u << 20;

const Log& log() {
  static const Log l("com.velmo.ui", "bundle");
  return l;
}

bool isRegularFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<nlohmann::json> readJson(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBundleFile)
    return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string languageOf(const std::string& code) { return code.substr(0, code.find_first_of("-_")); }

}  // namespace

bool Bundle::isSafeResourceName(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n.find('\0') != std::string::npos)
    return false;
  return n.find("..") == std::string::npos;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_directory(path, ec)) return nullptr;
  auto info = readJson(path + "/Info.json");
  if (!info || !info->is_object()) return nullptr;
  auto b = std::shared_ptr<Bundle>(new Bundle);
  b->path_ = path;
  b->info_ = *info;
  if (info->contains("identifier") && info->at("identifier").is_string())
    b->identifier_ = info->at("identifier").get<std::string>();
  b->developmentRegion_ = info->contains("developmentRegion") && info->at("developmentRegion").is_string()
                              ? info->at("developmentRegion").get<std::string>()
                              : "en";
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 6 && name.ends_with(".lproj") && it->is_directory(ec) && name != "Base.lproj")
      b->localizations_.push_back(name.substr(0, name.size() - 6));
  }
  std::sort(b->localizations_.begin(), b->localizations_.end());
  return b;
}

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
  if (std::find(localizations_.begin(), localizations_.end(), developmentRegion_) != localizations_.end())
    add(developmentRegion_);
  for (auto& l : localizations_) add(l);
  return out;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& extension) const {
  std::string file = extension.empty() ? name : name + "." + extension;
  if (!isSafeResourceName(name) || !isSafeResourceName(file)) return std::nullopt;
  auto prefs = preferredLocalizations();
  if (!prefs.empty()) {
    std::string p = path_ + "/" + prefs.front() + ".lproj/" + file;
    if (isRegularFile(p)) return p;
  }
  for (std::string p : {path_ + "/Base.lproj/" + file, path_ + "/" + file})
    if (isRegularFile(p)) return p;
  return std::nullopt;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
  std::string fallback = value.empty() ? key : value;
  auto path = pathForResource(table, "strings.json");
  if (!path) return fallback;
  std::lock_guard<std::mutex> g(m_);
  loaded_ = true;
  auto it = tables_.find(*path);
  if (it == tables_.end()) {
    std::map<std::string, std::string> t;
    auto j = readJson(*path);
    if (!j || !j->is_object()) log().error("string table %{public}s is not a JSON object of strings", *path);
    else
      for (auto e = j->begin(); e != j->end(); ++e)
        if (e.value().is_string()) t[e.key()] = e.value().get<std::string>();
    it = tables_.emplace(*path, std::move(t)).first;
  }
  auto s = it->second.find(key);
  return s == it->second.end() ? fallback : s->second;
}

bool Bundle::isLoaded() const {
  std::lock_guard<std::mutex> g(m_);
  return loaded_;
}

void Bundle::unload() {
  std::lock_guard<std::mutex> g(m_);
  tables_.clear();
  loaded_ = false;
}

}  // namespace velmo::ui
