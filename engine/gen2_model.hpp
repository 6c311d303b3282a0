// The second-generation model as the drivers see it: its state, its day step, its description.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/model.hpp"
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

}  // namespace quillmoss::gen2
