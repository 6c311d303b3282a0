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
  carbon_step(soil,
              basic_day_inputs<Param>{day.temperature, day.carbon_input, v[0], v[1], kaff_lm,
                                      param_qmax, v[2], v[3]},
              p, f, note);
  // Element by element: a braced list would build the 21 numbers once more before the copy.
  out[0] = p.lmwc, out[1] = p.pom, out[2] = p.mic, out[3] = p.maom, out[4] = p.agg;
  out[5] = v[0], out[6] = v[1], out[7] = kaff_lm, out[8] = param_qmax, out[9] = v[2];
  out[10] = v[3], out[11] = f.f_ag_break, out[12] = f.f_po_ag, out[13] = f.f_ma_ag;
  out[14] = f.f_po_lm, out[15] = f.f_lm_leach, out[16] = f.f_lm_ma, out[17] = f.f_lm_mb;
  out[18] = f.f_mb_turn, out[19] = f.f_ma_lm, out[20] = f.f_mb_atm;
  for (std::size_t c = 0; c < model::pool_count; ++c) pools[c] = out[c];
}

// The second-generation step for many days over one forcing, with every value that the program
// computes each day from the record and one forcing record alone (the sorption affinity and
// capacity, the water scalars, the two maximum rates) computed once: the same functions on the
// same operands, so every bit stays the program's. The run driver calls step_record with the
// forcing record of the day. Measured on ensembles: 4.85 million member-days a second on one
// thread with the plain step, about 10 million with this one (one power call a day is left).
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
