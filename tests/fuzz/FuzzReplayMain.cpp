// Replay driver for builds without libFuzzer: with file arguments it runs
// each file once; without, it runs the target's seeds, every prefix of each
// seed, and single-byte mutations at every offset.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);

static void run(const std::vector<uint8_t>& input) {
  // An exact-size heap copy, so a read past the end is caught by ASan.
  std::vector<uint8_t> copy(input);
  copy.shrink_to_fit();
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::fstream::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      run(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
    }
    return 0;
  }
  size_t runs = 0;
  for (const auto& seed : velmoFuzzSeeds()) {
    for (size_t n = 0; n <= seed.size(); ++n, ++runs) run(std::vector<uint8_t>(seed.begin(), seed.begin() + long(n)));
    for (size_t i = 0; i < seed.size(); ++i) {
      for (uint8_t v : {uint8_t(0x00), uint8_t(0xff), uint8_t(0x80), uint8_t(seed[i] + 1), uint8_t(seed[i] - 1)}) {
        auto m = seed;
        m[i] = v;
        run(m);
        ++runs;
      }
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
