// Application bundles: a directory with an Info.json
//   {"identifier": "com.example.app", "developmentRegion": "en"}
// and resources, either at the top or inside localization directories
// "<language>.lproj" (and "Base.lproj"). String tables are
// "<language>.lproj/<table>.strings.json", a JSON object of strings.
//
// Resource names are single file names: a name with a path separator, "..",
// a NUL or a leading dot finds nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::ui {

class Bundle {
 public:
  // Nothing when the path is not a directory with a readable, well-formed
  // Info.json.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
  // Picks from `localizations` the first match of the preferences (exact,
  // then by language), else nothing.
  static std::vector<std::string> preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
                                                                  const std::vector<std::string>& preferences);
  static bool isSafeResourceName(const std::string& name);

  const std::string& bundlePath() const { return path_; }
  std::optional<std::string> bundleIdentifier() const { return identifier_; }
  const nlohmann::json& infoDictionary() const { return info_; }
  std::string developmentLocalization() const { return developmentRegion_; }
  // The "<language>.lproj" directories, sorted, without Base.
  const std::vector<std::string>& localizations() const { return localizations_; }
  // The localizations in the user's order: the best match first, then the
  // development localization, then the others.
  std::vector<std::string> preferredLocalizations() const;

  // The resource's path: the preferred localization, then Base.lproj, then
  // the top of the bundle. Nothing for an unsafe name or a missing file.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& extension) const;
  // The string for key from the table in the preferred localization (then
  // Base, then the top); value (or the key when value is empty) otherwise.
  std::string localizedStringForKey(const std::string& key, const std::string& value, const std::string& table) const;

  bool isLoaded() const;
  // Drops what was read from the bundle (string tables).
  void unload();

 private:
  std::string path_;
  std::optional<std::string> identifier_;
  std::string developmentRegion_;
  nlohmann::json info_;
  std::vector<std::string> localizations_;
  mutable std::mutex m_;
  mutable bool loaded_ = true;
  mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};
using BundlePtr = std::shared_ptr<Bundle>;

}  // namespace velmo::ui
