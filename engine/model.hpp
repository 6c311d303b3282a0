// What the drivers know of a model: its pools, parameters and day outputs, by name and unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillmoss::engine {

enum class generation { gen2, gen1 };

// A model year: yearly means and spin-up cycles are made of whole years of this many days.
inline constexpr std::int64_t days_per_model_year = 365;

// One named quantity of a model: a pool, a day output or a parameter.
//   {"lmwc", "g C m-2", "low-molecular-weight carbon"}
struct quantity {
  std::string_view name;
  std::string_view units;
  std::string_view long_name;
};

// One parameter in the order of the positional parameter file, with the shipped example's value.
// `has_effect` is false for values that no computation reads (or that a step replaces before use);
// `not_negative` is true for a rate, which the model cannot take below zero (check_values).
struct parameter_info {
  std::string_view name;
  std::string_view units;
  std::string_view meaning;
  double example_value;
  bool has_effect = true;
  bool not_negative = false;
};

// Returns `p` described as a rate, refused below zero:
//   rate_parameter({"lmwc_leaching_rate", "day-1", "rate constant of lmwc leaching", 0.001})
constexpr parameter_info rate_parameter(parameter_info p) {
  p.not_negative = true;
  return p;
}

// The day's forcing, shared by both generations.
struct day_forcing {
  double temperature;    // soil temperature, degrees C
  double moisture;       // volumetric water content, the unit of the saturation parameter
  double carbon_input;   // carbon entering the soil this day, g C m-2 d-1
};

// Carbon that one day brought in and took out, for the budget of a run. The pools change by
// input - leached - respired - removed_twice, up to rounding.
struct day_budget {
  double input;
  double leached;
  double respired;        // respiration to the atmosphere, as the day step reports it
  double removed_twice;   // carbon the pool update removes beyond the reported fluxes (gen1)
};

// What moisture above a model's saturation does to a run.
enum class oversaturation_effect {
  not_a_number,  // gen2: scalar_wb is NaN, so a run refuses such forcing unless told to go on
  warning,       // gen1: its console program warns on each such day and the run goes on
};

// The saturation a day's moisture must not exceed: the parameter that holds it and what
// moisture above it does. The comparison is the model's own (`Model::saturated(day)`).
//   {"saturation_moisture", oversaturation_effect::not_a_number}
struct saturation_rule {
  std::string_view parameter;
  oversaturation_effect effect;
};

// The day outputs that carry a day's budget terms (day_budget), by name; the input is the
// day's forcing. An empty name is a term the model does not have (0).
//   {"f_lm_leach", "f_mb_atm", "", "none: every carbon leaving the pools is a reported flux"}
struct budget_terms {
  std::string_view leached;
  std::string_view respired;
  std::string_view removed_twice;
  std::string_view removed_twice_meaning;  // for readers of a run's budget
};

// A generation as the drivers, the companion and its readers see it.
struct model_description {
  engine::generation generation;
  std::string_view name;        // "gen2", "gen1"
  std::string_view title;       // one line for headers and file attributes
  std::string_view program;     // the console program of the generation
  std::span<const quantity> pools;                  // state order
  std::span<const std::size_t> initial_file_order;  // pool index of each positional initial value
  std::span<const parameter_info> parameters;       // positional file order
  std::span<const quantity> day_outputs;            // every day output, pools first
  std::span<const double> example_initial_state;    // state order
  std::size_t microbial_pool;                       // index of mic / mb
  saturation_rule saturation;
  budget_terms budget;
};

// Returns the description of a generation; the text is static.
const model_description& describe(generation model);

// Returns the generation named "gen2" or "gen1", or false for any other name.
bool generation_from_name(std::string_view name, generation& model);

// Returns the index of `name` in `items`, or items.size() when it is absent.
template <class Item>
constexpr std::size_t index_of(std::span<const Item> items, std::string_view name) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == name) return i;
  }
  return items.size();
}

}  // namespace quillmoss::engine
