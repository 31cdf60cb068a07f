/*
 * Decides whether a bundle path lies below one of the configured application roots. Roots and
 * paths go through the same realPath(), so links and ".." are resolved before the prefixes are
 * compared.
 */
#include "PVApplicationRoots.h"

#include <climits>
#include <cstdlib>

#include "foundation/Defaults.h"
#include "foundation/Root.h"

namespace velmo::pravellod {

namespace {
std::optional<std::string> realPath(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos || p.size() >= PATH_MAX) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}
}  // namespace

PVApplicationRoots::PVApplicationRoots(std::vector<std::string> roots) {
  // A root that does not resolve, for instance a missing directory, is dropped; with none left,
  // every path is refused.
  for (auto& r : roots)
    if (auto resolved = realPath(r)) roots_.push_back(*resolved);
}

PVApplicationRoots PVApplicationRoots::current() {
  std::vector<std::string> roots;
  if (auto d = UserDefaults::suite(kPVPreferenceDomain)) {
    if (auto list = d.value()->arrayForKey(kPVApplicationRootsKey))
      for (auto& v : *list)
        if (v.string()) roots.push_back(*v.string());
  }
  if (roots.empty()) roots.push_back(root::path() + "/applications");
  return PVApplicationRoots(std::move(roots));
}

std::optional<std::string> PVApplicationRoots::resolveBundlePath(const std::string& path) const {
  auto resolved = realPath(path);
  if (!resolved) return std::nullopt;
  for (auto& r : roots_) {
    // The slash keeps "/apps2/A" from matching the root "/apps", and the size test refuses the
    // root itself.
    std::string prefix = r == "/" ? r : r + "/";
    if (resolved->size() > prefix.size() && resolved->compare(0, prefix.size(), prefix) == 0) return resolved;
  }
  return std::nullopt;
}

}  // namespace velmo::pravellod
