// Cost of the model's square, square_as_pow, next to the library's pow(x, 2) it stands for.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen2/square_as_pow.hpp"

namespace {

using quillmoss::gen2::square_as_pow;

// A power of two, so that cycling is a mask; too many for the branch predictor to learn which
// values take the shortcut, few enough (32 KiB) to stay in L1.
constexpr std::size_t value_count = 4096;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Microbial carbon as runs have it: full mantissas spread log-uniformly from 1e-2 to 1e4 g m-2.
std::vector<double> pool_like_values() {
  std::uint64_t state = 0x2545f4914f6cdd1du;
  std::vector<double> values(value_count);
  for (double& value : values) {
    const double unit = static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;
    value = std::exp2((-2.0 + 6.0 * unit) * 3.321928094887362);
  }
  return values;
}

// Values whose exact square lies within 1/16 ulp of a rounding tie: every one is left to pow.
std::vector<double> near_tie_values() {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::vector<double> values;
  while (values.size() < value_count) {
    const double x = 1.0 + static_cast<double>(splitmix64(state) >> 12) * 0x1p-52;
    const double p = x * x;
    if (std::fabs(std::fma(x, x, -p)) > 0x7p-4 * (std::nextafter(p, INFINITY) - p)) {
      values.push_back(x);
    }
  }
  return values;
}

double library_square(double x) {
  const volatile double two = 2.0;
  return std::pow(x, two);
}

template <double (*square)(double)>
void run(benchmark::State& state, const std::vector<double>& values) {
  std::size_t i = 0;
  for (auto _ : state) {
    double result = square(values[i]);
    i = (i + 1) & (value_count - 1);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

double product(double x) { return x * x; }

const std::vector<double> pools = pool_like_values();
const std::vector<double> ties = near_tie_values();

void BM_library_pow(benchmark::State& state) { run<library_square>(state, pools); }
void BM_square_as_pow(benchmark::State& state) { run<square_as_pow>(state, pools); }
void BM_product(benchmark::State& state) { run<product>(state, pools); }
void BM_library_pow_near_ties(benchmark::State& state) { run<library_square>(state, ties); }
void BM_square_as_pow_near_ties(benchmark::State& state) { run<square_as_pow>(state, ties); }
BENCHMARK(BM_library_pow);
BENCHMARK(BM_square_as_pow);
BENCHMARK(BM_product);
BENCHMARK(BM_library_pow_near_ties);
BENCHMARK(BM_square_as_pow_near_ties);

}  // namespace

BENCHMARK_MAIN();
