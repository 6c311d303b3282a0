// Independent second-generation model for the tests: record fill, day values, step and day loop.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "gen2/soiltype.hpp"

// Written from the model's formulas alone, one operation at a time in the written order, so
// that the tests can hold the library to the last bit without asking it for the answer.
namespace quillmoss::testing::gen2_reference {

using gen2::Soil_type;

inline constexpr int days_per_year = 365;

// The library functions are called through volatile values so that the compiler cannot fold
// them with its own (differently rounded) arithmetic at build time. The power stays a call
// also for the exponent 2: the library's pow(x, 2) differs from x * x in about 0.1 % of cases.
inline double libm_exp(double x) {
  volatile double v = x;
  return std::exp(v);
}
inline double libm_pow(double x, double y) {
  volatile double v = x;
  volatile double e = y;
  return std::pow(v, e);
}

// The record's fields in parameter-file order.
inline constexpr std::array<double Soil_type::*, 24> file_order_fields = {
    &Soil_type::input_to_pom_fraction,     &Soil_type::breakdown_to_pom_fraction,
    &Soil_type::pom_decay_mic_half_sat,    &Soil_type::pom_decay_rate_prefactor,
    &Soil_type::pom_decay_activation_energy, &Soil_type::pom_to_agg_rate,
    &Soil_type::agg_breakdown_rate,        &Soil_type::lmwc_leaching_rate,
    &Soil_type::desorption_rate,           &Soil_type::affinity_ph_slope,
    &Soil_type::affinity_offset,           &Soil_type::uptake_lmwc_half_sat,
    &Soil_type::uptake_rate_prefactor,     &Soil_type::uptake_activation_energy,
    &Soil_type::mic_turnover_rate,         &Soil_type::maom_to_agg_rate,
    &Soil_type::efficiency_at_ref_temp,    &Soil_type::efficiency_temp_slope,
    &Soil_type::efficiency_ref_temp,       &Soil_type::wb_exponent_a,
    &Soil_type::wb_exponent_b,             &Soil_type::saturation_moisture,
    &Soil_type::wb_floor_share,            &Soil_type::turnover_to_maom_fraction};

// Returns the record of the 24 values in file order and the five fixed constants. Every other
// field, the reserved slot included, holds NaN, so that any result which read it would show.
inline Soil_type filled_record(std::span<const double> values) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Soil_type soil{};
  for (double Soil_type::*field : file_order_fields) soil.*field = nan;
  for (std::size_t k = 0; k < file_order_fields.size() && k < values.size(); ++k) {
    soil.*file_order_fields[k] = values[k];
  }
  soil.qmax_factor_1 = static_cast<double>(0.86f);
  soil.qmax_factor_2 = 80.0;
  soil.reserved_slot = nan;
  soil.qmax_factor_3 = 1000.0;
  soil.soil_ph = 7.0;
  soil.gas_constant = 8.31446;
  return soil;
}

// Returns the day's sorption affinity: the negated product minus the offset, exponentiated,
// times the desorption rate.
inline double sorption_affinity(const Soil_type& soil) {
  return libm_exp(-(soil.soil_ph * soil.affinity_ph_slope) - soil.affinity_offset) *
         soil.desorption_rate;
}

// Returns the day's sorption capacity, the single-precision factor first.
inline double sorption_capacity(const Soil_type& soil) {
  return (soil.qmax_factor_1 * soil.qmax_factor_3) * soil.qmax_factor_2;
}

struct water_scalars {
  double wd, wb;
};

// Returns the day's two water scalars for the moisture w.
inline water_scalars water(const Soil_type& soil, double w) {
  const double s = soil.saturation_moisture;
  const double filled = w / s;
  const double wd = libm_pow(filled, 0.5);
  const double air = (s - w) / s;
  const double factor = libm_exp(soil.wb_exponent_b * (-soil.wb_exponent_a));
  const double air_term =
      libm_pow(air, 0.5) * (1.0 - soil.wb_floor_share) + soil.wb_floor_share;
  const double wb = (factor * air_term) * wd;
  return {wd, wb};
}

// What one day's step reads: the day's forcing, scalars and sorption values, and the five
// pools at the start of the day.
struct day_input {
  double forc_st, forc_npp, scalar_wd, scalar_wb, kaff_lm, param_qmax;
  double lmwc, pom, mic, maom, agg;
};

// What one day's step writes: the two rates, the pools at the end of the day, the ten fluxes.
struct day_result {
  double vmax_pl, vmax_lb, lmwc, pom, mic, maom, agg;
  double f_ag_break, f_po_ag, f_ma_ag, f_po_lm, f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn,
      f_ma_lm, f_mb_atm;
};

