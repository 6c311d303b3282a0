// Random numbers that are the same with any compiler and standard library, for the designs.
#pragma once

#include <cstdint>
#include <random>

namespace quillmoss::engine {

// Uniform doubles in [0, 1) and integers below a bound from the 64-bit Mersenne twister,
// whose output the standard fixes; the std:: distributions are each library's own.
//   portable_random r(1); r.below(6) -> the same die roll on every platform
struct portable_random {
  std::mt19937_64 engine;

  explicit portable_random(std::uint64_t seed) : engine(seed) {}

  double unit() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

  // Uniform in [0, bound), by rejection of the biased top of the range.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t x = engine();
    while (x >= limit) x = engine();
    return x % bound;
  }
};

}  // namespace quillmoss::engine
