// What the drivers know of a model: its pools, parameters and day outputs, by name and unit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quillmoss::engine {

// One named quantity of a model: a pool, a day output or a parameter.
//   {"lmwc", "g C m-2", "low-molecular-weight carbon"}
struct quantity {
  std::string_view name;
  std::string_view units;
  std::string_view long_name;
};

// One parameter in the order of the positional parameter file, with the shipped example's value.
// `has_effect` is false for values that no computation reads (or that a step replaces before use).
struct parameter_info {
  std::string_view name;
  std::string_view units;
  std::string_view meaning;
  double example_value;
  bool has_effect = true;
};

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

// A generation as the drivers, the companion and its readers see it.
struct model_description {
  std::string_view name;        // "gen2", "gen1"
  std::string_view title;       // one line for headers and file attributes
  std::string_view program;     // the console program of the generation
  std::span<const quantity> pools;                  // state order
  std::span<const std::size_t> initial_file_order;  // pool index of each positional initial value
  std::span<const parameter_info> parameters;       // positional file order
  std::span<const quantity> day_outputs;            // every day output, pools first
  std::span<const double> example_initial_state;    // state order
  std::size_t microbial_pool;                       // index of mic / mb
};

enum class generation { gen2, gen1 };

// Returns the description of a generation; the text is static.
const model_description& describe(generation model);

// Returns the generation named "gen2" or "gen1", or false for any other name.
bool generation_from_name(std::string_view name, generation& model);

// Returns the index of `name` in `items`, or items.size() when it is absent.
template <class Item>
std::size_t index_of(std::span<const Item> items, std::string_view name) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == name) return i;
  }
  return items.size();
}

}  // namespace quillmoss::engine
