// NetCDF-4 files of runs, following the CF conventions: one variable per output column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cf_metadata.hpp"
#include "cli/netcdf_chunks.hpp"
#include "cli/table_output.hpp"

namespace quillmoss::cli {

// What every NetCDF writer here calls through the C library.
namespace netcdf {

// Readies HDF5 under NetCDF for calls from this thread: its clean-up at exit never registered,
// its error printing off on this thread (why at the definition). Call before any nc_ call.
void ready_hdf5();

// Whether `status` is NC_NOERR; otherwise `error` becomes "<path>: cannot <what> (<reason>)".
//   check(NC_ENOMEM, "w.nc", "write the file", e) -> false, e = "w.nc: cannot write the file (...)"
bool check(int status, const std::string& path, const char* what, std::string& error);

// Puts the text attribute `name` on `var` (NC_GLOBAL for the file's); NetCDF's status.
//   put_text(ncid, NC_GLOBAL, "Conventions", "CF-1.8")
int put_text(int ncid, int var, const std::string& name, std::string_view value);

}  // namespace netcdf

// Chunks of a variable hold this many steps of one run: 64 KiB of doubles.
inline constexpr std::size_t netcdf_chunk_steps = 8192;
// The default deflate level, chosen by measurement (bench/README.md): higher levels make the
// files hardly smaller and take longer.
inline constexpr int netcdf_deflate_level = 1;

// Global attributes besides those every file gets (Conventions, title, model, history, and the
// math_provenance of this process: c_library, cpu_level, cpu_features), and the day the time
// axis starts from.
struct netcdf_attributes {
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<std::pair<std::string, double>> numbers;
  calendar_day start;   // 0001-01-01 unless the forcing's dates or --start-date tell another
  int deflate_level = netcdf_deflate_level;   // 0 to 9 (--deflate); 0: no filter
};

// An open NetCDF-4 file being written. Its coordinate is `time` in "days since START" of the
// "noleap" calendar with `time_bnds`: daily, day d of the run spans [d - 1, d] and is stored at
// d - 0.5, so that every tool puts it in its own day and year; yearly, year y spans
// [365 (y - 1), 365 y] and is stored at its middle, with the model year 1, 2, ... kept as the
// auxiliary coordinate `year`. `run_count` > 0 adds a leading `run` dimension (its coordinate
// the runs' labels, copied into `run_label`) for a series of runs. Each column of the layout
// is a double variable with its units, long_name, cell_methods (a daily pool, an instant, says
// so in `comment`) and standard_name where CF has one, and `total_carbon` is the sum of the
// pools of each row, in pool order; every double
// variable is chunked along time, shuffled and deflated, with `_FillValue` NaN. Carried
// forcing columns are string variables.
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

// Rows of a run gathered by column, as the file stores them: value c of row r at c * rows + r.
//   column_block b; gather_columns(rows, b);   // then write_columns(0, b, error)
struct column_block {
  std::int64_t first_number = 1;
  std::size_t rows = 0;
  std::vector<double> values;
};

// Fills `columns` from `rows`, reusing its storage.
void gather_columns(const row_block& rows, column_block& columns);

// Rows of a run in the form the file stores them: every chunk they fill of each double variable
// (and of the time axis, for run 0), made on any thread by netcdf_file::pack_rows and stored by
// netcdf_file::write_packed. `bytes` holds the chunks one after another.
struct packed_rows {
  struct chunk {
    int variable;               // the file's order of packed variables
    std::uint64_t offset[2];    // the first value's indices
    std::size_t begin;          // where its bytes start in `bytes`
    std::size_t size;
  };
  std::size_t run = 0;
  std::int64_t first_number = 1;
  std::size_t rows = 0;
  bool starts_chunk = true;   // false: the rows were not packed, write_packed refuses them
  std::vector<chunk> chunks;
  std::vector<unsigned char> bytes;
  std::vector<double> axis;   // scratch: the time axis and the sums of the pools
};

// Declares `var` (a double variable) as written once by its runs: `_FillValue` NaN, which is
// also what a step never written holds, no fill written first, and, when `chunks` is given,
// chunked to `chunks`, shuffled and deflated at `level` (0: chunked only).
//   define_fill_and_compression(ncid, var, chunk_shape, 1)
int define_fill_and_compression(int ncid, int var, const std::size_t* chunks, int level);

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

  // As write_rows, for rows already gathered by column.
  bool write_columns(std::size_t run, const column_block& block, std::string& error);

  // As write_columns, for `rows` rows from number `first_number` whose value c of row r is
  // values[c * rows + r] (a member's series as the ensemble keeps it).
  bool write_columns(std::size_t run, std::int64_t first_number, std::size_t rows,
                     const double* values, std::string& error);

  // Puts rows `block` of run `run` into `packed` (whose storage it reuses) as write_columns would
  // store them, the sum of the pools and the time axis included: the chunks compressed by
  // `packer`, whose level must be the file's. Safe on any thread while the file is open (it
  // reads only what create() fixed). The block must start at a chunk, a multiple of
  // netcdf_chunk_steps rows after the run's first, and fill its chunks but at the run's end;
  // what it leaves of its last chunk reads as the fill value (NaN; the axis: NetCDF's default).
  // `columns` is scratch.
  //   netcdf_file f; f.create(...); chunk_packer p(f.deflate_level()); packed_rows r;
  //   f.pack_rows(0, block, p, columns, r);   // on a worker
  //   f.write_packed(r, error);               // on the writing thread, in any order
  void pack_rows(std::size_t run, const row_block& block, chunk_packer& packer,
                 column_block& columns, packed_rows& packed) const;

  // Stores the chunks of `packed` whole, through HDF5 beside NetCDF, on the thread that makes
  // the file's other calls. Returns false with `error` set, as write_rows does.
  bool write_packed(const packed_rows& packed, std::string& error);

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

  // The deflate level the file's variables are written with, for further variables alike.
  int deflate_level() const { return deflate_level_; }

 private:
  int ncid_ = -1;
  std::string path_;
  std::size_t rows_ = 0;
  std::size_t chunk_steps_ = 1;   // the time axis' length of every chunk
  chunk_store chunks_;            // opened by the first write_packed
  std::vector<std::string> packed_names_;   // time, time_bnds, the columns, total_carbon
  std::size_t run_count_ = 0;
  int coordinate_var_ = -1;
  int bounds_var_ = -1;
  int year_var_ = -1;
  int total_var_ = -1;
  bool annual_ = false;
  int deflate_level_ = netcdf_deflate_level;
  std::vector<std::size_t> pool_columns_;   // the pools' columns in the layout, in pool order
  std::vector<double> scratch_;             // the axis and total_carbon of a block
  int run_var_ = -1;
  int run_label_var_ = -1;
  std::vector<int> column_vars_;
  std::vector<int> carried_vars_;
};

}  // namespace quillmoss::cli
