// The lockstep day steps of both generations over Highway's lanes, compiled for each x86 target.
#include "engine/lockstep.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/lockstep.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "gen1/day_step.hpp"
#include "gen2/square_as_pow.hpp"

HWY_BEFORE_NAMESPACE();
namespace quillmoss::engine::lockstep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Only targets with FMA: the exact square's remainder is fma(x, x, -p), which a target
// without it would round. Such a CPU steps its members one by one.
#if HWY_TARGET <= HWY_AVX2 && HWY_NATIVE_FMA

bool usable() { return true; }

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

// The scalar step's `cond ? value : 0.0`.
HWY_INLINE V when(M cond, V value) { return hn::IfThenElseZero(cond, value); }

// The library's pow(x, 2) of xs[i] into ps[i] for every bit i set in `lanes`. Out of line and
// called once for all of a day's flagged lanes, so the kernel saves its vector registers only
// on the days that need pow, once, and the calls run back to back.
HWY_NOINLINE void library_squares(const double* xs, double* ps, std::uint64_t lanes) {
  // Hidden from the compiler, which would otherwise turn pow(x, 2) into x * x.
  const volatile double two_opaque = 2.0;
  const double two = two_opaque;
  for (; lanes != 0; lanes &= lanes - 1) {
    const int i = std::countr_zero(lanes);
    ps[i] = std::pow(xs[i], two);
  }
}

// x * x on every lane, and in `left` the lanes among `needed` where it may not be pow(x, 2).
// The test is gen2::square_as_pow's (its steps 1 to 4), with one more case: pow's error bound,
// ulperr_exp + |y log x| relerr_log 2^53, is at most 0.511 + 64.5 x 1.5 x 2^-68 x 2^53 =
// 0.5140 ulp where |log x^2| <= 64.5, which holds when p's exponent field lies in
// [931, 1114] (2^-92 <= p < 2^92). The 0.511 (0.509 with FMA) is glibc's exp stage inside
// pow: 0.5 + 1.36/N ulp for its table of N = 128 without FMA (1.11/N with it), plus the
// polynomial's absolute error 1.09 x 2^-65 over the reduced argument with pow's tail,
// scaled by 2^53: 0.5109 (0.5090). There a remainder up to 123/256 = 0.4805 ulp leaves
// every other double at least 133/256 = 0.5195 ulp away, 0.0055 beyond the bound (0.0079
// against the FMA build's 0.5116), as 7/16 leaves 0.019 beyond 0.544 over the whole range.
// Where it holds, pow is left about one lane in 26 (under 7/16, one in 8).
HWY_INLINE V exact_square(D d, V x, M needed, M& left) {
  const hn::RebindToSigned<D> di;
  const V p = hn::Mul(x, x);
  const V r = hn::MulSub(x, x, p);   // fused on every target compiled here
  const auto bits = hn::BitCast(di, p);
  const auto field = hn::And(hn::ShiftRight<52>(bits), hn::Set(di, 0x7ff));
  const auto fraction = hn::And(bits, hn::Set(di, (std::int64_t{1} << 52) - 1));
  const auto in_range = hn::And(hn::And(hn::Gt(field, hn::Set(di, 52)), hn::Lt(field, hn::Set(di, 2047))),
                                hn::Ne(fraction, hn::Zero(di)));
  const auto moderate = hn::And(hn::Gt(field, hn::Set(di, 930)), hn::Lt(field, hn::Set(di, 1115)));
  const V margin = hn::IfThenElse(hn::RebindMask(d, moderate), hn::Set(d, 0x7bp-8), hn::Set(d, 0x7p-4));
  const V ulp = hn::BitCast(d, hn::ShiftLeft<52>(hn::Sub(field, hn::Set(di, 52))));
  const M exact = hn::And(hn::RebindMask(d, in_range), hn::Le(hn::Abs(r), hn::Mul(margin, ulp)));
  left = hn::AndNot(exact, needed);
  return p;
}

