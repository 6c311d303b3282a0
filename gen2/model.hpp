// The second-generation model as the drivers see it: its state, its day step, its description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.hpp"
#include "gen2/day_step.hpp"
#include "gen2/soiltype.hpp"

namespace quillmoss::gen2 {

// The pools and day outputs of the second generation by name, in the order of the program's
// state and daily file: the one place that order is written.
namespace columns {

inline constexpr engine::quantity pools[] = {
    {"lmwc", "g m-2", "low-molecular-weight carbon"},
    {"pom", "g m-2", "particulate organic matter carbon"},
    {"mic", "g m-2", "microbial biomass carbon"},
    {"maom", "g m-2", "mineral-associated organic matter carbon"},
    {"agg", "g m-2", "carbon held in aggregates"},
};

// Position k of the initial-state file goes to pool initial_order[k].
inline constexpr std::size_t initial_order[] = {1, 0, 4, 2, 3};  // pom, lmwc, agg, mic, maom

// The columns of the program's daily file, in its order: the one place that order is written.
inline constexpr engine::quantity day_outputs[] = {
    pools[0], pools[1], pools[2], pools[3], pools[4],
    {"scalar_wd", "1", "water scalar of the moisture-driven fluxes"},
    {"scalar_wb", "1", "water scalar of the microbial uptake"},
    {"kaff_lm", "day-1", "sorption affinity of lmwc to minerals"},
    {"param_qmax", "g m-2", "sorption capacity of the minerals"},
    {"vmax_pl", "day-1", "maximum rate of pom breakdown to lmwc"},
    {"vmax_lb", "day-1", "maximum rate of lmwc uptake by microbes"},
    {"f_ag_break", "g m-2 day-1", "breakdown of aggregates to pom and maom"},
    {"f_po_ag", "g m-2 day-1", "pom taken into aggregates"},
    {"f_ma_ag", "g m-2 day-1", "maom taken into aggregates"},
    {"f_po_lm", "g m-2 day-1", "pom broken down to lmwc"},
    {"f_lm_leach", "g m-2 day-1", "lmwc leached out of the soil column"},
    {"f_lm_ma", "g m-2 day-1", "lmwc sorbed to minerals (maom)"},
    {"f_lm_mb", "g m-2 day-1", "lmwc taken up by microbes"},
    {"f_mb_turn", "g m-2 day-1", "microbial turnover to maom and lmwc"},
    {"f_ma_lm", "g m-2 day-1", "maom desorbed to lmwc"},
    {"f_mb_atm", "g m-2 day-1", "microbial respiration to the atmosphere"},
};

// The index of the day output `name`.
consteval std::size_t output_index(std::string_view name) {
  const std::size_t k = engine::index_of(std::span<const engine::quantity>(day_outputs), name);
  if (k == std::size(day_outputs)) throw "not a day output";
  return k;
}

inline constexpr engine::budget_terms budget_terms{
    "f_lm_leach", "f_mb_atm", "", "none: every carbon leaving the pools is a reported flux"};

}  // namespace columns

// Writes the day's outputs into `out`, each by its name, over any number types.
template <class Param, class Real, class Out>
void write_outputs(const basic_day_inputs<Param>& in, const basic_day_pools<Real>& p,
                   const basic_day_fluxes<Real>& f, Out& out) {
  out[columns::output_index("lmwc")] = p.lmwc;
  out[columns::output_index("pom")] = p.pom;
  out[columns::output_index("mic")] = p.mic;
  out[columns::output_index("maom")] = p.maom;
  out[columns::output_index("agg")] = p.agg;
  out[columns::output_index("scalar_wd")] = in.scalar_wd;
  out[columns::output_index("scalar_wb")] = in.scalar_wb;
  out[columns::output_index("kaff_lm")] = in.kaff_lm;
  out[columns::output_index("param_qmax")] = in.param_qmax;
  out[columns::output_index("vmax_pl")] = in.vmax_pl;
  out[columns::output_index("vmax_lb")] = in.vmax_lb;
  out[columns::output_index("f_ag_break")] = f.f_ag_break;
  out[columns::output_index("f_po_ag")] = f.f_po_ag;
  out[columns::output_index("f_ma_ag")] = f.f_ma_ag;
  out[columns::output_index("f_po_lm")] = f.f_po_lm;
  out[columns::output_index("f_lm_leach")] = f.f_lm_leach;
  out[columns::output_index("f_lm_ma")] = f.f_lm_ma;
  out[columns::output_index("f_lm_mb")] = f.f_lm_mb;
  out[columns::output_index("f_mb_turn")] = f.f_mb_turn;
  out[columns::output_index("f_ma_lm")] = f.f_ma_lm;
  out[columns::output_index("f_mb_atm")] = f.f_mb_atm;
}

// A run of the second generation: the filled record, read-only for the whole run.
struct model {
  static constexpr std::size_t pool_count = 5;
  static constexpr std::size_t output_count = 21;
  static constexpr std::size_t parameter_count = soil_parameter_count;

  // lmwc, pom, mic, maom, agg.
  using state = std::array<double, pool_count>;
  // The 21 columns of the program's daily file, in its order: the pools at the end of the day,
  // scalar_wd, scalar_wb, kaff_lm, param_qmax, vmax_pl, vmax_lb, then the ten fluxes.
  using day_outputs = std::array<double, output_count>;

  Soil_type soil{};

  // Fills the record from the 24 values in positional order, as the program does.
  static model from_parameters(std::span<const double> values);

