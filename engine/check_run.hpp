// What a model asks of a run's inputs before it starts, checked once for every front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/model.hpp"

namespace quillmoss::engine {

// The inputs of a run as its checks see them.
struct run_inputs {
  generation model = generation::gen2;
  std::span<const double> parameters;      // positional file order
  std::span<const day_forcing> forcing;    // the forcing records
  // Days the run reads: records 0 to min(days, forcing.size()) - 1 are held against the
  // model's saturation; 0 checks no record.
  std::int64_t days = 0;
  // The forcing is a spin-up cycle, which must be a whole number of model years.
  bool spinup_cycle = false;
};

enum class run_problem_kind {
  partial_year_cycle,  // a spin-up cycle of `cycle_days`, not a whole number of model years
  above_saturation,    // moisture above the model's saturation (saturation_rule)
};

// What a check found, for a front end to word. Fields that do not apply to `kind` stay 0.
struct run_problem {
  run_problem_kind kind = run_problem_kind::above_saturation;
  std::size_t cycle_days = 0;
  // above_saturation: what moisture above saturation does, the first record above it
  // (0-based) and its moisture, the saturation and its parameter's name, the records above
  // it of the `checked` ones, and the largest moisture of those.
  oversaturation_effect effect = oversaturation_effect::warning;
  std::size_t day = 0;
  double value = 0.0;
  double limit = 0.0;
  std::string_view limit_name;
  std::size_t count = 0;
  std::size_t checked = 0;
  double peak = 0.0;

  // True when a run must not start, unless its caller allows moisture above saturation.
  bool refuses() const {
    return kind == run_problem_kind::partial_year_cycle ||
           effect == oversaturation_effect::not_a_number;
  }
};

// Returns true when `days` is a whole, non-zero number of model years.
bool whole_model_years(std::size_t days);

// Checks a run's inputs against what its model asks: first a spin-up cycle's length, then
// each day's moisture against the model's own saturation comparison (gen1's in single
// precision). Returns the first problem, or nothing.
//   check_run({generation::gen2, p, year, 365}), day 101 of `year` at moisture 0.6 against a
//     saturation_moisture of 0.5 -> above_saturation, day 100, value 0.6, refuses()
//   check_run({generation::gen1, p, forcing, 0, true}) on 400 days -> partial_year_cycle, 400
std::optional<run_problem> check_run(const run_inputs& inputs);

}  // namespace quillmoss::engine