// gen2::square_as_pow of C vectors of lanes: exact_square, then pow on the lanes it leaves
// (only where `needed`), all of them in one call.
template <std::size_t C>
HWY_INLINE void squares_as_pow(D d, const V (&x)[C], const M (&needed)[C], V (&out)[C]) {
  const std::size_t n = hn::Lanes(d);
  M left[C];
  M any = hn::FirstN(d, 0);
  for (std::size_t j = 0; j < C; ++j) {
    out[j] = exact_square(d, x[j], needed[j], left[j]);
    any = hn::Or(any, left[j]);
  }
  if (hn::AllFalse(d, any)) return;
  static_assert(C * hn::MaxLanes(D()) <= 64);
  HWY_ALIGN double xs[C * hn::MaxLanes(D())];
  HWY_ALIGN double ps[C * hn::MaxLanes(D())];
  std::uint64_t lanes = 0;
  for (std::size_t j = 0; j < C; ++j) {
    hn::Store(x[j], d, xs + j * n);
    hn::Store(out[j], d, ps + j * n);
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(d, left[j], bits);
    lanes |= std::uint64_t{bits[0]} << (j * n);
  }
  library_squares(xs, ps, lanes);
  for (std::size_t j = 0; j < C; ++j) out[j] = hn::Load(d, ps + j * n);
}

// Adds each day output of lanes at `o` to its window sum.
template <std::size_t N>
HWY_INLINE void add_to_sums(D d, const V (&out)[N], double* sums, std::size_t width, std::size_t o) {
  for (std::size_t k = 0; k < N; ++k) {
    double* at = sums + k * width + o;
    hn::StoreU(hn::Add(hn::LoadU(d, at), out[k]), d, at);
  }
}

// What a span of days keeps of the day outputs: nothing, their sums, or every day's line.
enum class keep { nothing, sums, days };

// Hands each lane from `at` its day outputs as line `line` (column batches).
template <std::size_t N>
HWY_INLINE void add_to_lines(D d, const V (&out)[N], const column_batch& b, std::size_t at,
                             std::size_t line) {
  const std::size_t n = hn::Lanes(d);
  HWY_ALIGN double values[N * hn::MaxLanes(d)];
  for (std::size_t k = 0; k < N; ++k) hn::Store(out[k], d, values + k * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (b.lines[at + i] == nullptr) continue;   // a padding lane
    double* const to = b.lines[at + i] + line * N;
    for (std::size_t k = 0; k < N; ++k) to[k] = values[k * n + i];
  }
}

// The records of a batch's forcing, and their rows: shared by every lane, or each lane's own.
template <class Batch>
constexpr bool own_forcing = std::is_same_v<Batch, column_batch>;
inline std::size_t record_count(const batch& b) { return b.forcing.size(); }
inline std::size_t record_count(const column_batch& b) { return b.record_count; }

// The lanes of one vector through the days: pools and budget terms.
struct lane_state {
  V pools[5];
  V leached, respired, removed_twice;
};

