// A fuzz target defines LLVMFuzzerTestOneInput and the seeds of its corpus,
// built with the project's own encoders:
//
//   FuzzSeeds velmoFuzzSeeds() { return {encode(a), encode(b)}; }
//
// Under the fuzz preset the target links with libFuzzer; elsewhere it links
// with a replay main that runs every seed, every truncation of it and a set
// of byte mutations once, as a regression test in the plain and sanitized
// suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using FuzzSeeds = std::vector<std::vector<uint8_t>>;

FuzzSeeds velmoFuzzSeeds();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Aborts (a finding) when a property of the target does not hold.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)
