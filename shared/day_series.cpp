// Day series: one block of zeroed doubles carved into series of one element per day.
#include "shared/day_series.hpp"

#include <algorithm>

namespace quillmoss {

std::uint64_t series_bytes(std::size_t series_count, std::int32_t day_count) {
  // No overflow: fewer than 2^31 days times a few dozen series times 8 bytes.
  return static_cast<std::uint64_t>(std::max<std::int32_t>(day_count, 0)) * series_count *
         sizeof(double);
}

std::optional<series_block> create_series(std::size_t series_count, std::int32_t day_count,
                                          std::uint64_t other_bytes) {
  if (day_count < 1 || series_count == 0) return std::nullopt;
  const std::uint64_t days = static_cast<std::uint64_t>(day_count);
  const std::uint64_t need = series_bytes(series_count, day_count) + other_bytes + run_overhead_bytes;
  if (need > usable_memory_bytes()) return std::nullopt;
  // calloc hands out fresh zeroed pages: creating the series costs nothing until they are used.
  double* values = static_cast<double*>(std::calloc(days * series_count, sizeof(double)));
  if (values == nullptr) return std::nullopt;
  series_block block;
  block.values.reset(values);
  block.day_count = static_cast<std::size_t>(days);
  block.series_count = series_count;
  return block;
}

}  // namespace quillmoss
