// Points in the unit cube for parameter studies: Latin hypercube, scrambled Sobol, full grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"

namespace quillmoss::engine {

// Points as rows: point i, dimension j at [i * dimensions + j]; every value in [0, 1].
struct unit_points {
  std::size_t dimensions = 0;
  std::vector<double> values;

  std::size_t count() const { return dimensions == 0 ? 0 : values.size() / dimensions; }
  double at(std::size_t i, std::size_t j) const { return values[i * dimensions + j]; }
};

// A Latin hypercube of n points: in each dimension exactly one point in each of the n
// intervals [k/n, (k+1)/n), at a uniform place inside it. The same seed gives the same points
// with any compiler and standard library (no std:: distribution is used).
unit_points latin_hypercube(std::size_t n, std::size_t dimensions, std::uint64_t seed);

// The first n points of the Sobol sequence (Boost.Random's direction numbers, from the
// origin), scrambled by a random linear matrix and a random digital shift per dimension
// drawn from `seed`. The scramble keeps the sequence's nets: for n = 2^m each dimension still
// has exactly one point in each of the n intervals [k/n, (k+1)/n). At most 3667 dimensions.
unit_points scrambled_sobol(std::size_t n, std::size_t dimensions, std::uint64_t seed);

// Every combination of `levels` values per dimension, k / (levels - 1) for k = 0..levels-1
// (0.5 for one level), the last dimension varying fastest.
unit_points full_grid(std::size_t levels, std::size_t dimensions);

// A named range of a sensitivity study: a parameter or a pool of the model.
struct named_range {
  std::string name;
  double low = 0.0;
  double high = 0.0;
};

// Parses a ranges file: `name = [low, high]` lines for parameters and pools of `model`, in
// file order, with finite low < high. `file_name` only labels the errors:
//   "pom_to_agg_rate = [0.001, 0.004]\n" -> {{"pom_to_agg_rate", 0.001, 0.004}}
//   "pom_to_agg_rate = [0.004, 0.001]\n" -> "r.toml:1:19: expected [low, high] with low < high ..."
loaded<std::vector<named_range>> parse_ranges(const model_description& model,
                                                      std::string_view text,
                                                      const std::string& file_name);

// Reads the ranges of file `path` (read_whole_file, then parse_ranges).
loaded<std::vector<named_range>> load_ranges(const model_description& model,
                                             const std::string& path);

}  // namespace quillmoss::engine
