// Column quantiles by sorting each column once.
#include "engine/quantile_bands.hpp"

#include <algorithm>
#include <cmath>

namespace quillmoss::engine {

// Quantiles of each column of an ensemble stored row by row. column_quantiles gathers one column
// into a scratch buffer, sorts it there, and has quantile_of_sorted read every probability from
// that one ordering, so the caller's values keep their order.
double quantile_of_sorted(std::span<const double> sorted, double p) {
  if (sorted.empty()) return NAN;
  const double position = static_cast<double>(sorted.size() - 1) * p;
  const double below = std::floor(position);
  const auto i = static_cast<std::size_t>(below);
  // At p = 1 the position is the last index and has no right-hand neighbour; a single value ends
  // here too.
  if (i + 1 >= sorted.size()) return sorted.back();
  const double fraction = position - below;
  return sorted[i] + fraction * (sorted[i + 1] - sorted[i]);
}

std::vector<double> column_quantiles(std::span<const double> values, std::size_t width,
                                     std::span<const double> probabilities) {
  // Zero width gives no members and an empty result, avoiding a division by zero.
  const std::size_t members = width == 0 ? 0 : values.size() / width;
  std::vector<double> result(probabilities.size() * width);
  std::vector<double> column(members);
  for (std::size_t k = 0; k < width; ++k) {
    for (std::size_t m = 0; m < members; ++m) column[m] = values[m * width + k];
    std::sort(column.begin(), column.end());
    for (std::size_t q = 0; q < probabilities.size(); ++q) {
      result[q * width + k] = quantile_of_sorted(column, probabilities[q]);
    }
  }
  return result;
}

}  // namespace quillmoss::engine
