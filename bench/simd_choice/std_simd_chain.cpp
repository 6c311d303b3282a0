// The chain over GCC's std::experimental::simd, compiled for AVX-512 alone (no run-time choice).
#include <experimental/simd>

#include "kernel.hpp"

namespace stdx = std::experimental;

// Each pool or constant is eight doubles in a row, one per lane, so the next one starts 8 further
// on.
void chain_std_simd(double* p, const double* c, long days) {
  using V = stdx::fixed_size_simd<double, 8>;
  // r starts at zero and only lanes where m holds are overwritten, so the rest stay 0.
  const auto pick = [](auto m, V a) { V r(0.0); stdx::where(m, r) = a; return r; };
  const auto both = [](auto m, auto n) { return m && n; };
  const V zero(0.0);
  // element_aligned asks for no more than a double's own alignment, which is all that a plain
  // array of doubles promises.
  const auto load = [](const double* at) { return V(at, stdx::element_aligned); };
  V lmwc = load(p), pom = load(p + 8), mic = load(p + 16), maom = load(p + 24);
  const V wd = load(c), vmax = load(c + 8), half_sat = load(c + 16), to_agg = load(c + 24),
          wb = load(c + 32), vmax_lb = load(c + 40), up_half = load(c + 48), leach = load(c + 56);
  const V desorb(0.5), qmax(68800.0), turnover(0.0001), input(0.01);
#include "chain.inc"
  lmwc.copy_to(p, stdx::element_aligned); pom.copy_to(p + 8, stdx::element_aligned);
  mic.copy_to(p + 16, stdx::element_aligned); maom.copy_to(p + 24, stdx::element_aligned);
}