// Returns one day's step: rates and fluxes from the start pools, in step order, then the pool
// updates, every product and quotient left to right.
inline day_result daily_step(const Soil_type& p, const day_input& in) {
  day_result r{};
  const double lmwc = in.lmwc, pom = in.pom, mic = in.mic, maom = in.maom, agg = in.agg;
  const double wd = in.scalar_wd, wb = in.scalar_wb;
  const double kelvin = in.forc_st + 273.15;

  r.vmax_pl = p.pom_decay_rate_prefactor *
              libm_exp(-(p.pom_decay_activation_energy / (p.gas_constant * kelvin)));
  r.f_po_lm = (pom > 0 && mic > 0)
                  ? wd * r.vmax_pl * pom * mic / (mic + p.pom_decay_mic_half_sat)
                  : 0.0;
  r.f_po_ag = pom > 0 ? wd * p.pom_to_agg_rate * pom : 0.0;
  r.f_ag_break = agg > 0 ? wd * p.agg_breakdown_rate * agg : 0.0;
  r.f_lm_leach = lmwc > 0 ? wd * p.lmwc_leaching_rate * lmwc : 0.0;
  r.f_lm_ma = (lmwc > 0 && maom > 0) ? in.kaff_lm * wd * lmwc * (1.0 - maom / in.param_qmax)
                                     : 0.0;
  r.f_ma_lm = maom > 0 ? maom * p.desorption_rate / in.param_qmax : 0.0;
  r.vmax_lb = p.uptake_rate_prefactor *
              libm_exp(-(p.uptake_activation_energy / (p.gas_constant * kelvin)));
  r.f_lm_mb = (lmwc > 0 && mic > 0)
                  ? wb * r.vmax_lb * mic * lmwc / (lmwc + p.uptake_lmwc_half_sat)
                  : 0.0;
  r.f_mb_turn = mic > 0 ? libm_pow(mic, 2.0) * p.mic_turnover_rate : 0.0;
  r.f_ma_ag = maom > 0 ? wd * p.maom_to_agg_rate * maom : 0.0;
  const double efficiency =
      p.efficiency_at_ref_temp - (in.forc_st - p.efficiency_ref_temp) * p.efficiency_temp_slope;
  r.f_mb_atm = (mic > 0 && lmwc > 0) ? (1.0 - efficiency) * r.f_lm_mb : 0.0;

  r.pom = pom + p.input_to_pom_fraction * in.forc_npp +
          p.breakdown_to_pom_fraction * r.f_ag_break - r.f_po_ag - r.f_po_lm;
  r.lmwc = lmwc + (1.0 - p.input_to_pom_fraction) * in.forc_npp - r.f_lm_leach + r.f_po_lm -
           r.f_lm_ma - r.f_lm_mb + (1.0 - p.turnover_to_maom_fraction) * r.f_mb_turn +
           r.f_ma_lm;
  r.agg = agg + r.f_ma_ag + r.f_po_ag - r.f_ag_break;
  r.maom = maom + r.f_lm_ma - r.f_ma_lm + p.turnover_to_maom_fraction * r.f_mb_turn -
           r.f_ma_ag + (1.0 - p.breakdown_to_pom_fraction) * r.f_ag_break;
  r.mic = mic + r.f_lm_mb - r.f_mb_turn - r.f_mb_atm;
  return r;
}

struct forcing_day {
  double st, sw, npp;
};

// The 21 values of a daily output line after its day number, in column order: the five
// pools, the two scalars, the two sorption values, the two rates and the ten fluxes.
using day_columns = std::array<double, 21>;

// Returns the columns of every day of a run of `day_count` days. `initial_values` are in the
// order of the initial-state file (pom, lmwc, agg, mic, maom); `year` holds the 365 forcing
// days, repeated for a longer run. Only the pools pass from one day to the next.
inline std::vector<day_columns> run_days(const Soil_type& soil,
                                         const std::array<double, 5>& initial_values,
                                         const std::vector<forcing_day>& year, int day_count) {
  double pom = initial_values[0], lmwc = initial_values[1], agg = initial_values[2],
         mic = initial_values[3], maom = initial_values[4];
  std::vector<day_columns> days;
  for (int d = 0; d < day_count; ++d) {
    const forcing_day& f = year.at(static_cast<std::size_t>(d % days_per_year));
    const double kaff_lm = sorption_affinity(soil);
    const double param_qmax = sorption_capacity(soil);
    const water_scalars w = water(soil, f.sw);
    const day_result r = daily_step(
        soil, {f.st, f.npp, w.wd, w.wb, kaff_lm, param_qmax, lmwc, pom, mic, maom, agg});
    lmwc = r.lmwc;
    pom = r.pom;
    mic = r.mic;
    maom = r.maom;
    agg = r.agg;
    days.push_back({r.lmwc, r.pom, r.mic, r.maom, r.agg, w.wd, w.wb, kaff_lm, param_qmax,
                    r.vmax_pl, r.vmax_lb, r.f_ag_break, r.f_po_ag, r.f_ma_ag, r.f_po_lm,
                    r.f_lm_leach, r.f_lm_ma, r.f_lm_mb, r.f_mb_turn, r.f_ma_lm, r.f_mb_atm});
  }
  return days;
}

}  // namespace quillmoss::testing::gen2_reference
