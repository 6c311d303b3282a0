// Quantiles across the members of an ensemble, value by value: the bands of a prediction.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quillmoss::engine {

// The p-quantile of ascending values: linear between the order statistics at (n - 1) p, as
// numpy's default quantile; NaN for no values.
//   quantile_of_sorted({1, 2, 3, 4}, 0.5) -> 2.5; at 0 -> 1; at 1 -> 4
double quantile_of_sorted(std::span<const double> sorted, double p);

// For members' rows of `width` values (values[m * width + k]), the quantile at each of
// `probabilities` of each column: result[q * width + k].
//   column_quantiles({1, 10, 3, 30}, 2, {0.5}) -> {2, 20}
std::vector<double> column_quantiles(std::span<const double> values, std::size_t width,
                                     std::span<const double> probabilities);

}  // namespace quillmoss::engine
