// Second process for the defaults tests. Works on the suite in $VELMO_ROOT.
//   write <suite> <key> <text>     stores a string
//   expect <suite> <key> <text>    exit 0 when the stored string equals text
//   writemany <suite> <prefix> <n> stores prefix0..prefix<n-1> = 0..n-1, one write each
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/Defaults.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string cmd = argv[1];
  auto suite = velmo::UserDefaults::suite(argv[2]);
  if (!suite) {
    std::fprintf(stderr, "suite: %s\n", suite.error().description().c_str());
    return 3;
  }
  auto& d = *suite.value();
  if (cmd == "write") return d.setObject(velmo::Value(argv[4]), argv[3]) ? 0 : 4;
  if (cmd == "expect") {
    auto s = d.stringForKey(argv[3]);
    return s && *s == argv[4] ? 0 : 5;
  }
  if (cmd == "writemany") {
    long n = std::strtol(argv[4], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      auto r = d.setObject(velmo::Value(i), std::string(argv[3]) + std::to_string(i));
      if (!r) {
        std::fprintf(stderr, "write %ld: %s\n", i, r.error().description().c_str());
        return 6;
      }
    }
    return 0;
  }
  return 2;
}
