// The columns of a run's output and their CSV text, shared by every command that writes runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"

namespace quillmoss::cli {

// What each row of a run's output holds: its number (day or year), the model's day outputs
// (pools first, each named once) and the forcing file's carried columns (daily output only).
//   gen2 daily with a date column: day, lmwc, pom, mic, maom, agg, scalar_wd, ..., f_mb_atm, date
struct output_layout {
  const engine::model_description* model = nullptr;
  bool annual = false;
  std::vector<engine::quantity> columns;   // the values of a row, in order
  std::vector<std::string> carried_names;

  std::string_view number_name() const { return annual ? "year" : "day"; }
};

// Returns the layout of a run of `model`; carried columns are kept only for daily output.
output_layout make_layout(const engine::model_description& model, bool annual,
                          const std::vector<std::string>& carried_names);

// Rows of output: consecutive numbers from `first_number`, `width` values each, row-major.
struct row_block {
  std::int64_t first_number = 1;
  std::size_t width = 0;
  std::vector<double> values;

  std::size_t rows() const { return width == 0 ? 0 : values.size() / width; }
};

// Where the carried text of a daily row comes from: the forcing table, row number n taking
// record (first_day + n - 1) mod its days, as the run takes its forcing.
struct carried_source {
  const engine::forcing_table* forcing = nullptr;
  std::int64_t first_day = 0;
};

// Returns the header line: "day,lmwc,pom,...,date\n".
std::string csv_header(const output_layout& layout);

// Appends one line per row: the number, each value in 17 significant digits by the project's
// formatter (the console programs' items without their blank), then the carried text.
//   "1,1.0000000000000000e+01,3.0000000000000000e+02,...,2001-01-01\n"
void append_csv_rows(std::string& out, const row_block& block, const output_layout& layout,
                     const carried_source& carried);

}  // namespace quillmoss::cli
