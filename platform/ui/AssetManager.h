// The framework's image cache. Images are PNG or binary PPM files in a
// bundle; only their pixel size is read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmo::ui {

class Bundle;

struct Image {
  std::string path;
  int width = 0, height = 0;
};

class AssetManager {
 public:
  static AssetManager& shared();
  // The image "<name>.png" (or ".ppm") of the bundle, cached; nothing when
  // missing or unreadable.
  std::shared_ptr<Image> imageNamed(const std::string& name, const std::shared_ptr<Bundle>& bundle);
  void _clearAllCachedImagesAndAssets();
  size_t cachedCount() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Image>> cache_;
};

}  // namespace velmo::ui
