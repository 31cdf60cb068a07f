// Bundles: a directory with an Info.json, resources, localizations with
// string tables, and optionally a shared object loaded into the host.
//
//   Name.ext/
//     Info.json            {"identifier": "com.example.app",
//                           "developmentRegion": "en",        (default "en")
//                           "executable": "libName.so",       (bundles with code)
//                           "principalClass": "..."}
//     libName.so           the code; its classes register with the runtime as it loads
//     <resource>           resources at the top of the bundle,
//     Base.lproj/<resource>          or in the base localization,
//     <language>.lproj/<resource>    or in a localization;
//     <language>.lproj/<table>.strings.json   {"key": "text", ...}
//
// The user's languages come from $VELMO_LANGUAGES (ui/Locale.h). Resource,
// table and executable names are single file names; anything else finds
// nothing (or, for the executable, refuses the bundle).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Error.h"
#include "foundation/Runtime.h"

namespace velmo::ui {

class Bundle {
 public:
  // Reads Info.json; does not load the code. For a bundle with code, the
  // same directory gives the same object; a bundle without code is read
  // afresh each time.
  static Result<std::shared_ptr<Bundle>> bundleWithPath(const std::string& path);
  // The loaded bundle whose code registered the class, or nothing (for a
  // class of the host itself).
  static std::shared_ptr<Bundle> bundleForClass(const rt::Class* cls);
  // Picks from `localizations` the first match of the preferences (exact,
  // then by language), else nothing.
  static std::vector<std::string> preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
                                                                  const std::vector<std::string>& preferences);
  // A non-empty single file name: no separator, "..", NUL or leading dot.
  static bool isSafeResourceName(std::string_view name);

  const std::string& bundlePath() const { return path_; }
  const std::string& bundleIdentifier() const { return identifier_; }
  const nlohmann::json& infoDictionary() const { return info_; }
  const std::string& developmentLocalization() const { return developmentRegion_; }
  // The executable's path inside the bundle; empty for a bundle without code.
  const std::string& executablePath() const { return executable_; }
  const std::string& principalClassName() const { return principalClass_; }

  // The "<language>.lproj" directories, sorted, without Base.
  const std::vector<std::string>& localizations() const { return localizations_; }
  // The localizations in the user's order: the best match first, then the
  // development localization, then the others.
  std::vector<std::string> preferredLocalizations() const;

  // dlopen; once, however many threads ask. A failure is kept and returned
  // again.
  Result<void> load();
  // Loads, then the runtime class named by Info.json (nullptr when absent).
  const rt::Class* principalClass();
  // True while the code is loaded or string tables are held.
  bool isLoaded() const;
  // Drops what was read from the bundle (string tables). Loaded code stays:
  // its classes live as long as the process.
  void unload();

  // The resource's path, looked up in order in the first preferred
  // localization, the development localization, Base.lproj and the top of
  // the bundle. Nothing for an unsafe name or a missing file.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& extension) const;
  // The string for key from the first table, in the order above, that holds
  // it; value when none does.
  std::string localizedStringForKey(const std::string& key, const std::string& value, const std::string& table) const;

 private:
  Bundle() = default;
  std::vector<std::string> searchDirectories() const;

  std::string path_;
  std::string identifier_;
  std::string developmentRegion_;
  std::string executable_;
  std::string principalClass_;
  nlohmann::json info_;
  std::vector<std::string> localizations_;
  mutable std::mutex m_;
  bool codeLoaded_ = false;
  std::optional<Error> loadError_;
  mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};
using BundlePtr = std::shared_ptr<Bundle>;

}  // namespace velmo::ui