// The lanes of C vectors from `o` of a gen2 batch for days [from, to), keeping the day outputs
// as Keep says; the vectors' days are independent, so the CPU overlaps their chains of
// divisions. Each day's temperature and carbon input are the batch's (`batch`) or each lane's
// (`column_batch`).
template <keep Keep, std::size_t C, class Batch>
void gen2_days(D d, Batch& b, std::size_t o, std::int64_t from, std::int64_t to,
               lane_state (&lanes)[C]) {
  constexpr bool own = own_forcing<Batch>;
  constexpr std::size_t rows = own ? gen2_column_record_values : gen2_record_values;
  using k = gen2_constant;
  const std::size_t w = b.width;
  const std::size_t n = hn::Lanes(d);
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0);
  const std::size_t records = record_count(b);
  std::size_t r = static_cast<std::size_t>(b.first_day + from) % records;
  for (std::int64_t day = from; day < to; ++day) {
    const double* const day_values = b.records.data() + r * rows * w + o;
    V shared_st = zero;
    V shared_npp = zero;
    if constexpr (!own) {
      const day_forcing& f = b.forcing[r];
      shared_st = hn::Set(d, f.temperature);
      shared_npp = hn::Set(d, f.carbon_input);
    }
    if (++r == records) r = 0;
    // The day's squares first, while few values are live: a day that needs pow calls it once.
    V mics[C];
    M mics_positive[C];
    V mic_squares[C];
    for (std::size_t j = 0; j < C; ++j) {
      mics[j] = lanes[j].pools[2];
      mics_positive[j] = hn::Gt(mics[j], zero);
    }
    squares_as_pow(d, mics, mics_positive, mic_squares);
    for (std::size_t j = 0; j < C; ++j) {
    const std::size_t at = o + j * n;
    const auto constant = [&](k c) {
      return hn::LoadU(d, b.constants.data() + static_cast<std::size_t>(c) * w + at);
    };
    const V input_to_pom = constant(k::input_to_pom_fraction);
    const V breakdown_to_pom = constant(k::breakdown_to_pom_fraction);
    const V pom_half_sat = constant(k::pom_decay_mic_half_sat);
    const V pom_to_agg = constant(k::pom_to_agg_rate);
    const V agg_breakdown = constant(k::agg_breakdown_rate);
    const V leaching = constant(k::lmwc_leaching_rate);
    const V desorption = constant(k::desorption_rate);
    const V uptake_half_sat = constant(k::uptake_lmwc_half_sat);
    const V turnover = constant(k::mic_turnover_rate);
    const V maom_to_agg = constant(k::maom_to_agg_rate);
    const V efficiency_ref = constant(k::efficiency_at_ref_temp);
    const V efficiency_slope = constant(k::efficiency_temp_slope);
    const V efficiency_temp = constant(k::efficiency_ref_temp);
    const V turnover_to_maom = constant(k::turnover_to_maom_fraction);
    const V kaff_lm = constant(k::kaff_lm);
    const V param_qmax = constant(k::param_qmax);
    V& lmwc = lanes[j].pools[0];
    V& pom = lanes[j].pools[1];
    V& mic = lanes[j].pools[2];
    V& maom = lanes[j].pools[3];
    V& agg = lanes[j].pools[4];
    V& leached = lanes[j].leached;
    V& respired = lanes[j].respired;
    const double* const values = day_values + j * n;
    const V scalar_wd = hn::LoadU(d, values);
    const V scalar_wb = hn::LoadU(d, values + w);
    const V vmax_pl = hn::LoadU(d, values + 2 * w);
    const V vmax_lb = hn::LoadU(d, values + 3 * w);
    const V forc_st = own ? hn::LoadU(d, values + 4 * w) : shared_st;
    const V forc_npp = own ? hn::LoadU(d, values + 5 * w) : shared_npp;
    const M pom_positive = hn::Gt(pom, zero);
    const M mic_positive = hn::Gt(mic, zero);
    const M lmwc_positive = hn::Gt(lmwc, zero);    const M maom_positive = hn::Gt(maom, zero);
    const M agg_positive = hn::Gt(agg, zero);
    using hn::Add, hn::Sub, hn::Mul, hn::Div;
    const V f_po_lm = when(hn::And(pom_positive, mic_positive),
                           Div(Mul(Mul(Mul(scalar_wd, vmax_pl), pom), mic), Add(mic, pom_half_sat)));
    const V f_po_ag = when(pom_positive, Mul(Mul(scalar_wd, pom_to_agg), pom));
    const V f_ag_break = when(agg_positive, Mul(Mul(scalar_wd, agg_breakdown), agg));
    const V f_lm_leach = when(lmwc_positive, Mul(Mul(scalar_wd, leaching), lmwc));
    const V f_lm_ma = when(hn::And(lmwc_positive, maom_positive),
                           Mul(Mul(Mul(kaff_lm, scalar_wd), lmwc), Sub(one, Div(maom, param_qmax))));
    const V f_ma_lm = when(maom_positive, Div(Mul(maom, desorption), param_qmax));
    const V f_lm_mb = when(hn::And(lmwc_positive, mic_positive),
                           Div(Mul(Mul(Mul(scalar_wb, vmax_lb), mic), lmwc), Add(lmwc, uptake_half_sat)));
    const V f_mb_turn = when(mic_positive, Mul(mic_squares[j], turnover));
    const V f_ma_ag = when(maom_positive, Mul(Mul(scalar_wd, maom_to_agg), maom));
    const V efficiency = Sub(efficiency_ref, Mul(Sub(forc_st, efficiency_temp), efficiency_slope));
    const V f_mb_atm = when(hn::And(mic_positive, lmwc_positive), Mul(Sub(one, efficiency), f_lm_mb));

    pom = Sub(Sub(Add(Add(pom, Mul(input_to_pom, forc_npp)), Mul(breakdown_to_pom, f_ag_break)),
                  f_po_ag),
              f_po_lm);
    lmwc = Add(Add(Sub(Sub(Add(Sub(Add(lmwc, Mul(Sub(one, input_to_pom), forc_npp)), f_lm_leach),
                               f_po_lm),
                           f_lm_ma),
                       f_lm_mb),
                   Mul(Sub(one, turnover_to_maom), f_mb_turn)),
               f_ma_lm);
    agg = Sub(Add(Add(agg, f_ma_ag), f_po_ag), f_ag_break);
    maom = Add(Sub(Add(Sub(Add(maom, f_lm_ma), f_ma_lm), Mul(turnover_to_maom, f_mb_turn)), f_ma_ag),
               Mul(Sub(one, breakdown_to_pom), f_ag_break));
    mic = Sub(Sub(Add(mic, f_lm_mb), f_mb_turn), f_mb_atm);

    leached = Add(leached, f_lm_leach);
    respired = Add(respired, f_mb_atm);
    if constexpr (Keep != keep::nothing) {
      const V out[] = {lmwc,      pom,        mic,        maom,    agg,     scalar_wd, scalar_wb,
                       kaff_lm,   param_qmax, vmax_pl,    vmax_lb, f_ag_break, f_po_ag, f_ma_ag,
                       f_po_lm,   f_lm_leach, f_lm_ma,    f_lm_mb, f_mb_turn, f_ma_lm, f_mb_atm};
      if constexpr (Keep == keep::sums) add_to_sums(d, out, b.sums.data(), w, at);
      if constexpr (Keep == keep::days) add_to_lines(d, out, b, at, static_cast<std::size_t>(day));
    }
    }
  }
}

