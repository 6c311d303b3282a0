// First-generation day step written once over its number type: the program's code and derivatives.
#pragma once

#include <math.h>  // atanf, expf, logf, powf: the single-precision functions themselves

#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>

#include "gen1/carbon_step.hpp"
#include "gen1/global_block.hpp"

namespace quillmoss::gen1 {

// Each step below is the model's arithmetic over a number type. Instantiated on double (and
// float where the model rounds to single precision) it is the program's own code: carbon_step
// and fill_global_block forward to it. On a dual number (engine/dual.hpp) every value keeps
// those bits, single precision included, and the derivatives are carried in double. The block
// of `Param` meets pools and fluxes of `Real`: Param is double, or Real itself when the
// derivatives are taken with respect to parameters too. The temperature and moisture
// modifiers depend on the forcing alone, so they stay plain single precision in every form.
// Besides arithmetic and comparisons, a number type brings to_single, widen, logf and powf,
// found by argument lookup.
//   gen1::carbon_step(block, day, pools, fluxes, log) on a basic_global_block<forward::dual<30>>

// The model's rounding to single precision and its widening back, on plain numbers; a dual
// number brings its own.
inline float to_single(double x) { return static_cast<float>(x); }
inline double widen(float x) { return static_cast<double>(x); }

// The single-precision form of a number type: float for double.
template <class Real>
using single_of = decltype(to_single(std::declval<const Real&>()));

// The places where the day step chooses between formulas (guards, 90 % caps, floors and the
// joint cap of pom); with a dual number the derivative is that of the branch taken.
enum class branch : unsigned {
  f_lm_leaching, f_lm_mi_sor_cap, uptake, respiration_floor, f_po_lm_dep, f_po_lm_dep_cap,
  f_mb_mi_sor, f_mb_mi_sor_cap, f_mb_mi_sor_floor, f_mb_atm, f_po_so_agg, f_po_so_agg_cap,
  f_mi_so_agg, f_mi_so_agg_cap, soilagg_breakdown, pom_outflow_cap, count
};

// The choices of the program's step, noted nowhere.
struct unlogged {
  constexpr bool operator()(branch, bool taken) const { return taken; }
};

namespace day_step_constants {
// Single-precision constants that take part in double arithmetic, widened exactly.
inline constexpr double reference_temp_15_4 = static_cast<double>(15.4f);
inline constexpr double temperature_scale = static_cast<double>(0.0973893627f);
inline constexpr double sorption_offset = static_cast<double>(0.0015f);
inline constexpr double mb_sorption_share = static_cast<double>(0.15f);
inline constexpr double cap_share = static_cast<double>(0.9f);
}  // namespace day_step_constants

// The day's temperature modifier, an arctangent curve in single precision; it depends on the
// forcing alone, so members that share a forcing record share it.
inline double temperature_modifier_of(double forc_st) {
  using namespace day_step_constants;
  const float t = static_cast<float>((forc_st - reference_temp_15_4) * temperature_scale);
  const float a = atanf(t);
  return static_cast<double>((a * 9.453804f + 11.75f) / 20.805462f);
}

// The day's moisture modifier, a logistic curve in single precision, of the forcing alone.
inline double moisture_modifier_of(double forc_sw) {
  const float m = static_cast<float>(9.0 * forc_sw);
  const float moisture_modifier = 1.0f / (1.0f + 30.0f * expf(-m));
  return static_cast<double>(moisture_modifier);
}

// The sorption affinity that the step writes into the block each day: the same every day.
inline double daily_sorption_affinity() {
  return static_cast<double>(powf(10.0f, -(0.186f * 7.0f) - 0.216f) / 24.0f);
}

// The sorption capacity that the step writes into the block each day, of the single-precision
// clay fraction alone: widen(powf(10, logf(clay x 100) x 0.297 + 2.355 + 0.5)).
template <class Single>
auto daily_sorption_capacity(const Single& clay_fraction) {
  const Single capacity_exponent = ((logf(clay_fraction * 100.0f) * 0.297f) + 2.355f) + 0.5f;
  return widen(powf(10.0f, capacity_exponent));
}

// Limits a flux to 0.9 of its source pool, in place; a zero flux is limited too. In place, a
// flux that stays is not copied: with derivatives a copy costs as much as the comparison.
template <class Real, class Note>
void cap_at_pool_share(Real& flux, const Real& pool, Note& note, branch site) {
  const Real cap = day_step_constants::cap_share * pool;
  if (note(site, flux > cap)) flux = cap;
}

// Fills the block from values 7 to 25, scales soilagg_capacity by the single-precision clay
// factor, and sets the two single-precision soil values from values 1 and 5.
template <class Param>
void fill_block(std::span<const Param> parameter_values, basic_global_block<Param>& global,
                single_of<Param>& clay_fraction, single_of<Param>& saturated_water_content) {
  clay_fraction = to_single(parameter_values[0]);
  saturated_water_content = to_single(parameter_values[4]);
  Param* const fields[] = {
      &global.lmwc_leach_rate,          &global.sorption_affinity,
      &global.sorption_capacity,        &global.uptake_max_rate,
      &global.uptake_mb_half_sat,       &global.growth_efficiency_base,
      &global.growth_efficiency_slope,  &global.growth_efficiency_ref_temp,
      &global.pom_to_lmwc_max_rate,     &global.pom_to_lmwc_half_sat,
      &global.spare_constant_1,         &global.spare_constant_2,
      &global.mb_turnover_rate,         &global.pom_to_soilagg_max_rate,
      &global.pom_to_soilagg_half_sat,  &global.mineral_to_soilagg_max_rate,
      &global.mineral_to_soilagg_half_sat, &global.soilagg_capacity,
      &global.soilagg_breakdown_rate};
  for (std::size_t k = 0; k < std::size(fields); ++k) *fields[k] = parameter_values[k + 6];
  const single_of<Param> clay_percent_term = (clay_fraction * 0.0265f) * 100.0f;
  const single_of<Param> clay_factor = 0.1351f + clay_percent_term;
  global.soilagg_capacity = global.soilagg_capacity * widen(clay_factor);
}

// One day: the modifiers, the sorption constants rewritten into `global`, the eleven fluxes
// with their guards and caps (each noted through `note(site, taken)`), the pool updates.
// The pools and fluxes are a basic_day_pools and basic_day_fluxes of Real, or their places
// (basic_day_pool_places, basic_day_flux_places).
template <class Param, class Pools, class Fluxes, class Note>
void carbon_step(basic_global_block<Param>& global,
                 const basic_day_inputs<single_of<Param>>& day, Pools& pools, Fluxes& fluxes,
                 Note&& note) {
  using Real = std::remove_cvref_t<decltype(pools.lmwc)>;
  static_assert(std::is_same_v<Real, std::remove_cvref_t<decltype(fluxes.f_mb_atm)>>);
  using namespace day_step_constants;
  using Single = single_of<Real>;
  const double& forc_st = day.forc_st;
  const double& forc_sw = day.forc_sw;
  const double& forc_npp = day.forc_npp;
  const single_of<Param>& clay_fraction = day.clay_fraction;
  Real& lmwc = pools.lmwc;
  Real& pom = pools.pom;
  Real& mb = pools.mb;
  Real& mineral = pools.mineral;
  Real& soilagg = pools.soilagg;
  Real& f_lm_leaching = fluxes.f_lm_leaching;
  Real& f_mi_lm_des = fluxes.f_mi_lm_des;
  Real& f_lm_mi_sor = fluxes.f_lm_mi_sor;
  Real& f_lm_mb_uptake = fluxes.f_lm_mb_uptake;
  Real& f_po_lm_dep = fluxes.f_po_lm_dep;
  Real& f_mb_mi_sor = fluxes.f_mb_mi_sor;
  Real& f_po_so_agg = fluxes.f_po_so_agg;
  Real& f_mi_so_agg = fluxes.f_mi_so_agg;
  Real& f_so_po_break = fluxes.f_so_po_break;
  Real& f_so_mi_break = fluxes.f_so_mi_break;
  Real& f_mb_atm = fluxes.f_mb_atm;
  // 1 and 2. The temperature and moisture modifiers.
  const double temperature_modifier = temperature_modifier_of(forc_st);
  const double moisture = moisture_modifier_of(forc_sw);

  // 3. Leaching.
  f_lm_leaching = note(branch::f_lm_leaching, lmwc > 0.0)
                      ? (global.lmwc_leach_rate * lmwc) * temperature_modifier
                      : Real(0.0);

  // 4 and 5. Sorption affinity and capacity, rewritten on every day.
  global.sorption_affinity = daily_sorption_affinity();
  global.sorption_capacity = daily_sorption_capacity(clay_fraction);

  // 6. Sorption toward equilibrium; the cap keeps NaN apart from the other caps.
  const Real sorption_equilibrium =
      (lmwc * (global.sorption_affinity * global.sorption_capacity)) /
      (2.0 + lmwc * global.sorption_affinity);
  const Single sorption_deficit = to_single(sorption_equilibrium - mineral);
  f_lm_mi_sor = moisture * (((lmwc * (widen(sorption_deficit) / global.sorption_capacity +
                                      sorption_offset)) /
                             50.0) *
                            temperature_modifier);
  if (note(branch::f_lm_mi_sor_cap, !(cap_share * lmwc > f_lm_mi_sor))) {
    f_lm_mi_sor = cap_share * lmwc;
  }

  // 7. Microbial uptake and its respiration share.
  Single uptake_respiration = 0.0f;
  if (note(branch::uptake, lmwc > 0.0)) {
    const Real gross_uptake =
        (lmwc * ((mb * (((global.uptake_max_rate * lmwc) * temperature_modifier) * moisture)) /
                 (global.uptake_mb_half_sat + mb))) /
        (20.0 + lmwc);
    const Param growth_efficiency =
        global.growth_efficiency_base +
        (forc_st - global.growth_efficiency_ref_temp) * global.growth_efficiency_slope;
    uptake_respiration = to_single((1.0 - growth_efficiency) * gross_uptake);
    if (note(branch::respiration_floor, uptake_respiration < 0.0f)) uptake_respiration = 0.0f;
    f_lm_mb_uptake = gross_uptake - widen(uptake_respiration);
  } else {
    f_lm_mb_uptake = 0.0;
  }
  const Real respiration = widen(uptake_respiration);
  fluxes.uptake_respiration = respiration;

  // 8. pom to lmwc.
  f_po_lm_dep = note(branch::f_po_lm_dep, pom > 0.0)
                    ? moisture * (((global.pom_to_lmwc_max_rate * pom) /
                                   (global.pom_to_lmwc_half_sat + pom)) *
                                  temperature_modifier)
                    : Real(0.0);
  cap_at_pool_share(f_po_lm_dep, pom, note, branch::f_po_lm_dep_cap);

  // 9. mb to mineral, only while the mineral pool is below capacity.
  f_mb_mi_sor = note(branch::f_mb_mi_sor, mb > 0.0 && global.sorption_capacity > mineral)
                    ? moisture * ((mb_sorption_share * (mb * global.mb_turnover_rate)) *
                                  temperature_modifier)
                    : Real(0.0);
  cap_at_pool_share(f_mb_mi_sor, mb, note, branch::f_mb_mi_sor_cap);
  if (note(branch::f_mb_mi_sor_floor, f_mb_mi_sor < 0.0)) f_mb_mi_sor = 0.0;

  // 10. mb to the atmosphere: the full turnover plus the respiration share.
  f_mb_atm = note(branch::f_mb_atm, mb > 0.0)
                 ? moisture * ((global.mb_turnover_rate * mb) * temperature_modifier) + respiration
                 : Real(0.0);

  // 11. pom to soilagg.
  f_po_so_agg = note(branch::f_po_so_agg, pom > 0.0)
                    ? moisture * (((1.0 - soilagg / global.soilagg_capacity) *
                                   ((global.pom_to_soilagg_max_rate * pom) /
                                    (global.pom_to_soilagg_half_sat + pom))) *
                                  temperature_modifier)
                    : Real(0.0);
  cap_at_pool_share(f_po_so_agg, pom, note, branch::f_po_so_agg_cap);

  // 12. mineral to soilagg, with neither modifier.
  f_mi_so_agg = note(branch::f_mi_so_agg, mineral > 0.0)
                    ? (1.0 - soilagg / global.soilagg_capacity) *
                          ((global.mineral_to_soilagg_max_rate * mineral) /
                           (global.mineral_to_soilagg_half_sat + mineral))
                    : Real(0.0);
  cap_at_pool_share(f_mi_so_agg, mineral, note, branch::f_mi_so_agg_cap);

  // 13. Breakdown of soilagg, split in two equal single-precision halves.
  if (note(branch::soilagg_breakdown, soilagg > 0.0)) {
    const Single soilagg_breakdown = to_single(
        moisture * ((global.soilagg_breakdown_rate * soilagg) * temperature_modifier));
    const Single half = (1.5f * soilagg_breakdown) / 3.0f;
    f_so_po_break = widen(half);
    f_so_mi_break = widen(half);
  } else {
    f_so_po_break = 0.0;
    f_so_mi_break = 0.0;
  }

  // 14. The two outflows of pom together never exceed it, to single precision.
  if (note(branch::pom_outflow_cap, f_po_so_agg + f_po_lm_dep > pom)) {
    const Single pom_outflow_scale = to_single(pom / (f_po_so_agg + f_po_lm_dep));
    f_po_lm_dep = widen(pom_outflow_scale) * f_po_lm_dep;
    f_po_so_agg = widen(pom_outflow_scale) * f_po_so_agg;
  }

  // 15. No separate desorption in this generation.
  f_mi_lm_des = 0.0;

  // 16. Pool update; the respiration share leaves lmwc here and mb again through f_mb_atm.
  lmwc = forc_npp / 3.0 +
         (lmwc + (((((f_mi_lm_des + f_po_lm_dep) - f_lm_leaching) - f_lm_mi_sor) - f_lm_mb_uptake) -
                  respiration));
  pom = (forc_npp + forc_npp) / 3.0 + (pom + ((f_so_po_break - f_po_lm_dep) - f_po_so_agg));
  mb = ((f_lm_mb_uptake - f_mb_mi_sor) - f_mb_atm) + mb;
  mineral = (((f_so_mi_break + (f_lm_mi_sor + f_mb_mi_sor)) - f_mi_lm_des) - f_mi_so_agg) + mineral;
  soilagg = (((f_mi_so_agg + f_po_so_agg) - f_so_po_break) - f_so_mi_break) + soilagg;
}

}  // namespace quillmoss::gen1
