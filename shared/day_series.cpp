// Day series: one block of zeroed doubles carved into series of one element per day.
#include "shared/day_series.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmoss {

namespace {

// Asks the kernel to back the block with 2 MiB pages where it can: the day loop touches every
// page of the series in turn, and a fault per 4 KiB page costs more than filling it. Only the
// 2 MiB-aligned inside of the block is marked, so no page beyond it is mapped; the block's
// size and what the memory budget counts stay the same. Advice only: refused, it changes
// nothing.
void prefer_huge_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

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
  prefer_huge_pages(values, static_cast<std::size_t>(days * series_count * sizeof(double)));
  series_block block;
  block.values.reset(values);
  block.day_count = static_cast<std::size_t>(days);
  block.series_count = series_count;
  return block;
}

}  // namespace quillmoss