// The lanes of C vectors from `o` of a gen1 batch for days [from, to), keeping the day outputs
// as Keep says; the forcing is the batch's (`batch`) or each lane's (`column_batch`).
template <keep Keep, std::size_t C, class Batch>
void gen1_days(D d, Batch& b, std::size_t o, std::int64_t from, std::int64_t to,
               lane_state (&lanes)[C]) {
  constexpr bool own = own_forcing<Batch>;
  using k = gen1_constant;
  using namespace gen1::day_step_constants;
  const hn::Rebind<float, D> df;
  const std::size_t w = b.width;
  const std::size_t n = hn::Lanes(d);
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0);
  const V cap = hn::Set(d, cap_share);
  const std::size_t records = record_count(b);
  std::size_t r = static_cast<std::size_t>(b.first_day + from) % records;
  // cap_at_pool_share: the cap where the flux is above it, NaN kept.
  const auto capped = [&](V flux, V pool) {
    const V limit = hn::Mul(cap, pool);
    return hn::IfThenElse(hn::Gt(flux, limit), limit, flux);
  };
  for (std::int64_t day = from; day < to; ++day) {
    using hn::Add, hn::Sub, hn::Mul, hn::Div;
    // Shared: the record's values broadcast, npp / 3 and 2 npp / 3 computed once.
    V shared_st = zero;
    V shared_temperature_modifier = zero;
    V shared_moisture = zero;
    V shared_npp_third = zero;
    V shared_npp_two_thirds = zero;
    const double* const day_values =
        own ? b.records.data() + r * gen1_column_record_values * w + o
            : b.records.data() + r * gen1_record_values;
    if constexpr (!own) {
      const day_forcing& f = b.forcing[r];
      const double npp = f.carbon_input;
      shared_st = hn::Set(d, f.temperature);
      shared_temperature_modifier = hn::Set(d, day_values[0]);
      shared_moisture = hn::Set(d, day_values[1]);
      shared_npp_third = hn::Set(d, npp / 3.0);
      shared_npp_two_thirds = hn::Set(d, (npp + npp) / 3.0);
    }
    if (++r == records) r = 0;
    for (std::size_t j = 0; j < C; ++j) {
    const std::size_t at = o + j * n;
    V forc_st = shared_st;
    V temperature_modifier = shared_temperature_modifier;
    V moisture = shared_moisture;
    V npp_third = shared_npp_third;
    V npp_two_thirds = shared_npp_two_thirds;
    if constexpr (own) {
      const double* const values = day_values + j * n;
      temperature_modifier = hn::LoadU(d, values);
      moisture = hn::LoadU(d, values + w);
      forc_st = hn::LoadU(d, values + 2 * w);
      const V npp = hn::LoadU(d, values + 3 * w);
      const V three = hn::Set(d, 3.0);
      npp_third = Div(npp, three);
      npp_two_thirds = Div(Add(npp, npp), three);
    }
    const auto constant = [&](k c) {
      return hn::LoadU(d, b.constants.data() + static_cast<std::size_t>(c) * w + at);
    };
    const V leach_rate = constant(k::lmwc_leach_rate);
    const V affinity = constant(k::sorption_affinity);
    const V capacity = constant(k::sorption_capacity);
    const V uptake_max = constant(k::uptake_max_rate);
    const V uptake_half_sat = constant(k::uptake_mb_half_sat);
    const V efficiency_base = constant(k::growth_efficiency_base);
    const V efficiency_slope = constant(k::growth_efficiency_slope);
    const V efficiency_temp = constant(k::growth_efficiency_ref_temp);
    const V pom_lmwc_max = constant(k::pom_to_lmwc_max_rate);
    const V pom_lmwc_half_sat = constant(k::pom_to_lmwc_half_sat);
    const V mb_turnover = constant(k::mb_turnover_rate);
    const V pom_agg_max = constant(k::pom_to_soilagg_max_rate);
    const V pom_agg_half_sat = constant(k::pom_to_soilagg_half_sat);
    const V mineral_agg_max = constant(k::mineral_to_soilagg_max_rate);
    const V mineral_agg_half_sat = constant(k::mineral_to_soilagg_half_sat);
    const V agg_capacity = constant(k::soilagg_capacity);
    const V agg_breakdown = constant(k::soilagg_breakdown_rate);
    V& lmwc = lanes[j].pools[0];
    V& pom = lanes[j].pools[1];
    V& mb = lanes[j].pools[2];
    V& mineral = lanes[j].pools[3];
    V& soilagg = lanes[j].pools[4];
    V& leached = lanes[j].leached;
    V& respired = lanes[j].respired;
    V& removed_twice = lanes[j].removed_twice;
    const M lmwc_positive = hn::Gt(lmwc, zero);
    const M pom_positive = hn::Gt(pom, zero);
    const M mb_positive = hn::Gt(mb, zero);

    const V f_lm_leaching = when(lmwc_positive, Mul(Mul(leach_rate, lmwc), temperature_modifier));

    const V equilibrium = Div(Mul(lmwc, Mul(affinity, capacity)), Add(hn::Set(d, 2.0), Mul(lmwc, affinity)));
    const V deficit = hn::PromoteTo(d, hn::DemoteTo(df, Sub(equilibrium, mineral)));
    V f_lm_mi_sor = Mul(moisture, Mul(Div(Mul(lmwc, Add(Div(deficit, capacity), hn::Set(d, sorption_offset))),
                                          hn::Set(d, 50.0)),
                                      temperature_modifier));
    const V lmwc_cap = Mul(cap, lmwc);
    f_lm_mi_sor = hn::IfThenElse(hn::Gt(lmwc_cap, f_lm_mi_sor), f_lm_mi_sor, lmwc_cap);

    const V gross_uptake =
        Div(Mul(lmwc, Div(Mul(mb, Mul(Mul(Mul(uptake_max, lmwc), temperature_modifier), moisture)),
                          Add(uptake_half_sat, mb))),
            Add(hn::Set(d, 20.0), lmwc));
    const V efficiency = Add(efficiency_base, Mul(Sub(forc_st, efficiency_temp), efficiency_slope));
    V respiration = hn::PromoteTo(d, hn::DemoteTo(df, Mul(Sub(one, efficiency), gross_uptake)));
    respiration = hn::IfThenZeroElse(hn::Lt(respiration, zero), respiration);
    respiration = when(lmwc_positive, respiration);
    const V f_lm_mb_uptake = when(lmwc_positive, Sub(gross_uptake, respiration));

    V f_po_lm_dep = when(pom_positive, Mul(moisture, Mul(Div(Mul(pom_lmwc_max, pom), Add(pom_lmwc_half_sat, pom)),
                                                         temperature_modifier)));
    f_po_lm_dep = capped(f_po_lm_dep, pom);

    V f_mb_mi_sor = when(hn::And(mb_positive, hn::Gt(capacity, mineral)),
                         Mul(moisture, Mul(Mul(hn::Set(d, mb_sorption_share), Mul(mb, mb_turnover)),
                                           temperature_modifier)));
    f_mb_mi_sor = capped(f_mb_mi_sor, mb);
    f_mb_mi_sor = hn::IfThenZeroElse(hn::Lt(f_mb_mi_sor, zero), f_mb_mi_sor);

    const V f_mb_atm =
        when(mb_positive, Add(Mul(moisture, Mul(Mul(mb_turnover, mb), temperature_modifier)), respiration));

    V f_po_so_agg = when(pom_positive, Mul(moisture, Mul(Mul(Sub(one, Div(soilagg, agg_capacity)),
                                                             Div(Mul(pom_agg_max, pom), Add(pom_agg_half_sat, pom))),
                                                         temperature_modifier)));
    f_po_so_agg = capped(f_po_so_agg, pom);

    V f_mi_so_agg = when(hn::Gt(mineral, zero),
                         Mul(Sub(one, Div(soilagg, agg_capacity)),
                             Div(Mul(mineral_agg_max, mineral), Add(mineral_agg_half_sat, mineral))));
    f_mi_so_agg = capped(f_mi_so_agg, mineral);

    const auto breakdown =
        hn::DemoteTo(df, Mul(moisture, Mul(Mul(agg_breakdown, soilagg), temperature_modifier)));
    const auto half = hn::Div(hn::Mul(hn::Set(df, 1.5f), breakdown), hn::Set(df, 3.0f));
    const V f_so_break = when(hn::Gt(soilagg, zero), hn::PromoteTo(d, half));

    const V pom_outflow = Add(f_po_so_agg, f_po_lm_dep);
    const M over = hn::Gt(pom_outflow, pom);
    const V scale = hn::PromoteTo(d, hn::DemoteTo(df, Div(pom, pom_outflow)));
    f_po_lm_dep = hn::IfThenElse(over, Mul(scale, f_po_lm_dep), f_po_lm_dep);
    f_po_so_agg = hn::IfThenElse(over, Mul(scale, f_po_so_agg), f_po_so_agg);

    const V f_mi_lm_des = zero;
    lmwc = Add(npp_third,
               Add(lmwc, Sub(Sub(Sub(Sub(Add(f_mi_lm_des, f_po_lm_dep), f_lm_leaching), f_lm_mi_sor),
                                 f_lm_mb_uptake),
                             respiration)));
    pom = Add(npp_two_thirds, Add(pom, Sub(Sub(f_so_break, f_po_lm_dep), f_po_so_agg)));
    mb = Add(Sub(Sub(f_lm_mb_uptake, f_mb_mi_sor), f_mb_atm), mb);
    mineral = Add(Sub(Sub(Add(f_so_break, Add(f_lm_mi_sor, f_mb_mi_sor)), f_mi_lm_des), f_mi_so_agg),
                  mineral);
    soilagg = Add(Sub(Sub(Add(f_mi_so_agg, f_po_so_agg), f_so_break), f_so_break), soilagg);

    leached = Add(leached, f_lm_leaching);
    respired = Add(respired, f_mb_atm);
    removed_twice = Add(removed_twice, respiration);
    if constexpr (Keep != keep::nothing) {
      const V out[] = {lmwc,        pom,         mb,          mineral,      soilagg,
                       f_lm_leaching, f_mi_lm_des, f_lm_mi_sor, f_lm_mb_uptake, f_po_lm_dep,
                       f_mb_mi_sor, f_po_so_agg, f_mi_so_agg, f_so_break,   f_so_break,
                       f_mb_atm,    respiration};
      if constexpr (Keep == keep::sums) add_to_sums(d, out, b.sums.data(), w, at);
      if constexpr (Keep == keep::days) add_to_lines(d, out, b, at, static_cast<std::size_t>(day));
    }
    }
  }
}

