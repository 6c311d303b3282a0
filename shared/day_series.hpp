// Day series: one block of zeroed doubles carved into series of one element per day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace quillmoss {

// Returns the memory the process may use, in bytes: the smallest of physical memory and the
// address-space, data-segment and cgroup limits that are set.
std::uint64_t usable_memory_bytes();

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

// Creates the series, after checking that they fit in usable_memory_bytes() so that a run
// too long for the machine ends at once instead of being killed later.
// Returns nullopt when they would not fit or the allocation fails; the caller then reports
// "Allocation would exceed memory limit". `day_count` must be at least 1.
std::optional<series_block> create_series(std::size_t series_count, std::int32_t day_count);

// The message of a run whose series cannot be created.
inline constexpr const char* allocation_failure_message = "Allocation would exceed memory limit";

}  // namespace quillmoss
