// The derivatives of a run in its NetCDF file: sensitivity_ and elasticity_ variables per output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/netcdf_output.hpp"
#include "cli/table_output.hpp"
#include "engine/run_sensitivity.hpp"

namespace quillmoss::cli {

// Rows of a block of derivatives written at once: with up to 30 numbers per output a row, a few
// MiB; the variables are chunked to it.
inline constexpr std::size_t sensitivity_rows_per_block = 1024;

// The sensitivity variables of an open NetCDF file: for each column C of the layout,
// sensitivity_C (d C / d input) and elasticity_C (engine::elasticity) over the file's row
// dimension (`time` or `year`) and `parameter`, whose coordinate holds the input names as text.
//   netcdf_sensitivity s;
//   s.define(file, layout, {"mic_turnover_rate", "mic"}, {1.2e-3, 2.0}, error);   // after create
//   s.write_rows(first_number, values, derivatives, rows, error);                  // per block
//   s.write_branch_switches(outcome, error);                                       // at the end
class netcdf_sensitivity {
 public:
  // Defines the dimension, its coordinate and both variables of each column; `inputs` are the
  // names' values (sensitivity_input_value), the p of each elasticity. Returns false with
  // `error` set ("out.nc: cannot define the sensitivities (NetCDF: ...)").
  bool define(netcdf_file& file, const output_layout& layout, std::span<const std::string> names,
              std::span<const double> inputs, std::string& error);

  // Writes `rows` rows from row number `first_number` (1-based): values[r * width + c] and
  // derivatives[(r * width + c) * names + k], as engine::run_with_sensitivity hands them.
  bool write_rows(std::int64_t first_number, std::span<const double> values,
                  std::span<const double> derivatives, std::size_t rows, std::string& error);

  // Writes the run's branch switches as global attributes: branch_switches (the total) and
  // branch_switches_by_site (a JSON object of each site's count).
  bool write_branch_switches(const engine::sensitivity_outcome& outcome, std::string& error);

 private:
  netcdf_file* file_ = nullptr;
  std::size_t width_ = 0;
  std::vector<double> inputs_;
  std::vector<int> sensitivity_vars_;
  std::vector<int> elasticity_vars_;
};

// The JSON object of each site's branch switches: {"f_po_lm": 0, "f_mb_turn": 3, ...}.
std::string branch_switches_json(const engine::sensitivity_outcome& outcome);

}  // namespace quillmoss::cli