template <keep K>
using keeping = std::integral_constant<keep, K>;

// Runs `days_of` over the days before, inside and after the summed window.
template <class Days>
void in_three_spans(const batch& b, Days&& days_of) {
  const std::int64_t start = std::clamp<std::int64_t>(b.window_start, 0, b.days);
  const std::int64_t end = std::clamp<std::int64_t>(b.window_end, start, b.days);
  days_of(keeping<keep::nothing>{}, 0, start);
  days_of(keeping<keep::sums>{}, start, end);
  days_of(keeping<keep::nothing>{}, end, b.days);
}

// Runs `days_of` over a column batch's days for the `count` lanes from `o`: each day a line,
// or each complete year summed and its means handed over as a line, its sums set back to zero.
template <class Days>
void in_lines(column_batch& b, std::size_t o, std::size_t count, Days&& days_of) {
  if (!b.annual) {
    days_of(keeping<keep::days>{}, 0, b.days);
    return;
  }
  const std::size_t w = b.width;
  const std::size_t outputs = b.sums.size() / w;
  const std::int64_t years = b.days / days_per_model_year;
  for (std::int64_t y = 0; y < years; ++y) {
    days_of(keeping<keep::sums>{}, y * days_per_model_year, (y + 1) * days_per_model_year);
    const std::size_t line = static_cast<std::size_t>(y) * outputs;
    for (std::size_t i = o; i < o + count; ++i) {
      for (std::size_t k = 0; k < outputs; ++k) {
        if (b.lines[i] != nullptr) b.lines[i][line + k] = b.sums[k * w + i] / 365.0;
        b.sums[k * w + i] = 0.0;
      }
    }
  }
  days_of(keeping<keep::nothing>{}, years * days_per_model_year, b.days);
}

