// The first-generation model as the drivers see it: its state, its day step, its description.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/model.hpp"
#include "gen1/carbon_step.hpp"
#include "gen1/day_step.hpp"
#include "gen1/global_block.hpp"

namespace quillmoss::gen1 {

// A run of the first generation: its own block (the step rewrites two fields of it every day)
// and the two single-precision soil values. Copies are independent runs.
struct model {
  static constexpr std::size_t pool_count = 5;
  static constexpr std::size_t output_count = 17;
  static constexpr std::size_t parameter_count = global_parameter_count;

  // lmwc, pom, mb, mineral, soilagg.
  using state = std::array<double, pool_count>;
  // The pools at the end of the day, the eleven fluxes in the program's series order, then
  // uptake_respiration.
  using day_outputs = std::array<double, output_count>;

  global_block global{};
  float clay_fraction = 0.0f;
  float saturated_water_content = 0.0f;

  // Fills the block and the soil values from the 25 values in positional order.
  static model from_parameters(std::span<const double> values);

  // One day through the program's carbon step. The saturation warning of the console program
  // is not printed; saturated() tells the same.
  void step(const engine::day_forcing& day, state& pools, day_outputs& out);

  // True when the day's moisture, in single precision, is above saturation.
  bool saturated(const engine::day_forcing& day) const {
    return static_cast<float>(day.moisture) > saturated_water_content;
  }

  // What the day brought in and took out; removed_twice is the respiration share that the
  // pool update takes from lmwc besides the f_mb_atm that carries it.
  static engine::day_budget budget(const engine::day_forcing& day, const day_outputs& out);

  // Names, units and meanings of the pools, parameters and day outputs.
  static const engine::model_description& description();
};

// One day through the carbon step over any number types, then the pools and the 17 day outputs
// in the order of model::day_outputs.
template <class Param, class Real, class Note>
void model_day(basic_global_block<Param>& global, const single_of<Param>& clay_fraction,
               const engine::day_forcing& day, std::array<Real, model::pool_count>& pools,
               std::array<Real, model::output_count>& out, Note&& note) {
  basic_day_pools<Real> start{pools[0], pools[1], pools[2], pools[3], pools[4]};
  basic_day_fluxes<Real> fluxes{};
  carbon_step(global,
              basic_day_inputs<single_of<Param>>{day.temperature, day.moisture, day.carbon_input,
                                                 clay_fraction},
              start, fluxes, note);
  pools = {start.lmwc, start.pom, start.mb, start.mineral, start.soilagg};
  out = {start.lmwc,           start.pom,           start.mb,
         start.mineral,        start.soilagg,       fluxes.f_lm_leaching,
         fluxes.f_mi_lm_des,   fluxes.f_lm_mi_sor,  fluxes.f_lm_mb_uptake,
         fluxes.f_po_lm_dep,   fluxes.f_mb_mi_sor,  fluxes.f_po_so_agg,
         fluxes.f_mi_so_agg,   fluxes.f_so_po_break, fluxes.f_so_mi_break,
         fluxes.f_mb_atm,      fluxes.uptake_respiration};
}

}  // namespace quillmoss::gen1
