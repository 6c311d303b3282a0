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

}  // namespace quillmoss::cli
