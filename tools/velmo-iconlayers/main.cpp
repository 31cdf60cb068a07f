// velmo-iconlayers: loads an icon provider bundle the way the icon host
// does and prints the layer tree of one of its content layers.
//
//   velmo-iconlayers <bundle> [--focus X,Y] [--bounds W,H | X,Y,W,H] [--index N]
//                    [--render FILE]
//
// Without --focus the layer has no focus value. Bounds default to 400,240.
// --render also draws the layer at the display scale into FILE (PAM).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "layers/IconHost.h"
#include "layers/Render.h"
#include "layers/TraitCollection.h"

using namespace velmo;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmo-iconlayers <bundle> [--focus X,Y] [--bounds W,H | X,Y,W,H] [--index N] [--render FILE]\n");
  return 2;
}

// Comma-separated finite numbers, exactly count of them.
std::optional<std::vector<double>> numbers(const char* text, size_t count) {
  std::vector<double> out;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(p, &end);
    if (end == p || errno != 0 || !(v == v) || v > 1e9 || v < -1e9) return std::nullopt;
    out.push_back(v);
    p = end;
    if (*p == ',')
      ++p;
    else if (*p)
      return std::nullopt;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string bundlePath = argv[1];
  std::optional<layers::Point> focus;
  layers::Rect bounds{{0, 0}, {400, 240}};
  int64_t index = 1;
  std::string renderPath;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return usage();
    ++i;
    if (!std::strcmp(a, "--focus")) {
      auto n = numbers(v, 2);
      if (!n) return usage();
      focus = layers::Point{(*n)[0], (*n)[1]};
    } else if (!std::strcmp(a, "--bounds")) {
      if (auto n = numbers(v, 2); n && (*n)[0] >= 0 && (*n)[1] >= 0)
        bounds = {{0, 0}, {(*n)[0], (*n)[1]}};
      else if (auto m = numbers(v, 4); m && (*m)[2] >= 0 && (*m)[3] >= 0)
        bounds = {{(*m)[0], (*m)[1]}, {(*m)[2], (*m)[3]}};
      else
        return usage();
    } else if (!std::strcmp(a, "--render")) {
      renderPath = v;
    } else if (!std::strcmp(a, "--index")) {
      auto n = numbers(v, 1);
      if (!n || (*n)[0] != static_cast<double>(static_cast<int64_t>((*n)[0]))) return usage();
      index = static_cast<int64_t>((*n)[0]);
    } else {
      return usage();
    }
  }

  auto host = layers::IconHost::loadProvider(bundlePath);
  if (!host) {
    std::fprintf(stderr, "velmo-iconlayers: %s\n", host.error().localizedDescription().c_str());
    return 1;
  }
  auto layer = host.value()->makeContentLayer(index, bounds);
  if (!layer) {
    std::fprintf(stderr, "velmo-iconlayers: %s\n", layer.error().localizedDescription().c_str());
    return 1;
  }
  if (focus) layers::IconHost::setFocusDirection(*layer.value(), focus);
  std::fputs(layer.value()->treeDescription().c_str(), stdout);
  if (!renderPath.empty()) {
    auto image = layers::renderLayerTree(*layer.value(), layers::mainScreenTraitCollection().displayScale);
    if (!image) {
      std::fprintf(stderr, "velmo-iconlayers: %s\n", image.error().localizedDescription().c_str());
      return 1;
    }
    std::string bytes = layers::encodePAM(*image.value());
    FILE* f = std::fopen(renderPath.c_str(), "wb");
    bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "velmo-iconlayers: cannot write %s: %s\n", renderPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  flushLogs();
  return 0;
}
