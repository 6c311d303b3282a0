// Highway, xsimd and std::experimental::simd on the same day chain, side by side in one run.
//
// Usage: simd_choice_bench [days]   (20000000). Prints nanoseconds per lane-day of each library
// (AVX-512, eight lanes; Highway by its run-time choice, the other two compiled for it) and
// checks that the three end with the same bits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel.hpp"

int main(int argc, char** argv) {
  const long days = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000000;
  double constants[64];
  for (int i = 0; i < 64; ++i) constants[i] = 0.001 * (1 + i % 8) + (i / 8 == 2 || i / 8 == 6 ? 50.0 : 0.0);
  const struct { const char* name; void (*chain)(double*, const double*, long); } libraries[] = {
      {"Highway", chain_highway}, {"xsimd", chain_xsimd}, {"std::experimental::simd", chain_std_simd}};
  double first[40];
  for (int round = 0; round < 3; ++round) {
    for (const auto& library : libraries) {
      double pools[40];
      for (int i = 0; i < 40; ++i) pools[i] = 10.0 + i;
      const auto start = std::chrono::steady_clock::now();
      library.chain(pools, constants, days);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (&library == &libraries[0]) std::memcpy(first, pools, sizeof first);
      const bool same = std::memcmp(first, pools, sizeof first) == 0;
      std::printf("%-26s %6.3f ns per lane-day%s\n", library.name, s * 1e9 / (static_cast<double>(days) * 8.0),
                  same ? "" : "  (bits differ from Highway's)");
    }
  }
  return 0;
}
