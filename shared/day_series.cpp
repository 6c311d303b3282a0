// Day series: one block of zeroed doubles carved into series of one element per day.
#include "shared/day_series.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace quillmoss {

namespace {

// Reads the first number of a small system file such as memory.max; "max" means none.
std::optional<std::uint64_t> read_limit_file(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return std::nullopt;
  char text[64] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text, text + n, value);
  if (ec != std::errc() || end == text) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t usable_memory_bytes() {
  std::uint64_t limit = UINT64_MAX;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit rl{};
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = std::min<std::uint64_t>(limit, rl.rlim_cur);
    }
  }
  // cgroup v2, then v1 (whose "no limit" is a huge number that the minimum ignores).
  for (const char* path : {"/sys/fs/cgroup/memory.max",
                           "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    if (const std::optional<std::uint64_t> value = read_limit_file(path)) {
      limit = std::min(limit, *value);
    }
  }
  return limit;
}

std::optional<series_block> create_series(std::size_t series_count, std::int32_t day_count) {
  if (day_count < 1 || series_count == 0) return std::nullopt;
  const std::uint64_t days = static_cast<std::uint64_t>(day_count);
  // No overflow: fewer than 2^31 days times a few dozen series times 8 bytes.
  const std::uint64_t bytes = days * series_count * sizeof(double);
  if (bytes > usable_memory_bytes()) return std::nullopt;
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