  // One day, through the program's own procedures: the day's sorption values, soilwater and
  // decomp, so every bit is the program's.
  void step(const engine::day_forcing& day, state& pools, day_outputs& out) const;

  // True when the day's moisture is above saturation, where scalar_wb is NaN.
  bool saturated(const engine::day_forcing& day) const {
    return day.moisture > soil.saturation_moisture;
  }

  // What the day brought in (carbon input) and took out (f_lm_leach, f_mb_atm).
  static engine::day_budget budget(const engine::day_forcing& day, const day_outputs& out);

  // Names, units and meanings of the pools, parameters and day outputs.
  static const engine::model_description& description();
};

// The values of one forcing record that a day needs and that depend on the record and the
// soil alone, over the record's number type: scalar_wd, scalar_wb, vmax_pl, vmax_lb.
template <class Param>
std::array<Param, 4> record_values_of(const basic_soil_type<Param>& soil,
                                      const engine::day_forcing& day) {
  const water_scalar_pair<Param> w = water_scalars(soil, day.moisture);
  const max_rate_pair<Param> r = maximum_rates(soil, day.temperature);
  return {w.scalar_wd, w.scalar_wb, r.vmax_pl, r.vmax_lb};
}

// One day from a record's values (record_values_of): the carbon step, then the pools and the
// 21 day outputs in the order of model::day_outputs, over any number types.
template <class Param, class Real, class Note>
void prepared_day(const basic_soil_type<Param>& soil, const Param& kaff_lm,
                  const Param& param_qmax, const std::array<Param, 4>& v,
                  const engine::day_forcing& day, std::array<Real, model::pool_count>& pools,
                  std::array<Real, model::output_count>& out, Note&& note) {
  basic_day_pools<Real> p{pools[0], pools[1], pools[2], pools[3], pools[4]};
  basic_day_fluxes<Real> f;
  const basic_day_inputs<Param> in{day.temperature, day.carbon_input, v[0], v[1], kaff_lm,
                                   param_qmax, v[2], v[3]};
  carbon_step(soil, in, p, f, note);
  write_outputs(in, p, f, out);
  // The pools are the first outputs, in state order.
  for (std::size_t c = 0; c < model::pool_count; ++c) pools[c] = out[c];
}

// prepared_day for numbers that are costly to copy, on the day's inputs and record factors
// built once (as prepared_day and carbon_step build them): the same carbon step, with the
// pools stepped in place and each flux written straight into its day output.
template <class Param, class Real, class Note>
void prepared_day_in_place(const basic_soil_type<Param>& soil, const basic_day_inputs<Param>& in,
                           const basic_record_factors<Param>& k,
                           std::array<Real, model::pool_count>& pools,
                           std::array<Real, model::output_count>& out, Note&& note) {
  using columns::output_index;
  basic_day_pool_places<Real> p{pools[0], pools[1], pools[2], pools[3], pools[4]};
  basic_day_flux_places<Real> f{
      out[output_index("f_ag_break")], out[output_index("f_po_ag")],
      out[output_index("f_ma_ag")],    out[output_index("f_po_lm")],
      out[output_index("f_lm_leach")], out[output_index("f_lm_ma")],
      out[output_index("f_lm_mb")],    out[output_index("f_mb_turn")],
      out[output_index("f_ma_lm")],    out[output_index("f_mb_atm")]};
  carbon_step(soil, in, k, p, f, note);
  out[output_index("lmwc")] = p.lmwc;
  out[output_index("pom")] = p.pom;
  out[output_index("mic")] = p.mic;
  out[output_index("maom")] = p.maom;
  out[output_index("agg")] = p.agg;
  out[output_index("scalar_wd")] = in.scalar_wd;
  out[output_index("scalar_wb")] = in.scalar_wb;
  out[output_index("kaff_lm")] = in.kaff_lm;
  out[output_index("param_qmax")] = in.param_qmax;
  out[output_index("vmax_pl")] = in.vmax_pl;
  out[output_index("vmax_lb")] = in.vmax_lb;
}

// The second-generation step for many days over one forcing, with every value that the program
// computes each day from the record and one forcing record alone (the sorption affinity and
// capacity, the water scalars, the two maximum rates) computed once: the same functions on the
// same operands, so every bit stays the program's. The run driver calls step_record with the
// forcing record of the day.
struct prepared_model {
  static constexpr std::size_t pool_count = model::pool_count;
  static constexpr std::size_t output_count = model::output_count;
  static constexpr std::size_t parameter_count = model::parameter_count;
  using state = model::state;
  using day_outputs = model::day_outputs;

  model plain;
  double kaff_lm = 0.0;
  double param_qmax = 0.0;
  // scalar_wd, scalar_wb, vmax_pl, vmax_lb of each forcing record, where `ready`.
  std::vector<std::array<double, 4>> record_values;
  std::vector<char> ready;

  // Prepares the records of `forcing` that a run of `days` days from record `first_day`
  // reaches (all of them for a run of at least their number); a record left out is stepped
  // plainly, so any run gives the same bits.
  prepared_model(const model& m, std::span<const engine::day_forcing> forcing,
                 std::int64_t first_day, std::int64_t days);

  void step_record(std::size_t record, const engine::day_forcing& day, state& pools,
                   day_outputs& out) const;
  void step(const engine::day_forcing& day, state& pools, day_outputs& out) const {
    plain.step(day, pools, out);
  }
  static engine::day_budget budget(const engine::day_forcing& day, const day_outputs& out) {
    return model::budget(day, out);
  }
  static const engine::model_description& description() { return model::description(); }
};

}  // namespace quillmoss::gen2
