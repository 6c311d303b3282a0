// The chain over Highway's lanes, with its run-time choice of target.
#include "kernel.hpp"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target, so it must name this very
// file.
#define HWY_TARGET_INCLUDE "bench/simd_choice/highway_chain.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace choice {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Highway's operators on its vectors, for the shared chain text.
void chain(double* p, const double* c, long days) {
#if HWY_TARGET <= HWY_AVX3
  using D = hn::FixedTag<double, 8>;
  // Highway numbers better targets lower, so this branch is built for AVX3 and up, where eight
  // doubles fit one vector; for other targets the body leaves p as it was.
  const D d;
  using V = hn::Vec<D>;
  // Keeps a where the mask holds and gives 0 elsewhere.
  const auto pick = [&](auto m, V a) { return hn::IfThenElseZero(m, a); };
  const auto both = [&](auto m, auto n) { return hn::And(m, n); };
  const V zero = hn::Zero(d);
  const auto load = [&](const double* at) { return hn::LoadU(d, at); };
  V lmwc = load(p), pom = load(p + 8), mic = load(p + 16), maom = load(p + 24);
  const V wd = load(c), vmax = load(c + 8), half_sat = load(c + 16), to_agg = load(c + 24),
          wb = load(c + 32), vmax_lb = load(c + 40), up_half = load(c + 48), leach = load(c + 56);
  // chain.inc is pasted in as text, so these local names must match the ones it uses.
  const V desorb = hn::Set(d, 0.5), qmax = hn::Set(d, 68800.0), turnover = hn::Set(d, 0.0001),
          input = hn::Set(d, 0.01);
#include "chain.inc"
  hn::StoreU(lmwc, d, p); hn::StoreU(pom, d, p + 8); hn::StoreU(mic, d, p + 16); hn::StoreU(maom, d, p + 24);
#else
  (void)p; (void)c; (void)days;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace choice
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace choice {
// The table of per-target versions must be defined once, though the code above is compiled
// repeatedly.
HWY_EXPORT(chain);
}
void chain_highway(double* p, const double* c, long days) { HWY_DYNAMIC_DISPATCH(choice::chain)(p, c, days); }
#endif
