// NetCDF-4 files of runs, following the CF conventions: one variable per output column.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cli/table_output.hpp"

namespace quillmoss::cli {

// Global attributes besides those every file gets (Conventions, title, source, model, and the
// math_provenance of this process: c_library, cpu_level, cpu_features).
struct netcdf_attributes {
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<std::pair<std::string, double>> numbers;
};

// An open NetCDF-4 file being written. Its coordinate is `time` (daily: the day number as
// "days since 0001-01-01 00:00:00" in the "365_day" calendar, so day 1 ends at 0001-01-02) or
// `year` (annual: the model year 1, 2, ...), with `run_count` > 0 adding a leading `run`
// dimension (its coordinate the runs' labels, copied into `run_label`) for a series of runs. Each column of the layout is a double variable with its
// units and long_name; carried forcing columns are string variables.
//   netcdf_file f; if (!f.create("out.nc", layout, 3650, 0, attrs, error)) ...;
//   f.write_rows(0, block, error); ...; f.close(error);
// One input of a series' runs, a variable over `run`: numbers, or texts when `texts` is not
// empty (a file name of the run table).
struct run_input {
  std::string name;
  std::string units;   // none for texts
  std::string long_name;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

class netcdf_file {
 public:
  netcdf_file() = default;
  netcdf_file(const netcdf_file&) = delete;
  netcdf_file& operator=(const netcdf_file&) = delete;
  ~netcdf_file();

  // Creates (or replaces) `path` and defines its dimensions, variables and attributes.
  // Returns false with `error` set ("out.nc: cannot create (Permission denied)").
  bool create(const std::string& path, const output_layout& layout, std::size_t rows,
              std::size_t run_count, const netcdf_attributes& attributes, std::string& error);

  // Writes the rows of `block` (numbered from 1, so row index = number - 1) of run `run`,
  // with their coordinate values.
  bool write_rows(std::size_t run, const row_block& block, std::string& error);

  // Writes each run's label into the `run` coordinate and into `run_label` (its copy, for
  // readers of files whose `run` held the numbers 1, 2, ...).
  bool write_runs(const std::vector<std::string>& labels, std::string& error);

  // Adds a variable over `run` for each of `inputs` (a number or a text per run, in run
  // order), after create and before close:
  //   write_run_inputs({{"lmwc_leaching_rate", "day-1", "rate constant ...", {0.001, 0.002}, {}}}, error)
  bool write_run_inputs(const std::vector<run_input>& inputs, std::string& error);

  // Writes the carried columns of every row: row number n takes record
  // (carried.first_day + n - 1) mod the forcing's days.
  bool write_carried(const carried_source& carried, std::string& error);

  // Closes the file, which is then complete. Returns false with `error` set; the file is
  // closed either way.
  bool close(std::string& error);

  // The path given to create(), which starts every error.
  const std::string& path() const { return path_; }

  // The NetCDF id of the open file, for writers of further variables (cli/netcdf_sensitivity).
  int id() const { return ncid_; }

 private:
  int ncid_ = -1;
  std::string path_;
  std::size_t rows_ = 0;
  std::size_t run_count_ = 0;
  int coordinate_var_ = -1;
  int run_var_ = -1;
  int run_label_var_ = -1;
  std::vector<int> column_vars_;
  std::vector<int> carried_vars_;
};

}  // namespace quillmoss::cli
