// Values a run must not start from or end with: negative rates and pools, results not finite.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

// A value the model cannot take: a parameter described as not negative
// (parameter_info::not_negative) or a pool of the initial state below zero.
struct negative_value {
  bool pool = false;      // true: `index` is a pool (state order); false: a parameter
  std::size_t index = 0;
  double value = 0.0;
};

// Returns the first negative value of `parameters` (positional order), then of `state`
// (state order; may be empty when the state is not known yet), or nothing.
//   check_values(generation::gen2, p with lmwc_leaching_rate -0.5, {}) -> {false, 7, -0.5}
std::optional<negative_value> check_values(generation model, std::span<const double> parameters,
                                           std::span<const double> state);

// The words every front end uses for a negative value:
//   "lmwc_leaching_rate = -5.0000000000000000e-01: the model takes no negative rate"
//   "pool mic = -1.0000000000000000e+00: the model takes no negative pool"
std::string negative_value_text(generation model, const negative_value& found);

// How a value that is not finite is told: "NaN", "+infinity" or "-infinity".
std::string non_finite_text(double value);

// Reruns a run day by day (the run is deterministic) and names its first day output that is
// not finite, or returns nothing when every day output is finite:
//   first_non_finite(generation::gen2, p, s, forcing, {2200}) ->
//     "lmwc is not finite on day 2177 (+infinity)"
//   a state that is not finite itself -> "the initial state is not finite"
std::optional<std::string> first_non_finite(generation model, std::span<const double> parameters,
                                            std::span<const double> state,
                                            const forcing_series& forcing, const run_span& span);

}  // namespace quillmoss::engine
