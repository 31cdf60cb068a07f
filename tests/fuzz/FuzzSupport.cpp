// Writes the seed corpus when $VELMO_FUZZ_WRITE_SEEDS names a directory
// (scripts/fuzz does this once before fuzzing), then exits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("VELMO_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return 0;
  FuzzSeeds seeds = velmoFuzzSeeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(dir) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(1);
    }
    if (!seeds[i].empty() && std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) std::exit(1);
    std::fclose(f);
  }
  std::printf("wrote %zu seeds to %s\n", seeds.size(), dir);
  std::exit(0);
}
