/*
 * Finds an image by name in a bundle, reads its pixel size from the file header and caches the
 * result by path. The bundle is searched on each call, so a hit saves the header read, not the
 * search. The mutex isn't held during file reads.
 */
#include "ui/AssetManager.h"

#include <cstring>
#include <fstream>

#include "ui/Bundle.h"
#include "foundation/NeverDestroyed.h"

namespace velmo::ui {

namespace {

// Needs 24 bytes: the signature, the chunk type at 12, then big-endian width at 16 and height at
// 20. Bytes 00 00 02 80 give 640.
std::optional<std::pair<int, int>> pngSize(std::ifstream& f) {
  unsigned char h[24];
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(h, sig, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
  auto be = [&](int o) {
    return int((uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | uint32_t(h[o + 2]) << 8 | h[o + 3]) & 0x7fffffff);
  };
  return std::make_pair(be(16), be(20));
}

std::optional<std::pair<int, int>> ppmSize(std::ifstream& f) {
  std::string magic;
  long w = 0, h = 0;
  if (!(f >> magic >> w >> h) || (magic != "P6" && magic != "P3") || w <= 0 || h <= 0 || w > 1 << 20 || h > 1 << 20)
    return std::nullopt;
  return std::make_pair(int(w), int(h));
}

}  // namespace

AssetManager& AssetManager::shared() {
  static NeverDestroyed<AssetManager> m;
  return *m;
}

std::shared_ptr<Image> AssetManager::imageNamed(const std::string& name, const std::shared_ptr<Bundle>& bundle) {
  if (!bundle) return nullptr;
  for (const char* ext : {"png", "ppm"}) {
    auto path = bundle->pathForResource(name, ext);
    if (!path) continue;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = cache_.find(*path);
      if (it != cache_.end()) return it->second;
    }
    std::ifstream f(*path, std::fstream::binary);
    auto size = std::strcmp(ext, "png") == 0 ? pngSize(f) : ppmSize(f);
    // A png that exists but can't be parsed ends the lookup; the ppm isn't tried, and the failure
    // isn't cached.
    if (!size) return nullptr;
    auto image = std::make_shared<Image>(Image{*path, size->first, size->second});
    std::lock_guard<std::mutex> g(m_);
    cache_[*path] = image;
    return image;
  }
  return nullptr;
}

void AssetManager::_clearAllCachedImagesAndAssets() {
  std::lock_guard<std::mutex> g(m_);
  cache_.clear();
}

size_t AssetManager::cachedCount() const {
  std::lock_guard<std::mutex> g(m_);
  return cache_.size();
}

}  // namespace velmo::ui
