// quillmoss sample: a run table over named ranges, for quillmoss ensemble.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/run_output.hpp"
#include "engine/sampling.hpp"
#include "shared/day_series.hpp"
#include "shared/memory_budget.hpp"

namespace quillmoss::cli {

// More rows than a run table of any study needs; a grid of many names reaches it quickly.
constexpr std::size_t max_sample_rows = 10'000'000;

// Checks the request step by step, refusing before anything is drawn, then draws points in the
// unit cube, scales each coordinate to its named range and writes the run table in one go. The
// whole table is built as one string, so its size is bounded before the points are made. The row
// count worked out first also fixes the width of the run labels, so it must equal the number of
// points the chosen method returns: a longer index would make the unsigned padding length wrap
// around.
int sample_command(const sample_options& o) {
  const engine::generation generation = generation_of(o.model);
  const engine::model_description& model = engine::describe(generation);

  auto ranges = engine::load_ranges(model, o.ranges);
  if (!ranges) return refuse_input(ranges.error);
  const std::vector<engine::named_range>& names = *ranges.value;
  if (!is_standard_output(o.output)) {
    const named_input inputs[] = {{"ranges", o.ranges}};
    const named_output outputs[] = {{"--output", o.output}};
    // This runs before any drawing, so an output that names the ranges file is turned down while
    // that file is still intact. Standard output replaces no file and skips the check.
    if (const int status = refuse_output_over_input("sample", "sample", inputs, outputs);
        status != exit_completed) {
      return status;
    }
  }

  if (o.n == 0) {
    return refuse("sample", exit_bad_input, "-n: expected a positive number of runs, found 0");
  }
  std::size_t rows = o.n;
  if (o.method == "grid") {
    // A grid has n to the power of the number of names as its rows. The loop stops as soon as the
    // product passes the limit, so no factor is multiplied onto an already oversized count and the
    // product cannot overflow: -n 10 with 9 names stops at 100,000,000 after eight factors.
    rows = 1;
    for (std::size_t j = 0; j < names.size() && rows <= max_sample_rows; ++j) rows *= o.n;
  }
  if (rows > max_sample_rows) {
    return refuse("sample", exit_bad_input,
                  o.method + " of " + std::to_string(names.size()) + " names with -n " +
                      std::to_string(o.n) + " gives more than " +
                      std::to_string(max_sample_rows) + " runs");
  }
  if (o.method == "sobol" && names.size() > 3667) {
    return refuse("sample", exit_bad_input, "sobol: at most 3667 names");
  }
  // The points and the table's text, checked before either is made: a row is its label and a
  // separator and a real for each name.
  const std::size_t width = std::to_string(rows).size();
  // An upper bound, since a real may take fewer than max_real_chars. The 2 counts the leading s
  // and the newline, and 1 + max_real_chars a comma and its number; for 100 rows the label adds 3
  // digits.
  const std::uint64_t table_bytes =
      static_cast<std::uint64_t>(rows) * (2 + width + names.size() * (1 + max_real_chars));
  const std::uint64_t points_bytes = static_cast<std::uint64_t>(rows) * names.size() * sizeof(double);
  // The points stay alive while the text is built, so the two sizes must fit together.
  if (table_bytes + points_bytes > usable_memory_bytes()) {
    return refuse("sample", exit_bad_input, allocation_failure_message);
  }
  const engine::unit_points points = o.method == "lhs"     ? engine::latin_hypercube(o.n, names.size(), o.seed)
                             : o.method == "sobol" ? engine::scrambled_sobol(o.n, names.size(), o.seed)
                                                   : engine::full_grid(o.n, names.size());

  std::string table;
  // The extra 4096 bytes are room for the header, which table_bytes leaves out; a longer header
  // only makes the string grow.
  table.reserve(static_cast<std::size_t>(table_bytes) + 4096);
  table += "run";
  for (const engine::named_range& r : names) table += "," + r.name;
  table += '\n';
  char number[1 + max_real_chars];
  for (std::size_t i = 0; i < points.count(); ++i) {
    const std::string index = std::to_string(i + 1);
    // Zero padding gives every label the same length, so sorting them as text keeps the run order:
    // with 100 rows, run 7 is s007.
    table += "s" + std::string(width - index.size(), '0') + index;
    for (std::size_t j = 0; j < names.size(); ++j) {
      // The ends of the range exactly at 0 and 1.
      const double u = points.at(i, j);
      // The form low + u * (high - low) could miss high by a rounding at u = 1. For a range from 2
      // to 6, u = 0.25 gives 0.75 * 2 + 0.25 * 6 = 3.
      const double value = (1.0 - u) * names[j].low + u * names[j].high;
      table.append(number, append_separated_real(number, ',', value));
    }
    table += '\n';
  }
  std::string error;
  // An empty output name also means standard output, but write_text_file is told so by "-", hence
  // the mapping.
  if (!write_text_file(is_standard_output(o.output) ? "-" : o.output, table, error)) {
    return refuse("sample", exit_output_not_saved, error);
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
