// Points in the unit cube for parameter studies: Latin hypercube, scrambled Sobol, full grid,
// and the Saltelli and Morris designs of sensitivity indices.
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

// Saltelli's design for first-order and total Sobol indices over n base points: the first n
// points of scrambled_sobol in 2 * dimensions dimensions, whose first half of the columns is
// the point's row of matrix A and second half its row of B. Rows come by base point, k + 2
// each: A, B, then A_B^(1) ... A_B^(k), A_B^(j) being A's row with column j taken from B.
// So the first (k + 2) m rows are the design of the first m base points. At most 1833
// dimensions.
//   saltelli_design(2, 1, 7) -> rows a1 b1 b1 a2 b2 b2 (one dimension: A_B^(1) is B)
unit_points saltelli_design(std::size_t n, std::size_t dimensions, std::uint64_t seed);

// Morris' elementary-effects design: `trajectories` paths of k + 1 points on the grid of
// `levels` values j / (levels - 1) (levels even, at least 2). Each path starts at a random
// grid point and moves one dimension at a time, in a random order, by the step
// levels / (2 (levels - 1)) up or down (so it never leaves [0, 1]); each dimension moves
// exactly once. Rows come by path, k + 1 each.
//   morris_design(1, 2, 4, s) -> e.g. {0, 1/3}, {2/3, 1/3}, {2/3, 1}
unit_points morris_design(std::size_t trajectories, std::size_t dimensions, std::size_t levels,
                          std::uint64_t seed);

// The step of a Morris design with `levels` levels, in the unit cube: 4 -> 2/3.
double morris_step(std::size_t levels);

// The run labels of the designs, which say where each row sits so that the indices can be
// rebuilt from the run table alone. Numbers are zero-padded to one width.
//   saltelli_labels(16, 2) -> "s01-A", "s01-B", "s01-AB1", "s01-AB2", "s02-A", ... "s16-AB2"
//   morris_labels(10, 2, 4) -> "m4-t01-0", "m4-t01-1", "m4-t01-2", "m4-t02-0", ... "m4-t10-2"
// (m and the levels, t and the path, then the point along it, 0 its start).
std::vector<std::string> saltelli_labels(std::size_t n, std::size_t dimensions);
std::vector<std::string> morris_labels(std::size_t trajectories, std::size_t dimensions,
                                       std::size_t levels);

// How a range spreads its points: evenly in the value, or evenly in its logarithm; a
// calibration's prior may also be normal (mean, sd), cut to the range.
enum class prior_kind { uniform, log_uniform, normal };

// A named range of a sensitivity study or a calibration: a parameter or a pool of the model.
struct named_range {
  std::string name;
  double low = 0.0;
  double high = 0.0;
  prior_kind prior = prior_kind::uniform;
  double mean = 0.0;  // normal only
  double sd = 0.0;    // normal only
};

// What reads a ranges file: a study's sampler, which spreads points and so refuses a normal
// prior, or a calibration, which takes it.
enum class ranges_use { sampling, calibration };

// The value at u in [0, 1] of a range: (1 - u) low + u high for uniform, exp((1 - u) ln low +
// u ln high) for log-uniform; at u = 0 and u = 1 the range's ends exactly.
//   {"x", 1, 100, log_uniform} at 0.5 -> 10 (to rounding); at 1 -> 100
double value_at(const named_range& range, double u);

// Parses a ranges file, in file order, for parameters and pools of `model`: each name either
// `name = [low, high]` (uniform) or `name = { low = ..., high = ..., prior = "..." }` with
// prior "uniform" (the default) or "log-uniform" (then 0 < low); finite low < high. For a
// calibration also prior "normal" with finite `mean` and `sd` > 0 (mean and sd belong to it
// alone); a sampler refuses it.
// `file_name` only labels the errors, which name the line and column:
//   "pom_to_agg_rate = [0.001, 0.004]\n" -> {{"pom_to_agg_rate", 0.001, 0.004, uniform}}
//   "lmwc = { low = 1, high = 10, prior = \"log-uniform\" }\n" -> {{"lmwc", 1, 10, log_uniform}}
//   "pom_to_agg_rate = [0.004, 0.001]\n" -> "r.toml:1:19: expected [low, high] with low < high ..."
//   "x = { low = 1, high = 3, prior = \"normal\", mean = 2, sd = 0.5 }\n" (calibration)
//     -> {{"x", 1, 3, normal, 2, 0.5}}
loaded<std::vector<named_range>> parse_ranges(const model_description& model,
                                                      std::string_view text,
                                                      const std::string& file_name,
                                                      ranges_use use = ranges_use::sampling);

// Reads the ranges of file `path` (read_whole_file, then parse_ranges).
loaded<std::vector<named_range>> load_ranges(const model_description& model,
                                             const std::string& path,
                                             ranges_use use = ranges_use::sampling);

}  // namespace quillmoss::engine