// Runs `days_of` on C vectors of lanes at a time while C fit, then on two, then on one, over
// the spans of days `spans_of(o, lanes, run)` runs.
template <std::size_t C, class Batch, class Spans, class Days>
void in_vectors(D d, Batch& b, Spans&& spans_of, Days&& days_of) {
  const std::size_t n = hn::Lanes(d);
  const std::size_t w = b.width;
  const auto run_from = [&]<std::size_t K>(std::size_t o, std::integral_constant<std::size_t, K>) {
    lane_state lanes[K];
    for (std::size_t j = 0; j < K; ++j) {
      for (std::size_t p = 0; p < 5; ++p) lanes[j].pools[p] = hn::LoadU(d, b.pools.data() + p * w + o + j * n);
      lanes[j].leached = lanes[j].respired = lanes[j].removed_twice = hn::Zero(d);
    }
    spans_of(o, K * n, [&](auto kept, std::int64_t from, std::int64_t to) {
      days_of(kept, std::integral_constant<std::size_t, K>{}, o, from, to, lanes);
    });
    for (std::size_t j = 0; j < K; ++j) {
      const std::size_t at = o + j * n;
      for (std::size_t p = 0; p < 5; ++p) hn::StoreU(lanes[j].pools[p], d, b.pools.data() + p * w + at);
      hn::StoreU(lanes[j].leached, d, b.leached.data() + at);
      hn::StoreU(lanes[j].respired, d, b.respired.data() + at);
      hn::StoreU(lanes[j].removed_twice, d, b.removed_twice.data() + at);
    }
  };
  std::size_t o = 0;
  for (; o + C * n <= w; o += C * n) run_from(o, std::integral_constant<std::size_t, C>{});
  if constexpr (C > 2) {
    for (; o + 2 * n <= w; o += 2 * n) run_from(o, std::integral_constant<std::size_t, 2>{});
  }
  for (; o < w; o += n) run_from(o, std::integral_constant<std::size_t, 1>{});
}

