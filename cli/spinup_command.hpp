// The spin-up as the companion's commands use it: the neutral start, the report, the files.
#pragma once

#include <string>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/spinup.hpp"

namespace quillmoss::cli {

// Spins `model` up under `forcing` (one cycle, a whole number of 365-day years) from `start`
// in state order, or from the neutral start (engine::neutral_start) when `start` is empty.
//   spin_up(gen2, parameters, {}, forcing, {}) -> converged, stable, ~50 one-year maps
engine::spinup_result spin_up(const engine::model_description& model,
                              const std::vector<double>& parameters,
                              const std::vector<double>& start,
                              const engine::forcing_series& forcing,
                              const engine::spinup_settings& settings);

// The state as a TOML initial state of pool names that quillmoss run reads back bit for bit.
std::string spinup_state_toml(const engine::model_description& model,
                              const engine::spinup_result& result);

// The state as the console programs' positional initial-state file: one line of the five
// pools in the programs' order, 17 significant digits, then their names (which the programs'
// reader skips).
std::string spinup_initial_state_file(const engine::model_description& model,
                                      const engine::spinup_result& result);

}  // namespace quillmoss::cli
