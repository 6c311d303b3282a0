// Second-generation day step written once over its number type: the programs' code and derivatives.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>

#include "gen2/soiltype.hpp"
#include "gen2/square_as_pow.hpp"

namespace quillmoss::gen2 {

// Each step below is the model's arithmetic over a number type. Instantiated on double it is
// the programs' own code (the procedures of soiltype.hpp forward to it); on a dual number
// (engine/dual.hpp) every value keeps those bits, operation for operation, and the derivatives
// follow. A soil record of `Param` meets pools and fluxes of `Real`: Param is double, or Real
// itself when the derivatives are taken with respect to parameters too. Besides arithmetic and
// comparisons, a number type brings exp, value_of and chain_rule, found by argument lookup.
//   gen2::carbon_step(soil, day, pools, fluxes, log) on a basic_soil_type<forward::dual<29>>

// The places where the day step chooses between formulas (guards); with a dual number the
// derivative is that of the branch taken.
enum class branch : unsigned {
  f_po_lm, f_po_ag, f_ag_break, f_lm_leach, f_lm_ma, f_ma_lm, f_lm_mb, f_mb_turn, f_ma_ag,
  f_mb_atm, count
};

// The choices of the programs' step, noted nowhere.
struct unlogged {
  constexpr bool operator()(branch, bool taken) const { return taken; }
};

// The math library's general power function, called at run time. The compiler would otherwise
// turn pow(x, 2) into x * x, which differs from the library's pow in about one case in a
// thousand, and the model is defined by the power function.
inline double general_power(double base, double exponent) {
  const volatile double opaque_exponent = exponent;
  return std::pow(base, opaque_exponent);
}

// On a number with derivatives: the value by the power function above, the slope in double.
template <class Number>
Number general_power(const Number& base, double exponent) {
  const double v = value_of(base);
  return chain_rule(base, general_power(v, exponent), exponent * std::pow(v, exponent - 1.0));
}

// The square of the microbial pool in the turnover flux: the library's power function's bits,
// taken by square_as_pow.
inline double turnover_square(double mic) { return square_as_pow(mic); }

// On a number with derivatives: the value squared as above, the derivative 2 mic dmic.
template <class Number>
Number turnover_square(const Number& mic) {
  return chain_rule(mic, turnover_square(value_of(mic)), 2.0 * value_of(mic));
}

// Sets fields 1 to 24 from the 24 values in file order, then the fixed constants.
template <class Real>
void fill_record(std::span<const Real> parameter_values, basic_soil_type<Real>& soil) {
  Real* const fields[soil_parameter_count] = {
      &soil.input_to_pom_fraction,    &soil.breakdown_to_pom_fraction,
      &soil.pom_decay_mic_half_sat,   &soil.pom_decay_rate_prefactor,
      &soil.pom_decay_activation_energy, &soil.pom_to_agg_rate,
      &soil.agg_breakdown_rate,       &soil.lmwc_leaching_rate,
      &soil.desorption_rate,          &soil.affinity_ph_slope,
      &soil.affinity_offset,          &soil.uptake_lmwc_half_sat,
      &soil.uptake_rate_prefactor,    &soil.uptake_activation_energy,
      &soil.mic_turnover_rate,        &soil.maom_to_agg_rate,
      &soil.efficiency_at_ref_temp,   &soil.efficiency_temp_slope,
      &soil.efficiency_ref_temp,      &soil.wb_exponent_a,
      &soil.wb_exponent_b,            &soil.saturation_moisture,
      &soil.wb_floor_share,           &soil.turnover_to_maom_fraction};
  for (int k = 0; k < soil_parameter_count; ++k) *fields[k] = parameter_values[static_cast<std::size_t>(k)];
  // The first factor is the single-precision 0.86, widened: it shows in param_qmax.
  soil.qmax_factor_1 = static_cast<double>(0.86f);
  soil.qmax_factor_2 = 80.0;
  soil.qmax_factor_3 = 1000.0;
  soil.soil_ph = 7.0;
  soil.gas_constant = 8.31446;
}

// The day's sorption affinity kaff_lm.
template <class Real>
Real sorption_affinity(const basic_soil_type<Real>& soil) {
  using std::exp;
  return exp(-(soil.soil_ph * soil.affinity_ph_slope) - soil.affinity_offset) *
         soil.desorption_rate;
}

// The day's sorption capacity param_qmax.
template <class Real>
Real sorption_capacity(const basic_soil_type<Real>& soil) {
  return (soil.qmax_factor_1 * soil.qmax_factor_3) * soil.qmax_factor_2;
}

template <class Real>
struct water_scalar_pair {
  Real scalar_wd, scalar_wb;
};

// The day's two water scalars of the moisture.
template <class Real>
water_scalar_pair<Real> water_scalars(const basic_soil_type<Real>& soil, double forc_sw) {
  using std::exp;
  const Real& s = soil.saturation_moisture;
  // pow, not sqrt: the two differ for -0 and the sign would reach every scaled flux.
  const Real scalar_wd = general_power(forc_sw / s, 0.5);
  const Real air_share = (s - forc_sw) / s;
  const Real constant_factor = exp(soil.wb_exponent_b * (-soil.wb_exponent_a));
  const Real air_term =
      general_power(air_share, 0.5) * (1.0 - soil.wb_floor_share) + soil.wb_floor_share;
  return {scalar_wd, (constant_factor * air_term) * scalar_wd};
}

template <class Real>
struct max_rate_pair {
  Real vmax_pl, vmax_lb;
};

// The Arrhenius factor of an activation energy at the soil temperature, which a maximum rate
// scales by its prefactor; members that share the energy share the factor.
//   arrhenius_factor(47000.0, 8.31446, 15.0) -> exp(-(47000 / (8.31446 * 288.15)))
template <class Real>
Real arrhenius_factor(const Real& activation_energy, const Real& gas_constant, double forc_st) {
  using std::exp;
  const double kelvin = forc_st + 273.15;
  return exp(-(activation_energy / (gas_constant * kelvin)));
}

// The day's two maximum rates, Arrhenius terms of the soil temperature.
template <class Real>
max_rate_pair<Real> maximum_rates(const basic_soil_type<Real>& soil, double forc_st) {
  return {soil.pom_decay_rate_prefactor *
              arrhenius_factor(soil.pom_decay_activation_energy, soil.gas_constant, forc_st),
          soil.uptake_rate_prefactor *
              arrhenius_factor(soil.uptake_activation_energy, soil.gas_constant, forc_st)};
}

// The leading products of the day's formulas that depend on the soil and the day's inputs
// alone, not on the pools: a caller stepping many days of one forcing record computes them
// once per record, with the bits each formula computes first.
template <class Param>
struct basic_record_factors {
  Param wd_vmax_pl;          // scalar_wd * vmax_pl, of f_po_lm
  Param wd_pom_to_agg;       // scalar_wd * pom_to_agg_rate, of f_po_ag
  Param wd_agg_breakdown;    // scalar_wd * agg_breakdown_rate, of f_ag_break
  Param wd_leaching;         // scalar_wd * lmwc_leaching_rate, of f_lm_leach
  Param kaff_wd;             // kaff_lm * scalar_wd, of f_lm_ma
  Param wb_vmax_lb;          // scalar_wb * vmax_lb, of f_lm_mb
  Param wd_maom_to_agg;      // scalar_wd * maom_to_agg_rate, of f_ma_ag
  Param respired_share;      // 1 - the growth efficiency at forc_st, of f_mb_atm
  Param input_to_pom;        // input_to_pom_fraction * forc_npp
  Param input_to_lmwc;       // (1 - input_to_pom_fraction) * forc_npp
  Param turnover_to_lmwc;    // 1 - turnover_to_maom_fraction
  Param breakdown_to_maom;   // 1 - breakdown_to_pom_fraction
};

// The record factors of `day` on `soil`.
//   record_factors(soil, day).kaff_wd -> day.kaff_lm * day.scalar_wd
template <class Param>
basic_record_factors<Param> record_factors(const basic_soil_type<Param>& soil,
                                           const basic_day_inputs<Param>& day) {
  const Param efficiency = soil.efficiency_at_ref_temp -
                           (day.forc_st - soil.efficiency_ref_temp) * soil.efficiency_temp_slope;
  return {day.scalar_wd * day.vmax_pl,
          day.scalar_wd * soil.pom_to_agg_rate,
          day.scalar_wd * soil.agg_breakdown_rate,
          day.scalar_wd * soil.lmwc_leaching_rate,
          day.kaff_lm * day.scalar_wd,
          day.scalar_wb * day.vmax_lb,
          day.scalar_wd * soil.maom_to_agg_rate,
          1.0 - efficiency,
          soil.input_to_pom_fraction * day.forc_npp,
          (1.0 - soil.input_to_pom_fraction) * day.forc_npp,
          1.0 - soil.turnover_to_maom_fraction,
          1.0 - soil.breakdown_to_pom_fraction};
}

// The fluxes of a day from the pools' start values, then the pool updates; each guard is
// noted through `note(site, taken)`. The pools and fluxes are a basic_day_pools and
// basic_day_fluxes of Real, or their places (basic_day_pool_places, basic_day_flux_places);
// `k` is record_factors(soil, day).
template <class Param, class Pools, class Fluxes, class Note>
void carbon_step(const basic_soil_type<Param>& soil, const basic_day_inputs<Param>& day,
                 const basic_record_factors<Param>& k, Pools& pools, Fluxes& fluxes,
                 Note&& note) {
  using Real = std::remove_cvref_t<decltype(pools.lmwc)>;
  static_assert(std::is_same_v<Real, std::remove_cvref_t<decltype(fluxes.f_mb_atm)>>);
  const Param& param_qmax = day.param_qmax;
  Real& lmwc = pools.lmwc;
  Real& pom = pools.pom;
  Real& mic = pools.mic;
  Real& maom = pools.maom;
  Real& agg = pools.agg;
  Real& f_ag_break = fluxes.f_ag_break;
  Real& f_po_ag = fluxes.f_po_ag;
  Real& f_ma_ag = fluxes.f_ma_ag;
  Real& f_po_lm = fluxes.f_po_lm;
  Real& f_lm_leach = fluxes.f_lm_leach;
  Real& f_lm_ma = fluxes.f_lm_ma;
  Real& f_lm_mb = fluxes.f_lm_mb;
  Real& f_mb_turn = fluxes.f_mb_turn;
  Real& f_ma_lm = fluxes.f_ma_lm;
  Real& f_mb_atm = fluxes.f_mb_atm;
  // Each formula is the model's, left to right, with its leading product taken from k.
  f_po_lm = note(branch::f_po_lm, pom > 0.0 && mic > 0.0)
                ? k.wd_vmax_pl * pom * mic / (mic + soil.pom_decay_mic_half_sat)
                : Real(0.0);
  f_po_ag = note(branch::f_po_ag, pom > 0.0) ? k.wd_pom_to_agg * pom : Real(0.0);
  f_ag_break = note(branch::f_ag_break, agg > 0.0) ? k.wd_agg_breakdown * agg : Real(0.0);
  f_lm_leach = note(branch::f_lm_leach, lmwc > 0.0) ? k.wd_leaching * lmwc : Real(0.0);
  f_lm_ma = note(branch::f_lm_ma, lmwc > 0.0 && maom > 0.0)
                ? k.kaff_wd * lmwc * (1.0 - maom / param_qmax)
                : Real(0.0);
  f_ma_lm = note(branch::f_ma_lm, maom > 0.0) ? maom * soil.desorption_rate / param_qmax
                                               : Real(0.0);
  f_lm_mb = note(branch::f_lm_mb, lmwc > 0.0 && mic > 0.0)
                ? k.wb_vmax_lb * mic * lmwc / (lmwc + soil.uptake_lmwc_half_sat)
                : Real(0.0);
  f_mb_turn = note(branch::f_mb_turn, mic > 0.0) ? turnover_square(mic) * soil.mic_turnover_rate
                                                  : Real(0.0);
  f_ma_ag = note(branch::f_ma_ag, maom > 0.0) ? k.wd_maom_to_agg * maom : Real(0.0);
  if (note(branch::f_mb_atm, mic > 0.0 && lmwc > 0.0)) {
    f_mb_atm = k.respired_share * f_lm_mb;
  } else {
    f_mb_atm = 0.0;
  }

  // Each pool reads only its own start value and the day's fluxes.
  pom = pom + k.input_to_pom + soil.breakdown_to_pom_fraction * f_ag_break - f_po_ag - f_po_lm;
  lmwc = lmwc + k.input_to_lmwc - f_lm_leach + f_po_lm - f_lm_ma - f_lm_mb +
         k.turnover_to_lmwc * f_mb_turn + f_ma_lm;
  agg = agg + f_ma_ag + f_po_ag - f_ag_break;
  maom = maom + f_lm_ma - f_ma_lm + soil.turnover_to_maom_fraction * f_mb_turn - f_ma_ag +
         k.breakdown_to_maom * f_ag_break;
  mic = mic + f_lm_mb - f_mb_turn - f_mb_atm;
}

// The same day with its record factors computed on the day.
template <class Param, class Pools, class Fluxes, class Note>
void carbon_step(const basic_soil_type<Param>& soil, const basic_day_inputs<Param>& day,
                 Pools& pools, Fluxes& fluxes, Note&& note) {
  carbon_step(soil, day, record_factors(soil, day), pools, fluxes, note);
}

}  // namespace quillmoss::gen2
