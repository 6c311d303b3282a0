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

  explicit operator bool() const { return value.has_value(); }
};

// Reads the whole of a file, or says why it cannot, naming it:
//   "runs.csv: cannot open (No such file or directory)", "runs: cannot read (Is a directory)"
loaded<std::string> read_whole_file(const std::string& path);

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
  std::vector<std::size_t> day_lines;   // the file line of each day, for errors about a day
};

// A name ending in ".csv" is a CSV with a header naming temperature, moisture and
// carbon_input in any order (other columns are carried); any other name is the programs'
// 365-record forcing file. Every value must be a finite number.
loaded<forcing_table> load_forcing(const std::string& path);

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