// The window of a shared-forcing batch, for in_vectors.
auto window_of(const batch& b) {
  return [&b](std::size_t, std::size_t, auto&& run) { in_three_spans(b, run); };
}

// The lines of a column batch, for in_vectors.
auto lines_of(column_batch& b) {
  return [&b](std::size_t o, std::size_t count, auto&& run) { in_lines(b, o, count, run); };
}

// gen2 takes four vectors at a time: the more independent lanes a day has, the more of its
// divisions and pow calls the CPU overlaps. gen1, without pow, gains nothing beyond two.
void run_gen2(batch& b) {
  const D d;
  in_vectors<4>(d, b, window_of(b), [&](auto kept, auto chunks, std::size_t o, std::int64_t from,
                                        std::int64_t to, auto& lanes) {
    gen2_days<decltype(kept)::value, decltype(chunks)::value>(d, b, o, from, to, lanes);
  });
}

void run_gen1(batch& b) {
  const D d;
  in_vectors<2>(d, b, window_of(b), [&](auto kept, auto chunks, std::size_t o, std::int64_t from,
                                        std::int64_t to, auto& lanes) {
    gen1_days<decltype(kept)::value, decltype(chunks)::value>(d, b, o, from, to, lanes);
  });
}

void run_gen2_columns(column_batch& b) {
  const D d;
  in_vectors<2>(d, b, lines_of(b), [&](auto kept, auto chunks, std::size_t o, std::int64_t from,
                                       std::int64_t to, auto& lanes) {
    gen2_days<decltype(kept)::value, decltype(chunks)::value>(d, b, o, from, to, lanes);
  });
}

