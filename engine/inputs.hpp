// A run's inputs read by name: parameters, initial state and forcing, labelled or positional.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

// A value read from an input, or why it could not be: one line naming the file, the line
// (and column for CSV and TOML) and what was expected.
//   "parms.toml:3:1: unknown parameter 'pom_decay_rate' (did you mean 'pom_decay_rate_prefactor'?)"
template <class T>
struct loaded {
  std::optional<T> value;
  std::string error;   // set when value is empty
  // The SHA-256 (lower-case hex) of the bytes read, taken while reading them: the loaders of
  // a named file set it, so a pipe or a file changed since is recorded as it was read.
  std::string sha256 = {};

  explicit operator bool() const { return value.has_value(); }
};

// A load that failed with `message`, the one line its caller prints:
//   return failure<forcing_table>("f.csv:3:1: expected a number, found 'x'");
template <class T>
loaded<T> failure(std::string message) {
  loaded<T> result;
  result.error = std::move(message);
  return result;
}

// The kinds of input file, each with the most it may hold (input_limit_bytes).
enum class input_kind { parameters, initial_state, ranges, forcing, run_table, scenario,
                        netcdf_forcing, observations, sites };

// What the errors call a file of `kind`: "a parameters file", "an initial-state file".
std::string_view input_kind_name(input_kind kind);

// The most a parameters, initial-state, ranges or scenario file may hold: a few hundred short lines
// need a few kilobytes.
inline constexpr std::size_t small_input_limit_bytes = std::size_t{1} << 20;   // 1 MiB
// The most a forcing file may hold: over 4000 years of daily lines with a date column.
inline constexpr std::size_t forcing_input_ceiling_bytes = std::size_t{64} << 20;
// The most a NetCDF forcing may hold: it is read whole into memory, so that its digest is that
// of the bytes read; a larger grid is cut first (cdo selindexbox, ncks -d).
inline constexpr std::size_t netcdf_forcing_input_ceiling_bytes = std::size_t{1} << 30;
// What reading a NetCDF forcing from memory takes beside the file, per byte of it at most: the
// library's copy of the image.
inline constexpr std::size_t netcdf_forcing_bytes_per_file_byte = 1;
// The most a run table may hold: a million members of a few dozen columns each. An
// observation file or a sites table may hold as much.
inline constexpr std::size_t run_table_input_ceiling_bytes = std::size_t{1} << 30;
// What parsing a forcing file or a run table takes beside its text, per byte of text at most:
// a forcing file's parsed days and carried cells, a run table's rows before its members are
// counted (which ensemble_memory_bytes checks before the rows are parsed).
inline constexpr std::size_t forcing_bytes_per_text_byte = 16;
inline constexpr std::size_t run_table_bytes_per_text_byte = 4;

// Returns the most a file of `kind` may hold, in bytes: small_input_limit_bytes for the small
// kinds; for a forcing file or a run table its ceiling, or less when the memory this process
// may still use (usable_memory_bytes) cannot hold the file and what parsing it takes.
//   input_limit_bytes(input_kind::ranges) -> 1048576
//   input_limit_bytes(input_kind::forcing) under `ulimit -v 262144` with 20 MiB mapped
//     -> 236 MiB / 17, about 13.9 MiB
std::size_t input_limit_bytes(input_kind kind);

// Reads the whole of a file of `kind`, at most input_limit_bytes(kind), or says why it cannot,
// naming it; a longer file (or an endless one such as /dev/zero or a FIFO) is refused once the
// limit is passed, so at most the limit is ever held. `sha256` is that of the bytes returned,
// exactly those read, taken in the same single read (a FIFO or /dev/stdin is read once).
//   "runs.csv: cannot open (No such file or directory)", "runs: cannot read (Is a directory)"
//   "/dev/zero: larger than 1 MiB, the most a parameters file may hold"
loaded<std::string> read_whole_file(const std::string& path, input_kind kind);

// Parameters in positional order. A name ending in ".toml" is read as `name = value` lines
// (names as the description gives them; the values that have no effect may be left out and
// are then 0); any other name as the console programs' positional file. Every value must be
// a finite number.
loaded<std::vector<double>> load_parameters(const model_description& model,
                                            const std::string& path);

// The initial pools in state order: a TOML file of pool names, or the programs' positional
// initial-state file (its own pool order). Every value must be a finite number.
loaded<std::vector<double>> load_initial_state(const model_description& model,
                                               const std::string& path);

// Forcing as read from a file: the days, whether the file is the programs' one-year file
// (which always repeats), and columns of a CSV that the run carries through (such as date).
struct forcing_table {
  forcing_series series;
  bool repeats_by_design = false;
  std::vector<std::string> carried_names;
  std::vector<std::vector<std::string>> carried_values;  // [column][day]
  // The file line of each day (a NetCDF file's time index from 1), for errors about a day.
  std::vector<std::size_t> day_lines;
};

struct column_selection;

// A file that begins as NetCDF does (looks_like_netcdf, whatever its name) is read by
// parse_forcing_netcdf at the column `selection` chooses. Otherwise a name ending in ".csv" is
// a CSV with a header naming temperature, moisture and carbon_input in any order (other
// columns are carried), and any other name is the programs' 365-record forcing file; a
// selection is refused for these. Every value must be a finite number.
//   load_forcing("grid.nc", *parse_column_selection("y=3,x=4").value)
loaded<forcing_table> load_forcing(const std::string& path);
loaded<forcing_table> load_forcing(const std::string& path, const column_selection& selection);

// The key by which a TOML parameter or initial-state file names its model: model = "gen2".
// The readers accept it when it names the model they read for, and refuse it otherwise.
inline constexpr std::string_view model_key = "model";

// What a TOML file of names holds: parameters or initial pools.
enum class named_kind { parameters, pools };

// The generation a TOML text of parameters or pools names, or nullopt when it does not decide:
// its model key, else the one generation whose names hold every key. Text that is not TOML,
// or whose names both or neither generation has, decides nothing (the reader then tells why).
//   "model = \"gen1\"\n" -> gen1;   "clay_fraction = 0.25\n" -> gen1;   "lmwc = 1\n" -> nullopt
std::optional<generation> generation_named(std::string_view text, named_kind kind);

// As generation_named, for a regular file whose name ends in ".toml"; nullopt for any other
// file (a pipe, whose text its reader alone may take) or one that cannot be read.
std::optional<generation> generation_of_file(const std::string& path, named_kind kind);

// The pure parsers behind the loaders: `file_name` only labels the errors.
loaded<std::vector<double>> parse_parameters_toml(const model_description& model,
                                                  std::string_view text,
                                                  const std::string& file_name);
loaded<std::vector<double>> parse_initial_state_toml(const model_description& model,
                                                     std::string_view text,
                                                     const std::string& file_name);
loaded<forcing_table> parse_forcing_csv(std::string_view text, const std::string& file_name);
// The programs' positional files, read by the shared free-form reader as the programs read them
// but refusing what they would let through (a record that fails, a non-finite value).
//   "k1 0.6\nk2 abc\n" -> "p.txt:2: expected a number for parameter 2 'breakdown_to_pom_fraction', found 'abc'"
loaded<std::vector<double>> parse_parameters_file(const model_description& model,
                                                  std::string_view text,
                                                  const std::string& file_name);
loaded<std::vector<double>> parse_initial_state_file(const model_description& model,
                                                     std::string_view text,
                                                     const std::string& file_name);
loaded<forcing_table> parse_forcing_year(std::string_view text, const std::string& file_name);

}  // namespace quillmoss::engine
