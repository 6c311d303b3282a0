// Day series: one block of zeroed doubles carved into series of one element per day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "shared/memory_budget.hpp"

namespace quillmoss {

// What a run takes besides its series and the buffers it names: the forcing year, the stdio
// buffers, the stack, the allocator's own bookkeeping, with room to spare.
inline constexpr std::uint64_t run_overhead_bytes = std::uint64_t{8} << 20;

// Owns `series_count` series of `day_count` doubles each, all zero at creation.
struct series_block {
  struct free_deleter {
    void operator()(double* p) const { std::free(p); }
  };
  std::unique_ptr<double[], free_deleter> values;
  std::size_t day_count = 0;
  std::size_t series_count = 0;

  // Returns series `index` (0-based); element d - 1 holds day d.
  std::span<double> series(std::size_t index) const {
    return {values.get() + index * day_count, day_count};
  }
};

// Returns the bytes of `series_count` series of `day_count` days.
std::uint64_t series_bytes(std::size_t series_count, std::int32_t day_count);

// Creates the series, after checking that they, the `other_bytes` that the run allocates
// besides them and run_overhead_bytes fit in usable_memory_bytes(), so that a run too long for
// the machine ends at once instead of failing or being killed later.
// Returns nullopt when they would not fit or the allocation fails; the caller then reports
// "Allocation would exceed memory limit". `day_count` must be at least 1.
//   24 series of 1000000 days -> 192 MB of series, refused with less than 192 MB + 8 MiB free.
std::optional<series_block> create_series(std::size_t series_count, std::int32_t day_count,
                                          std::uint64_t other_bytes = 0);

// The message of a run whose series cannot be created.
inline constexpr const char* allocation_failure_message = "Allocation would exceed memory limit";

}  // namespace quillmoss
