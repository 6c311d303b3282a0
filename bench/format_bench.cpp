// Cost of the free-form line formatter next to bare std::to_chars on model-like reals.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/console.hpp"
#include "shared/line_format.hpp"
#include "shared/output_file.hpp"

namespace {

using namespace quillmoss;

// A power of two, so that cycling is a mask; large enough that the branch predictor cannot
// learn the digit strings, small enough (32 KiB) to stay in L1 like a day's values do.
constexpr std::size_t value_count = 4096;
constexpr std::size_t reals_per_line = 22;

// Returns a uniform double in [0, 1) from the top 53 bits, the same on every library
// (std::uniform_real_distribution is not).
double unit_interval(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }

// Values shaped like a run's output: full 17-digit mantissas spread log-uniformly from 1e-6
// (small fluxes) to 1e4 (pools in g C m-2), about one in eight negative, a few exact zeros
// (the empty column of an annual line).
std::vector<double> model_like_values() {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    // splitmix64: a fixed-seed generator whose sequence is defined by its code alone.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  };
  std::vector<double> values(value_count);
  for (double& value : values) {
    const std::uint64_t pick = next();
    if (pick % 64 == 0) {
      value = 0.0;
      continue;
    }
    const double magnitude = std::pow(10.0, -6.0 + 10.0 * unit_interval(next()));
    value = pick % 8 == 1 ? -magnitude : magnitude;
  }
  return values;
}

const std::vector<double>& values() {
  static const std::vector<double> v = model_like_values();
  return v;
}

// (a) One real through the project's formatter: blank, 17 significant digits.
void BM_append_real(benchmark::State& state) {
  const std::vector<double>& v = values();
  char buffer[1 + max_real_chars];
  std::size_t i = 0;
  for (auto _ : state) {
    char* end = append_real(buffer, v[i]);
    i = (i + 1) & (value_count - 1);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_append_real);

// (a) baseline: the bare library conversion that writes the same text as append_real.
void BM_bare_to_chars(benchmark::State& state) {
  const std::vector<double>& v = values();
  char buffer[1 + max_real_chars];
  std::size_t i = 0;
  for (auto _ : state) {
    char* end = std::to_chars(buffer, buffer + max_real_chars, v[i],
                              std::chars_format::scientific, 16).ptr;
    i = (i + 1) & (value_count - 1);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_to_chars);

constexpr std::size_t line_buffer_bytes =
    1 + max_int_chars + reals_per_line * (1 + max_real_chars) + 1;

// (b) One output line of a day number and 22 reals, built as write_daily_lines builds it.
void BM_line_append(benchmark::State& state) {
  const std::vector<double>& v = values();
  char buffer[line_buffer_bytes];
  std::size_t i = 0;
  std::int32_t day = 1;
  for (auto _ : state) {
    char* out = append_int(buffer, day);
    for (std::size_t c = 0; c < reals_per_line; ++c) {
      out = append_real(out, v[(i + c) & (value_count - 1)]);
    }
    *out++ = '\n';
    i = (i + reals_per_line) & (value_count - 1);
    day = day == 365000 ? 1 : day + 1;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_line_append);

// (b) baseline: 22 bare conversions written one after another, nothing else.
void BM_line_bare_to_chars(benchmark::State& state) {
  const std::vector<double>& v = values();
  char buffer[line_buffer_bytes];
  std::size_t i = 0;
  for (auto _ : state) {
    char* out = buffer;
    for (std::size_t c = 0; c < reals_per_line; ++c) {
      out = std::to_chars(out, out + max_real_chars, v[(i + c) & (value_count - 1)],
                          std::chars_format::scientific, 16).ptr;
    }
    i = (i + reals_per_line) & (value_count - 1);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_line_bare_to_chars);

// For context: write_daily_lines itself, with its block and line bookkeeping, into /dev/null,
// over a year of 22 columns; one item is one line.
void BM_write_daily_lines_dev_null(benchmark::State& state) {
  constexpr std::int32_t day_count = 365;
  const std::vector<double>& v = values();
  std::vector<std::vector<double>> series(reals_per_line, std::vector<double>(day_count));
  for (std::size_t c = 0; c < reals_per_line; ++c) {
    for (std::size_t d = 0; d < day_count; ++d) {
      series[c][d] = v[(c * day_count + d) & (value_count - 1)];
    }
  }
  std::array<std::span<const double>, reals_per_line> columns;
  for (std::size_t c = 0; c < reals_per_line; ++c) columns[c] = series[c];
  console con = standard_console("format_bench");
  output_file file;
  if (!open_output_file(con, "/dev/null", file)) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    write_daily_lines(file, day_count, columns);
    benchmark::ClobberMemory();
  }
  close_output_file(file);
  state.SetItemsProcessed(state.iterations() * day_count);
}
BENCHMARK(BM_write_daily_lines_dev_null);

}  // namespace

BENCHMARK_MAIN();