void run_gen1_columns(column_batch& b) {
  const D d;
  in_vectors<2>(d, b, lines_of(b), [&](auto kept, auto chunks, std::size_t o, std::int64_t from,
                                       std::int64_t to, auto& lanes) {
    gen1_days<decltype(kept)::value, decltype(chunks)::value>(d, b, o, from, to, lanes);
  });
}

void square_lanes(const double* x, double* out, std::size_t count) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  HWY_ALIGN double tail[hn::MaxLanes(d)] = {};
  for (std::size_t i = 0; i < count; i += n) {
    const std::size_t here = std::min(n, count - i);
    std::copy(x + i, x + i + here, tail);
    const V v = hn::LoadU(d, tail);
    const V xs[1] = {v};
    const M needed[1] = {hn::FirstN(d, here)};
    V squares[1];
    squares_as_pow(d, xs, needed, squares);
    hn::StoreU(squares[0], d, tail);
    std::copy(tail, tail + here, out + i);
  }
}

#else

bool usable() { return false; }
void square_lanes(const double*, double*, std::size_t) {}
void run_gen2(batch&) {}
void run_gen1(batch&) {}
void run_gen2_columns(column_batch&) {}
void run_gen1_columns(column_batch&) {}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace quillmoss::engine::lockstep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <stdexcept>

namespace quillmoss::engine::lockstep {

HWY_EXPORT(usable);
HWY_EXPORT(run_gen2);
HWY_EXPORT(run_gen1);
HWY_EXPORT(run_gen2_columns);
HWY_EXPORT(run_gen1_columns);
HWY_EXPORT(square_lanes);

void batch::size_for(std::size_t lanes, std::size_t constant_rows, std::size_t pool_count,
                     std::size_t output_count) {
  width = (lanes + lane_multiple - 1) / lane_multiple * lane_multiple;
  constants.assign(constant_rows * width, 0.0);
  pools.assign(pool_count * width, 0.0);
  sums.assign(output_count * width, 0.0);
  leached.assign(width, 0.0);
  respired.assign(width, 0.0);
  removed_twice.assign(width, 0.0);
}

bool available() { return HWY_DYNAMIC_DISPATCH(usable)(); }

std::string target_name() {
  if (!available()) return "none";
  const std::int64_t supported = hwy::SupportedTargets() & HWY_TARGETS;
  return hwy::TargetName(supported & -supported);
}

void square_as_pow_lanes(std::span<const double> x, std::span<double> out) {
  if (!available()) throw std::logic_error("lockstep::square_as_pow_lanes without a vector unit");
  if (out.size() < x.size()) throw std::invalid_argument("square_as_pow_lanes: out is shorter than x");
  HWY_DYNAMIC_DISPATCH(square_lanes)(x.data(), out.data(), x.size());
}

void run_gen2(batch& b) {
  if (!available()) throw std::logic_error("lockstep::run_gen2 without a vector unit");
  HWY_DYNAMIC_DISPATCH(run_gen2)(b);
}

void run_gen1(batch& b) {
  if (!available()) throw std::logic_error("lockstep::run_gen1 without a vector unit");
  HWY_DYNAMIC_DISPATCH(run_gen1)(b);
}

void run_gen2_columns(column_batch& b) {
  if (!available()) throw std::logic_error("lockstep::run_gen2_columns without a vector unit");
  HWY_DYNAMIC_DISPATCH(run_gen2_columns)(b);
}

void run_gen1_columns(column_batch& b) {
  if (!available()) throw std::logic_error("lockstep::run_gen1_columns without a vector unit");
  HWY_DYNAMIC_DISPATCH(run_gen1_columns)(b);
}

}  // namespace quillmoss::engine::lockstep
#endif
