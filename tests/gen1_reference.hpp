// Independent first-generation model for the tests: block fill, modifiers, step and day loop.
#pragma once

#include <math.h>

#include <array>
#include <cstddef>
#include <vector>

#include "gen1/global_block.hpp"

// Written from the model's formulas alone, one operation per statement where single precision
// is involved, so that the tests can hold the library to the last bit without asking it.
namespace quillmoss::testing::gen1_reference {

using gen1::global_block;

inline constexpr int days_per_year = 365;

// The single-precision library calls go through a volatile copy of their argument so that the
// compiler cannot fold a constant call with its own (correctly rounded) arithmetic while the
// model calls the run-time library.
inline float single_atan(float x) {
  volatile float v = x;
  return ::atanf(v);
}
inline float single_exp(float x) {
  volatile float v = x;
  return ::expf(v);
}
inline float single_pow(float x, float y) {
  volatile float vx = x;
  volatile float vy = y;
  return ::powf(vx, vy);
}
inline float single_log(float x) {
  volatile float v = x;
  return ::logf(v);
}

inline double widened(float x) { return static_cast<double>(x); }

// The constants block and the two single-precision soil values that the driver holds.
struct constants {
  global_block global{};
  float clay_fraction = 0.0f;
  float saturated_water_content = 0.0f;
};

// Returns the constants of the 25 parameter values: values 1 and 5 at single precision,
// values 7 to 25 into block fields 1 to 19, and field 18 scaled by the clay factor, which is
// computed in single precision. Values 2, 3, 4 and 6 are read by nothing.
inline constants filled_constants(const std::array<double, 25>& v) {
  constants c;
  c.clay_fraction = static_cast<float>(v[0]);
  c.saturated_water_content = static_cast<float>(v[4]);
  global_block& g = c.global;
  g.lmwc_leach_rate = v[6];
  g.sorption_affinity = v[7];
  g.sorption_capacity = v[8];
  g.uptake_max_rate = v[9];
  g.uptake_mb_half_sat = v[10];
  g.growth_efficiency_base = v[11];
  g.growth_efficiency_slope = v[12];
  g.growth_efficiency_ref_temp = v[13];
  g.pom_to_lmwc_max_rate = v[14];
  g.pom_to_lmwc_half_sat = v[15];
  g.spare_constant_1 = v[16];
  g.spare_constant_2 = v[17];
  g.mb_turnover_rate = v[18];
  g.pom_to_soilagg_max_rate = v[19];
  g.pom_to_soilagg_half_sat = v[20];
  g.mineral_to_soilagg_max_rate = v[21];
  g.mineral_to_soilagg_half_sat = v[22];
  g.soilagg_capacity = v[23];
  g.soilagg_breakdown_rate = v[24];
  const float product = c.clay_fraction * 0.0265f;
  const float percent = product * 100.0f;
  const float clay_factor = 0.1351f + percent;
  g.soilagg_capacity = g.soilagg_capacity * widened(clay_factor);
  return c;
}

struct pools {
  double lmwc, pom, mb, mineral, soilagg;
};

struct fluxes {
  double f_lm_leaching, f_mi_lm_des, f_lm_mi_sor, f_lm_mb_uptake, f_po_lm_dep, f_mb_mi_sor,
      f_po_so_agg, f_mi_so_agg, f_so_po_break, f_so_mi_break, f_mb_atm;
};

struct forcing_day {
  double st, sw, npp;
};

// What one day's step leaves: the pools at the end of the day, the day's fluxes and the two
// sorption fields it rewrites in the block.
struct step_result {
  pools end;
  fluxes flux;
  double sorption_affinity;
  double sorption_capacity;
};

// Returns the temperature modifier, computed in single precision and widened.
inline double temperature_modifier(double forc_st) {
  const double offset = forc_st - widened(15.4f);
  const float t = static_cast<float>(offset * widened(0.0973893627f));
  const float a = single_atan(t);
  const float scaled = a * 9.453804f;
  const float shifted = scaled + 11.75f;
  const float modifier = shifted / 20.805462f;
  return widened(modifier);
}

// Returns the moisture modifier, in single precision.
inline float moisture_modifier(double forc_sw) {
  const float m = static_cast<float>(9.0 * forc_sw);
  const float e = single_exp(-m);
  const float scaled = 30.0f * e;
  const float denominator = 1.0f + scaled;
  return 1.0f / denominator;
}

// Returns the sorption affinity that every step writes into the block.
inline double sorption_affinity_value() {
  const float product = 0.186f * 7.0f;
  const float exponent = -product - 0.216f;
  const float power = single_pow(10.0f, exponent);
  return widened(power / 24.0f);
}

// Returns the sorption capacity that every step writes into the block.
inline double sorption_capacity_value(float clay_fraction) {
  const float percent = clay_fraction * 100.0f;
  const float log_clay = single_log(percent);
  const float a = log_clay * 0.297f;
  const float b = a + 2.355f;
  const float c = b + 0.5f;
  return widened(single_pow(10.0f, c));
}

inline double cap_at_nine_tenths(double flux, double pool) {
  const double limit = widened(0.9f) * pool;
  return flux > limit ? limit : flux;
}

// Returns the daily carbon step written out from its formulas, step by step. Block fields 2
// and 3 are not read: the step computes its own.
inline step_result reference_step(const global_block& g, const forcing_day& f,
                                  float clay_fraction, const pools& p) {
  step_result r{};
  fluxes& x = r.flux;
  const double tm = temperature_modifier(f.st);
  const double mm = widened(moisture_modifier(f.sw));

  x.f_lm_leaching = p.lmwc > 0 ? (g.lmwc_leach_rate * p.lmwc) * tm : 0.0;

  const double affinity = sorption_affinity_value();
  const double capacity = sorption_capacity_value(clay_fraction);
  r.sorption_affinity = affinity;
  r.sorption_capacity = capacity;

  const double equilibrium = (p.lmwc * (affinity * capacity)) / (2.0 + p.lmwc * affinity);
  const float deficit = static_cast<float>(equilibrium - p.mineral);
  const double share = widened(deficit) / capacity + widened(0.0015f);
  x.f_lm_mi_sor = mm * (((p.lmwc * share) / 50.0) * tm);
  if (!(widened(0.9f) * p.lmwc > x.f_lm_mi_sor)) x.f_lm_mi_sor = widened(0.9f) * p.lmwc;

  float respiration = 0.0f;
  x.f_lm_mb_uptake = 0.0;
  if (p.lmwc > 0) {
    const double rate = ((g.uptake_max_rate * p.lmwc) * tm) * mm;
    const double gross =
        (p.lmwc * ((p.mb * rate) / (g.uptake_mb_half_sat + p.mb))) / (20.0 + p.lmwc);
    const double efficiency = g.growth_efficiency_base +
                              (f.st - g.growth_efficiency_ref_temp) * g.growth_efficiency_slope;
    respiration = static_cast<float>((1.0 - efficiency) * gross);
    if (respiration < 0.0f) respiration = 0.0f;
    x.f_lm_mb_uptake = gross - widened(respiration);
  }

  x.f_po_lm_dep = p.pom > 0 ? mm * (((g.pom_to_lmwc_max_rate * p.pom) /
                                     (g.pom_to_lmwc_half_sat + p.pom)) *
                                    tm)
                            : 0.0;
  x.f_po_lm_dep = cap_at_nine_tenths(x.f_po_lm_dep, p.pom);

  x.f_mb_mi_sor = (p.mb > 0 && capacity > p.mineral)
                      ? mm * ((widened(0.15f) * (p.mb * g.mb_turnover_rate)) * tm)
                      : 0.0;
  x.f_mb_mi_sor = cap_at_nine_tenths(x.f_mb_mi_sor, p.mb);
  if (x.f_mb_mi_sor < 0) x.f_mb_mi_sor = 0.0;

  x.f_mb_atm = p.mb > 0 ? mm * ((g.mb_turnover_rate * p.mb) * tm) + widened(respiration) : 0.0;

  x.f_po_so_agg = 0.0;
  if (p.pom > 0) {
    const double room = 1.0 - p.soilagg / g.soilagg_capacity;
    const double rate = (g.pom_to_soilagg_max_rate * p.pom) / (g.pom_to_soilagg_half_sat + p.pom);
    x.f_po_so_agg = mm * ((room * rate) * tm);
  }
  x.f_po_so_agg = cap_at_nine_tenths(x.f_po_so_agg, p.pom);

  x.f_mi_so_agg = 0.0;
  if (p.mineral > 0) {
    const double room = 1.0 - p.soilagg / g.soilagg_capacity;
    x.f_mi_so_agg = room * ((g.mineral_to_soilagg_max_rate * p.mineral) /
                            (g.mineral_to_soilagg_half_sat + p.mineral));
  }
  x.f_mi_so_agg = cap_at_nine_tenths(x.f_mi_so_agg, p.mineral);

  x.f_so_po_break = 0.0;
  x.f_so_mi_break = 0.0;
  if (p.soilagg > 0) {
    const float breakdown =
        static_cast<float>(mm * ((g.soilagg_breakdown_rate * p.soilagg) * tm));
    const float half = (1.5f * breakdown) / 3.0f;
    x.f_so_po_break = widened(half);
    x.f_so_mi_break = widened(half);
  }

  if (x.f_po_so_agg + x.f_po_lm_dep > p.pom) {
    const float scale = static_cast<float>(p.pom / (x.f_po_so_agg + x.f_po_lm_dep));
    x.f_po_lm_dep = widened(scale) * x.f_po_lm_dep;
    x.f_po_so_agg = widened(scale) * x.f_po_so_agg;
  }

  x.f_mi_lm_des = 0.0;

  pools& e = r.end;
  e.lmwc = f.npp / 3.0 + (p.lmwc + (((((x.f_mi_lm_des + x.f_po_lm_dep) - x.f_lm_leaching) -
                                      x.f_lm_mi_sor) -
                                     x.f_lm_mb_uptake) -
                                    widened(respiration)));
  e.pom = (f.npp + f.npp) / 3.0 + (p.pom + ((x.f_so_po_break - x.f_po_lm_dep) - x.f_po_so_agg));
  e.mb = ((x.f_lm_mb_uptake - x.f_mb_mi_sor) - x.f_mb_atm) + p.mb;
  e.mineral = (((x.f_so_mi_break + (x.f_lm_mi_sor + x.f_mb_mi_sor)) - x.f_mi_lm_des) -
               x.f_mi_so_agg) +
              p.mineral;
  e.soilagg = (((x.f_mi_so_agg + x.f_po_so_agg) - x.f_so_po_break) - x.f_so_mi_break) + p.soilagg;
  return r;
}

// The five pools at the end of a day, in the order of an output line.
using pool_columns = std::array<double, 5>;  // lmwc, pom, mb, mineral, soilagg

// Returns the pools at the end of every day of a run of `day_count` days. `initial_values` are
// in the order of the initial-state file (pom, lmwc, mb, mineral, soilagg); `year` holds the
// 365 forcing days, repeated for a longer run. Only the pools pass from one day to the next.
inline std::vector<pool_columns> run_days(const std::array<double, 25>& parameters,
                                          const std::array<double, 5>& initial_values,
                                          const std::vector<forcing_day>& year, int day_count) {
  const constants c = filled_constants(parameters);
  pools p{initial_values[1], initial_values[0], initial_values[2], initial_values[3],
          initial_values[4]};
  std::vector<pool_columns> days;
  for (int d = 0; d < day_count; ++d) {
    const forcing_day& f = year.at(static_cast<std::size_t>(d % days_per_year));
    p = reference_step(c.global, f, c.clay_fraction, p).end;
    days.push_back({p.lmwc, p.pom, p.mb, p.mineral, p.soilagg});
  }
  return days;
}

}  // namespace quillmoss::testing::gen1_reference
