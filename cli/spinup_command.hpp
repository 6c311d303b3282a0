// The spin-up's answer as the files that the companion's commands write.
#pragma once

#include <string>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/spinup.hpp"

namespace quillmoss::cli {

// The state as a TOML initial state of pool names that quillmoss run reads back bit for bit.
std::string spinup_state_toml(const engine::model_description& model,
                              const engine::spinup_result& result);

// The state as the console programs' positional initial-state file: one line of the five
// pools in the programs' order, 17 significant digits, then their names (which the programs'
// reader skips).
std::string spinup_initial_state_file(const engine::model_description& model,
                                      const engine::spinup_result& result);

// The companion file of --output for --sensitivity: the state file's name with ".toml"
// replaced (or, without it, followed) by ".sensitivity.csv".
//   spinup_sensitivity_path("spun_up.toml") -> "spun_up.sensitivity.csv"
std::string spinup_sensitivity_path(const std::string& output);

// The sensitivities as CSV: a header `pool,<name>,...`, then one row per pool in the model's
// order of d pool / d name, 17 significant digits.
//   pool,mic_turnover_rate
//   lmwc,-1.2345678901234567e+05
std::string spinup_sensitivity_csv(const engine::model_description& model,
                                   const engine::equilibrium_sensitivity& s);

}  // namespace quillmoss::cli
