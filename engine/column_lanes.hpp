// Columns that each carry their own forcing, stepped side by side in lockstep lanes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

// Independent columns in C order: column c's parameters (positional file order) at
// parameters[c * P], its start (state order) at initial[c * pools], its forcing record t at
// [c * forcing_days + t] of each forcing array.
struct column_inputs {
  std::size_t columns = 0;
  std::span<const double> parameters;
  std::span<const double> initial;
  std::size_t forcing_days = 0;
  std::span<const double> temperature;
  std::span<const double> moisture;
  std::span<const double> carbon_input;
};

// Where the columns' results go, in C order: column c's line l output k at
// lines[(c * L + l) * outputs + k] (L lines: span.days, or its complete years with
// span.annual), its end state at end_state[c * pools].
struct column_outputs {
  std::span<double> lines;
  std::span<double> end_state;
};

// Whether run_columns_in_lanes can run here: a vector unit (lockstep::available()).
bool columns_in_lanes_available();

// Runs every column over `span`, day d taking record (span.first_day + d) mod forcing_days,
// `lane_width` columns at a time (rounded up to whole vectors); column c's lines, end state
// and budget (element c) have the bits of run() on that column's own model and forcing. A
// column whose numbers stop being finite keeps them, as run() does. Needs
// columns_in_lanes_available() and forcing_days >= 1.
// Throws std::invalid_argument when an array's size does not match `in` and the model.
//   run_columns_in_lanes(generation::gen2, in, {3650, true}, out) -> 10 yearly lines a column
std::vector<carbon_budget> run_columns_in_lanes(generation model, const column_inputs& in,
                                                const run_span& span, const column_outputs& out,
                                                std::size_t lane_width = 16);

}  // namespace quillmoss::engine
