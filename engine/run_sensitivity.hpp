// A run whose day outputs carry their derivatives with respect to chosen parameters and start pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

// Most names one run differentiates by: every parameter and every pool of either generation
// (gen1: 25 + 5).
inline constexpr std::size_t max_sensitivity_names = 30;

// The names of a --sensitivity list, or why it is refused.
struct sensitivity_names {
  std::vector<std::string> names;  // parameters and pools, each once, in the order given
  std::string error;               // empty when the list is usable
};

// Reads a comma-separated list of parameter and pool names of `model`; "all" stands for every
// parameter, then every pool. Spaces around a name are dropped; a name given twice counts once.
// An unknown or empty name is refused with the list of valid ones:
//   parse_sensitivity_names(gen2, "mic_turnover_rate, mic") -> {"mic_turnover_rate", "mic"}
//   parse_sensitivity_names(gen2, "kmic") -> error "kmic is neither a parameter nor a pool of
//     gen2; expected all or some of: lmwc_leaching_rate, ..."
sensitivity_names parse_sensitivity_names(const model_description& model, std::string_view list);

// The elasticity d ln y / d ln p = (dy/dp) * p / y, computed as (derivative * input) / output.
// NaN where the output or the input is 0: the logarithm of 0 has no derivative, and a ratio
// there would be a guess (0 / 0, or an infinity standing for "any change at all").
//   elasticity(2.0, 3.0, 4.0) -> 1.5;   elasticity(2.0, 0.0, 4.0) -> NaN
double elasticity(double derivative, double input, double output);

// The value of input `name`, a parameter or pool of `model`, in a run: the parameter's value,
// or the pool's at the start.
double sensitivity_input_value(const model_description& model, std::span<const double> parameters,
                               std::span<const double> initial_state, std::string_view name);

// What to run with derivatives; `names` from parse_sensitivity_names.
struct sensitivity_request {
  generation model = generation::gen2;
  std::span<const double> parameters;     // positional order
  std::span<const double> initial_state;  // state order
  const forcing_series* forcing = nullptr;
  run_span span;
  std::span<const std::string> names;
};

// Branch switches of one choice of the day step (forward::branch_log), by its name.
struct branch_switch_count {
  std::string_view site;
  std::int64_t switches = 0;
};

// What a run with derivatives leaves besides its rows.
struct sensitivity_outcome {
  carbon_budget budget;                  // the plain run's, bit for bit
  std::vector<double> end_state;         // state order
  std::vector<double> end_derivatives;   // [pool * names + k]: d end pool / d names[k]
  std::int64_t branch_switches = 0;      // days on which a choice differed from the day before
  std::vector<branch_switch_count> switches_by_site;  // every site of the model, in its order
  // Set, with nothing run, for names that are not the model's or more than
  // max_sensitivity_names of them: "mic is neither a parameter nor a pool of gen1".
  std::string failure;
};

// Receives row `number` (day 1.. or year 1..): the outputs, with the bits of the plain run's
// row, and derivatives[c * names + k] = d output c / d names[k].
using sensitivity_row_sink = std::function<void(std::int64_t number, std::span<const double> values,
                                                std::span<const double> derivatives)>;

// Runs as engine::run does, on forward::dual numbers wide enough for the names (4, 8, 16 or 30
// slots), so every value has the plain run's bits. Yearly means are the left-to-right sums of
// the 365 daily numbers divided by 365, derivatives with them. gen1's single-precision steps
// stay single precision (derivatives in double); with `smooth` they run in double instead,
// the smooth twin of the same formulas that finite differences can check (values then differ).
// Names that parse_sensitivity_names would refuse run nothing and set `failure`.
//   run_with_sensitivity({gen2, p, x0, &forcing, {730}, names}, sink) -> sink(1, ...), ...
sensitivity_outcome run_with_sensitivity(const sensitivity_request& request,
                                         const sensitivity_row_sink& emit, bool smooth = false);

}  // namespace quillmoss::engine
