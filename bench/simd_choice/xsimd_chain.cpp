// The chain over xsimd's batch, compiled for AVX-512 alone (xsimd picks no target at run time).
#include <xsimd/xsimd.hpp>

#include "kernel.hpp"

// The avx512f architecture is named in the batch type, so a batch has eight lanes whatever the
// default architecture is.
void chain_xsimd(double* p, const double* c, long days) {
  using V = xsimd::batch<double, xsimd::avx512f>;
  // Lanes where m is false become 0, as in the other two libraries' pick, so the shared text means
  // the same here.
  const auto pick = [](auto m, V a) { return xsimd::select(m, a, V(0.0)); };
  const auto both = [](auto m, auto n) { return m && n; };
  const V zero(0.0);
  V lmwc = V::load_unaligned(p), pom = V::load_unaligned(p + 8), mic = V::load_unaligned(p + 16),
    maom = V::load_unaligned(p + 24);
  const V wd = V::load_unaligned(c), vmax = V::load_unaligned(c + 8), half_sat = V::load_unaligned(c + 16),
          to_agg = V::load_unaligned(c + 24), wb = V::load_unaligned(c + 32), vmax_lb = V::load_unaligned(c + 40),
          up_half = V::load_unaligned(c + 48), leach = V::load_unaligned(c + 56);
  const V desorb(0.5), qmax(68800.0), turnover(0.0001), input(0.01);
#include "chain.inc"
  // The stores are unaligned because p is only known to point to doubles.
  lmwc.store_unaligned(p); pom.store_unaligned(p + 8); mic.store_unaligned(p + 16); maom.store_unaligned(p + 24);
}
