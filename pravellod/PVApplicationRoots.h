// Where the applications whose launch interfaces the daemon renders live.
// A client names a bundle by path; only a path that resolves (symlinks and
// "..") inside one of these roots is opened.
//
// Setting: the preference domain "com.velmo.pravellod", key
// "ApplicationRoots" (array of absolute paths); without it, the root's
// "applications" directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::pravellod {

inline constexpr const char* kPVPreferenceDomain = "com.velmo.pravellod";
inline constexpr const char* kPVApplicationRootsKey = "ApplicationRoots";

class PVApplicationRoots {
 public:
  // Reads the setting now.
  static PVApplicationRoots current();
  explicit PVApplicationRoots(std::vector<std::string> roots);

  // The resolved bundle path when it lies strictly inside a root, else nothing.
  std::optional<std::string> resolveBundlePath(const std::string& path) const;
  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::vector<std::string> roots_;  // resolved
};

}  // namespace velmo::pravellod
